/*
 * Checks the half-band decimator from its coefficient table up to its streaming behaviour. Handle
 * tests compare outputs with impulse responses and with the defining sum, then read the state blob
 * to see what partial pairs, full buffers and restored positions leave behind. Kernel tests run
 * the block functions alone on prepared streams. The last group feeds two decimators, created
 * under different SIMD levels, the same calls and requires equal outputs and blobs throughout, so
 * the two paths stay interchangeable in mid-stream.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/variants.hpp"
#include "stages/halfband_kernels.hpp"
#include "stages/halfband_table.hpp"
#include "tests/stages/stage_helpers.hpp"

namespace {

using qn_test::HbPtr;
using qn_test::SameBits;

// Byte offsets in the state blob: a 4-byte pending flag, then the 8-byte sample it refers to. The
// two 8-byte positions at 16 and 24 come directly before. A change of layout must be carried over
// to these offsets.
constexpr std::size_t kPendingOffset = 32, kPendingSampleOffset = 36;

std::vector<cf32> run(hbdecim_t *h, const std::vector<cf32> &x) {
  // One slot more than half the input covers a pair whose first sample came in an earlier call.
  std::vector<cf32> y(x.size() / 2 + 1);
  y.resize(hbdecim_execute(h, x.data(), x.size(), y.data(), y.size()));
  return y;
}

HbPtr standard() { return HbPtr(hbdecim_create(qn::kHalfbandTaps, QN_HB_FIR)); }

TEST(Halfband, CoefficientTableHasItsExactBitPatterns) {
  const std::uint32_t bits[9] = {0x3acef83c, 0xbb99373b, 0x3c2b19de, 0xbca54541, 0x3d12a1e5,
                                 0xbd794f04, 0x3dd53969, 0xbe4a475a, 0x3f21b099};
  // The first 18 entries mirror around their middle and the nineteenth is zero. Comparing bits
  // instead of values also tells positive from negative zero and allows no rounding in the
  // literals.
  for (std::size_t i = 0; i < 9; ++i) {
    std::uint32_t a, b;
    std::memcpy(&a, &QN_HB_FIR[i], 4);
    std::memcpy(&b, &QN_HB_FIR[17 - i], 4);
    EXPECT_EQ(a, bits[i]) << i;
    EXPECT_EQ(b, bits[i]) << 17 - i;
  }
  std::uint32_t last;
  std::memcpy(&last, &QN_HB_FIR[18], 4);
  EXPECT_EQ(last, 0u);
  HbPtr h = standard();
  EXPECT_NEAR(hbdecim_dc_gain(h.get()), 1.0002809, 1e-7);
  EXPECT_EQ(hbdecim_state_bytes(h.get()), 1068u);
  EXPECT_EQ(hbdecim_get_num_taps(h.get()), 19u);
  EXPECT_EQ(hbdecim_get_rate(h.get()), 0.5);
}

TEST(Halfband, ImpulseResponsesOfTheStandardTable) {
  HbPtr first = standard();
  // An impulse on the first sample of a pair meets only the centre term. For 19 taps that term
  // reads input 2m - 18, so the single nonzero output is number 9, at exactly 0.5.
  const auto y = run(first.get(), qn_test::impulse_at(60, 0));
  ASSERT_EQ(y.size(), 30u);
  for (std::size_t m = 0; m < y.size(); ++m)
    EXPECT_TRUE(qn_test::same_bits(y[m], cf32{m == 9 ? 0.5f : 0.0f, 0.0f})) << m;

  HbPtr second = standard();
  // An impulse on the second sample of a pair meets only the coefficient pairs. Coefficient i
  // reaches input 1 once as the near sample, at output 1 + i, and once as the far one, at 18 - i.
  // Outputs 1 to 18 are nonzero, each a coefficient times 0.5.
  const auto z = run(second.get(), qn_test::impulse_at(60, 1));
  std::vector<cf32> want(30, cf32{0, 0});
  for (std::size_t i = 0; i < 9; ++i) {
    const float c = QN_HB_FIR[i] * 0.5f;
    want[1 + i] = cf32{c, 0.0f};
    want[18 - i] = cf32{c, 0.0f};
  }
  EXPECT_TRUE(SameBits(z, want));
  EXPECT_NEAR(want[1].re, 0.00078952662, 1e-10);
  EXPECT_NEAR(want[9].re, 0.31580046, 1e-8);
}

// Output m against the definition in terms of the input stream, for odd and
// even lengths, with the same float32 order (pair sum first, accumulated in
// increasing i, centre term added last).
class HalfbandDefinition : public ::testing::TestWithParam<std::size_t> {};

TEST_P(HalfbandDefinition, MatchesTheInputStreamFormula) {
  const std::size_t n = GetParam();
  // The coefficients are random and not symmetric. The expected sum uses only the first n / 2 of
  // them, so this also pins down that the second half does not affect the output.
  const auto taps = qn_test::noise(n, 40 + static_cast<std::uint32_t>(n));
  std::vector<float> v;
  for (const auto &t : taps) v.push_back(t.re);
  HbPtr h(hbdecim_create(n, v.data()));
  const auto x = qn_test::noise(301, 7);
  const auto y = run(h.get(), x);
  ASSERT_EQ(y.size(), 150u);
  // Samples before the stream count as zero. The index is signed because the formulas go below
  // zero for early outputs.
  auto at = [&x](std::ptrdiff_t k) { return k >= 0 ? x[static_cast<std::size_t>(k)] : cf32{0, 0}; };
  const auto N = static_cast<std::ptrdiff_t>(n);
  std::vector<cf32> want;
  for (std::ptrdiff_t m = 0; m < 150; ++m) {
    float re = 0, im = 0;
    for (std::ptrdiff_t i = 0; i < N / 2; ++i) {
      const float c = v[static_cast<std::size_t>(i)] * 0.5f;
      // Near and far lie at equal distances from the centre. For n = 3 and m = 2 they are inputs 3
      // and 1 around 2; for n = 8, m = 4 and i = 0 they are 8 and -6 around 1. The parity of n
      // decides whether the pairs fall on odd or even inputs, and the centre takes the other kind.
      const cf32 near = n % 2 ? at(2 * m - 1 - 2 * i) : at(2 * m - 2 * i);
      const cf32 far = n % 2 ? at(2 * m - 2 * N + 3 + 2 * i) : at(2 * m - 2 * N + 2 + 2 * i);
      re = c * (near.re + far.re) + re;
      im = c * (near.im + far.im) + im;
    }
    const cf32 centre = at(2 * m - N + 1);
    want.push_back(cf32{0.5f * centre.re + re, 0.5f * centre.im + im});
  }
  EXPECT_TRUE(SameBits(y, want));
}

// Length 1 has no pairs and leaves the centre term alone; length 2 is the smallest with a pair.
INSTANTIATE_TEST_SUITE_P(Lengths, HalfbandDefinition, ::testing::Values(1, 2, 3, 4, 7, 8, 19, 32, 33));

TEST(Halfband, PairingRunsAcrossCalls) {
  HbPtr h = standard();
  cf32 y[4];
  const cf32 a{1, 2}, b{3, 4};
  EXPECT_EQ(hbdecim_execute(h.get(), &a, 1, y, 4), 0u);
  EXPECT_EQ(hbdecim_execute(h.get(), &b, 1, y, 4), 1u);
  EXPECT_TRUE(qn_test::same_bits(y[0], cf32{0, 0}));  // the newest second-of-pair sample is not used
  EXPECT_EQ(hbdecim_execute(h.get(), &a, 0, y, 4), 0u);
  // This sample opens a new pair, so no output would be due even with room.
  EXPECT_EQ(hbdecim_execute(h.get(), &a, 1, y, 0), 0u);
}

// With room for one output, x[0] and x[1] produce it and x[2] is held. x[3] would complete a
// second pair that has nowhere to go, so processing stops there with x[2] still pending and x[3]
// to x[6] discarded.
TEST(Halfband, FullOutputKeepsTheNextSampleAndDropsTheRest) {
  HbPtr h = standard();
  const auto x = qn_test::noise(7, 3);
  cf32 y[2];
  EXPECT_EQ(hbdecim_execute(h.get(), x.data(), 7, y, 1), 1u);
  const auto blob = qn_test::blob_of(h.get(), hbdecim_state_bytes, hbdecim_get_state);
  std::uint32_t pending;
  cf32 sample;
  std::memcpy(&pending, blob.data() + kPendingOffset, 4);
  std::memcpy(&sample, blob.data() + kPendingSampleOffset, 8);
  EXPECT_EQ(pending, 1u);
  EXPECT_TRUE(qn_test::same_bits(sample, x[2]));
}

TEST(HalfbandExtremes, CreateRefusesWhatCannotWork) {
  const float v[4] = {1, 2, 3, 4};
  struct Case {
    const char *what;
    std::size_t n;
    const float *v;
  };
  // The over-long cases must fail before anything is read from v (ASan).
  const Case cases[] = {{"n 0", 0, v},
                        {"NULL values", 4, nullptr},
                        {"blob over 4 GiB", (std::size_t{1} << 27) + 1, v},
                        {"n 2^40 + 1", (std::size_t{1} << 40) + 1, v},
                        {"n SIZE_MAX", SIZE_MAX, v}};
  // For the largest n, a byte count such as n * 8 wraps around, so the length has to be refused
  // before any size derived from it is used.
  for (const auto &c : cases) EXPECT_EQ(hbdecim_create(c.n, c.v), nullptr) << c.what;
}

TEST(HalfbandExtremes, RestoredPositionsAreBroughtIntoRange) {
  HbPtr src = standard(), masked = standard(), huge = standard();
  run(src.get(), qn_test::noise(101, 5));
  const auto blob = qn_test::blob_of(src.get(), hbdecim_state_bytes, hbdecim_get_state);
  std::uint64_t pos_a, pos_b;
  std::memcpy(&pos_a, blob.data() + 16, 8);
  std::memcpy(&pos_b, blob.data() + 24, 8);
  ASSERT_EQ(hbdecim_set_state(masked.get(), blob.data()), 0);
  // The offsets are multiples of 32, so they leave the positions unchanged modulo 32. The last is
  // 2^64 - 32: added to a position of 5 it wraps to 2^64 - 27, whose low five bits are again 5.
  // The blob read back must hold the reduced positions, not the ones passed in.
  for (std::uint64_t offset : {std::uint64_t{32}, std::uint64_t{1} << 40, ~std::uint64_t{31}}) {
    auto bad = blob;
    const std::uint64_t a = pos_a + offset, b = pos_b + offset;
    std::memcpy(bad.data() + 16, &a, 8);
    std::memcpy(bad.data() + 24, &b, 8);
    ASSERT_EQ(hbdecim_set_state(huge.get(), bad.data()), 0);
    EXPECT_EQ(qn_test::blob_of(huge.get(), hbdecim_state_bytes, hbdecim_get_state), blob);
    const auto x = qn_test::noise(64, 6);
    // Running changes the state, so the reference is restored anew from the original blob for each
    // offset.
    HbPtr fresh = standard();
    ASSERT_EQ(hbdecim_set_state(fresh.get(), blob.data()), 0);
    EXPECT_TRUE(SameBits(run(huge.get(), x), run(fresh.get(), x))) << offset;
  }
}

// Every SIMD block loop against the scalar one, bit for bit: odd pair counts
// (every pass width and the scalar tail), streams one sample off alignment,
// a guard past the last output.
class HalfbandKernels : public ::testing::TestWithParam<std::size_t> {};

TEST_P(HalfbandKernels, SimdEqualsScalarBitForBit) {
  // H is the history the filter needs: each stream holds n - 1 earlier samples followed by the new
  // pairs. One more sample is allocated and skipped to move the pointers off alignment.
  const std::size_t n = GetParam(), H = n - 1;
  std::vector<float> c(n);
  for (std::size_t i = 0; i < n; ++i) c[i] = 0.01f * static_cast<float>(i + 1) - 0.003f * static_cast<float>(i * i);
  // An odd count such as 37 leaves a remainder at any even pass width, while 1 and 3 can be too
  // short for a wide pass at all.
  for (std::size_t pairs : {1u, 3u, 4u, 16u, 37u, 255u}) {
    const auto e = qn_test::noise(H + pairs + 1, 3 * n + pairs), o = qn_test::noise(H + pairs + 1, 5 * n + pairs);
    const cf32 guard{123.0f, -456.0f};
    std::vector<cf32> ref(pairs + 1, guard);
    qn::halfband_block_scalar(c.data(), n, e.data() + 1, o.data() + 1, H, pairs, ref.data());
    qn_test::each_simd_variant(qn::halfband_block_variants(), [&](const char *, qn::HalfbandBlockKernel kernel) {
      std::vector<cf32> got(pairs + 1, guard);
      kernel(c.data(), n, e.data() + 1, o.data() + 1, H, pairs, got.data());
      EXPECT_TRUE(SameBits(ref, got)) << n << " taps, " << pairs << " pairs";
      EXPECT_TRUE(qn_test::same_bits(got[pairs], guard));
    });
  }
}

INSTANTIATE_TEST_SUITE_P(Lengths, HalfbandKernels, ::testing::Values(1, 2, 3, 4, 7, 8, 19, 20, 33, 64));

// A decimator on the block path against one forced onto the ring loop: the
// same outputs and the same blob after every call, whatever the call sizes,
// pending samples and short capacities.
class HalfbandPaths : public ::testing::TestWithParam<std::size_t> {};

TEST_P(HalfbandPaths, BlockPathEqualsRingLoop) {
  const std::size_t n = GetParam();
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = 0.02f * static_cast<float>(i % 7) - 0.05f;
  // The level must be set before each creation, because it decides which path that decimator
  // takes. It is raised again before the second one, so the calls below run with the top level in
  // force for both.
  qn::testing::force_simd_level(qn::SimdLevel::kScalar);
  HbPtr ring(hbdecim_create(n, v.data()));
  qn::testing::force_simd_level(qn::kTopSimdLevel);
  HbPtr block(hbdecim_create(n, v.data()));
  const auto x = qn_test::noise(9000, n);
  const std::size_t sizes[] = {1, 2, 3, 1001, 7, 64, 513, 1, 2048, 33};
  // The capacities pair up with the sizes by index. After calls of 1 and 2 samples one is pending,
  // so the call with 3 could complete two pairs but has room for one, and both paths must hold and
  // drop the same samples.
  const std::size_t caps[] = {SIZE_MAX, SIZE_MAX, 1, SIZE_MAX, 2, SIZE_MAX, 100, SIZE_MAX, SIZE_MAX, 5};
  std::size_t i = 0;
  for (std::size_t call = 0; i < x.size(); ++call) {
    const std::size_t k = std::min(sizes[call % 10], x.size() - i);
    const std::size_t cap = std::min(caps[call % 10], k / 2 + 1);
    std::vector<cf32> a(cap), b(cap);
    const std::size_t ma = hbdecim_execute(ring.get(), x.data() + i, k, a.data(), cap);
    const std::size_t mb = hbdecim_execute(block.get(), x.data() + i, k, b.data(), cap);
    ASSERT_EQ(ma, mb) << "call " << call;
    EXPECT_TRUE(SameBits(a, b)) << "call " << call;
    // Comparing state after each call catches a difference where it arises, before it reaches the
    // output. The block path therefore has to leave the same history, positions and pending sample
    // as the ring loop.
    ASSERT_EQ(qn_test::blob_of(ring.get(), hbdecim_state_bytes, hbdecim_get_state),
              qn_test::blob_of(block.get(), hbdecim_state_bytes, hbdecim_get_state))
        << "call " << call;
    // The input advances by the full chunk even after a short capacity, so discarded samples are
    // not offered again.
    i += k;
  }
}

// Lengths 64 and 65 stand on either side of a power of two, and 1 needs no history.
INSTANTIATE_TEST_SUITE_P(Lengths, HalfbandPaths, ::testing::Values(1, 2, 19, 64, 65));

}  // namespace
