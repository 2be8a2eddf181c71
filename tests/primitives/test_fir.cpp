/*
 * Checks the FIR filter against known answers, a direct convolution and its scalar kernels. Tests
 * create a filter from real or complex taps, push samples through run() and compare the output,
 * mostly bit for bit. A filter keeps past input between calls, so the in-place test gives each of
 * its two runs a fresh filter. The state blob shows whether a refused call changed anything. The
 * last suite bypasses the filter object and hands the kernels a buffer with taps - 1 more samples
 * than the outputs asked for.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/compare.hpp"
#include "common/handles.hpp"
#include "common/signals.hpp"
#include "common/variants.hpp"
#include "core/alloc.hpp"
#include "primitives/fir_kernels.hpp"

namespace {

using qn_test::SameBits;

using FirPtr = qn::Handle<fir_t, fir_destroy>;
using qn_test::AllocationsRestored;

// One output is expected per input, so y takes its size from x. History stays in f, and a second
// call continues the same stream.
std::vector<cf32> run(fir_t *f, const std::vector<cf32> &x) {
  std::vector<cf32> y(x.size());
  EXPECT_EQ(fir_execute(f, x.data(), x.size(), y.data()), x.size());
  return y;
}

std::vector<cf32> impulse(std::size_t n) {
  std::vector<cf32> x(n, cf32{0, 0});
  // Needs n of at least 1, because x[0] is written unconditionally.
  x[0] = cf32{1, 0};
  return x;
}

TEST(Fir, ImpulseReturnsTheTapsInOrder) {
  const std::vector<cf32> hc = {{1, 2}, {-3, 0.5f}, {0.25f, -1}};
  FirPtr c(fir_create(hc.data(), hc.size()));
  auto y = run(c.get(), impulse(5));
  EXPECT_TRUE(SameBits(std::vector<cf32>(y.begin(), y.begin() + 3), hc));
  // Three taps answer in outputs 0 to 2, and by output 3 the impulse has left the filter.
  // EXPECT_EQ would also accept -0.0f here.
  EXPECT_EQ(y[3].re, 0.0f);

  const std::vector<float> hr = {0.5f, -0.25f, 2.0f};
  FirPtr r(fir_create_real(hr.data(), hr.size()));
  y = run(r.get(), impulse(4));
  EXPECT_TRUE(SameBits(std::vector<cf32>(y.begin(), y.begin() + 3),
                       std::vector<cf32>{{0.5f, 0}, {-0.25f, 0}, {2.0f, 0}}));
}

TEST(Fir, MatchesTheDefinitionWithSeparatelyRoundedProducts) {
  const auto h = qn_test::noise(5, 9);
  const auto x = qn_test::noise(40, 10);
  FirPtr f(fir_create(h.data(), h.size()));
  const auto y = run(f.get(), x);
  for (std::size_t i = 0; i < x.size(); ++i) {
    float re = 0, im = 0;
    // Input before x[0] counts as zero, so terms with j > i drop out. The sum runs in tap order,
    // since adding floats in another order can change the last bit.
    for (std::size_t j = 0; j < h.size() && j <= i; ++j) {
      const cf32 s = x[i - j];
      // Each product is rounded by itself. A fused multiply-add would round once and could miss
      // the bitwise comparison.
      const float ac = h[j].re * s.re, bd = h[j].im * s.im, ad = h[j].re * s.im, bc = h[j].im * s.re;
      re += ac - bd;
      im += ad + bc;
    }
    ASSERT_TRUE(qn_test::same_bits(y[i], cf32{re, im})) << i;
  }
}

TEST(Fir, InPlaceEqualsSeparateOutput) {
  const auto h = qn_test::noise(19, 21);
  const auto x = qn_test::noise(300, 22);
  FirPtr a(fir_create(h.data(), h.size())), b(fir_create(h.data(), h.size()));
  const auto expect = run(a.get(), x);
  auto buf = x;
  // Outputs overwrite inputs that later outputs still need: with 19 taps, output 18 depends on the
  // original buf[0].
  ASSERT_EQ(fir_execute(b.get(), buf.data(), buf.size(), buf.data()), buf.size());
  EXPECT_TRUE(SameBits(buf, expect));
}

TEST(Fir, SingleTapScalesAndHasAHeaderOnlyBlob) {
  const float h = -1.5f;
  FirPtr f(fir_create_real(&h, 1));
  // The blob is 16 bytes plus one 8-byte sample for each tap after the first, hence 16 here and 24
  // for two complex taps.
  EXPECT_EQ(fir_state_bytes(f.get()), 16u);
  const auto y = run(f.get(), {{2, 4}});
  EXPECT_EQ(y[0].re, -3.0f);
  EXPECT_EQ(y[0].im, -6.0f);
}

TEST(Fir, Queries) {
  const std::vector<cf32> hc = {{1, 5}, {2, -7}};
  FirPtr c(fir_create(hc.data(), hc.size()));
  // The gain is the sum of the real parts, 1 + 2 = 3; the imaginary sum, 5 - 7 = -2, does not
  // enter.
  EXPECT_EQ(fir_dc_gain(c.get()), 3.0);
  EXPECT_EQ(fir_get_is_real(c.get()), 0);
  EXPECT_EQ(fir_get_num_taps(c.get()), 2u);
  EXPECT_EQ(fir_state_bytes(c.get()), 24u);
  const float hr[3] = {0.5f, 0.25f, 0.125f};
  FirPtr r(fir_create_real(hr, 3));
  EXPECT_EQ(fir_dc_gain(r.get()), 0.875);
  EXPECT_EQ(fir_get_is_real(r.get()), 1);
  EXPECT_EQ(fir_execute_max_out(), 0u);
}

TEST(Fir, BadArgumentsChangeNothing) {
  const float h[4] = {1, 2, 3, 4};
  EXPECT_EQ(fir_create_real(nullptr, 4), nullptr);
  EXPECT_EQ(fir_create_real(h, 0), nullptr);
  EXPECT_EQ(fir_create(nullptr, 3), nullptr);
  FirPtr f(fir_create_real(h, 4));
  // Puts noise into the history first, so that a refused call which cleared it would show in the
  // blob.
  run(f.get(), qn_test::noise(10, 3));
  std::vector<unsigned char> before(fir_state_bytes(f.get())), after(before.size());
  fir_get_state(f.get(), before.data());
  cf32 x[2] = {{1, 1}, {2, 2}}, y[2];
  EXPECT_EQ(fir_execute(f.get(), x, 0, y), 0u);
  EXPECT_EQ(fir_execute(f.get(), x, 2, nullptr), 0u);
  EXPECT_EQ(fir_execute(f.get(), nullptr, 2, y), 0u);
  EXPECT_EQ(fir_execute(nullptr, x, 2, y), 0u);
  fir_get_state(f.get(), after.data());
  EXPECT_EQ(before, after);
}

TEST(Fir, BlobFromDifferentTapCountIsRefused) {
  const auto h = qn_test::noise(32, 1);
  // Both filters take their taps from the same array, so the count alone, 32 against 31, sets them
  // apart.
  FirPtr a(fir_create(h.data(), 32)), b(fir_create(h.data(), 31));
  run(a.get(), qn_test::noise(50, 2));
  std::vector<unsigned char> blob(fir_state_bytes(a.get()));
  fir_get_state(a.get(), blob.data());
  EXPECT_EQ(fir_set_state(b.get(), blob.data()), ERR_INVAL);
}

// Every SIMD variant against the scalar reference, bit for bit, on odd
// lengths and misaligned input, with guard samples past the output.
struct KernelCase {
  std::size_t taps, n;
};

void PrintTo(const KernelCase &c, std::ostream *os) { *os << c.taps << " taps, " << c.n << " outputs"; }

class FirKernels : public ::testing::TestWithParam<KernelCase> {};

TEST_P(FirKernels, SimdEqualsScalarBitForBit) {
  const auto c = GetParam();
  const auto hc = qn_test::noise(c.taps, 11);
  std::vector<float> hr;
  for (const auto &t : hc) hr.push_back(t.im);
  const auto storage = qn_test::noise(c.taps - 1 + c.n + 1, 12);
  const cf32 *x = storage.data() + 1;  // one sample off the allocation's alignment
  const cf32 guard{123.0f, -456.0f};
  std::vector<cf32> ref_real(c.n + 3, guard), ref_complex(c.n + 3, guard);
  qn::fir_real_scalar(hr.data(), c.taps, x, c.n, ref_real.data());
  qn::fir_complex_scalar(hc.data(), c.taps, x, c.n, ref_complex.data());
  qn_test::each_simd_variant(qn::fir_real_variants(), [&](const char *, qn::FirRealKernel kernel) {
    std::vector<cf32> got(c.n + 3, guard);
    kernel(hr.data(), c.taps, x, c.n, got.data());
    EXPECT_TRUE(SameBits(ref_real, got)) << "real";
    // The comparison above would pass if both kernels overran in the same way; this one tests
    // against the guard value itself.
    EXPECT_TRUE(qn_test::same_bits(got[c.n], guard));
  });
  qn_test::each_simd_variant(qn::fir_complex_variants(), [&](const char *, qn::FirComplexKernel kernel) {
    std::vector<cf32> got(c.n + 3, guard);
    kernel(hc.data(), c.taps, x, c.n, got.data());
    EXPECT_TRUE(SameBits(ref_complex, got)) << "complex";
    EXPECT_TRUE(qn_test::same_bits(got[c.n], guard));
  });
}

// With passes of 16, 8, 4 and 1 outputs, 31 splits into 16 + 8 + 4 + 3 singles, and 45 into 2 x 16
// + 8 + 4 + 1.
INSTANTIATE_TEST_SUITE_P(OddShapes, FirKernels,
                         ::testing::Values(KernelCase{1, 7}, KernelCase{7, 33}, KernelCase{19, 1023},
                                           KernelCase{64, 33}, KernelCase{3, 1}, KernelCase{19, 8},
                                           // a 16-output pass, then the 8-, 4- and 1-output tails
                                           KernelCase{2, 31}, KernelCase{19, 16}, KernelCase{64, 45}));

}  // namespace
