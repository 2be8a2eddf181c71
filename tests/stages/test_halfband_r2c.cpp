/*
 * Checks a half-band decimator that turns a real stream into complex samples at half the rate.
 * Taps and input come from seeded noise or a designed low-pass, pass through create and execute,
 * and the outputs are compared bit for bit with a formula evaluated here, or within a tolerance
 * for a tone. The block keeps its history and an unpaired sample between calls, so other tests
 * split a stream, run out of output room, or edit the saved state blob by byte offset and restore
 * it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tests/stages/stage_helpers.hpp"

namespace {

using qn_test::R2cPtr;
using qn_test::SameBits;

constexpr std::size_t kPendingOffset = 32, kPendingSampleOffset = 36;

std::vector<float> real_noise(std::size_t n, std::uint32_t seed) {
  std::vector<float> x = qn_test::flatten(qn_test::noise((n + 1) / 2, seed));
  x.resize(n);
  return x;
}

// The capacity never limits the call: one held sample plus n new ones make at most (n + 1) / 2
// outputs, which n / 2 + 1 covers.
std::vector<cf32> run(hbdecim_r2c_t *h, const std::vector<float> &x) {
  std::vector<cf32> y(x.size() / 2 + 1);
  y.resize(hbdecim_r2c_execute(h, x.data(), x.size(), y.data(), y.size()));
  return y;
}

// Four partial sums over the pairs (k mod 4), (s0 + s2) + (s1 + s3), then the rest.
float ordered_sum(const std::vector<float> &terms) {
  // Float addition is not associative, so a bit-exact comparison needs this very order. Six terms
  // give ((t0 + t2) + (t1 + t3)) + t4 + t5; fewer than four are added left to right.
  float sum = 0.0f;
  std::size_t k = 0;
  if (terms.size() >= 4) {
    float s[4] = {0, 0, 0, 0};
    for (; k + 4 <= terms.size(); k += 4)
      for (int j = 0; j < 4; ++j) s[j] += terms[k + j];
    sum = (s[0] + s[2]) + (s[1] + s[3]);
  }
  for (; k < terms.size(); ++k) sum += terms[k];
  return sum;
}

// Output m from the input-stream formulas, with the signs (-1)^m applied.
class R2cDefinition : public ::testing::TestWithParam<std::size_t> {};

TEST_P(R2cDefinition, MatchesTheInputStreamFormula) {
  const std::size_t n = GetParam();
  const std::vector<float> h = real_noise(n, 50 + static_cast<std::uint32_t>(n));
  R2cPtr r(hbdecim_r2c_create(n, h.data()));
  const auto x = real_noise(401, 9);
  const auto y = run(r.get(), x);
  ASSERT_EQ(y.size(), 200u);
  auto at = [&x](std::ptrdiff_t t) { return t >= 0 ? x[static_cast<std::size_t>(t)] : 0.0f; };
  const auto N = static_cast<std::ptrdiff_t>(n);
  // Sign of the lone centre sample: (-1)^((n - 1) / 2) for odd n, so plus for 5 and minus for 3;
  // for even n, plus for 2 and minus for 4.
  const float s = n % 2 ? (((n - 1) / 2) % 2 == 0 ? 1.0f : -1.0f) : (n % 4 == 2 ? 1.0f : -1.0f);
  std::vector<cf32> want;
  for (std::ptrdiff_t m = 0; m < 200; ++m) {
    std::vector<float> terms;
    for (std::ptrdiff_t k = 0; k < N / 2; ++k) {
      const float hk = k % 2 ? -h[static_cast<std::size_t>(k)] : h[static_cast<std::size_t>(k)];
      // Both samples of a difference lie equally far from 2m - (n - 1). With m = 5 and k = 0, n =
      // 5 takes x[9] and x[3] around x[6], and n = 4 takes x[10] and x[4] around x[7].
      const float d = n % 2 ? at(2 * m - 1 - 2 * k) - at(2 * m - 2 * N + 3 + 2 * k)
                            : at(2 * m - 2 * k) - at(2 * m - 2 * (N - 1 - k));
      terms.push_back(hk * d);
    }
    const float folded = ordered_sum(terms);
    // The real part draws on even input indices and the imaginary part on odd ones, so the folded
    // sum and the centre sample swap places with the parity of n.
    cf32 v = n % 2 ? cf32{s * at(2 * m - (N - 1)), folded} : cf32{folded, s * at(2 * m + 1 - N)};
    if (m % 2) v = cf32{-v.re, -v.im};
    want.push_back(v);
  }
  EXPECT_TRUE(SameBits(y, want));
}

INSTANTIATE_TEST_SUITE_P(Lengths, R2cDefinition, ::testing::Values(1, 2, 3, 4, 5, 8, 9, 11, 12, 16, 19, 33));

TEST(R2c, QueriesAndStateSizes) {
  const std::vector<float> h(16, 0.1f);
  struct Case {
    std::size_t n, bytes;
  };
  // 7 and 8 taps share one size, so the byte count alone does not tell the tap count.
  for (const Case c : {Case{1, 60}, Case{2, 76}, Case{7, 172}, Case{8, 172}, Case{11, 300}}) {
    R2cPtr r(hbdecim_r2c_create(c.n, h.data()));
    EXPECT_EQ(hbdecim_r2c_state_bytes(r.get()), c.bytes) << c.n;
    EXPECT_EQ(hbdecim_r2c_get_num_taps(r.get()), c.n);
    EXPECT_EQ(hbdecim_r2c_get_rate(r.get()), 0.5);
  }
}

TEST(R2c, PairingRunsAcrossCalls) {
  const std::vector<float> h = {0.6f, -0.1f, 0.03f};
  const auto x = real_noise(16, 3);
  R2cPtr whole(hbdecim_r2c_create(3, h.data())), pieces(hbdecim_r2c_create(3, h.data()));
  cf32 y[16];
  // A lone sample yields nothing and waits. With the next 6 there are 7, giving 3 outputs and one
  // left over, which pairs with the last 9 to give 5 more.
  EXPECT_EQ(hbdecim_r2c_execute(pieces.get(), x.data(), 1, y, 16), 0u);
  EXPECT_EQ(hbdecim_r2c_execute(pieces.get(), x.data() + 1, 6, y, 16), 3u);
  EXPECT_EQ(hbdecim_r2c_execute(pieces.get(), x.data() + 7, 9, y + 3, 13), 5u);
  EXPECT_TRUE(SameBits(std::vector<cf32>(y, y + 8), run(whole.get(), x)));
}

TEST(R2c, FullOutputKeepsTheThirdSampleAndDropsTheRest) {
  const std::vector<float> h = {0.6f, -0.1f};
  R2cPtr r(hbdecim_r2c_create(2, h.data()));
  const auto x = real_noise(10, 4);
  cf32 y[2];
  // x[0] and x[1] fill the only slot, x[2] is held as the first half of the next pair, and x[3] to
  // x[9] are lost.
  EXPECT_EQ(hbdecim_r2c_execute(r.get(), x.data(), 10, y, 1), 1u);
  const auto blob = qn_test::blob_of(r.get(), hbdecim_r2c_state_bytes, hbdecim_r2c_get_state);
  std::uint32_t pending;
  float sample;
  std::memcpy(&pending, blob.data() + kPendingOffset, 4);
  std::memcpy(&sample, blob.data() + kPendingSampleOffset, 4);
  EXPECT_EQ(pending, 1u);
  EXPECT_EQ(sample, x[2]);
}

TEST(R2c, SingleTapAlternatesTheSignOfTheFirstOfEachPair) {
  const float h = 123.0f;  // never read for n = 1
  R2cPtr r(hbdecim_r2c_create(1, &h));
  const auto x = real_noise(20, 5);
  const auto y = run(r.get(), x);
  ASSERT_EQ(y.size(), 10u);
  for (std::size_t m = 0; m < y.size(); ++m) {
    EXPECT_EQ(y[m].re, m % 2 ? -x[2 * m] : x[2 * m]) << m;
    EXPECT_EQ(y[m].im, 0.0f) << m;
  }
}

// A half-band low-pass g of length 2n - 1 (centre 0.5, odd-distance taps a
// Kaiser-windowed sinc scaled to unit DC gain) and its odd-distance half.
std::vector<float> halfband_taps(std::size_t n) {
  const std::size_t len = 2 * n - 1, centre = n - 1;
  std::vector<double> g(len, 0.0);
  double odd_sum = 0.0;
  for (std::size_t j = 0; j < len; ++j) {
    const double d = static_cast<double>(j) - static_cast<double>(centre);
    // Even distances are zero in a half-band filter. The centre is skipped too, since h has no
    // place for it, and so d is never 0 in the divisions below.
    if (static_cast<long>(std::fabs(d)) % 2 == 0) continue;
    const double l = d / static_cast<double>(centre + 1);
    const double w = std::cyl_bessel_i(0.0, 6.0 * std::sqrt(1.0 - l * l)) / std::cyl_bessel_i(0.0, 6.0);
    g[j] = 0.5 * std::sin(M_PI * d / 2) / (M_PI * d / 2) * w;
    odd_sum += g[j];
  }
  for (auto &v : g) v *= 0.5 / odd_sum;
  std::vector<float> h(n, 0.0f);  // only the first n / 2 are read
  // Odd distances sit at odd indices when the centre n - 1 is even, and at even indices otherwise:
  // n = 15 takes 1, 3, ... 13 and n = 12 takes 0, 2, ... 10.
  for (std::size_t k = 0; k < n / 2; ++k) h[k] = static_cast<float>(2.0 * g[n % 2 ? 2 * k + 1 : 2 * k]);
  return h;
}

TEST(R2c, ToneAboveAQuarterOfTheRateComesOutAtItsOffset) {
  for (std::size_t n : {12u, 15u}) {
    const auto h = halfband_taps(n);
    for (double offset : {0.0, 0.01, -0.02}) {  // in input-rate cycles per sample
      R2cPtr r(hbdecim_r2c_create(n, h.data()));
      std::vector<float> x(4000);
      for (std::size_t t = 0; t < x.size(); ++t)
        x[t] = static_cast<float>(std::cos(2 * M_PI * (0.25 + offset) * static_cast<double>(t)));
      const auto y = run(r.get(), x);
      const std::complex<double> turn = std::polar(1.0, 2 * M_PI * 2 * offset);  // per output sample
      // The oldest input used lies 2n - 2 samples back, or n - 1 outputs, so from 2n on the
      // start-up zeros no longer matter.
      for (std::size_t m = 2 * n; m + 1 < y.size(); ++m) {
        const std::complex<double> a(y[m].re, y[m].im), b(y[m + 1].re, y[m + 1].im);
        ASSERT_NEAR(std::abs(a), 1.0, 2e-3) << n << " " << offset << " " << m;
        // Comparing neighbours leaves the constant phase of the filter out of the test, yet still
        // catches a spectrum turned the wrong way round, because the offset has a sign.
        ASSERT_NEAR(std::abs(b - a * turn), 0.0, 4e-3) << n << " " << offset << " " << m;
      }
    }
  }
}

TEST(R2cExtremes, CreateRefusesWhatCannotWork) {
  const float h[4] = {1, 2, 3, 4};
  struct Case {
    const char *what;
    std::size_t n;
    const float *taps;
  };
  // The over-long cases must fail before anything is read from taps (ASan).
  const Case cases[] = {{"n 0", 0, h},
                        {"NULL taps", 4, nullptr},
                        {"blob over 4 GiB", (std::size_t{1} << 28) + 1, h},
                        {"n 2^40 + 1", (std::size_t{1} << 40) + 1, h},
                        {"n SIZE_MAX", SIZE_MAX, h}};
  for (const auto &c : cases) EXPECT_EQ(hbdecim_r2c_create(c.n, c.taps), nullptr) << c.what;
}

TEST(R2cExtremes, RestoredPositionsAreBroughtIntoRange) {
  const auto h = halfband_taps(11);
  R2cPtr src(hbdecim_r2c_create(11, h.data()));
  run(src.get(), real_noise(77, 6));
  const auto blob = qn_test::blob_of(src.get(), hbdecim_r2c_state_bytes, hbdecim_r2c_get_state);
  std::uint64_t pos_a, pos_b;
  std::memcpy(&pos_a, blob.data() + 16, 8);
  std::memcpy(&pos_b, blob.data() + 24, 8);
  // The offsets are multiples of 16, the last being 2^64 - 16, so reducing modulo 16 gives back
  // the saved positions and the blob read out again must equal the original.
  for (std::uint64_t offset : {std::uint64_t{16}, std::uint64_t{1} << 40, ~std::uint64_t{15}}) {
    auto bad = blob;
    const std::uint64_t a = pos_a + offset, b = pos_b + offset;
    std::memcpy(bad.data() + 16, &a, 8);
    std::memcpy(bad.data() + 24, &b, 8);
    R2cPtr huge(hbdecim_r2c_create(11, h.data())), fresh(hbdecim_r2c_create(11, h.data()));
    ASSERT_EQ(hbdecim_r2c_set_state(huge.get(), bad.data()), 0);
    ASSERT_EQ(hbdecim_r2c_set_state(fresh.get(), blob.data()), 0);
    EXPECT_EQ(qn_test::blob_of(huge.get(), hbdecim_r2c_state_bytes, hbdecim_r2c_get_state), blob);
    const auto x = real_noise(64, 7);
    EXPECT_TRUE(SameBits(run(huge.get(), x), run(fresh.get(), x))) << offset;
  }
}

}  // namespace
