// CIC droop compensator design: the droop's even-power series turned into a
// small linear system for the tap pairs.
#include <cmath>

#include "quenra/quenra.h"
#include "stages/ciccomp.hpp"

namespace {

constexpr int kTerms = qn::kCiccompMaxUnknowns;

// |B_2| .. |B_18| (signs are not used).
constexpr double ciccomp_berno[kTerms] = {1.0 / 6,    1.0 / 30,     1.0 / 42,    1.0 / 30,     5.0 / 66,
                                          691.0 / 2730, 7.0 / 6,    3617.0 / 510, 43867.0 / 798};

// Target values t_1 .. t_n (index m - 1) from the droop coefficients
// c_k = (N/2) |B_2k| (1 - R^-2k) / k:  t_m = sum_{i=1..m} (2i - 1) c_{m+1-i}^i.
void targets(unsigned order, unsigned R, int n, double *t) {
  double c[kTerms];
  for (int k = 1; k <= kTerms; ++k)
    c[k - 1] = (order / 2.0) * std::fabs(ciccomp_berno[k - 1]) *
               (1.0 - std::pow(static_cast<double>(R), -2.0 * k)) / k;
  for (int m = 1; m <= n; ++m) {
    double sum = 0.0;
    for (int i = 1; i <= m; ++i) sum += (2.0 * i - 1.0) * std::pow(c[m - i], static_cast<double>(i));
    t[m - 1] = sum;
  }
}

double sign_of_power(int p) { return (p & 1) ? -1.0 : 1.0; }

}  // namespace

namespace qn {

void ciccomp_solve(double *A, double *b, int n) noexcept {
  for (int c = 0; c + 1 < n; ++c) {
    int p = c;
    for (int r = c + 1; r < n; ++r)
      if (std::fabs(A[r * n + c]) > std::fabs(A[p * n + c])) p = r;  // ties keep the earliest row
    if (p != c) {
      for (int j = 0; j < n; ++j) {
        const double tmp = A[p * n + j];
        A[p * n + j] = A[c * n + j];
        A[c * n + j] = tmp;
      }
      const double tb = b[p];
      b[p] = b[c];
      b[c] = tb;
    }
    for (int r = c + 1; r < n; ++r) {
      const double f = A[r * n + c] / A[c * n + c];
      for (int j = 0; j < n; ++j) A[r * n + j] -= f * A[c * n + j];
      b[r] -= f * b[c];
    }
  }
  for (int r = n - 1; r >= 0; --r) {
    double known = 0.0;  // the solved unknowns' share, subtracted as one sum
    for (int j = r + 1; j < n; ++j) known += A[r * n + j] * b[j];
    b[r] = (b[r] - known) / A[r * n + r];
  }
}

}  // namespace qn

extern "C" {

QN_API void ciccompmf(double *taps, unsigned order, unsigned R, unsigned num_taps) {
  if (!taps || num_taps == 0) return;
  const unsigned L = num_taps;
  if (L == 1) {
    taps[0] = 1.0;
    return;
  }
  const bool odd = (L & 1) != 0;
  if ((odd && L > 19) || (!odd && L > 18)) {
    for (unsigned i = 0; i < L; ++i) taps[i] = 0.0;
    return;
  }
  const int n = odd ? static_cast<int>((L - 1) / 2) : static_cast<int>(L / 2);
  double A[kTerms * kTerms], b[kTerms], t[kTerms];
  targets(order, R, n, t);
  if (odd) {
    // Row m (1 .. n), column k (1 .. n): 2 (-1)^m k^(2m); right-hand side t_m.
    for (int m = 1; m <= n; ++m) {
      for (int k = 1; k <= n; ++k)
        A[(m - 1) * n + (k - 1)] = 2.0 * sign_of_power(m) * std::pow(static_cast<double>(k), 2.0 * m);
      b[m - 1] = t[m - 1];
    }
    qn::ciccomp_solve(A, b, n);
    double pairs = 0.0;
    for (int k = 0; k < n; ++k) pairs += b[k];
    taps[n] = 1.0 - 2.0 * pairs;
    for (int k = 1; k <= n; ++k) taps[n - k] = taps[n + k] = b[k - 1];
  } else {
    // Row r (0 .. n-1), column k (1 .. n): 2 (-1)^r (k - 1/2)^(2r); the first
    // row asks for unit DC gain, the others for t_r.
    for (int r = 0; r < n; ++r) {
      for (int k = 1; k <= n; ++k)
        A[r * n + (k - 1)] = 2.0 * sign_of_power(r) * std::pow(k - 0.5, 2.0 * r);
      b[r] = r == 0 ? 1.0 : t[r - 1];
    }
    qn::ciccomp_solve(A, b, n);
    for (int k = 1; k <= n; ++k) taps[n - k] = taps[n - 1 + k] = b[k - 1];
  }
}

}  // extern "C"
