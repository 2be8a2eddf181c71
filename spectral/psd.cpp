// PSD estimator: non-overlapping windowed segments, zero-padded to a power of
// two, forward FFT, |X|^2 in DC-centred order, folded into a trace averager.
#include "spectral/psd.hpp"

#include <cmath>
#include <cstring>
#include <type_traits>

#include "core/checked.hpp"
#include "core/state_blob.hpp"
#include "spectral/fft_plan.hpp"

// Cuts the input into segments, windows and transforms each, and folds the bin powers into an
// averager that the readouts scale. accumulate leaves the latest segment in the power buffer and
// psd_load_trace overwrites it with the average, so a readout must load the trace before it uses
// power or calls psd_fill_db. The window sums set the scale of the readouts and must match
// window_coefs, so fill_window updates them together. Saved state consists of the averager alone.
template <>
struct qn::BlobLayout<psd_t> {
  static constexpr BlobKind kind{{'P', 'S', 'D', ' '}, 1};
  template <class Self, class Archive>
  static void visit(Self &p, Archive &ar) {
    ar.child(p.trace.get(), acc_trace_state_bytes, acc_trace_get_state, acc_trace_set_state);
  }
};
QN_BLOB_CHECK(psd_t)

namespace {

// Trace blob 24 + 8 * nfft inside the 16-byte outer header.
constexpr std::size_t kMaxNfft = (qn::kBlobMaxBytes - 40) / 8;

bool fill_window(psd_t *p, unsigned window, float kaiser_beta) {
  float *w = p->window_coefs.data();
  switch (window) {
    case WINDOW_HANN: hann_window(w, p->seg_len); break;
    case WINDOW_KAISER: kaiser_window(w, p->seg_len, kaiser_beta); break;
    case WINDOW_BLACKMAN_HARRIS: blackman_harris_window(w, p->seg_len); break;
    default: return false;
  }
  double s1 = 0.0, s2 = 0.0;
  for (std::size_t i = 0; i < p->seg_len; ++i) {
    const double v = w[i];
    s1 += v;
    s2 += v * v;
  }
  p->win_sum = s1;
  p->win_sum_sq = s2;
  // Equivalent noise bandwidth in bins of a seg_len transform: equal coefficients give 1, while 0,
  // 0.75, 0.75, 0 give 4 * 1.125 / 2.25 = 2.
  p->enbw_bins = static_cast<double>(p->seg_len) * s2 / (s1 * s1);
  // Every readout divides by the coefficient sum: a window that sums to zero
  // (Hann of two points) or to no number at all gives no estimator.
  return s1 > 0.0 && std::isfinite(s1) && std::isfinite(s2);
}

// A real sample times the window (complex segments go to the window kernel).
cf32 windowed(float v, float w) { return cf32{v * w, 0.0f}; }

void window_segment(const psd_t *p, const cf32 *seg, cf32 *frame) {
  p->window_kernel(seg, p->window_coefs.data(), p->seg_len, frame);
}
void window_segment(const psd_t *p, const float *seg, cf32 *frame) {
  const float *w = p->window_coefs.data();
  for (std::size_t j = 0; j < p->seg_len; ++j) frame[j] = windowed(seg[j], w[j]);
}

template <class Sample>
std::size_t accumulate(psd_t *p, const Sample *x, std::size_t n) {
  if (!p || !x) return 0;
  const std::size_t segs = n / p->seg_len, L = p->seg_len, N = p->nfft, h = N / 2;
  cf32 *frame = p->frame.data();
  std::size_t folded = 0;
  float *pw = p->power.data();
  for (std::size_t s = 0; s < segs; ++s) {
#if defined(__x86_64__)
    if constexpr (std::is_same_v<Sample, cf32>) {
      if (p->replay.nfft) {
        float *a = reinterpret_cast<float *>(frame), *b = reinterpret_cast<float *>(p->spectrum.data());
        if (qn::psd_pffft_power_avx512(p->replay, x + s * L, p->window_coefs.data(), L, a, b, pw)) {
          acc_trace_accumulate(p->trace.get(), pw, N);
          ++folded;
          continue;
        }
      }
    }
#endif
    // The zero padding past L was written at create, and nothing writes
    // there since (the transforms only read their input) but the replay,
    // which works in frame.
    if (p->replay.nfft) std::memset(static_cast<void *>(frame + L), 0, (N - L) * sizeof(cf32));
    window_segment(p, x + s * L, frame);
    float *z = reinterpret_cast<float *>(p->spectrum.data());
    if (qn::fft_run_cf32_pffft_order(p->fft.get(), frame, N, z)) {
      p->power_pffft_kernel(z, N, pw);
    } else {
      // A transform that could not run is not folded in.
      if (fft_execute_cf32(p->fft.get(), frame, N, p->spectrum.data(), N) != N) continue;
      const cf32 *X = p->spectrum.data();
      // DC-centred: bin k lands at (k + N/2) mod N, as two straight halves.
      p->power_kernel(X, h, pw + h);
      p->power_kernel(X + h, N - h, pw);
    }
    acc_trace_accumulate(p->trace.get(), pw, N);
    ++folded;
  }
  return folded;
}

}  // namespace

namespace qn {

// The trace is left alone, so segments folded under the earlier window stay in it until psd_reset.
// A false return for unusable sums comes after the coefficients and sums have been replaced.
bool psd_refill_window(psd_t *p, unsigned window, float kaiser_beta) noexcept {
  return fill_window(p, window, kaiser_beta);
}

std::size_t psd_accumulate_fresh(psd_t *p, const cf32 *x, std::size_t n) noexcept {
  if (!p) return 0;
  acc_trace_restart(p->trace.get());
  const std::size_t folded = accumulate(p, x, n);
  if (folded == 0) acc_trace_reset(p->trace.get());
  return folded;
}

bool psd_load_trace(psd_t *p) noexcept {
  return acc_trace_value(p->trace.get(), p->nfft, p->power.data(), p->nfft) == p->nfft;
}

void psd_fill_db(psd_t *p) noexcept {
  // A tone of amplitude A centred on a bin has magnitude A * win_sum there, so a full-scale
  // complex tone reads 0 dB.
  const double ref = p->win_sum * p->full_scale;
  const double g = 1.0 / (ref * ref);
  const float *P = p->power.data();
  float *d = p->db_scratch.data();
  for (std::size_t i = 0; i < p->nfft; ++i) d[i] = static_cast<float>(10.0 * std::log10(std::fmax(P[i] * g, 1e-20)));
}

}  // namespace qn

extern "C" {

QN_API psd_t *psd_create(std::size_t seg_len, unsigned window, std::size_t pad, std::size_t bits, unsigned avg_mode,
                         double fs, float kaiser_beta, double full_scale, double avg_alpha) {
  // Above 64 bits the full-scale power of two has no meaning (and the shift
  // no definition).
  if (bits > 64) return nullptr;
  if (bits != 0) full_scale = std::ldexp(1.0, static_cast<int>(bits) - 1);
  if (seg_len < 2 || !(fs > 0.0) || !std::isfinite(fs) || window > WINDOW_BLACKMAN_HARRIS ||
      !(full_scale > 0.0) || !std::isfinite(full_scale) || avg_mode > ACC_TRACE_MIN_HOLD)
    return nullptr;
  if (pad == 0) pad = 1;
  std::size_t need;
  if (!qn::checked_mul(seg_len, pad, &need)) return nullptr;  // never wrap to a small FFT
  const std::size_t nfft = qn::power_of_two_at_least(need, 2);
  if (nfft == 0 || nfft > kMaxNfft) return nullptr;

  auto p = qn::make_record<psd_t>();
  if (!p) return nullptr;
  p->seg_len = seg_len;
  p->nfft = nfft;
  p->fs = fs;
  p->full_scale = full_scale;
  p->window_kernel = qn::psd_window_kernel(qn::simd_level());
  p->power_kernel = qn::psd_power_kernel(qn::simd_level());
  p->power_pffft_kernel = qn::psd_power_pffft_kernel(qn::simd_level());
  p->scale_kernel = qn::psd_scale_kernel(qn::simd_level());
  if (!p->window_coefs.allocate(seg_len) || !p->frame.allocate(nfft) || !p->spectrum.allocate(nfft) ||
      !p->power.allocate(nfft) || !p->db_scratch.allocate(nfft))
    return nullptr;
  if (!fill_window(p.get(), window, kaiser_beta)) return nullptr;
  p->fft.reset(fft_create(nfft, -1));
  if (!p->fft) return nullptr;
  // Where PFFFT runs the transform and the replay applies, the replay
  // gives its values; without memory for it PFFFT itself serves (and on
  // aarch64, PFFFT's NEON build always).
#if defined(__x86_64__)
  if (qn::plan_on_pffft_cf32(p->fft.get())) (void)qn::psd_pffft_make(p->replay, nfft, seg_len);
#endif
  p->trace.reset(acc_trace_create(nfft, avg_mode, avg_alpha));
  if (!p->trace) return nullptr;
  return p.release();
}

QN_API void psd_destroy(psd_t *p) { qn::destroy_record(p); }

QN_API void psd_reset(psd_t *p) {
  if (p) acc_trace_reset(p->trace.get());
}

QN_API std::size_t psd_accumulate(psd_t *p, const cf32 *x, std::size_t n) { return accumulate(p, x, n); }

QN_API std::size_t psd_accumulate_real(psd_t *p, const float *x, std::size_t n) { return accumulate(p, x, n); }

QN_API std::size_t psd_power_twosided(psd_t *p, std::size_t count, float *out, std::size_t out_cap) {
  if (!p || !out || out_cap == 0 || !qn::psd_load_trace(p)) return 0;
  const std::size_t m = out_cap < p->nfft ? out_cap : p->nfft;
  const double g = 1.0 / (p->win_sum * p->win_sum);
  p->scale_kernel(p->power.data(), m, g, out);
  return m;
}

QN_API std::size_t psd_power_onesided(psd_t *p, std::size_t count, float *out, std::size_t out_cap) {
  if (!p || !out || out_cap == 0 || !qn::psd_load_trace(p)) return 0;
  const std::size_t h = p->nfft / 2;
  const std::size_t m = out_cap < h + 1 ? out_cap : h + 1;
  const double w2 = p->win_sum * p->win_sum;
  const float *P = p->power.data();
  out[0] = static_cast<float>(P[h] / w2);
  // Each pair joins a positive frequency with its mirror: for nfft 8, out[1] is P[5] + P[3]. A
  // real sine of amplitude A on a bin has A^2/4 in each, so the sum is its power, A^2/2.
  for (std::size_t k = 1; k < m && k < h; ++k)
    out[k] = static_cast<float>((P[h + k] + P[h - k]) / w2);  // pair added in float
  if (m > h) out[h] = static_cast<float>(P[0] / w2);  // Nyquist, taken once
  return m;
}

QN_API std::size_t psd_psd_db(psd_t *p, std::size_t count, float *out, std::size_t out_cap) {
  if (!p || !out || out_cap == 0 || !qn::psd_load_trace(p)) return 0;
  const std::size_t m = out_cap < p->nfft ? out_cap : p->nfft;
  qn::psd_fill_db(p);
  std::memcpy(out, p->db_scratch.data(), m * sizeof(float));
  return m;
}

QN_API std::size_t psd_psd_dbhz(psd_t *p, std::size_t count, float *out, std::size_t out_cap) {
  const std::size_t m = psd_psd_db(p, count, out, out_cap);
  if (m == 0) return 0;
  // Noise bandwidth in hertz, which zero-padding does not change. With fs 1e6 and 1000 equal
  // coefficients it is 1000 Hz, so 30 dB is subtracted.
  const double enbw_hz_db = 10.0 * std::log10(p->fs * p->win_sum_sq / (p->win_sum * p->win_sum));
  for (std::size_t i = 0; i < m; ++i) out[i] = static_cast<float>(static_cast<double>(out[i]) - enbw_hz_db);
  return m;
}

QN_API std::size_t psd_power_twosided_max_out(const psd_t *p) { return p ? p->nfft : 0; }
// Counts both DC and Nyquist: nfft 8 gives 5 values.
QN_API std::size_t psd_power_onesided_max_out(const psd_t *p) { return p ? p->nfft / 2 + 1 : 0; }
QN_API std::size_t psd_psd_db_max_out(const psd_t *p) { return p ? p->nfft : 0; }
QN_API std::size_t psd_psd_dbhz_max_out(const psd_t *p) { return p ? p->nfft : 0; }

QN_API std::size_t psd_state_bytes(const psd_t *p) { return qn::handle_state_bytes(p); }

QN_API void psd_get_state(const psd_t *p, void *blob) { qn::handle_get_state(p, blob); }

// Window, full scale and sample rate are not in the blob, so the restored trace is read with this
// estimator's own settings, which should match those of the one that saved it.
QN_API int psd_set_state(psd_t *p, const void *blob) { return qn::handle_set_state(p, blob); }

}  // extern "C"
