// The rate converter record, shared by its planning, streaming and gain
// control files.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/alloc.hpp"
#include "core/buffer.hpp"
#include "quenra/quenra.h"
#include "rate_converter/agc.hpp"
#include "rate_converter/rc_plan.hpp"
#include "rate_converter/rc_stage.hpp"

struct RateConverter {
  double rate = 0.0;  // requested outputs per input
  int use_comp = 0;
  int num_stages = 0;  // 0 after a failed build: the converter is then empty
  qn::RcStage stages[3];
  qn::Buffer<cf32> scratch_a;   // intermediate samples within one call
  qn::Buffer<cf32> scratch_b;
  std::size_t scratch_cap = 0;  // samples in each scratch buffer
  int shape = RC_SHAPE_NONE;
  double beta = 0.0;            // RRC roll-off
  std::uint64_t span = 0;       // RRC half-length, symbols
  double sps = 0.0;             // samples per symbol at the output
  std::uint64_t phases = 0;     // rows of the matched bank
  std::uint8_t narrow_pulse = 0;
  qn::Handle<agc_t, agc_destroy> agc;
  double bank_sps = 0.0;        // samples per symbol at the matched bank input
  double bank_energy = 0.0;     // normaliser S of the bank
  double agc_ref_db = 0.0;      // dB, AGC reference from the bank design
  double agc_loop_gain = 0.0;   // per symbol, last accepted by enable_agc
  double agc_alpha = 0.0;
  qn_tlm_t *tlm = nullptr;      // not owned
  char tlm_prefix[32] = {0};
  int tlm_decim = 0;
};

namespace qn {

// Rates outside this range reach undefined float-to-integer conversions in
// the stages (or a phase step of 0 that would silently give 1:1).
constexpr double kRcMinRate = 0x1p-43;
constexpr double kRcMaxRate = 0x1p32;
inline bool rc_rate_ok(double rate) noexcept { return rate >= kRcMinRate && rate <= kRcMaxRate; }

// True when a block call of n inputs ran no stage because the scratch
// buffers could not grow to n (the call then changed nothing).
inline bool rc_scratch_refused(const RateConverter &rc, std::size_t n) noexcept {
  return rc.num_stages > 0 && rc.scratch_cap < n;
}

inline bool rc_matched(const RateConverter &rc) noexcept { return rc.shape != RC_SHAPE_NONE; }

inline const RcStage *rc_last(const RateConverter &rc) noexcept {
  return rc.num_stages > 0 ? &rc.stages[rc.num_stages - 1] : nullptr;
}

// The pulse shape stage i labels itself with: the matched bank sits in the
// last stage.
inline int rc_stage_shape(const RateConverter &rc, int i) noexcept {
  return i + 1 == rc.num_stages ? rc.shape : RC_SHAPE_NONE;
}

// Magnitude response of the whole chain at f from the band centre, for
// input rate fs (same unit): the product of the stages' own responses, each
// at its own input rate.
double rc_chain_gain(const RateConverter &rc, double fs, double f) noexcept;

// Destroys the chain and releases the scratch buffers.
void rc_clear_stages(RateConverter &rc) noexcept;
// Builds the plan into the empty chain; all-or-nothing.
bool rc_build_stages(RateConverter &rc, const RcPlan &plan) noexcept;
// Makes a fresh AGC from the stored settings (the set_rate rebuild and
// enable_agc share it). False when the settings or the bank do not allow
// one, or memory runs out; the converter then has no AGC.
bool rc_make_agc(RateConverter &rc) noexcept;

}  // namespace qn
