/*
 * Checks the design of FIR taps that flatten the passband droop of a CIC decimator, and the small
 * linear solver behind it. The design tests go through a wrapper that detects missing and excess
 * writes, then compare taps with listed values or multiply their frequency response by the droop
 * computed here. The solver tests call it directly with systems whose answers are known, aimed at
 * row exchange and rounding order.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <vector>

#include "stages/ciccomp.hpp"
#include "quenra/quenra.h"

namespace {

// Prefilling with NaN exposes both kinds of mistake: a tap left unwritten fails later comparisons,
// and the slot past the end must still be NaN.
std::vector<double> design(unsigned order, unsigned R, unsigned L) {
  std::vector<double> taps(L + 1, std::numeric_limits<double>::quiet_NaN());  // one guard past the end
  ciccompmf(taps.data(), order, R, L);
  EXPECT_TRUE(std::isnan(taps[L])) << "wrote past num_taps";
  taps.resize(L);
  return taps;
}

// Magnitude of order cascaded averages of length R, with w in radians per output sample, hence w /
// R at the input rate. Zero is handled apart because the quotient would be 0 / 0.
double droop(double w, unsigned order, unsigned R) {
  if (w == 0.0) return 1.0;
  return std::pow(std::sin(w / 2) / (R * std::sin(w / (2.0 * R))), order);
}

// Taking the magnitude drops the phase, which for symmetric taps is a pure delay, three samples
// for seven taps.
double response(const std::vector<double> &taps, double w) {
  double re = 0.0, im = 0.0;
  for (std::size_t i = 0; i < taps.size(); ++i) {
    re += taps[i] * std::cos(w * static_cast<double>(i));
    im -= taps[i] * std::sin(w * static_cast<double>(i));
  }
  return std::hypot(re, im);
}

TEST(Ciccomp, TrivialLengths) {
  for (unsigned R : {2u, 8u, 2048u}) {
    EXPECT_EQ(design(4, R, 1), std::vector<double>{1.0});
    EXPECT_EQ(design(3, R, 2), (std::vector<double>{0.5, 0.5}));
  }
  double untouched = 7.0;
  // A length of zero must write nothing, not even a first tap.
  ciccompmf(&untouched, 4, 8, 0);
  EXPECT_EQ(untouched, 7.0);
}

TEST(Ciccomp, ListedTapSets) {
  struct Case {
    unsigned order, R, L;
    std::vector<double> want;
    double tol;
  };
  // The three-tap row can be checked by hand. The droop falls as 1 - a w^2 with a = 4 * (1 - 1/64)
  // / 24 = 0.1640625, and taps -a, 1 + 2a, -a rise as 1 + a w^2. The other rows list nine
  // decimals, hence the looser tolerance.
  const Case cases[] = {
      {4, 8, 3, {-0.1640625, 1.328125, -0.1640625}, 1e-15},
      {4, 8, 7, {-0.004569389, 0.055935014, -0.346678049, 1.590624850, -0.346678049, 0.055935014, -0.004569389}, 1e-9},
      {4, 2, 7, {-0.003042263, 0.037784831, -0.248758952, 1.428032769, -0.248758952, 0.037784831, -0.003042263}, 1e-9},
  };
  for (const auto &c : cases) {
    const auto got = design(c.order, c.R, c.L);
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.want[i], c.tol) << c.R << "/" << c.L << " tap " << i;
  }
}

TEST(Ciccomp, FourthOrderBy8With7TapsIsFlatToATenthOfTheOutputRate) {
  const auto taps = design(4, 8, 7);
  // Checks the droop helper itself: uncorrected, the band edge loses about 6.3 percent, far more
  // than the 1e-4 allowed below.
  EXPECT_NEAR(droop(2 * M_PI * 0.1, 4, 8), 0.937, 5e-4);
  for (int k = 0; k <= 100; ++k) {
    const double w = 2 * M_PI * 0.1 * k / 100.0;
    EXPECT_NEAR(response(taps, w) * droop(w, 4, 8), 1.0, 1e-4) << "f = " << 0.1 * k / 100.0;
  }
}

TEST(Ciccomp, EveryDesignIsSymmetricWithUnitDcGain) {
  for (unsigned L = 1; L <= 19; ++L) {
    for (unsigned R : {2u, 16u, 2048u}) {
      const auto taps = design(4, R, L);
      double sum = 0.0;
      for (std::size_t i = 0; i < L; ++i) {
        sum += taps[i];
        // Equality is exact, so mirrored taps must come from one computed value, not from two
        // roundings.
        EXPECT_EQ(taps[i], taps[L - 1 - i]) << L << " " << i;
      }
      EXPECT_NEAR(sum, 1.0, 1e-9) << "L " << L << " R " << R;
    }
  }
}

TEST(Ciccomp, TooManyTapsGiveZeros) {
  for (unsigned L : {20u, 21u, 22u, 101u}) {
    // The zeros must really be written: taps left alone would still be NaN and fail here.
    for (double t : design(4, 8, L)) EXPECT_EQ(t, 0.0) << L;
  }
  // 18 and 19 are the largest designs (9 x 9 systems).
  EXPECT_NE(design(4, 8, 18)[8], 0.0);
  // Index 9 is the centre of 19 taps; 18 taps have two middle ones, 8 and 9.
  EXPECT_NE(design(4, 8, 19)[9], 0.0);
}

TEST(Ciccomp, NoDroopMeansNoCompensation) {
  // R = 1 or order 0: every series coefficient is 0, the design is a pass-through.
  for (const auto &args : {std::pair<unsigned, unsigned>{4, 1}, std::pair<unsigned, unsigned>{0, 8}}) {
    const auto taps = design(args.first, args.second, 7);
    EXPECT_EQ(taps, (std::vector<double>{0, 0, 0, 1, 0, 0, 0})) << args.first << " " << args.second;
  }
  ciccompmf(nullptr, 4, 8, 7);  // does nothing
}

TEST(CiccompSolve, PivotsAndSolves) {
  // The first column's largest entry is in the last row; the second column ties.
  double A[9] = {0, 2, 1, 1, -2, 3, 4, 2, 0};
  // The entries are the row sums of A, read row by row, which makes the solution all ones. The
  // leading zero in A means elimination must exchange rows before it can divide. The answer
  // replaces b.
  double b[3] = {2 + 1, 1 - 2 + 3, 4 + 2};  // solution (1, 1, 1)
  qn::ciccomp_solve(A, b, 3);
  EXPECT_NEAR(b[0], 1.0, 1e-15);
  EXPECT_NEAR(b[1], 1.0, 1e-15);
  EXPECT_NEAR(b[2], 1.0, 1e-15);
  double one[1] = {4}, rhs[1] = {2};
  qn::ciccomp_solve(one, rhs, 1);
  EXPECT_EQ(rhs[0], 0.5);
}

TEST(CiccompSolve, BackSubstitutionSubtractsTheWholeSumAtOnce) {
  // x0 = b0 - (x1 + x2): the sum 2^-53 is exact, so x0 = 1 - 2^-53; taking
  // the terms off one by one rounds each 2^-54 away and leaves 1.
  double A[9] = {1, 1, 1, 0, 1, 0, 0, 0, 1};
  // A is already upper triangular, so only back-substitution can round. Floats just below 1 are
  // 2^-53 apart, so 1 - 2^-54 is a tie that rounds to the even neighbour, 1.
  double b[3] = {1, 0x1p-54, 0x1p-54};
  qn::ciccomp_solve(A, b, 3);
  EXPECT_EQ(b[0], 1.0 - 0x1p-53);
  EXPECT_EQ(b[1], 0x1p-54);
  EXPECT_EQ(b[2], 0x1p-54);
}

}  // namespace
