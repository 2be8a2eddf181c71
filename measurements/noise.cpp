// Noise density markers with the bias of the trace's statistic removed, and
// the signal-to-noise ratio over a median noise floor.
//
// The digamma function and the gamma median are written here rather than
// taken from a maths library: each is a few lines of a standard series, and
// the core library takes no dependency beyond the C++ runtime for them (the
// incomplete gamma function is core's, shared with the detector).
#include <algorithm>
#include <cmath>

#include "core/buffer.hpp"
#include "core/special_functions.hpp"
#include "measurements/spectrum_view.hpp"

using qn::meas::SpectrumView;

namespace {

constexpr double kDbPerNeper = 4.342944819032518;  // 10 log10(e)

// psi(x) for x > 0: recurrence up to x >= 6, then the asymptotic series.
double digamma(double x) {
  double r = 0.0;
  while (x < 6.0) {
    r -= 1.0 / x;
    x += 1.0;
  }
  const double f = 1.0 / (x * x);
  return r + std::log(x) - 0.5 / x -
         f * (1.0 / 12 - f * (1.0 / 120 - f * (1.0 / 252 - f * (1.0 / 240 - f * (1.0 / 132)))));
}

// Median of a gamma variate of shape a and unit scale: P(a, m) = 1/2 by
// bisection (P rises monotonically; the median lies below a).
double gamma_median(double a) {
  double lo = 0.0, hi = a + 1.0;
  for (int i = 0; i < 200 && hi - lo > 1e-15 * hi; ++i) {
    const double mid = 0.5 * (lo + hi);
    (qn::gamma_p(a, mid) < 0.5 ? lo : hi) = mid;
  }
  return 0.5 * (lo + hi);
}

// Median of n values (mean of the middle two for even n), reordering them.
double median_in_place(double *v, std::size_t n) {
  std::nth_element(v, v + n / 2, v + n);
  const double upper = v[n / 2];
  if (n % 2) return upper;
  const double lower = *std::max_element(v, v + n / 2);
  return 0.5 * (lower + upper);
}

}  // namespace

extern "C" {

QN_API double meas_noise_bias_db(int statistic, double averages) {
  if (!(averages >= 1.0) || !std::isfinite(averages)) return NAN;
  switch (statistic) {
    case MEAS_NOISE_MEAN: return 0.0;
    case MEAS_NOISE_LOG_MEAN: return kDbPerNeper * (digamma(averages) - std::log(averages));
    case MEAS_NOISE_MEDIAN: return 10.0 * std::log10(gamma_median(averages) / averages);
    default: return NAN;
  }
}

QN_API int meas_noise_marker(const meas_spectrum_t *s, double freq_hz, double width_hz, int statistic,
                             double averages, double *density_db) {
  if (!density_db || !(width_hz >= 0.0) || !SpectrumView::valid(s)) return ERR_INVAL;
  const double bias = meas_noise_bias_db(statistic, averages);
  if (std::isnan(bias)) return ERR_INVAL;
  const SpectrumView v(*s);
  if (!(freq_hz >= v.freq(0) && freq_hz <= v.freq(v.size() - 1))) return ERR_INVAL;
  std::size_t first, last;
  if (!v.centres_in(freq_hz - width_hz / 2, freq_hz + width_hz / 2, &first, &last)) {
    first = v.nearest(freq_hz);
    last = first + 1;
  }
  const std::size_t count = last - first;
  double level_db;
  if (statistic == MEAS_NOISE_MEDIAN) {
    qn::Buffer<double> tmp;
    if (!tmp.allocate(count)) return ERR_INVAL;
    for (std::size_t i = 0; i < count; ++i) tmp[i] = v.linear(first + i);
    level_db = qn::meas::to_db(median_in_place(tmp.data(), count));
  } else if (statistic == MEAS_NOISE_LOG_MEAN) {
    double sum = 0.0;
    for (std::size_t i = first; i < last; ++i) sum += v.db(i);
    level_db = sum / static_cast<double>(count);
  } else {
    double sum = 0.0;
    for (std::size_t i = first; i < last; ++i) sum += v.linear(i);
    level_db = qn::meas::to_db(sum / static_cast<double>(count));
  }
  *density_db = level_db - bias - 10.0 * std::log10(v.enbw());
  return 0;
}

QN_API int meas_snr(const meas_spectrum_t *s, double f_lo, double f_hi, double averages, double *snr_db) {
  if (!snr_db || !(f_hi > f_lo) || !SpectrumView::valid(s)) return ERR_INVAL;
  const double bias = meas_noise_bias_db(MEAS_NOISE_MEDIAN, averages);
  if (std::isnan(bias)) return ERR_INVAL;
  const SpectrumView v(*s);
  if (!(f_lo >= v.band_lo() && f_hi <= v.band_hi())) return ERR_INVAL;
  const std::size_t n = v.size();
  qn::Buffer<double> outside;
  if (!outside.allocate(n)) return ERR_INVAL;
  std::size_t count = 0;
  for (std::size_t i = 0; i < n; ++i)
    if (v.upper_edge(i) <= f_lo || v.lower_edge(i) >= f_hi) outside[count++] = v.linear(i);
  if (count == 0) return ERR_INVAL;
  const double floor = median_in_place(outside.data(), count);
  if (!(floor > 0.0)) return ERR_INVAL;
  const double density = floor / std::pow(10.0, bias / 10.0) / v.enbw();
  const double noise = density * (f_hi - f_lo);
  const double signal = v.integrate(f_lo, f_hi) - noise;
  *snr_db = signal > 0.0 ? qn::meas::to_db(signal / noise) : -INFINITY;
  return 0;
}

}  // extern "C"
