// Array comparison for tests: reports the count and the first differences.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <sstream>
#include <vector>

#include "quenra/quenra.h"

namespace qn_test {

// Compares the stored bytes, so 0.0 and -0.0 differ while a NaN equals another with the same
// payload; == would give the opposite answer in both cases.
inline bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }
inline bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }
inline bool same_bits(const cf32 &a, const cf32 &b) { return same_bits(a.re, b.re) && same_bits(a.im, b.im); }

inline std::ostream &operator<<(std::ostream &os, const cf32 &v) {
  return os << "(" << v.re << ", " << v.im << ")";
}

// Bit-for-bit equality of two arrays of equal length.
template <class T>
::testing::AssertionResult SameBits(const std::vector<T> &a, const std::vector<T> &b) {
  // Returning here keeps the loop below from indexing past the shorter array.
  if (a.size() != b.size())
    return ::testing::AssertionFailure() << "lengths differ: " << a.size() << " vs " << b.size();
  std::ostringstream first;
  std::size_t bad = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (same_bits(a[i], b[i])) continue;
    // The message lists five differences at most, but bad goes on counting, so the total in the
    // report is complete.
    if (bad < 5) {
      using qn_test::operator<<;
      first << "\n  [" << i << "] " << a[i] << " vs " << b[i];
    }
    ++bad;
  }
  if (!bad) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << bad << " of " << a.size() << " elements differ:" << first.str();
}

// |a - b| <= tol elementwise.
inline ::testing::AssertionResult AllNear(const std::vector<double> &a, const std::vector<double> &b, double tol) {
  if (a.size() != b.size())
    return ::testing::AssertionFailure() << "lengths differ: " << a.size() << " vs " << b.size();
  std::ostringstream first;
  std::size_t bad = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Written as a pass condition so that a NaN on either side, for which <= is false, counts as a
    // difference. Two equal infinities are counted too, because their difference is NaN.
    if (std::fabs(a[i] - b[i]) <= tol) continue;
    if (bad < 5) first << "\n  [" << i << "] " << a[i] << " vs " << b[i];
    ++bad;
  }
  if (!bad) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << bad << " of " << a.size() << " elements off by more than " << tol << ":"
                                       << first.str();
}

}  // namespace qn_test
