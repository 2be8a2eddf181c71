// Rate converter streaming: block, controlled and one-sample operations,
// reset and the "RCVT" state blob.
#include <algorithm>
#include <cmath>

#include "core/state_blob.hpp"
#include "rate_converter/rate_converter.hpp"
#include "stages/resamp.hpp"

template <>
struct qn::BlobLayout<RateConverter> {
  static constexpr BlobKind kind{{'R', 'C', 'V', 'T'}, 2};
  // The converter has no fields of its own: its stages' blobs in chain
  // order, then the AGC's. Offsets follow this converter's own children.
  template <class Self, class Archive>
  static void visit(Self &rc, Archive &ar) {
    for (int i = 0; i < rc.num_stages; ++i) rc.stages[i].blob(ar);
    if (rc.agc) ar.child(rc.agc.get(), agc_state_bytes, agc_get_state, agc_set_state);
  }
};
QN_BLOB_CHECK(RateConverter)

namespace {

constexpr std::uint64_t kOneInput = std::uint64_t{1} << 32;  // 32.32 fixed point: one input sample
constexpr std::size_t kHintBlock = 65536;                    // inputs the block hint is sized for

// Both scratch buffers hold n samples afterwards, or neither exists.
bool ready_scratch(RateConverter &rc, std::size_t n) {
  if (rc.scratch_cap >= n) return true;
  rc.scratch_a = qn::Buffer<cf32>();
  rc.scratch_b = qn::Buffer<cf32>();
  rc.scratch_cap = 0;
  if (!rc.scratch_a.grow(n) || !rc.scratch_b.grow(n)) {
    rc.scratch_a = qn::Buffer<cf32>();
    rc.scratch_b = qn::Buffer<cf32>();
    return false;
  }
  rc.scratch_cap = n;
  return true;
}

// Runs every stage before the last into the scratch buffers; returns the
// source of the last stage and sets *n to its length.
const cf32 *run_front(RateConverter &rc, const cf32 *in, std::size_t n_in, std::size_t *n) {
  const cf32 *src = in;
  *n = n_in;
  if (rc.num_stages >= 2) {
    *n = rc.stages[0].execute(in, n_in, rc.scratch_a.data(), rc.scratch_cap);
    src = rc.scratch_a.data();
  }
  if (rc.num_stages == 3) {
    *n = rc.stages[1].execute(src, *n, rc.scratch_b.data(), rc.scratch_cap);
    src = rc.scratch_b.data();
  }
  return src;
}

// The final resampler's controlled form, sample by sample behind the AGC.
std::size_t rc_resamp_exec_ctrl(RateConverter &rc, const cf32 *src, std::size_t n, cf32 *out, std::size_t out_cap,
                                double ctrl) {
  if (n == 0 || out_cap == 0) return 0;
  resamp_t *last = qn::rc_stage_resampler(rc.stages[rc.num_stages - 1]);
  agc_t *agc = rc.agc.get();
  std::size_t total = 0;
  for (std::size_t i = 0; i < n && total < out_cap; ++i) {
    const cf32 y = agc ? agc_sample_step(agc, src[i]) : src[i];
    total += resamp_execute_ctrl_push(last, out + total, out_cap - total, y, ctrl);
  }
  return total;
}

std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0); }

}  // namespace

extern "C" {

QN_API size_t RateConverter_execute(RateConverter *rc, const cf32 *in, size_t n_in, cf32 *out, size_t out_cap) {
  if (!rc || !in || (!out && out_cap) || rc->num_stages == 0) return 0;
  // The matched bank always runs through the controlled path, with the AGC.
  if (qn::rc_matched(*rc)) return RateConverter_execute_ctrl(rc, in, n_in, out, out_cap, 0.0);
  if (n_in == 0 || !ready_scratch(*rc, n_in)) return 0;
  std::size_t n;
  const cf32 *src = run_front(*rc, in, n_in, &n);
  return rc->stages[rc->num_stages - 1].execute(src, n, out, out_cap);
}

QN_API size_t RateConverter_execute_ctrl(RateConverter *rc, const cf32 *in, size_t n_in, cf32 *out, size_t out_cap,
                                         double ctrl) {
  if (!rc || !in || (!out && out_cap) || rc->num_stages == 0) return 0;
  if (!qn::rc_stage_resampler(*qn::rc_last(*rc))) return RateConverter_execute(rc, in, n_in, out, out_cap);
  if (n_in == 0 || !ready_scratch(*rc, n_in)) return 0;
  std::size_t n;
  const cf32 *src = run_front(*rc, in, n_in, &n);
  return rc_resamp_exec_ctrl(*rc, src, n, out, out_cap, ctrl);
}

QN_API size_t RateConverter_execute_ctrl_push_tap(RateConverter *rc, cf32 *out, size_t out_cap, cf32 *tap,
                                                  int *tap_valid, cf32 x, double ctrl) {
  if (tap_valid) *tap_valid = 0;
  if (!rc || !out || rc->num_stages == 0 || out_cap == 0) return 0;
  cf32 s = x;
  for (int i = 0; i + 1 < rc->num_stages; ++i) {
    cf32 next;
    if (rc->stages[i].push(s, &next, 1) == 0) return 0;  // absorbed
    s = next;
  }
  const qn::RcStage &last = rc->stages[rc->num_stages - 1];
  if (resamp_t *r = qn::rc_stage_resampler(last)) {
    if (rc->agc) s = agc_sample_step(rc->agc.get(), s);
    if (tap) *tap = s;
    if (tap_valid) *tap_valid = 1;
    return resamp_execute_ctrl_push(r, out, out_cap, s, ctrl);
  }
  if (tap) *tap = s;
  if (tap_valid) *tap_valid = 1;
  return last.push(s, out, out_cap);
}

QN_API size_t RateConverter_execute_ctrl_push(RateConverter *rc, cf32 *out, size_t out_cap, cf32 x, double ctrl) {
  return RateConverter_execute_ctrl_push_tap(rc, out, out_cap, nullptr, nullptr, x, ctrl);
}

QN_API size_t RateConverter_convert(int use_comp, const cf32 *in, size_t n_in, cf32 *out, size_t out_cap,
                                    double rate) {
  RateConverter *rc = RateConverter_create(use_comp, rate);
  if (!rc) return 0;
  const std::size_t n = RateConverter_execute(rc, in, n_in, out, out_cap);
  RateConverter_destroy(rc);
  return n;
}

QN_API void RateConverter_reset(RateConverter *rc) {
  if (!rc) return;
  for (int i = 0; i < rc->num_stages; ++i) rc->stages[i].reset();
  if (rc->agc) agc_reset(rc->agc.get());
}

QN_API size_t RateConverter_state_bytes(const RateConverter *rc) { return qn::handle_state_bytes(rc); }

QN_API void RateConverter_get_state(const RateConverter *rc, void *blob) { qn::handle_get_state(rc, blob); }

QN_API int RateConverter_set_state(RateConverter *rc, const void *blob) { return qn::handle_set_state(rc, blob); }

QN_API size_t RateConverter_execute_max_out(const RateConverter *rc) {
  if (!rc) return 0;
  const double rate = rc->rate;
  if (!(rate > 1.0)) return kHintBlock + 2;
  std::uint64_t hint = static_cast<std::uint64_t>(rate * static_cast<double>(kHintBlock)) + 2;
  // The truncated phase step (block form) and the truncated controlled
  // spacing (matched path) each give slightly more outputs than the ratio.
  // Ratios above 1 have a controlled spacing with an integer part of 0.
  const std::uint64_t span = kHintBlock * kOneInput;
  const std::uint64_t step = qn::resamp_phase_step_for(rate);
  if (step) hint = std::max(hint, ceil_div(span, step) + 1);
  const std::uint64_t frac = qn::resamp_ctrl_frac_for(rate);
  if (frac) hint = std::max(hint, ceil_div(span, frac) + 1);
  return hint;
}

QN_API size_t RateConverter_execute_ctrl_max_out(const RateConverter *rc) { return 0; }

QN_API size_t RateConverter_execute_ctrl_push_max_out(const RateConverter *rc) {
  if (!rc) return 0;
  const double rate = rc->rate;
  if (!(rate > 1.0)) return 3;
  std::uint64_t hint = static_cast<std::uint64_t>(rate) + 2;
  // A push emits outputs up to the one whose spacing carries past the input.
  const std::uint64_t frac = qn::resamp_ctrl_frac_for(rate);
  if (frac) hint = std::max(hint, ceil_div(kOneInput, frac) + 1);
  return hint;
}

}  // extern "C"
