// Special functions for the library's noise statistics (the noise marker's
// bias, the detector's thresholds). Written here rather than taken from a
// maths library: each is a standard series or continued fraction of a few
// lines, and the core takes no dependency beyond the C++ runtime.
#pragma once

namespace qn {

// ln Gamma(x) for x > 0, the same bits on every architecture (the C
// library's lgamma rounds differently on x86-64 and aarch64).
double log_gamma(double x) noexcept;

// Regularised incomplete gamma functions of shape a > 0 at x >= 0, each to
// double precision, the smaller one computed directly (so a tail of 1e-300
// keeps its digits): *p = P(a, x), *q = Q(a, x) = 1 - P(a, x).
void gamma_pq(double a, double x, double *p, double *q) noexcept;
inline double gamma_p(double a, double x) noexcept {
  double p, q;
  gamma_pq(a, x, &p, &q);
  return p;
}
inline double gamma_q(double a, double x) noexcept {
  double p, q;
  gamma_pq(a, x, &p, &q);
  return q;
}

// Regularised incomplete beta function I_x(a, b) for a, b > 0, x in [0, 1].
double beta_inc(double a, double b, double x) noexcept;

}  // namespace qn
