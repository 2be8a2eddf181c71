// Digital down-converter: oscillator mixing (no conjugation), then a rate
// converter.
#include <cmath>
#include <cstdint>

#include "core/alloc.hpp"
#include "core/buffer.hpp"
#include "core/checked.hpp"
#include "core/state_blob.hpp"
#include "ddc/ddc_kernels.hpp"
#include "primitives/lo.hpp"
#include "rate_converter/rate_converter.hpp"

struct ddc_t {
  qn::Handle<lo_t, lo_destroy> lo;
  qn::Handle<RateConverter, RateConverter_destroy> rc;
  qn::DdcOscMixKernel osc_mix = nullptr;
  qn::Buffer<cf32> mixed;  // block calls' mixed input; grows to the longest call, never shrinks
};

template <>
struct qn::BlobLayout<ddc_t> {
  static constexpr BlobKind kind{{'D', 'D', 'C', '_'}, 1};
  template <class Self, class Archive>
  static void visit(Self &d, Archive &ar) {
    // The rate is written for the check only: a blob restores into a
    // down-converter of the same rate (NaN never matches).
    double rate = RateConverter_get_rate(d.rc.get());
    const double own = rate;
    ar.field_if(rate, [own](double stored) { return stored == own; });
    ar.child(d.lo.get(), lo_state_bytes, lo_get_state, lo_set_state);
    ar.child(d.rc.get(), RateConverter_state_bytes, RateConverter_get_state, RateConverter_set_state);
  }
};
QN_BLOB_CHECK(ddc_t)

namespace {

qn::Record<ddc_t> ddc_make_shell(double norm_freq) noexcept {
  auto d = qn::make_record<ddc_t>();
  if (!d) return d;
  d->lo.reset(lo_create(norm_freq));
  if (!d->lo) return qn::Record<ddc_t>();
  const qn::SimdLevel level = qn::simd_level();
  d->osc_mix = qn::ddc_osc_mix_kernel(level);
  return d;
}

ddc_t *ddc_publish(qn::Record<ddc_t> d) noexcept {
  if (!d->rc || !qn::blob_fits(*d)) return nullptr;
  return d.release();
}

// One block call: the n_in samples mixed with the oscillator stepping by
// step into the block's mixing buffer (grown once to the longest call, so
// steady streaming allocates nothing), then handed to convert. The oscillator values and the mix come in one pass: the same
// values as lo_steps into the buffer followed by the mix in place, without
// the second pass; the phase advances by n_in steps as lo_steps would. A
// converter that could not grow its scratch buffers ran no stage: the
// oscillator steps of that call are then taken back, so a failed call leaves
// the block as it was.
template <class Convert>
std::size_t ddc_mix_and_convert(ddc_t *d, const cf32 *in, std::size_t n_in, std::uint32_t step,
                                Convert convert) noexcept {
  if (n_in == 0) return 0;
  if (!d->mixed.grow(n_in)) return 0;
  const std::uint32_t phase = d->lo->phase;
  d->lo->phase = d->osc_mix(in, d->mixed.data(), n_in, phase, step);
  const std::size_t got = convert(d->mixed.data());
  if (got == 0 && qn::rc_scratch_refused(*d->rc, n_in)) d->lo->phase = phase;
  return got;
}

// The oscillator step for this call: the stored increment plus the offset,
// wrapping.
std::uint32_t ddc_step(const ddc_t *d, double freq_offset) noexcept {
  return d->lo->phase_inc + qn::lo_freq_to_step(freq_offset);
}

}  // namespace

extern "C" {

QN_API ddc_t *ddc_create(double norm_freq, double rate) {
  if (!qn::rc_rate_ok(rate)) return nullptr;
  auto d = ddc_make_shell(norm_freq);
  if (!d) return nullptr;
  d->rc.reset(RateConverter_create(0, rate));
  return ddc_publish(std::move(d));
}

QN_API ddc_t *ddc_create_matched(unsigned shape, uint64_t span, uint64_t phases, double norm_freq, double rate,
                                 double beta, double sps) {
  if (!qn::rc_rate_ok(rate) || shape == RC_SHAPE_NONE) return nullptr;
  auto d = ddc_make_shell(norm_freq);
  if (!d) return nullptr;
  d->rc.reset(RateConverter_create_matched(1, shape, span, phases, rate, beta, sps));
  return ddc_publish(std::move(d));
}

QN_API void ddc_destroy(ddc_t *d) { qn::destroy_record(d); }

QN_API void ddc_reset(ddc_t *d) {
  if (!d) return;
  lo_reset(d->lo.get());
  RateConverter_reset(d->rc.get());
}

QN_API double ddc_get_norm_freq(const ddc_t *d) { return d ? lo_get_norm_freq(d->lo.get()) : 0.0; }

QN_API void ddc_set_norm_freq(ddc_t *d, double norm_freq) {
  if (d) lo_set_norm_freq(d->lo.get(), norm_freq);
}

QN_API double ddc_get_rate(const ddc_t *d) { return d ? RateConverter_get_rate(d->rc.get()) : 0.0; }

QN_API size_t ddc_execute(ddc_t *d, const cf32 *in, size_t n_in, cf32 *out, size_t out_cap) {
  if (!d || !in || (!out && out_cap)) return 0;
  return ddc_mix_and_convert(d, in, n_in, d->lo->phase_inc, [&](const cf32 *mixed) {
    return RateConverter_execute(d->rc.get(), mixed, n_in, out, out_cap);
  });
}

QN_API size_t ddc_execute_max_out(const ddc_t *d, size_t n_in) {
  if (!d) return 0;
  const double rate = RateConverter_get_rate(d->rc.get());
  if (!(rate > 1.0)) return n_in;
  // The converter bounds any 65536 inputs; longer calls take one bound per
  // started block of 65536.
  const size_t per_block = RateConverter_execute_max_out(d->rc.get());
  const size_t blocks = n_in / 65536 + (n_in % 65536 != 0);
  size_t bound;
  if (!qn::checked_mul(blocks, per_block, &bound)) bound = SIZE_MAX;
  return bound > n_in ? bound : n_in;
}

QN_API size_t ddc_execute_ctrl(ddc_t *d, const cf32 *in, size_t n_in, cf32 *out, size_t out_cap, double ctrl,
                               double freq_offset) {
  if (!d || !in || (!out && out_cap)) return 0;
  return ddc_mix_and_convert(d, in, n_in, ddc_step(d, freq_offset), [&](const cf32 *mixed) {
    return RateConverter_execute_ctrl(d->rc.get(), mixed, n_in, out, out_cap, ctrl);
  });
}

QN_API size_t ddc_execute_ctrl_max_out(const ddc_t *d, size_t n_in) { return ddc_execute_max_out(d, n_in); }

QN_API size_t ddc_execute_ctrl_push_tap2(ddc_t *d, cf32 *out, size_t out_cap, cf32 *mix_tap, int *mix_tap_valid,
                                         cf32 *rc_tap, cf32 sample, double ctrl, double freq_offset,
                                         int *rc_tap_valid) {
  if (mix_tap_valid) *mix_tap_valid = 0;
  if (rc_tap_valid) *rc_tap_valid = 0;
  if (!d || (!out && out_cap)) return 0;
  cf32 y;
  d->lo->phase = qn::ddc_osc_mix_scalar(&sample, &y, 1, d->lo->phase, ddc_step(d, freq_offset));
  if (mix_tap) *mix_tap = y;
  if (mix_tap_valid) *mix_tap_valid = 1;
  return RateConverter_execute_ctrl_push_tap(d->rc.get(), out, out_cap, rc_tap, rc_tap_valid, y, ctrl);
}

QN_API size_t ddc_execute_ctrl_push_tap(ddc_t *d, cf32 *out, size_t out_cap, cf32 *mix_tap, int *mix_tap_valid,
                                        cf32 sample, double ctrl, double freq_offset) {
  return ddc_execute_ctrl_push_tap2(d, out, out_cap, mix_tap, mix_tap_valid, nullptr, sample, ctrl, freq_offset,
                                    nullptr);
}

QN_API size_t ddc_execute_ctrl_push(ddc_t *d, cf32 *out, size_t out_cap, cf32 sample, double ctrl,
                                    double freq_offset) {
  return ddc_execute_ctrl_push_tap2(d, out, out_cap, nullptr, nullptr, nullptr, sample, ctrl, freq_offset,
                                    nullptr);
}

QN_API size_t ddc_execute_ctrl_push_max_out(const ddc_t *d) {
  if (!d) return 0;
  return RateConverter_execute_ctrl_push_max_out(d->rc.get());
}

QN_API double ddc_get_bank_sps(const ddc_t *d) { return d ? RateConverter_get_bank_sps(d->rc.get()) : 0.0; }

QN_API int ddc_get_narrow_pulse(const ddc_t *d) { return d ? RateConverter_get_narrow_pulse(d->rc.get()) : 0; }

QN_API int ddc_get_clipped(const ddc_t *d) { return d ? RateConverter_get_clipped(d->rc.get()) : 0; }

QN_API int ddc_set_telemetry(ddc_t *d, qn_tlm_t *tlm, const char *prefix, int decim) {
  if (!d) return ERR_INVAL;
  return RateConverter_set_telemetry(d->rc.get(), tlm, prefix, decim);
}

QN_API size_t ddc_state_bytes(const ddc_t *d) { return qn::handle_state_bytes(d); }

QN_API void ddc_get_state(const ddc_t *d, void *blob) { qn::handle_get_state(d, blob); }

QN_API int ddc_set_state(ddc_t *d, const void *blob) { return qn::handle_set_state(d, blob); }

QN_API size_t ddc_run(ddc_t *d, const void *state_in, void *state_out, const cf32 *in, size_t n_in, cf32 *out,
                      size_t out_cap) {
  if (!d || (!in && n_in) || (!out && out_cap)) return 0;
  if (state_in && ddc_set_state(d, state_in) != 0) return 0;
  const size_t got = ddc_execute(d, in, n_in, out, out_cap);
  if (state_out) ddc_get_state(d, state_out);
  return got;
}

}  // extern "C"
