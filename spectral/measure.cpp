// Measurements on a PSD estimator's averaged trace, and free-standing
// spectral utilities on caller arrays.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/buffer.hpp"
#include "spectral/psd.hpp"

namespace {

// Reduces the averaged trace to single figures such as band power, occupied bandwidth and SNR, and
// does similar arithmetic on plain arrays. A reading from an estimator first calls psd_load_trace
// to put the trace into the power buffer; the dB readings then call psd_fill_db, which derives
// db_scratch from power, so this order matters. Both buffers belong to the estimator and are
// overwritten by later readings. Without a trace the readings return 0 or the -200 dB floor.
constexpr double kFloorDb = -200.0;

// Bin of frequency f, clamped to one past either end so that infinite or
// huge edges round to a defined value.
long bin_of(const psd_t *p, double f) {
  const double n = static_cast<double>(p->nfft);
  double v = f * n / p->fs + n / 2.0;
  if (v < -1.0) v = -1.0;
  if (v > n) v = n;
  return std::lround(v);
}

// Bins lo..hi of a band; false when it lies wholly outside the spectrum.
bool band_bins(const psd_t *p, double fa, double fb, std::size_t *lo, std::size_t *hi) {
  if (std::isnan(fa) || std::isnan(fb)) return false;
  const long top = bin_of(p, fa > fb ? fa : fb);
  if (top < 0) return false;
  const long bottom = bin_of(p, fa < fb ? fa : fb);
  const long n = static_cast<long>(p->nfft);
  if (bottom >= n) return false;
  *hi = static_cast<std::size_t>(top < n - 1 ? top : n - 1);
  *lo = static_cast<std::size_t>(bottom > 0 ? bottom : 0);
  return true;
}

// Normalised power of one band (0 for a band outside); false when outside.
bool band_sum(const psd_t *p, double fa, double fb, double *sum) {
  // By Parseval's relation, a signal of constant magnitude full_scale sums to nfft * full_scale^2
  // * win_sum_sq over all bins, so it reads 1, or 0 dB. sum is written only when the result is
  // true.
  std::size_t lo, hi;
  if (!band_bins(p, fa, fb, &lo, &hi)) return false;
  const float *P = p->power.data();
  double s = 0.0;
  for (std::size_t i = lo; i <= hi; ++i) s += P[i];
  *sum = s / (p->full_scale * p->full_scale * static_cast<double>(p->nfft) * p->win_sum_sq);
  return true;
}

// The 1e-20 limit equals kFloorDb, so an empty band and one outside the spectrum read the same.
double to_db(double linear) { return 10.0 * std::log10(std::fmax(linear, 1e-20)); }

// The occupied-bandwidth walk over n values given by at(i) with their total.
template <class At>
double obw_walk(At at, std::size_t n, double total, double fs, double fraction) {
  // The negated tests also turn away NaN.
  if (!(fraction >= 0.0) || !(total > 0.0)) return 0.0;
  // Leaves half of the excluded power on each side. For four bins of power 1 and fraction 0.5, low
  // is 1 and high is 3, so the walk stops with lo 0 and hi 2 and returns 3/4 of fs.
  const double low = (1.0 - fraction) / 2.0 * total, high = (1.0 + fraction) / 2.0 * total;
  double c = 0.0;
  std::size_t lo = 0, hi = n - 1;
  bool have_lo = false;
  for (std::size_t i = 0; i < n; ++i) {
    c += at(i);
    // At fraction 1 (threshold 0) leading bins without power are not the
    // lower edge: they would otherwise all count as occupied.
    if (!have_lo && c >= low && (c > 0.0 || low < 0.0)) {
      lo = i;
      have_lo = true;
    }
    if (c >= high) {
      hi = i;
      break;
    }
  }
  return static_cast<double>(hi - lo + 1) * fs / static_cast<double>(n);
}

// Ascending, NaN after +inf: a total order, as qsort requires.
int ascending(const void *a, const void *b) {
  const float x = *static_cast<const float *>(a), y = *static_cast<const float *>(b);
  const bool xn = std::isnan(x), yn = std::isnan(y);
  if (xn || yn) return static_cast<int>(xn) - static_cast<int>(yn);
  return (x > y) - (x < y);
}

// Descending with NaN last, so cutting the sorted list to max_peaks keeps the highest peaks.
int highest_first(const void *a, const void *b) {
  const float x = static_cast<const peaks_peak_t *>(a)->value, y = static_cast<const peaks_peak_t *>(b)->value;
  const bool xn = std::isnan(x), yn = std::isnan(y);
  if (xn || yn) return static_cast<int>(xn) - static_cast<int>(yn);
  return (x < y) - (x > y);
}

}  // namespace

extern "C" {

QN_API std::size_t psd_band_power(psd_t *p, const double *edges, std::size_t n_edges, float *out,
                                  std::size_t out_cap) {
  if (!p || !edges || !out) return 0;
  // Edges are taken in pairs, and an odd one at the end is ignored.
  const std::size_t bands = out_cap < n_edges / 2 ? out_cap : n_edges / 2;
  if (bands == 0 || !qn::psd_load_trace(p)) return 0;
  for (std::size_t j = 0; j < bands; ++j) {
    double s;
    out[j] = static_cast<float>(band_sum(p, edges[2 * j], edges[2 * j + 1], &s) ? to_db(s) : kFloorDb);
  }
  return bands;
}

QN_API std::size_t psd_band_power_max_out(const psd_t *p) { return 0; }

QN_API double psd_total_band_power(psd_t *p, const double *edges, std::size_t n_edges) {
  if (!p || !edges || n_edges < 2 || !qn::psd_load_trace(p)) return kFloorDb;
  double total = 0.0;
  for (std::size_t j = 0; j < n_edges / 2; ++j) {
    double s;
    // Bands add up as linear power before the conversion: two bands of 0.1 (-10 dB) total 0.2,
    // about -7 dB.
    if (band_sum(p, edges[2 * j], edges[2 * j + 1], &s)) total += s;
  }
  return to_db(total);
}

QN_API double psd_occupied_bw(psd_t *p, double fraction) {
  if (!p || !qn::psd_load_trace(p)) return 0.0;
  const float *P = p->power.data();
  const double w2 = p->win_sum * p->win_sum;
  auto q = [P, w2](std::size_t i) { return P[i] / w2; };
  double total = 0.0;
  for (std::size_t i = 0; i < p->nfft; ++i) total += q(i);
  return obw_walk(q, p->nfft, total, p->fs, fraction);
}

QN_API double psd_noise_floor(psd_t *p) {
  if (!p || !qn::psd_load_trace(p)) return 0.0;
  qn::psd_fill_db(p);
  return noise_floor_db(p->db_scratch.data(), p->nfft);
}

QN_API double psd_snr(psd_t *p, double f_a, double f_b) {
  if (!p || !qn::psd_load_trace(p)) return 0.0;
  qn::psd_fill_db(p);
  const float *d = p->db_scratch.data();
  // The floor is the median over the whole spectrum, including the bins of the band being
  // measured.
  const double floor = noise_floor_db(d, p->nfft);
  std::size_t lo, hi;
  if (!band_bins(p, f_a, f_b, &lo, &hi)) return 0.0;
  float top = d[lo];
  for (std::size_t i = lo + 1; i <= hi; ++i)
    if (d[i] > top) top = d[i];
  return static_cast<double>(top) - floor;
}

QN_API double psd_sfdr(psd_t *p, float threshold) {
  if (!p || !qn::psd_load_trace(p)) return 0.0;
  qn::psd_fill_db(p);
  peaks_peak_t peaks[16];
  // Peaks come back highest first, so the first two entries are the strongest pair. The first and
  // last bins of the spectrum can't be peaks.
  if (find_peaks_f32(p->db_scratch.data(), p->nfft, 16, peaks, threshold) < 2) return 0.0;
  return static_cast<double>(peaks[0].value - peaks[1].value);
}

QN_API void magnitude_db_cf32(const cf32 *x, std::size_t n, float *out, float mag_floor, float offset_db) {
  if (!x || !out) return;
  for (std::size_t i = 0; i < n; ++i) {
    const float mag = std::sqrt(x[i].re * x[i].re + x[i].im * x[i].im);
    // A positive mag_floor keeps a zero sample from giving minus infinity.
    out[i] = 20.0f * std::log10(std::fmax(mag, mag_floor)) + offset_db;
  }
}

QN_API void magnitude_db_cf64(const cf64 *x, std::size_t n, float *out, double mag_floor, float offset_db) {
  if (!x || !out) return;
  for (std::size_t i = 0; i < n; ++i) {
    const double mag = std::sqrt(x[i].re * x[i].re + x[i].im * x[i].im);
    out[i] = static_cast<float>(20.0 * std::log10(std::fmax(mag, mag_floor))) + offset_db;
  }
}

QN_API std::size_t find_peaks_f32(const float *x, std::size_t n, std::size_t max_peaks, peaks_peak_t *out,
                                  float threshold) {
  if (!x || !out || n <= 2 || max_peaks == 0) return 0;
  qn::Buffer<peaks_peak_t> found;
  // A peak exceeds its left neighbour and is no lower than its right one, so two adjacent bins
  // can't both qualify and this size is enough.
  if (!found.allocate(n / 2 + 1)) return 0;
  const float inv_n = 1.0f / static_cast<float>(n);
  const float centre = static_cast<float>(n / 2);
  std::size_t count = 0;
  for (std::size_t i = 1; i + 1 < n; ++i) {
    const float l = x[i - 1], c = x[i], r = x[i + 1];
    // On a flat top only the first bin passes, because the next one is not greater than its left
    // neighbour.
    if (!(c > threshold && c > l && c >= r)) continue;
    const float d = l + r - 2.0f * c;
    // Fits a parabola through the three points. For 1, 3, 3 delta is 0.5 and the height becomes
    // 3.25, midway between the equal bins.
    float delta = d == 0.0f ? 0.0f : 0.5f * (l - r) / d;
    if (delta < -0.5f) delta = -0.5f;
    if (delta > 0.5f) delta = 0.5f;
    // Infinite neighbours: no refinement, the peak keeps its bin and height.
    const bool refined = !std::isnan(delta);
    if (!refined) delta = 0.0f;
    found[count].value = refined ? c + 0.25f * (r - l) * delta : c;
    // Frequency is in cycles per sample with 0 at bin n / 2; multiply by the sample rate for Hz.
    found[count].freq = (static_cast<float>(i) - centre + delta) * inv_n;
    ++count;
  }
  std::qsort(found.data(), count, sizeof(peaks_peak_t), highest_first);
  const std::size_t m = count < max_peaks ? count : max_peaks;
  if (m) std::memcpy(out, found.data(), m * sizeof(peaks_peak_t));
  return m;
}

QN_API double obw_from_power(const double *p, std::size_t n, double fs, double fraction) {
  if (!p || n == 0) return 0.0;
  double total = 0.0;
  for (std::size_t i = 0; i < n; ++i) total += p[i];
  return obw_walk([p](std::size_t i) { return p[i]; }, n, total, fs, fraction);
}

QN_API double noise_floor_db(const float *d, std::size_t n) {
  if (!d || n == 0) return 0.0;
  qn::Buffer<float> v;
  if (!v.allocate(n)) return 0.0;
  // The caller's array is const and the sort works in place, hence the copy.
  std::memcpy(v.data(), d, n * sizeof(float));
  std::qsort(v.data(), n, sizeof(float), ascending);
  if (n % 2) return v[n / 2];
  // For -90, -100, -20 and -95 the middle pair is -95 and -90, giving -92.5; the strong bin at -20
  // does not pull the result up.
  return (static_cast<double>(v[n / 2 - 1]) + static_cast<double>(v[n / 2])) / 2.0;
}

}  // extern "C"
