// The analyser's transform: every row gives the scalar reference's bits at
// every length (planes one float off alignment, the input left as it was,
// nothing written past a plane), and the reference is accurate against a
// float64 DFT and against closed forms (an impulse, a tone off the grid).
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <string>
#include <vector>

#include "analyser/analyser_fft.hpp"
#include "common/signals.hpp"
#include "core/cpu.hpp"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr float kGuard = -12345.5f;

// Six planes of n floats, each `off` floats into its own storage with a
// guard after it.
struct Planes {
  std::size_t n, off;
  std::vector<float> store[6];
  Planes(std::size_t len, std::size_t offset) : n(len), off(offset) {
    for (auto &s : store) s.assign(off + n + 1, kGuard);
  }
  float *operator[](std::size_t i) { return store[i].data() + off; }
  bool guards_kept() const {
    for (const auto &s : store)
      if (s[off + n] != kGuard || (off && s[off - 1] != kGuard)) return false;
    return true;
  }
};

struct Result {
  std::vector<float> re, im;
};

// X of x through row fn, from planes `off` floats off alignment.
Result run(qn::AnalyserFftKernel fn, const qn::AnalyserFftPlan &plan, const std::vector<cf32> &x, std::size_t off) {
  const std::size_t n = plan.n;
  Planes p(n, off);
  for (std::size_t i = 0; i < n; ++i) p[0][i] = x[i].re, p[1][i] = x[i].im;
  fn(plan, p[0], p[1], p[2], p[3], p[4], p[5]);
  EXPECT_TRUE(p.guards_kept()) << "n=" << n;
  for (std::size_t i = 0; i < n; ++i)
    EXPECT_TRUE(p[0][i] == x[i].re && p[1][i] == x[i].im) << "input changed, n=" << n << " i=" << i;
  const bool in_a = qn::analyser_fft_in_a(plan);
  Result r;
  r.re.assign(p[in_a ? 2 : 4], p[in_a ? 2 : 4] + n);
  r.im.assign(p[in_a ? 3 : 5], p[in_a ? 3 : 5] + n);
  return r;
}

qn::AnalyserFftKernel scalar() { return qn::analyser_fft_variants()[0].fn; }

std::vector<std::size_t> lengths() {
  std::vector<std::size_t> v;
  for (std::size_t n = 4; n <= (std::size_t{1} << 20); n *= 2) v.push_back(n);
  return v;
}

class AnalyserFftRow : public ::testing::TestWithParam<std::size_t> {};

TEST_P(AnalyserFftRow, GivesTheScalarBitsAtEveryLength) {
  const auto &row = qn::analyser_fft_variants()[GetParam()];
  for (std::size_t n : lengths()) {
    qn::AnalyserFftPlan plan;
    ASSERT_TRUE(qn::analyser_fft_plan(plan, n));
    auto x = qn_test::noise(n, static_cast<std::uint32_t>(n % 97));
    x[n / 3].re = 1e30f;  // a wide range of magnitudes through the same butterflies
    for (std::size_t off : {0u, 1u}) {
      if (off && n > 65536) continue;
      const Result want = run(scalar(), plan, x, 0), got = run(row.fn, plan, x, off);
      ASSERT_EQ(std::memcmp(want.re.data(), got.re.data(), n * sizeof(float)), 0) << row.name << " n=" << n;
      ASSERT_EQ(std::memcmp(want.im.data(), got.im.data(), n * sizeof(float)), 0) << row.name << " n=" << n;
    }
  }
}

std::vector<std::size_t> runnable_rows() {
  std::vector<std::size_t> v;
  const auto t = qn::analyser_fft_variants();
  for (std::size_t i = 1; i < t.count; ++i)
    if (static_cast<int>(t[i].needs) <= static_cast<int>(qn::simd_level())) v.push_back(i);
  return v;
}

INSTANTIATE_TEST_SUITE_P(Rows, AnalyserFftRow, ::testing::ValuesIn(runnable_rows()),
                         [](const ::testing::TestParamInfo<std::size_t> &i) {
                           return std::string(qn::analyser_fft_variants()[i.param].name);
                         });

TEST(AnalyserFftTable, ReferenceFirstLevelsRising) {
  const auto t = qn::analyser_fft_variants();
  EXPECT_EQ(t[0].needs, qn::SimdLevel::kScalar);
  for (std::size_t i = 1; i < t.count; ++i) EXPECT_LT(static_cast<int>(t[i - 1].needs), static_cast<int>(t[i].needs));
}

TEST(AnalyserFft, TakesPowersOfTwoFromFour) {
  for (std::size_t n : {0u, 1u, 2u, 3u, 6u, 12u, 48u, 5120u}) {
    qn::AnalyserFftPlan plan;
    EXPECT_FALSE(qn::analyser_fft_length(n)) << n;
    EXPECT_FALSE(qn::analyser_fft_plan(plan, n)) << n;
  }
  EXPECT_FALSE(qn::analyser_fft_length(std::size_t{1} << 27));
  EXPECT_TRUE(qn::analyser_fft_length(4));
  EXPECT_TRUE(qn::analyser_fft_length(std::size_t{1} << 26));
}

// Relative RMS error ||X - X64|| / ||X64||. A float transform of log2(n)
// passes with float twiddles stays within eps * log2(n) here (eps = 2^-24);
// the bound below is 1.5 times that.
double rel_error(const Result &r, const std::vector<std::complex<double>> &want) {
  double e = 0.0, s = 0.0;
  for (std::size_t k = 0; k < want.size(); ++k) {
    e += std::norm(std::complex<double>(r.re[k], r.im[k]) - want[k]);
    s += std::norm(want[k]);
  }
  return std::sqrt(e / s);
}

double bound(std::size_t n) { return 1.5 * std::ldexp(1.0, -24) * std::log2(static_cast<double>(n)); }

TEST(AnalyserFft, MatchesAFloat64DftOfNoise) {
  for (std::size_t n = 4; n <= 2048; n *= 2) {
    qn::AnalyserFftPlan plan;
    ASSERT_TRUE(qn::analyser_fft_plan(plan, n));
    const auto x = qn_test::noise(n, 5);
    std::vector<std::complex<double>> want(n);
    for (std::size_t k = 0; k < n; ++k) {
      std::complex<double> acc = 0.0;
      for (std::size_t j = 0; j < n; ++j) {
        const double ang = -2.0 * kPi * static_cast<double>((j * k) % n) / static_cast<double>(n);
        acc += std::complex<double>(x[j].re, x[j].im) * std::polar(1.0, ang);
      }
      want[k] = acc;
    }
    EXPECT_LT(rel_error(run(scalar(), plan, x, 0), want), bound(n)) << "n=" << n;
  }
}

// An impulse at j0 has X[k] = exp(-2 pi i j0 k / n); a tone exp(2 pi i f j / n)
// off the bin grid has the geometric sum (1 - z^n) / (1 - z), z = exp(2 pi i (f - k) / n).
TEST(AnalyserFft, MatchesClosedFormsAtLargeLengths) {
  for (std::size_t n : {std::size_t{4096}, std::size_t{1} << 15, std::size_t{1} << 20}) {
    qn::AnalyserFftPlan plan;
    ASSERT_TRUE(qn::analyser_fft_plan(plan, n));
    const std::size_t j0 = n / 3 + 1;
    std::vector<cf32> imp(n, cf32{0.0f, 0.0f});
    imp[j0] = cf32{1.0f, 0.0f};
    std::vector<std::complex<double>> want(n);
    for (std::size_t k = 0; k < n; ++k)
      want[k] = std::polar(1.0, -2.0 * kPi * static_cast<double>((j0 * k) % n) / static_cast<double>(n));
    EXPECT_LT(rel_error(run(scalar(), plan, imp, 0), want), bound(n)) << "impulse n=" << n;

    const double f = 0.2137 * static_cast<double>(n) + 0.37;
    std::vector<cf32> tone(n);
    for (std::size_t j = 0; j < n; ++j) {
      const double ph = 2.0 * kPi * std::fmod(f * static_cast<double>(j), static_cast<double>(n)) / static_cast<double>(n);
      tone[j] = cf32{static_cast<float>(std::cos(ph)), static_cast<float>(std::sin(ph))};
    }
    // The samples' own rounding to float (below eps / 2 of each) adds at
    // most eps / 2 to the relative error.
    for (std::size_t k = 0; k < n; ++k) {
      const double d = 2.0 * kPi * (f - static_cast<double>(k)) / static_cast<double>(n);
      const std::complex<double> z = std::polar(1.0, d);
      const std::complex<double> zn = std::polar(1.0, d * static_cast<double>(n));
      want[k] = (1.0 - zn) / (1.0 - z);
    }
    EXPECT_LT(rel_error(run(scalar(), plan, tone, 0), want), bound(n) + std::ldexp(1.0, -25)) << "tone n=" << n;
  }
}

}  // namespace
