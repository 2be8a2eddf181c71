#include "core/special_functions.hpp"

#include <cmath>

namespace qn {

namespace {

constexpr double kTiny = 1e-300;

// Modified Lentz evaluation of a continued fraction b0 + a1/(b1 + a2/(b2 + ...))
// given term(k, &a, &b) for k >= 1; b0 = 0.
template <class Term>
double lentz(Term term) noexcept {
  double c = kTiny, d = 0.0, h = kTiny;
  for (int k = 1; k < 2000; ++k) {
    double a, b;
    term(k, &a, &b);
    d = b + a * d;
    if (std::fabs(d) < kTiny) d = kTiny;
    c = b + a / c;
    if (std::fabs(c) < kTiny) c = kTiny;
    d = 1.0 / d;
    const double delta = c * d;
    h *= delta;
    if (std::fabs(delta - 1.0) < 1e-16) break;
  }
  return h;
}

}  // namespace

// Recurrence up to x >= 15, then Stirling's series (terms to 1/x^9; the
// first one left out is below 3e-16 there).
double log_gamma(double x) noexcept {
  double product = 1.0;
  while (x < 15.0) {
    product *= x;
    x += 1.0;
  }
  const double f = 1.0 / (x * x);
  const double series = (1.0 / 12 - f * (1.0 / 360 - f * (1.0 / 1260 - f * (1.0 / 1680 - f * (1.0 / 1188))))) / x;
  constexpr double kHalfLog2Pi = 0.91893853320467274178;
  return (x - 0.5) * std::log(x) - x + kHalfLog2Pi + series - std::log(product);
}

void gamma_pq(double a, double x, double *p, double *q) noexcept {
  if (!(x > 0.0)) {
    *p = 0.0;
    *q = 1.0;
    return;
  }
  if (a == 1.0) {  // the exponential law: the detector's most common cell
    *q = std::exp(-x);
    *p = -std::expm1(-x);
    return;
  }
  const double lead = std::exp(a * std::log(x) - x - log_gamma(a));
  if (x < a + 1.0) {
    // Series of P.
    double term = 1.0 / a, sum = term;
    for (int k = 1; k < 2000 && std::fabs(term) > 1e-17 * std::fabs(sum); ++k) {
      term *= x / (a + k);
      sum += term;
    }
    *p = sum * lead;
    *q = 1.0 - *p;
    return;
  }
  // Continued fraction of Q: 1 / (x + 1 - a - 1 (1 - a) / (x + 3 - a - ...)).
  const double cf = lentz([&](int k, double *an, double *bn) {
    *an = k == 1 ? 1.0 : -(k - 1) * (k - 1 - a);
    *bn = x + 2.0 * k - 1.0 - a;
  });
  *q = lead * cf;
  *p = 1.0 - *q;
}

double beta_inc(double a, double b, double x) noexcept {
  if (!(x > 0.0)) return 0.0;
  if (!(x < 1.0)) return 1.0;
  // The continued fraction converges fast below the mean; above it, use the
  // symmetry I_x(a, b) = 1 - I_{1-x}(b, a).
  if (x > (a + 1.0) / (a + b + 2.0)) return 1.0 - beta_inc(b, a, 1.0 - x);
  const double lead = std::exp(log_gamma(a + b) - log_gamma(a) - log_gamma(b) + a * std::log(x) +
                               b * std::log1p(-x)) / a;
  const double cf = lentz([&](int k, double *an, double *bn) {
    *bn = 1.0;
    if (k == 1) {
      *an = 1.0;
      return;
    }
    const int j = k - 1, m = j / 2;
    *an = j % 2 ? -(a + m) * (a + b + m) * x / ((a + 2.0 * m) * (a + 2.0 * m + 1.0))
                : m * (b - m) * x / ((a + 2.0 * m - 1.0) * (a + 2.0 * m));
  });
  return lead * cf;
}

}  // namespace qn
