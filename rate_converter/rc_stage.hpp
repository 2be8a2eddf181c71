// One slot of the converter's chain: every stage kind fills one table of
// operations, and the converter only ever loops over the chain calling
// through it. A new kind is one rc_stage_<kind>.cpp with its table and one
// entry in kRcStageKinds (rc_stage.cpp).
#pragma once

#include <cstddef>

#include "core/state_blob.hpp"
#include "quenra/quenra.h"

namespace qn {

struct RcStageSpec;

struct RcStageOps {
  int kind;  // RC_STAGE_*
  // NULL when memory runs out or the parameters do not suit the kind.
  void *(*create)(const RcStageSpec &params);
  void (*destroy)(void *self);
  // Block form; returns the outputs written (at most cap). A failed call
  // changes nothing.
  std::size_t (*execute)(void *self, const cf32 *in, std::size_t n, cf32 *out, std::size_t cap);
  // One input sample; returns the outputs written (0 while it is absorbed).
  std::size_t (*push)(void *self, cf32 x, cf32 *out, std::size_t cap);
  void (*reset)(void *self);
  double (*dc_gain)(const void *self);
  // The stage's nested blobs in blob order (ar.child for each), once per
  // archive of the one blob visit: a stage file writes one
  // template <class Archive> void blob(void *self, Archive &ar) and lists
  // blob<Sizer>, blob<Writer>, blob<Reader>.
  void (*blob_size)(void *self, Sizer &ar);
  void (*blob_write)(void *self, Writer &ar);
  void (*blob_read)(void *self, Reader &ar);
  // snprintf semantics; shape is the converter's pulse shape when this
  // stage carries the matched bank, else RC_SHAPE_NONE.
  int (*label)(const void *self, int shape, char *buf, std::size_t size);
  bool (*clipped)(const void *self);
  // Sample rate after the stage for rate_in before it (any unit).
  double (*rate_out)(const void *self, double rate_in);
  // |H| at frequency f from the band centre, f and rate_in in the same unit.
  double (*response)(const void *self, double f, double rate_in);
};

// The table of a kind, or nullptr for an unknown one.
const RcStageOps *rc_stage_ops(int kind) noexcept;

// An owning slot: empty, or a stage with its table.
class RcStage {
 public:
  RcStage() noexcept = default;
  RcStage(const RcStageOps *ops, void *self) noexcept : ops_(self ? ops : nullptr), self_(self) {}
  RcStage(RcStage &&o) noexcept : ops_(o.ops_), self_(o.self_) {
    o.ops_ = nullptr;
    o.self_ = nullptr;
  }
  RcStage &operator=(RcStage &&o) noexcept {
    if (this != &o) {
      clear();
      ops_ = o.ops_;
      self_ = o.self_;
      o.ops_ = nullptr;
      o.self_ = nullptr;
    }
    return *this;
  }
  RcStage(const RcStage &) = delete;
  RcStage &operator=(const RcStage &) = delete;
  ~RcStage() { clear(); }

  void clear() noexcept {
    if (self_) ops_->destroy(self_);
    ops_ = nullptr;
    self_ = nullptr;
  }
  explicit operator bool() const noexcept { return self_ != nullptr; }
  int kind() const noexcept { return ops_ ? ops_->kind : -1; }
  void *self() const noexcept { return self_; }

  std::size_t execute(const cf32 *in, std::size_t n, cf32 *out, std::size_t cap) const noexcept {
    return ops_->execute(self_, in, n, out, cap);
  }
  std::size_t push(cf32 x, cf32 *out, std::size_t cap) const noexcept { return ops_->push(self_, x, out, cap); }
  void reset() const noexcept { ops_->reset(self_); }
  double dc_gain() const noexcept { return ops_->dc_gain(self_); }
  void blob(Sizer &ar) const noexcept { ops_->blob_size(self_, ar); }
  void blob(Writer &ar) const noexcept { ops_->blob_write(self_, ar); }
  void blob(Reader &ar) const noexcept { ops_->blob_read(self_, ar); }
  int label(int shape, char *buf, std::size_t size) const noexcept { return ops_->label(self_, shape, buf, size); }
  bool clipped() const noexcept { return ops_->clipped(self_); }
  double rate_out(double rate_in) const noexcept { return ops_->rate_out(self_, rate_in); }
  double response(double f, double rate_in) const noexcept { return ops_->response(self_, f, rate_in); }

 private:
  const RcStageOps *ops_ = nullptr;
  void *self_ = nullptr;
};

// Makes a stage of params.kind; empty on failure.
RcStage rc_make_stage(const RcStageSpec &params) noexcept;

// The resampler kind's own table, for a converter that adopts a resampler
// it made itself (the matched bank).
extern const RcStageOps kRcResamplerStage;
// The stage's resampler when it is one, else nullptr: the controlled form
// and the bank shape exist only there.
resamp_t *rc_stage_resampler(const RcStage &s) noexcept;

}  // namespace qn
