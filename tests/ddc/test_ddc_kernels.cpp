// Every mixing variant against the scalar reference, bit for bit, on odd
// lengths, misaligned by one sample, with guard samples past the end.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "common/compare.hpp"
#include "common/signals.hpp"
#include "common/variants.hpp"
#include "ddc/ddc_kernels.hpp"

namespace {

using qn_test::SameBits;

constexpr std::size_t kGuard = 5;
const cf32 kGuardValue{-7.5f, 3.25f};

struct KernelCase {
  std::size_t n;
  std::uint32_t phase, step;
};

class DdcKernels : public ::testing::TestWithParam<KernelCase> {
 protected:
  void SetUp() override {
    lo_t lo;
    lo_init(&lo, 0.0);  // fills the sine table
  }
};

// NaN in one component of some samples: the real part's subtraction must
// pass the NaN through exactly as the scalar one does.
std::vector<cf32> noise_with_nan(std::size_t n, std::uint32_t seed) {
  auto x = qn_test::noise(n, seed);
  for (std::size_t i = 3; i < x.size(); i += 11) x[i].im = std::numeric_limits<float>::quiet_NaN();
  return x;
}

TEST_P(DdcKernels, PairMixEqualsScalar) {
  const auto c = GetParam();
  // One sample of offset misaligns both arrays relative to 16 bytes.
  const auto x = noise_with_nan(c.n + 1 + kGuard, 21);
  const auto osc = qn_test::noise(c.n + 1 + kGuard, 22);
  std::vector<cf32> want = osc;
  for (std::size_t i = c.n + 1; i < want.size(); ++i) want[i] = kGuardValue;
  qn::ddc_mix_scalar(x.data() + 1, want.data() + 1, c.n);
  qn_test::each_simd_variant(qn::ddc_mix_variants(), [&](const char *, qn::DdcMixKernel kernel) {
    std::vector<cf32> got = osc;
    for (std::size_t i = c.n + 1; i < got.size(); ++i) got[i] = kGuardValue;
    kernel(x.data() + 1, got.data() + 1, c.n);
    EXPECT_TRUE(SameBits(want, got));
  });
  // The scalar reference itself is the definition.
  for (std::size_t i = 0; i < c.n; ++i) {
    const cf32 a = x[i + 1], b = osc[i + 1];
    const float re = a.re * b.re - a.im * b.im, im = a.re * b.im + a.im * b.re;
    ASSERT_TRUE(qn_test::same_bits(want[i + 1], cf32{re, im})) << i;
  }
}

TEST_P(DdcKernels, OscillatorMixEqualsScalar) {
  const auto c = GetParam();
  const auto x = noise_with_nan(c.n + 1 + kGuard, 23);
  std::vector<cf32> want(c.n + 1 + kGuard, kGuardValue);
  const std::uint32_t end_want = qn::ddc_osc_mix_scalar(x.data() + 1, want.data() + 1, c.n, c.phase, c.step);
  EXPECT_EQ(end_want, static_cast<std::uint32_t>(c.phase + static_cast<std::uint32_t>(c.n) * c.step));
  qn_test::each_simd_variant(qn::ddc_osc_mix_variants(), [&](const char *name, qn::DdcOscMixKernel kernel) {
    std::vector<cf32> got(c.n + 1 + kGuard, kGuardValue);
    const std::uint32_t end_got = kernel(x.data() + 1, got.data() + 1, c.n, c.phase, c.step);
    EXPECT_TRUE(SameBits(want, got)) << name;
    EXPECT_EQ(end_got, end_want) << name;
  });
}

// Steps near a wrap and the all-ones step exercise the u32 lane arithmetic.
const KernelCase kCases[] = {
    {0, 0, 0x10000000u},          {1, 0x12345678u, 0x01000000u}, {3, 0xFFFF0000u, 0x00010000u},
    {4, 7, 0xC0000000u},          {7, 0x80000000u, 0x40000001u}, {8, 0, 0xFFFFFFFFu},
    {13, 0xFFFFFFF0u, 0x0000FFFFu}, {33, 1, 0x9E3779B9u},         {1023, 0xDEADBEEFu, 0x00A3D70Au},
};

INSTANTIATE_TEST_SUITE_P(Ddc, DdcKernels, ::testing::ValuesIn(kCases));

TEST(DdcKernelChoice, EachLevelGetsItsVariant) {
  EXPECT_EQ(qn::ddc_mix_kernel(qn::SimdLevel::kScalar), &qn::ddc_mix_scalar);
  EXPECT_EQ(qn::ddc_osc_mix_kernel(qn::SimdLevel::kScalar), &qn::ddc_osc_mix_scalar);
#if defined(__x86_64__)
  EXPECT_EQ(qn::ddc_mix_kernel(qn::SimdLevel::kSse2), &qn::ddc_mix_sse2);
  EXPECT_EQ(qn::ddc_osc_mix_kernel(qn::SimdLevel::kSse2), &qn::ddc_osc_mix_sse2);
  EXPECT_EQ(qn::ddc_osc_mix_kernel(qn::SimdLevel::kAvx2), &qn::ddc_osc_mix_avx2);
  EXPECT_EQ(qn::ddc_osc_mix_kernel(qn::SimdLevel::kAvx512), &qn::ddc_osc_mix_avx512);
#endif
}

}  // namespace
