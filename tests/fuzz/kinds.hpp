// Every block kind with a state blob, built with fixed parameters. The fuzz
// targets restore arbitrary bytes into these blocks and the corpus tool
// writes their valid blobs, so both must see the same configurations.
//
// A folder's kinds join when the build links that folder (QN_WITH_<PART>;
// the rate_converter folder brings two parts, AGC and RC).
#pragma once

#include <cstddef>
#include <cstring>
#include <vector>

#include "quenra/quenra.h"

namespace qn_fuzz {

struct Kind {
  const char *name;
  void *(*make)();
  void (*destroy)(void *);
  void (*reset)(void *);
  std::size_t (*state_bytes)(const void *);
  void (*get_state)(const void *, void *);
  int (*set_state)(void *, const void *);
  // Streams n samples through the block (outputs are discarded), using
  // each of its streaming forms.
  void (*stream)(void *, const cf32 *x, std::size_t n);
};

// Erases a block's typed operations into a Kind row.
template <class T, T *(*Make)(), void (*Destroy)(T *), void (*Reset)(T *), std::size_t (*Bytes)(const T *),
          void (*Get)(const T *, void *), int (*Set)(T *, const void *),
          void (*Stream)(T *, const cf32 *, std::size_t)>
constexpr Kind kind(const char *name) {
  return Kind{
      name,
      [] { return static_cast<void *>(Make()); },
      [](void *p) { Destroy(static_cast<T *>(p)); },
      [](void *p) { Reset(static_cast<T *>(p)); },
      [](const void *p) { return Bytes(static_cast<const T *>(p)); },
      [](const void *p, void *blob) { Get(static_cast<const T *>(p), blob); },
      [](void *p, const void *blob) { return Set(static_cast<T *>(p), blob); },
      [](void *p, const cf32 *x, std::size_t n) { Stream(static_cast<T *>(p), x, n); },
  };
}

// The longest stream the harness asks for.
constexpr std::size_t kMaxStream = 4096;

// Output scratch for the stream functions, generously sized for any rate
// used below (at most 4 outputs per input).
inline cf32 *scratch() {
  static std::vector<cf32> out(4 * kMaxStream + 64);
  return out.data();
}
constexpr std::size_t kScratch = 4 * kMaxStream + 64;

// ---- Oscillator
inline lo_t *make_lo() { return lo_create(0.0123); }
inline void stream_lo(lo_t *lo, const cf32 *, std::size_t n) {
  lo_steps(lo, n / 2, scratch(), kScratch);
  std::vector<double> ctrl(n - n / 2, -0.01);
  lo_steps_ctrl(lo, ctrl.data(), ctrl.size(), scratch(), kScratch);
}

// ---- FIR filter
inline fir_t *make_fir() {
  float h[19];
  for (int j = 0; j < 19; ++j) h[j] = 0.05f * static_cast<float>(j + 1);
  return fir_create_real(h, 19);
}
inline void stream_fir(fir_t *f, const cf32 *x, std::size_t n) { fir_execute(f, x, n, scratch()); }

#if QN_WITH_STAGES
// ---- Polyphase resampler: a small custom bank (32 phases x 7 taps) keeps
// each run cheap; the blob shape depends only on the taps.
inline resamp_t *make_resamp() {
  float bank[32 * 7];
  for (int i = 0; i < 32 * 7; ++i) bank[i] = 1.0f / 7.0f + 0.001f * static_cast<float>(i % 7);
  return resamp_create_custom(32, 7, bank, 0.7);
}
inline void stream_resamp(resamp_t *r, const cf32 *x, std::size_t n) {
  const std::size_t a = n / 3, b = n / 3;
  resamp_execute(r, x, a, scratch(), kScratch);  // transposed form at 0.7
  std::vector<double> ctrl(b, 0.05);
  resamp_execute_ctrl(r, x + a, ctrl.data(), b, scratch(), kScratch);
  const std::size_t rest = n - a - b;
  std::size_t outs = rest;  // as many outputs as the remaining inputs allow
  while (outs && resamp_interp_inputs_needed(r, outs) > rest) outs /= 2;
  resamp_interp_fill(r, x + a + b, scratch(), outs);
}

// ---- Half-band decimator
inline hbdecim_t *make_hbdecim() {
  float v[19];
  for (int i = 0; i < 19; ++i) v[i] = 0.01f * static_cast<float>(i) - 0.05f;
  return hbdecim_create(19, v);
}
inline void stream_hbdecim(hbdecim_t *h, const cf32 *x, std::size_t n) {
  const std::size_t first = n ? 1 : 0;  // a lone sample waits for its partner
  hbdecim_execute(h, x, first, scratch(), kScratch);
  hbdecim_execute(h, x + first, n - first, scratch(), kScratch);
}

// ---- CIC decimator; the input is scaled up so that some samples clip
inline cic_t *make_cic() { return cic_create(8); }
inline void stream_cic(cic_t *c, const cf32 *x, std::size_t n) {
  std::vector<cf32> big(x, x + n);
  for (auto &s : big) s.re *= 2.5f;
  cic_decimate(c, big.data(), n, scratch(), kScratch);
}

// ---- Real-to-complex half-band decimator: the samples' components as reals
inline hbdecim_r2c_t *make_hbdecim_r2c() {
  float h[11];
  for (int i = 0; i < 11; ++i) h[i] = 0.6f / static_cast<float>(i + 1);
  return hbdecim_r2c_create(11, h);
}
inline void stream_hbdecim_r2c(hbdecim_r2c_t *h, const cf32 *x, std::size_t n) {
  if (n) hbdecim_r2c_execute(h, &x[0].re, 2 * n - 1, scratch(), kScratch);  // odd: one stays pending
}
#endif

#if QN_WITH_AGC
// ---- Automatic gain control (block mode)
inline agc_t *make_agc() { return agc_create(-10.0, 0.01, 0.2); }
inline void stream_agc(agc_t *a, const cf32 *x, std::size_t n) { agc_steps(a, x, scratch(), n); }
#endif

#if QN_WITH_RC

// ---- Rate converters: plain [CIC(8)+FIR, resampler(0.8)] and matched
// [half-band, half-band, RRC resampler] with gain control.
inline RateConverter *make_rc_plain() { return RateConverter_create(1, 0.1); }
inline RateConverter *make_rc_matched() {
  RateConverter *rc = RateConverter_create_matched(1, RC_SHAPE_RRC, 4, 32, 0.25, 0.35, 4.0);
  if (rc && RateConverter_enable_agc(rc, 0.05, 0.3) != 0) {
    RateConverter_destroy(rc);
    return nullptr;
  }
  return rc;
}
inline void stream_rc(RateConverter *rc, const cf32 *x, std::size_t n) {
  RateConverter_execute(rc, x, n / 2, scratch(), kScratch);
  RateConverter_execute_ctrl(rc, x + n / 2, n / 4, scratch(), kScratch, 0.01);
  cf32 tap;
  int valid;
  for (std::size_t i = n / 2 + n / 4; i < n; ++i)
    RateConverter_execute_ctrl_push_tap(rc, scratch(), 8, &tap, &valid, x[i], -0.01);
}
#endif

#if QN_WITH_DDC
// ---- Down-converter: a single resampler stage
inline ddc_t *make_ddc() { return ddc_create(0.123, 0.3); }
inline void stream_ddc(ddc_t *d, const cf32 *x, std::size_t n) {
  ddc_execute(d, x, n / 2, scratch(), kScratch);
  ddc_execute_ctrl(d, x + n / 2, n / 4, scratch(), kScratch, 0.01, 0.002);
  for (std::size_t i = n / 2 + n / 4; i < n; ++i) ddc_execute_ctrl_push(d, scratch(), 8, x[i], 0.0, -0.001);
}
#endif

#if QN_WITH_SPECTRAL
// ---- Trace averager: traces cut from the samples' components
inline acc_trace_t *make_acc_trace() { return acc_trace_create(64, ACC_TRACE_MEAN, 0.1); }
inline void stream_acc_trace(acc_trace_t *t, const cf32 *x, std::size_t n) {
  const float *v = &x[0].re;
  for (std::size_t at = 0; at + 64 <= 2 * n; at += 64) acc_trace_accumulate(t, v + at, 64);
  float out[64];
  acc_trace_value(t, 64, out, 64);
}

// ---- PSD estimator, then every measurement over the (restored) trace
inline psd_t *make_psd() { return psd_create(48, WINDOW_KAISER, 2, 0, 0, 1000.0, 5.0f, 1.0, 0.1); }
inline void stream_psd(psd_t *p, const cf32 *x, std::size_t n) {
  psd_accumulate(p, x, n / 2);
  psd_accumulate_real(p, &x[n / 2].re, 2 * (n - n / 2));
  float out[128];
  psd_power_twosided(p, 128, out, 128);
  psd_power_onesided(p, 128, out, 128);
  psd_psd_db(p, 128, out, 128);
  psd_psd_dbhz(p, 128, out, 128);
  const double edges[] = {-100.0, 100.0, 400.0, -1e300, 0.0, 0.0};
  psd_band_power(p, edges, 6, out, 128);
  psd_total_band_power(p, edges, 6);
  psd_occupied_bw(p, 0.99);
  psd_noise_floor(p);
  psd_snr(p, -50.0, 50.0);
  psd_sfdr(p, -150.0f);
}
#endif

#if QN_WITH_SPECAN
// ---- Spectrum analyser: n = 128, two averages, decimation by 4
inline specan_t *make_specan() { return specan_create(1.024e6, 200e3, 2e3, 0.0, 10e3, 0.0, 1.0, 0, 1, 2); }
inline void stream_specan(specan_t *s, const cf32 *x, std::size_t n) {
  float out[512];
  specan_execute(s, x, n / 2, out, 512);
  specan_retune(s, -20e3);
  specan_execute(s, x + n / 2, n - n / 2, out, 512);
}
#endif

#if QN_WITH_ANALYSER
// ---- Measurement-grade analyser: decimation by 8, max hold
inline analyser_t *make_analyser() {
  analyser_config_t c;
  analyser_config_init(&c, 1.024e6);
  c.span = 100e3;
  c.rbw = 4e3;
  c.trace = ANALYSER_MAX_HOLD;
  return analyser_create(&c);
}
inline void stream_analyser(analyser_t *a, const cf32 *x, std::size_t n) {
  float out[4 * 512];
  const std::size_t frames = sizeof out / sizeof out[0] / analyser_points(a);
  analyser_execute(a, x, n / 2, out, nullptr, frames);
  analyser_retune(a, -20e3);
  analyser_execute(a, x + n / 2, n - n / 2, out, nullptr, frames);
}
#endif

inline const std::vector<Kind> &kinds() {
  static const std::vector<Kind> all = {
      kind<lo_t, make_lo, lo_destroy, lo_reset, lo_state_bytes, lo_get_state, lo_set_state, stream_lo>("lo"),
      kind<fir_t, make_fir, fir_destroy, fir_reset, fir_state_bytes, fir_get_state, fir_set_state, stream_fir>(
          "fir"),
#if QN_WITH_STAGES
      kind<resamp_t, make_resamp, resamp_destroy, resamp_reset, resamp_state_bytes, resamp_get_state,
           resamp_set_state, stream_resamp>("resamp"),
      kind<hbdecim_t, make_hbdecim, hbdecim_destroy, hbdecim_reset, hbdecim_state_bytes, hbdecim_get_state,
           hbdecim_set_state, stream_hbdecim>("hbdecim"),
      kind<cic_t, make_cic, cic_destroy, cic_reset, cic_state_bytes, cic_get_state, cic_set_state, stream_cic>(
          "cic"),
      kind<hbdecim_r2c_t, make_hbdecim_r2c, hbdecim_r2c_destroy, hbdecim_r2c_reset, hbdecim_r2c_state_bytes,
           hbdecim_r2c_get_state, hbdecim_r2c_set_state, stream_hbdecim_r2c>("hbdecim_r2c"),
#endif
#if QN_WITH_AGC
      kind<agc_t, make_agc, agc_destroy, agc_reset, agc_state_bytes, agc_get_state, agc_set_state, stream_agc>(
          "agc"),
#endif
#if QN_WITH_RC
      kind<RateConverter, make_rc_plain, RateConverter_destroy, RateConverter_reset, RateConverter_state_bytes,
           RateConverter_get_state, RateConverter_set_state, stream_rc>("rc_plain"),
      kind<RateConverter, make_rc_matched, RateConverter_destroy, RateConverter_reset, RateConverter_state_bytes,
           RateConverter_get_state, RateConverter_set_state, stream_rc>("rc_matched"),
#endif
#if QN_WITH_DDC
      kind<ddc_t, make_ddc, ddc_destroy, ddc_reset, ddc_state_bytes, ddc_get_state, ddc_set_state, stream_ddc>(
          "ddc"),
#endif
#if QN_WITH_SPECTRAL
      kind<acc_trace_t, make_acc_trace, acc_trace_destroy, acc_trace_reset, acc_trace_state_bytes,
           acc_trace_get_state, acc_trace_set_state, stream_acc_trace>("acc_trace"),
      kind<psd_t, make_psd, psd_destroy, psd_reset, psd_state_bytes, psd_get_state, psd_set_state, stream_psd>(
          "psd"),
#endif
#if QN_WITH_SPECAN
      kind<specan_t, make_specan, specan_destroy, specan_reset, specan_state_bytes, specan_get_state,
           specan_set_state, stream_specan>("specan"),
#endif
#if QN_WITH_ANALYSER
      kind<analyser_t, make_analyser, analyser_destroy, analyser_reset, analyser_state_bytes, analyser_get_state,
           analyser_set_state, stream_analyser>("analyser"),
#endif
  };
  return all;
}

inline const Kind *find_kind(const char *name) {
  for (const auto &k : kinds())
    if (std::strcmp(k.name, name) == 0) return &k;
  return nullptr;
}

}  // namespace qn_fuzz
