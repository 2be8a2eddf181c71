// Every kernel variant gives the scalar reference's bits: odd lengths,
// inputs misaligned by one sample, guard samples past the end untouched.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "analyser/analyser_kernels.hpp"
#include "common/compare.hpp"
#include "common/signals.hpp"

namespace {

// Far outside the [-1, 1) range of the noise, so a stray write into a guard slot stands out.
const cf32 kGuard{12345.0f, -6789.0f};

// The parameter is an index into the kernel table, where entry 0 is the scalar reference.
class AnalyserKernel : public ::testing::TestWithParam<std::size_t> {};

TEST_P(AnalyserKernel, MixMatchesScalar) {
  const auto &ref = qn::analyser_kernel(0), &var = qn::analyser_kernel(GetParam());
  // Short and odd lengths leave a remainder after whole vectors, so both the vector loop and its
  // tail get run.
  for (std::size_t n : {1u, 7u, 33u, 1023u}) {
    const auto x = qn_test::noise(n + 1, 3);
    std::vector<cf64> t(n + 1);
    for (std::size_t i = 0; i <= n; ++i) t[i] = cf64{std::cos(0.01 * i), std::sin(0.01 * i)};
    // Output goes to slots 1 to n, leaving a guard on each side: with n = 7 these are slots 0 and
    // 8. The rotation 0.6 - 0.8j has magnitude one, as 0.36 + 0.64 = 1.
    std::vector<cf32> a(n + 2, kGuard), b(n + 2, kGuard);
    ref.mix(x.data() + 1, n, t.data() + 1, 0.6, -0.8, a.data() + 1);
    var.mix(x.data() + 1, n, t.data() + 1, 0.6, -0.8, b.data() + 1);
    EXPECT_TRUE(qn_test::SameBits(a, b)) << var.name << " n=" << n;
    // Needed beside SameBits, which would still pass if both kernels overran in the same way.
    EXPECT_TRUE(qn_test::same_bits(b[0], kGuard) && qn_test::same_bits(b[n + 1], kGuard));
  }
}

TEST_P(AnalyserKernel, HalfbandMatchesScalar) {
  const auto &ref = qn::analyser_kernel(0), &var = qn::analyser_kernel(GetParam());
  for (std::size_t pairs : {2u, 5u, 21u}) {
    std::vector<float> taps(pairs);
    for (std::size_t k = 0; k < pairs; ++k) taps[k] = 0.01f * static_cast<float>(k + 1);
    // History the filter needs before the first output: 5 tap pairs take 9 earlier samples. Each
    // input therefore holds hist + count samples, plus one for the shifted start and one spare.
    const std::size_t hist = 2 * pairs - 1;
    for (std::size_t count : {1u, 7u, 33u, 129u, 1023u}) {
      const auto ev = qn_test::noise(hist + count + 2, 4), od = qn_test::noise(hist + count + 2, 5);
      std::vector<cf32> a(count + 2, kGuard), b(count + 2, kGuard);
      ref.halfband(taps.data(), pairs, 0.5f, ev.data() + 1, od.data() + 1, hist, count, a.data() + 1);
      var.halfband(taps.data(), pairs, 0.5f, ev.data() + 1, od.data() + 1, hist, count, b.data() + 1);
      EXPECT_TRUE(qn_test::SameBits(a, b)) << var.name << " pairs=" << pairs << " count=" << count;
      EXPECT_TRUE(qn_test::same_bits(b[0], kGuard) && qn_test::same_bits(b[count + 1], kGuard));
    }
  }
}

TEST_P(AnalyserKernel, DbMatchesScalar) {
  const auto &ref = qn::analyser_kernel(0), &var = qn::analyser_kernel(GetParam());
  for (std::size_t n : {1u, 7u, 33u, 1023u}) {
    std::vector<float> p(n + 1), off(n + 1);
    for (std::size_t i = 0; i <= n; ++i) {
      // Sweeps the exponent from -100 to 39 and the factor from 1 to 3.22, so the longest run
      // meets very small and very large powers. Index 1 is the first element the kernels read,
      // which puts the zero below at the head of the vector loop.
      p[i] = std::ldexp(1.0f + 0.37f * static_cast<float>(i % 7), static_cast<int>(i % 140) - 100);
      off[i] = 0.25f * static_cast<float>(i % 5);
    }
    p[1] = 0.0f;  // floored at 1e-20
    std::vector<float> a(n + 2, -1.0f), b(n + 2, -1.0f);
    ref.db(p.data() + 1, off.data() + 1, n, a.data() + 1);
    var.db(p.data() + 1, off.data() + 1, n, b.data() + 1);
    EXPECT_TRUE(qn_test::SameBits(a, b)) << var.name << " n=" << n;
    EXPECT_EQ(b[n + 1], -1.0f);
  }
}

TEST(AnalyserDb, IsTenLog10WithinTwoFloatStepsOfTheResult) {
  for (double v : {1e-20, 3.3e-17, 1e-12, 0.001, 0.5, 0.7071, 1.0, 1.4142, 1.5, 2.0, 123.4, 1e6}) {
    const float f = static_cast<float>(v);
    // Computed from the value after rounding to float, so that rounding is not charged to the
    // function. The relative term is about two float steps (2 * 2^-23), and the absolute 1e-6
    // covers results near zero, such as 0 dB for 1.0.
    const double want = 10.0 * std::log10(static_cast<double>(f));
    EXPECT_NEAR(qn::analyser_db(f), want, 1e-6 + 2.4e-7 * std::fabs(want)) << v;
  }
  // Zero is raised to the 1e-20 floor, and 10 * log10(1e-20) = -200.
  EXPECT_NEAR(qn::analyser_db(0.0f), -200.0, 2e-6);
}

std::vector<std::size_t> runnable_variants() {
  std::vector<std::size_t> v;
  // Starts at 1, since comparing the reference with itself proves nothing, and leaves out variants
  // whose instructions this CPU lacks.
  for (std::size_t i = 1; i < qn::analyser_kernel_count(); ++i)
    if (static_cast<int>(qn::analyser_kernel(i).level) <= static_cast<int>(qn::simd_level())) v.push_back(i);
  return v;
}

INSTANTIATE_TEST_SUITE_P(Variants, AnalyserKernel, ::testing::ValuesIn(runnable_variants()),
                         [](const ::testing::TestParamInfo<std::size_t> &i) {
                           return std::string(qn::analyser_kernel(i.param).name);
                         });

}  // namespace
