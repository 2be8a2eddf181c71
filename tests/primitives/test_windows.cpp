/*
 * Checks the Kaiser design formulas and the window fills against listed values, an independent
 * series and a long double Bessel reference. The design helpers turn an attenuation into a beta or
 * a tap count and answer 0 for input they cannot use. The fills write n floats into the caller's
 * buffer. The wide-beta tests split the range: bitwise equality with the series up to 40, a
 * relative tolerance from 50 to 1e4, and the limit shape beyond.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <initializer_list>
#include <limits>
#include <vector>

#include "quenra/quenra.h"

namespace {

TEST(Kaiser, BetaBreakpoints) {
  EXPECT_EQ(kaiser_beta(21), 0.0);
  EXPECT_EQ(kaiser_beta(20.9), 0.0);
  EXPECT_NEAR(kaiser_beta(50), 4.5335141, 1e-7);
  // The formula changes just above 50, where beta jumps from about 4.534 to 4.551; 50 itself
  // belongs to the lower branch.
  EXPECT_NEAR(kaiser_beta(50.0001), 4.551271, 1e-6);
  EXPECT_NEAR(kaiser_beta(60), 5.65326, 1e-9);
  EXPECT_EQ(kaiser_beta(std::nan("")), 0.0);
  EXPECT_EQ(kaiser_beta_for_sidelobe(13.26), 0.0);
  EXPECT_NEAR(kaiser_beta_for_sidelobe(60), 8.1621976, 1e-7);
  EXPECT_NEAR(kaiser_beta_for_sidelobe(80), 10.733994, 1e-6);
}

// The first row follows Kaiser's estimate: (60 - 8) / (2.285 x 2 pi x 0.05) is about 72.4, and
// adding 1 and rounding up gives 74. A result of 0 means no estimate.
TEST(Kaiser, NumTaps) {
  struct {
    int phases;
    double a, fp, fs;
    uint32_t expect;
  } cases[] = {
      {1, 60, 0.2, 0.25, 74},
      {4, 60, 0.2, 0.25, 73},
      {0, 60, 0.2, 0.25, 0},
      {-3, 60, 0.2, 0.25, 0},
      // No transition band or an attenuation under 8 dB: no estimate.
      {1, 60, 0.25, 0.25, 0},
      {1, 60, 0.3, 0.25, 0},
      {1, 5, 0.2, 0.25, 0},
      {1, std::nan(""), 0.2, 0.25, 0},
      // The estimate exceeds 32 bits per phase.
      {1, 1e12, 0.2, 0.25, 0},
  };
  for (const auto &c : cases)
    EXPECT_EQ(kaiser_num_taps(c.phases, c.a, c.fp, c.fs), c.expect) << c.phases << " " << c.a << " " << c.fp;
}

TEST(Windows, ListedValues) {
  std::vector<float> w(8);
  kaiser_window(w.data(), 8, 5.0f);
  const float k[4] = {0.0367109f, 0.2706944f, 0.6517382f, 0.9552473f};
  for (int i = 0; i < 4; ++i) {
    EXPECT_NEAR(w[i], k[i], 5e-7f);
    EXPECT_EQ(w[i], w[7 - i]);
  }
  hann_window(w.data(), 8);
  const float h[4] = {0.0f, 0.1882551f, 0.6112605f, 0.9504844f};
  for (int i = 0; i < 4; ++i) {
    EXPECT_NEAR(w[i], h[i], 5e-7f);
    EXPECT_EQ(w[i], w[7 - i]);
  }
  EXPECT_EQ(w[0], 0.0f);
  EXPECT_EQ(w[7], 0.0f);
  // Must run while w still holds the Hann window. Its sum is 3.5 and its sum of squares 2.625, so
  // 8 x 2.625 / 3.5^2 = 1.714.
  EXPECT_NEAR(kaiser_enbw(w.data(), 8), 1.7142857f, 1e-6f);
  kaiser_window(w.data(), 8, 0.0f);
  for (float v : w) EXPECT_EQ(v, 1.0f);
  EXPECT_EQ(kaiser_enbw(w.data(), 8), 1.0f);
}

TEST(Windows, BlackmanHarrisIsSymmetricWithSmallEnds) {
  std::vector<float> w(65);
  blackman_harris_window(w.data(), w.size());
  for (std::size_t i = 0; i < w.size(); ++i) EXPECT_EQ(w[i], w[w.size() - 1 - i]);
  EXPECT_NEAR(w[0], 6e-5f, 1e-5f);
  EXPECT_NEAR(w[32], 1.0f, 1e-6f);
}

TEST(Windows, LengthsZeroAndOne) {
  using Fill = void (*)(float *, size_t);
  const Fill fills[] = {hann_window, blackman_harris_window,
                        [](float *w, size_t n) { kaiser_window(w, n, 7.0f); }};
  for (Fill fill : fills) {
    // The -9 markers reveal stray writes: length 0 must touch nothing, and length 1 only w[0]. A
    // single sample is 1, although the usual position formula would divide by n - 1 = 0.
    float w[2] = {-9.0f, -9.0f};
    fill(w, 0);
    EXPECT_EQ(w[0], -9.0f);
    fill(w, 1);
    EXPECT_EQ(w[0], 1.0f);
    EXPECT_EQ(w[1], -9.0f);
  }
  EXPECT_EQ(kaiser_enbw(nullptr, 0), 0.0f);
}

// The window as the 40-term series defines it, transcribed independently.
std::vector<float> kaiser_by_series(std::size_t n, float beta) {
  // Sums I0(2z) as the squares of z^k / k!, each term built from the last. The order of operations
  // matters, because the result is compared bit for bit.
  const auto i0 = [](double z) {
    double sum = 1.0, term = 1.0;
    for (int k = 1; k <= 40; ++k) {
      const double q = z / k;
      term = term * (q * q);
      sum = sum + term;
      if (sum * 1e-15 > term) break;
    }
    return sum;
  };
  std::vector<float> w(n);
  // Needs n of at least 2, as s divides by n - 1. Positions then run from -1 to 1 around the
  // centre c.
  const double z = static_cast<double>(beta) / 2.0, d = i0(z), c = (n - 1) / 2.0, s = 2.0 / (n - 1);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = (static_cast<double>(i) - c) * s;
    w[i] = static_cast<float>(i0(std::sqrt(1.0 - t * t) * z) / d);
  }
  return w;
}

// Up to where the series reaches float precision the window is the series'
// own, bit for bit.
TEST(KaiserWide, SeriesWindowsUpToFloatPrecisionAreUnchanged) {
  for (float beta : {0.0f, 5.0f, 13.5f, 28.5f, 35.0f, 40.0f, -7.0f}) {
    for (std::size_t n : {2, 8, 33, 1001}) {
      std::vector<float> w(n);
      kaiser_window(w.data(), n, beta);
      EXPECT_EQ(w, kaiser_by_series(n, beta)) << beta << " " << n;
    }
  }
}

// Beyond it the truncated series drifts (beta 1000 gave (1 - t^2)^40, not a
// Kaiser window) and then overflows (beta 1e30 gave [0, nan, nan, 0]). The
// window now follows I0(beta sqrt(1 - t^2)) / I0(beta) from a long double
// Bessel reference, and tends to the centre sample alone.
TEST(KaiserWide, LargeBetasFollowTheBesselRatio) {
  for (double beta : {50.0, 100.0, 500.0, 1400.0, 1e4}) {
    for (std::size_t n : {8, 33, 1001}) {
      std::vector<float> w(n);
      kaiser_window(w.data(), n, static_cast<float>(beta));
      const long double b = static_cast<float>(beta);
      // I0(1e4) is near 10^4340, far beyond double, so this reference relies on a long double with
      // a wider exponent range.
      const long double d = std::cyl_bessel_il(0.0L, b);
      for (std::size_t i = 0; i < n; ++i) {
        const long double t = (static_cast<long double>(i) - (n - 1) / 2.0L) * (2.0L / (n - 1));
        const double want = static_cast<double>(std::cyl_bessel_il(0.0L, std::sqrt(1.0L - t * t) * b) / d);
        // The absolute part covers edge samples too small for a normal float, where a relative
        // bound alone would shrink to nothing.
        EXPECT_NEAR(w[i], want, 1e-6 * want + 1e-37) << beta << " " << n << " " << i;
      }
    }
  }
}

TEST(KaiserWide, HugeBetasGiveTheLimitWindow) {
  const float inf = std::numeric_limits<float>::infinity();
  for (float beta : {1e30f, 3e38f, inf, -inf}) {
    float even[4], odd[5];
    kaiser_window(even, 4, beta);
    kaiser_window(odd, 5, beta);
    // With four samples the centre falls between indices 1 and 2, so no sample sits on the peak
    // and all vanish.
    for (float v : even) EXPECT_EQ(v, 0.0f) << beta;
    for (int i = 0; i < 5; ++i) EXPECT_EQ(odd[i], i == 2 ? 1.0f : 0.0f) << beta;
  }
}

}  // namespace
