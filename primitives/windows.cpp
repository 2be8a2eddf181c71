// Kaiser design formulas and symmetric analysis windows (double precision,
// rounded to float32 when stored).
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "quenra/quenra.h"

namespace {

// I0(2z) = sum_k (z^k / k!)^2 in running form, at most 40 terms; *last
// gets the last term added.
double bessel_i0_series(double z, double *last = nullptr) {
  double sum = 1.0, term = 1.0;
  for (int k = 1; k <= 40; ++k) {
    const double q = z / k;
    term = term * (q * q);
    sum = sum + term;
    if (sum * 1e-15 > term) break;
  }
  if (last) *last = term;
  return sum;
}

// e^-x I0(x) for x >= 0 in double precision over the whole range: the power
// series with every term it needs below 30, the asymptotic expansion above
// (whose terms there fall below 1e-17 long before they would grow again).
double bessel_i0_scaled(double x) {
  double sum = 1.0, term = 1.0;
  if (x < 30.0) {
    const double h = 0.5 * x;
    for (int k = 1; k < 200 && term >= sum * 1e-17; ++k) {
      const double q = h / k;
      term *= q * q;
      sum += term;
    }
    return sum * std::exp(-x);
  }
  for (int k = 1; k < 60 && term >= sum * 1e-17; ++k) {
    const double f = 2.0 * k - 1.0;
    term *= f * f / (8.0 * k * x);
    sum += term;
  }
  return sum / std::sqrt(6.283185307179586 * x);
}

// The Kaiser window where 40 series terms fall short of float precision
// (beta above about 42; past about 2.2e5 they overflow into NaN): the ratio
// I0(beta sqrt(1 - t^2)) / I0(beta) formed from scaled values, which tends
// to the centre sample alone as beta grows (all zeros for even n).
void kaiser_window_wide(float *w, std::size_t n, double beta) {
  const double y = std::fabs(beta);
  const double c = static_cast<double>(n - 1) / 2.0;
  const double s = 2.0 / static_cast<double>(n - 1);
  const double d = std::isinf(y) ? 0.0 : bessel_i0_scaled(y);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = (static_cast<double>(i) - c) * s;
    if (std::isinf(y)) {
      w[i] = t == 0.0 ? 1.0f : 0.0f;
      continue;
    }
    const double yi = std::sqrt(1.0 - t * t) * y;
    w[i] = static_cast<float>(bessel_i0_scaled(yi) / d * std::exp(yi - y));
  }
}

}  // namespace

extern "C" {

QN_API double kaiser_beta(double a) {
  if (a > 50.0) return 0.1102 * (a - 8.7);
  if (a >= 21.0) return 0.07886 * (a - 21.0) + 0.5842 * std::pow(a - 21.0, 0.4);
  return 0.0;
}

QN_API double kaiser_beta_for_sidelobe(double s) {
  if (s > 60.0) return 0.12438 * (s + 6.3);
  if (s > 13.26) return 0.09834 * (s - 13.26) + 0.76609 * std::pow(s - 13.26, 0.4);
  return 0.0;
}

QN_API uint32_t kaiser_num_taps(int phases, double a, double f_pass, double f_stop) {
  if (phases <= 0) return 0;
  const double x = (a - 8.0) * 0.06965205386953845 / (f_stop - f_pass) * phases + 1.0;
  // Outside 1 <= x < 2^64 (no transition width, tiny attenuation, NaN) the
  // conversion would be undefined: no answer.
  if (!(x >= 1.0 && x < 18446744073709551616.0)) return 0;
  const uint64_t len = static_cast<uint64_t>(x) | 1u;
  const uint64_t per_phase = len / static_cast<uint64_t>(phases) + 1;
  if (per_phase > UINT32_MAX) return 0;
  return static_cast<uint32_t>(per_phase);
}

QN_API void kaiser_window(float *w, size_t n, float beta) {
  if (!w || n == 0) return;
  if (n == 1) {
    w[0] = 1.0f;
    return;
  }
  const double z = static_cast<double>(beta) / 2.0;
  double last;
  const double d = bessel_i0_series(z, &last);
  if (!std::isnan(z) && (!(d <= DBL_MAX) || last > d * 0x1p-24)) {
    kaiser_window_wide(w, n, static_cast<double>(beta));
    return;
  }
  const double c = static_cast<double>(n - 1) / 2.0;
  const double s = 2.0 / static_cast<double>(n - 1);
  // i - c and (n - 1 - i) - c are exact negatives, so t, and with it the
  // coefficient, is the same at both ends: the second half is the first
  // mirrored, at half the Bessel series.
  const size_t half = (n + 1) / 2;
  for (size_t i = 0; i < half; ++i) {
    const double t = (static_cast<double>(i) - c) * s;
    const double a = std::sqrt(1.0 - t * t) * z;
    w[i] = static_cast<float>(bessel_i0_series(a) / d);
  }
  for (size_t i = half; i < n; ++i) w[i] = w[n - 1 - i];
}

QN_API void hann_window(float *w, size_t n) {
  if (!w || n == 0) return;
  if (n == 1) {
    w[0] = 1.0f;
    return;
  }
  const double step = 2.0 * M_PI / static_cast<double>(n - 1);
  for (size_t i = 0; i < n; ++i)
    w[i] = (1.0f - static_cast<float>(std::cos(static_cast<double>(i) * step))) * 0.5f;
}

QN_API void blackman_harris_window(float *w, size_t n) {
  if (!w || n == 0) return;
  if (n == 1) {
    w[0] = 1.0f;
    return;
  }
  const double step = 2.0 * M_PI / static_cast<double>(n - 1);
  for (size_t i = 0; i < n; ++i) {
    const double th = static_cast<double>(i) * step;
    w[i] = static_cast<float>((0.35875 + 0.14128 * std::cos(th + th)) -
                              (0.48829 * std::cos(th) + 0.01168 * std::cos(3.0 * th)));
  }
}

QN_API float kaiser_enbw(const float *w, size_t n) {
  if (!w || n == 0) return 0.0f;  // an empty window has no bandwidth
  double s1 = 0.0, s2 = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const double v = w[i];
    s1 += v;
    s2 += v * v;
  }
  return static_cast<float>(static_cast<double>(n) * s2 / (s1 * s1));
}

}  // extern "C"
