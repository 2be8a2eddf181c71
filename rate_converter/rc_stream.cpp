// Rate converter streaming: block, controlled and one-sample operations,
// reset and the "RCVT" state blob.
#include <algorithm>
#include <cmath>

#include "core/state_blob.hpp"
#include "rate_converter/rate_converter.hpp"
#include "stages/cic.hpp"

template <>
struct qn::BlobLayout<RateConverter> {
  static constexpr BlobKind kind{{'R', 'C', 'V', 'T'}, 2};
  // The converter has no fields of its own: its stages' blobs in chain
  // order, then the AGC's. Offsets follow this converter's own children.
  template <class Self, class Archive>
  static void visit(Self &rc, Archive &ar) {
    for (int i = 0; i < rc.num_stages; ++i) {
      auto &s = rc.stages[i];
      switch (s.kind) {
        case RC_STAGE_HALFBAND:
          ar.child(s.hb.get(), hbdecim_state_bytes, hbdecim_get_state, hbdecim_set_state);
          break;
        case RC_STAGE_CIC:
          ar.child(s.cic->cic.get(), cic_state_bytes, cic_get_state, cic_set_state);
          if (s.cic->comp) ar.child(s.cic->comp.get(), fir_state_bytes, fir_get_state, fir_set_state);
          break;
        case RC_STAGE_RESAMPLER:
          ar.child(s.rs.get(), resamp_state_bytes, resamp_get_state, resamp_set_state);
          break;
        default:
          break;
      }
    }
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

std::size_t rc_stage_exec(const qn::RcStage &s, const cf32 *src, std::size_t n, cf32 *dst, std::size_t cap) {
  switch (s.kind) {
    case RC_STAGE_HALFBAND:
      return hbdecim_execute(s.hb.get(), src, n, dst, cap);
    case RC_STAGE_CIC: {
      if (!s.cic->comp) return cic_decimate(s.cic->cic.get(), src, n, dst, cap);
      // The filter may have to grow its work buffer; if that fails the
      // decimator is put back as it was, so that the failed call changes
      // nothing and loses no samples.
      const qn::CicSnapshot before = qn::cic_snapshot(s.cic->cic.get());
      const std::size_t m = cic_decimate(s.cic->cic.get(), src, n, dst, cap);
      // The filter copies its input into its work buffer first, so it may
      // run in place.
      if (m == 0 || fir_execute(s.cic->comp.get(), dst, m, dst) == m) return m;
      qn::cic_restore(s.cic->cic.get(), before);
      return 0;
    }
    case RC_STAGE_RESAMPLER:
      return resamp_execute(s.rs.get(), src, n, dst, cap);
    default:
      return 0;
  }
}

// Runs every stage before the last into the scratch buffers; returns the
// source of the last stage and sets *n to its length.
const cf32 *run_front(RateConverter &rc, const cf32 *in, std::size_t n_in, std::size_t *n) {
  const cf32 *src = in;
  *n = n_in;
  if (rc.num_stages >= 2) {
    *n = rc_stage_exec(rc.stages[0], in, n_in, rc.scratch_a.data(), rc.scratch_cap);
    src = rc.scratch_a.data();
  }
  if (rc.num_stages == 3) {
    *n = rc_stage_exec(rc.stages[1], src, *n, rc.scratch_b.data(), rc.scratch_cap);
    src = rc.scratch_b.data();
  }
  return src;
}

// The final resampler's controlled form, sample by sample behind the AGC.
std::size_t rc_resamp_exec_ctrl(RateConverter &rc, const cf32 *src, std::size_t n, cf32 *out, std::size_t out_cap,
                                double ctrl) {
  if (n == 0 || out_cap == 0) return 0;
  resamp_t *last = rc.stages[rc.num_stages - 1].rs.get();
  agc_t *agc = rc.agc.get();
  std::size_t total = 0;
  for (std::size_t i = 0; i < n && total < out_cap; ++i) {
    const cf32 y = agc ? agc_sample_step(agc, src[i]) : src[i];
    total += resamp_execute_ctrl_push(last, out + total, out_cap - total, y, ctrl);
  }
  return total;
}

// One sample through a decimating stage; false when the stage absorbed it.
bool push_through(const qn::RcStage &s, cf32 x, cf32 *out, std::size_t out_cap, std::size_t *wrote) {
  switch (s.kind) {
    case RC_STAGE_HALFBAND:
      *wrote = hbdecim_execute(s.hb.get(), &x, 1, out, out_cap);
      return true;
    case RC_STAGE_CIC:
      *wrote = cic_decimate(s.cic->cic.get(), &x, 1, out, out_cap);
      if (*wrote && s.cic->comp) fir_execute(s.cic->comp.get(), out, 1, out);
      return true;
    case RC_STAGE_RESAMPLER:
      *wrote = resamp_execute(s.rs.get(), &x, 1, out, out_cap);
      return true;
    default:
      *wrote = 0;
      return false;
  }
}

// The controlled form's output spacing for rate + ctrl, as a 32.32
// fractional part; ratios above 1 always have an integer part of 0.
std::uint64_t ctrl_frac(double v) {
  const double q = 1.0 / v;
  const double f = q - std::trunc(q);
  const double w = f * 4294967296.0;
  if (!(w > 0.0)) return 0;
  return f >= 1.0 ? 0xFFFFFFFFu : static_cast<std::uint64_t>(w);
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
  return rc_stage_exec(rc->stages[rc->num_stages - 1], src, n, out, out_cap);
}

QN_API size_t RateConverter_execute_ctrl(RateConverter *rc, const cf32 *in, size_t n_in, cf32 *out, size_t out_cap,
                                         double ctrl) {
  if (!rc || !in || (!out && out_cap) || rc->num_stages == 0) return 0;
  if (qn::rc_last(*rc)->kind != RC_STAGE_RESAMPLER) return RateConverter_execute(rc, in, n_in, out, out_cap);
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
    std::size_t wrote;
    if (!push_through(rc->stages[i], s, &next, 1, &wrote) || wrote == 0) return 0;  // absorbed
    s = next;
  }
  const qn::RcStage &last = rc->stages[rc->num_stages - 1];
  if (last.kind == RC_STAGE_RESAMPLER) {
    if (rc->agc) s = agc_sample_step(rc->agc.get(), s);
    if (tap) *tap = s;
    if (tap_valid) *tap_valid = 1;
    return resamp_execute_ctrl_push(last.rs.get(), out, out_cap, s, ctrl);
  }
  if (tap) *tap = s;
  if (tap_valid) *tap_valid = 1;
  std::size_t wrote;
  push_through(last, s, out, out_cap, &wrote);
  return wrote;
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
  for (int i = 0; i < rc->num_stages; ++i) {
    const qn::RcStage &s = rc->stages[i];
    switch (s.kind) {
      case RC_STAGE_HALFBAND:
        hbdecim_reset(s.hb.get());
        break;
      case RC_STAGE_CIC:
        cic_reset(s.cic->cic.get());
        if (s.cic->comp) fir_reset(s.cic->comp.get());
        break;
      case RC_STAGE_RESAMPLER:
        resamp_reset(s.rs.get());
        break;
      default:
        break;
    }
  }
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
  const std::uint64_t span = kHintBlock * kOneInput;
  const double q = 4294967296.0 / rate;
  const std::uint64_t step = q > 0.0 && q < 4294967296.0 ? static_cast<std::uint64_t>(q) : 0;
  if (step) hint = std::max(hint, ceil_div(span, step) + 1);
  const std::uint64_t frac = ctrl_frac(rate);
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
  const std::uint64_t frac = ctrl_frac(rate);
  if (frac) hint = std::max(hint, ceil_div(kOneInput, frac) + 1);
  return hint;
}

}  // extern "C"
