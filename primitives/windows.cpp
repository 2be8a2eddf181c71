// Kaiser design formulas and symmetric analysis windows (double precision,
// rounded to float32 when stored).
#include <cmath>
#include <cstdint>

#include "quenra/quenra.h"

namespace {

// I0(2z) = sum_k (z^k / k!)^2 in running form, at most 40 terms.
double bessel_i0_series(double z) {
  double sum = 1.0, term = 1.0;
  for (int k = 1; k <= 40; ++k) {
    const double q = z / k;
    term = term * (q * q);
    sum = sum + term;
    if (sum * 1e-15 > term) break;
  }
  return sum;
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
  const double d = bessel_i0_series(z);
  const double c = static_cast<double>(n - 1) / 2.0;
  const double s = 2.0 / static_cast<double>(n - 1);
  for (size_t i = 0; i < n; ++i) {
    const double t = (static_cast<double>(i) - c) * s;
    const double a = std::sqrt(1.0 - t * t) * z;
    w[i] = static_cast<float>(bessel_i0_series(a) / d);
  }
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
