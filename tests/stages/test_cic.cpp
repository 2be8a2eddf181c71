/*
 * Checks the CIC decimator at two levels. Tests on handles compare outputs with an integer model,
 * vary block sizes and capacity, and read state blobs to see what a call left behind. Kernel tests
 * bypass the handle and drive the scalar and SIMD functions side by side on their own registers,
 * output positions and clip flags. Comparisons of samples are by bits, because the arithmetic is
 * integer up to the final scaling and leaves no rounding tolerance to allow for.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "common/variants.hpp"
#include "stages/cic.hpp"
#include "stages/cic_kernels.hpp"
#include "tests/stages/stage_helpers.hpp"

namespace {

using qn_test::CicPtr;
using qn_test::SameBits;

// The default cap means room for everything; a larger value is cut to the buffer size so the
// decimator is never promised more space than y has. The result holds only the samples written.
std::vector<cf32> run(cic_t *c, const std::vector<cf32> &x, std::size_t cap = SIZE_MAX) {
  std::vector<cf32> y(x.size());
  if (cap > y.size()) cap = y.size();
  y.resize(cic_decimate(c, x.data(), x.size(), y.data(), cap));
  return y;
}

TEST(Cic, FactorsAndGain) {
  // The refused values cover zero, one, non-powers of two and powers of two above 2048. 2049 and
  // 4096 sit just past the upper limit from both kinds.
  for (unsigned bad : {0u, 1u, 3u, 6u, 2049u, 4096u, 1u << 31, UINT_MAX}) EXPECT_EQ(cic_create(bad), nullptr) << bad;
  for (unsigned R = 2; R <= 2048; R *= 2) {
    CicPtr c(cic_create(R));
    ASSERT_TRUE(c) << R;
    EXPECT_EQ(cic_dc_gain(c.get()), 1.0) << R;
    EXPECT_EQ(qn::cic_factor(c.get()), R);
    // The blob size is the same for every factor: the phase takes four bytes at offset 144, which
    // leaves one byte after it.
    EXPECT_EQ(cic_state_bytes(c.get()), 149u);
  }
  EXPECT_EQ(cic_decimate_max_out(), 0u);
}

// The comb output is the integer convolution of the input codes with four
// chained boxcars of length R; the output keeps floor(sum / R^4).
TEST(Cic, MatchesAnIntegerBoxcarModel) {
  for (unsigned R : {2u, 8u, 32u}) {
    CicPtr c(cic_create(R));
    // The three extra samples check that an unfinished group gives no output: for R = 8, 323
    // samples make 40 outputs. For R = 2 they make one more output and leave one sample over.
    const auto x = qn_test::noise(40 * R + 3, R);
    const auto y = run(c.get(), x);
    ASSERT_EQ(y.size(), x.size() / R);
    std::vector<std::uint64_t> h(1, 1);
    // Each pass convolves h with R ones and lengthens it by R - 1, ending at 4(R - 1) + 1 weights
    // that sum to R^4. For R = 2 the result is 1, 4, 6, 4, 1, with sum 16.
    for (int stage = 0; stage < 4; ++stage) {
      std::vector<std::uint64_t> next(h.size() + R - 1, 0);
      for (std::size_t i = 0; i < h.size(); ++i)
        for (unsigned k = 0; k < R; ++k) next[i + k] += h[i];
      h = next;
    }
    // Truncation goes toward zero before the offset is added, so 0.25 gives 4096 + 32768 = 36864.
    // There is no clamp, so the model holds only for inputs from -2 to below 2.
    auto code = [](float v) { return static_cast<std::uint64_t>(std::trunc(v * 16384.0f) + 32768); };
    const std::uint64_t gain = std::uint64_t{R} * R * R * R;
    std::vector<cf32> want;
    for (std::size_t m = 0; m < y.size(); ++m) {
      const std::size_t newest = (m + 1) * R - 1;
      std::uint64_t si = 0, sq = 0;
      // Inputs before the start count as code 0, not as the code 32768 of a zero sample, so early
      // outputs are pulled toward -2. With R = 2 and zero input, the first sum is (1 + 4) * 32768;
      // divided by 16 it is 10240, which maps to -1.375.
      for (std::size_t k = 0; k < h.size() && k <= newest; ++k) {
        si += h[k] * code(x[newest - k].re);
        sq += h[k] * code(x[newest - k].im);
      }
      // The unsigned division supplies the floor. The quotient fits in 16 bits, so its conversion
      // to float and the scaling by 1 / 16384 are exact and the bits can be compared.
      want.push_back(cf32{(static_cast<float>(si / gain) - 32768.0f) * 6.103515625e-05f,
                          (static_cast<float>(sq / gain) - 32768.0f) * 6.103515625e-05f});
    }
    EXPECT_TRUE(SameBits(y, want)) << R;
  }
}

TEST(Cic, ConstantInputIsReproducedExactlyOnceFilled) {
  CicPtr c(cic_create(16));
  const auto y = run(c.get(), std::vector<cf32>(16 * 12, cf32{0.5f, 0.25f}));
  ASSERT_EQ(y.size(), 12u);
  // The window is 4 * 15 + 1 = 61 inputs, so output 3, which ends at input 63, is already filled
  // and the loop starts one later. Both constants are whole codes, so dividing by the gain leaves
  // no remainder.
  for (std::size_t m = 4; m < y.size(); ++m) EXPECT_TRUE(qn_test::same_bits(y[m], cf32{0.5f, 0.25f})) << m;
  EXPECT_FALSE(qn::cic_clipped(c.get()));
}

TEST(Cic, OutputsComeWithEveryRthInputWhateverTheBlocks) {
  const auto x = qn_test::noise(8, 2);
  CicPtr whole(cic_create(4)), split(cic_create(4));
  cf32 y[8];
  EXPECT_EQ(cic_decimate(split.get(), x.data(), 3, y, 8), 0u);
  EXPECT_EQ(cic_decimate(split.get(), x.data() + 3, 1, y, 8), 1u);  // the fourth input
  // The second output goes behind the first with one slot less of room, so y[0] and y[1] together
  // form the stream that a single call must reproduce.
  EXPECT_EQ(cic_decimate(split.get(), x.data() + 4, 4, y + 1, 7), 1u);
  EXPECT_TRUE(SameBits(run(whole.get(), x), std::vector<cf32>(y, y + 2)));
}

TEST(Cic, DecimatesInPlace) {
  auto x = qn_test::noise(96, 5);
  CicPtr a(cic_create(4)), b(cic_create(4));
  // The reference must be computed first, since the next call overwrites the start of x. In place
  // works because output m is due only after input 4m + 3 has been read, so a write never has to
  // land on unread input.
  const auto want = run(a.get(), x);
  ASSERT_EQ(cic_decimate(b.get(), x.data(), x.size(), x.data(), x.size()), want.size());
  EXPECT_TRUE(SameBits(std::vector<cf32>(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(want.size())), want));
}

// Capacity limits what is written, not what is consumed. At R = 8, 100 inputs make 12 outputs and
// leave 4 samples in the open group; room for 0, 5 or 16 must end in the same blob.
TEST(Cic, NoRoomStillAdvancesTheState) {
  const auto x = qn_test::noise(100, 4);
  CicPtr a(cic_create(8)), b(cic_create(8));
  cf32 y[16];
  EXPECT_EQ(cic_decimate(a.get(), x.data(), x.size(), y, 0), 0u);
  EXPECT_EQ(cic_decimate(b.get(), x.data(), x.size(), y, 16), 12u);
  EXPECT_EQ(qn_test::blob_of(a.get(), cic_state_bytes, cic_get_state),
            qn_test::blob_of(b.get(), cic_state_bytes, cic_get_state));
  CicPtr c(cic_create(8));
  EXPECT_EQ(cic_decimate(c.get(), x.data(), x.size(), y, 5), 5u);  // the rest dropped, combs advanced
  EXPECT_EQ(qn_test::blob_of(c.get(), cic_state_bytes, cic_get_state),
            qn_test::blob_of(b.get(), cic_state_bytes, cic_get_state));
}

TEST(Cic, ReconfigureResetsOnlyForAValidFactor) {
  CicPtr c(cic_create(4));
  // 37 inputs are nine groups of four plus one, and 2.5 is out of range, so the phase and the clip
  // flag are both nonzero. A partial reset would then show in the blob comparisons.
  run(c.get(), std::vector<cf32>(37, cf32{2.5f, 0}));
  ASSERT_TRUE(qn::cic_clipped(c.get()));
  const auto before = qn_test::blob_of(c.get(), cic_state_bytes, cic_get_state);
  cic_reconfigure(c.get(), 6);
  EXPECT_EQ(qn::cic_factor(c.get()), 4u);
  EXPECT_EQ(qn_test::blob_of(c.get(), cic_state_bytes, cic_get_state), before);
  cic_reconfigure(c.get(), 64);
  EXPECT_EQ(qn::cic_factor(c.get()), 64u);
  EXPECT_FALSE(qn::cic_clipped(c.get()));
  CicPtr fresh(cic_create(64));
  EXPECT_EQ(qn_test::blob_of(c.get(), cic_state_bytes, cic_get_state),
            qn_test::blob_of(fresh.get(), cic_state_bytes, cic_get_state));
  EXPECT_EQ(cic_dc_gain(c.get()), 1.0);
}

// Extreme inputs: the code a constant component settles to, and whether it
// clips. NaN would otherwise reach an undefined float-to-int conversion.
struct QuantCase {
  const char *what;
  float v;
  float settles_to;
  bool clips;
};

class CicExtremes : public ::testing::TestWithParam<QuantCase> {};

// With R = 4 the window is 13 inputs, so the last of 16 outputs depends on the constant alone. The
// other component stays at 0.25 to show that an extreme in one does not disturb the other.
TEST_P(CicExtremes, ConstantComponentSettlesAndClipsAsStated) {
  const auto c = GetParam();
  CicPtr cic(cic_create(4));
  const auto y = run(cic.get(), std::vector<cf32>(64, cf32{c.v, 0.25f}));
  ASSERT_EQ(y.size(), 16u);
  EXPECT_TRUE(qn_test::same_bits(y.back(), cf32{c.settles_to, 0.25f})) << y.back().re;
  EXPECT_EQ(qn::cic_clipped(cic.get()), c.clips);
  cic_reset(cic.get());
  EXPECT_FALSE(qn::cic_clipped(cic.get()));
}

const float kTop = 1.99993896484375f;  // 32767 / 16384
// Clipping is judged before truncation: the float just above the top scales to about 32767.002,
// which truncates to a valid code but still sets the flag. Exactly -2 is code 0 and in range. NaN
// becomes the code of zero and counts as clipped. The last row truncates -1.5 toward zero, giving
// -1 / 16384.
const QuantCase kQuantCases[] = {
    {"top_in_range", kTop, kTop, false},
    {"just_above_top", std::nextafter(kTop, 3.0f), kTop, true},
    {"two", 2.0f, kTop, true},
    {"minus_two", -2.0f, -2.0f, false},
    {"below_minus_two", std::nextafter(-2.0f, -3.0f), -2.0f, true},
    {"minus_two_and_a_half", -2.5f, -2.0f, true},
    {"plus_inf", std::numeric_limits<float>::infinity(), kTop, true},
    {"minus_inf", -std::numeric_limits<float>::infinity(), -2.0f, true},
    {"nan", std::numeric_limits<float>::quiet_NaN(), 0.0f, true},
    {"negative_nan", -std::numeric_limits<float>::quiet_NaN(), 0.0f, true},
    {"huge", 1e30f, kTop, true},
    {"subnormal", 1e-40f, 0.0f, false},
    {"minus_one_lsb_and_a_bit", -1.5f / 16384.0f, -6.103515625e-05f, false},
};

INSTANTIATE_TEST_SUITE_P(Inputs, CicExtremes, ::testing::ValuesIn(kQuantCases),
                         [](const ::testing::TestParamInfo<QuantCase> &p) { return std::string(p.param.what); });

// Every SIMD kernel against the scalar reference, bit for bit in
// outputs, state and clip flag: chunks of odd sizes (so the wide loops start
// on odd phases), input one sample off its allocation's alignment, extremes and NaN
// mixed in, calls with no room, and a guard past the last output.
class CicKernels : public ::testing::TestWithParam<unsigned> {};

TEST_P(CicKernels, SimdEqualsScalarBitForBit) {
  const unsigned R = GetParam();
  // R is a power of two, so counting trailing zeros gives its logarithm and the shift divides by
  // the gain. With four stages and R = 8 it is 4 * 3 = 12 bits, a division by 4096.
  const std::uint32_t shift = qn::kCicOrder * static_cast<std::uint32_t>(__builtin_ctz(R));
  auto storage = qn_test::noise(6001, R);
  for (std::size_t i = 1; i < storage.size(); i += 37) storage[i].re *= 9.0f;  // some out of range
  storage[100].im = std::numeric_limits<float>::quiet_NaN();
  storage[201].re = -2.0f;
  storage[202].im = kTop;
  const cf32 *x = storage.data() + 1;
  const std::size_t n = storage.size() - 1;
  const cf32 guard{123.0f, -456.0f};
  qn_test::each_simd_variant(qn::cic_variants(), [&](const char *, qn::CicKernel kernel) {
    qn::CicRegs ref, got;
    // Both buffers start full of the guard value, so comparing them whole also catches a stray
    // write past the outputs. The extra element keeps yg[mg] valid even if mg reached n.
    std::vector<cf32> yr(n + 1, guard), yg(n + 1, guard);
    std::size_t mr = 0, mg = 0, i = 0, call = 0;
    bool clip_r = false, clip_g = false;
    const std::size_t sizes[] = {1, 7, 2, 333, 3, 1000, 5};
    while (i < n) {
      const std::size_t k = std::min(sizes[call % 7], n - i);
      // Every fifth call has no room. The seven sizes cycle at a different pace, so these calls
      // fall on different lengths: call 4 on 3 samples, call 9 on 2, call 14 on 1.
      const std::size_t cap = call % 5 == 4 ? 0 : n;
      // The room left is n - mr, but a zero capacity must stay zero: subtracting mr from it would
      // wrap to a huge unsigned value.
      mr += qn::cic_decimate_scalar(ref, R, shift, x + i, k, yr.data() + mr, cap - (cap ? mr : 0), clip_r);
      mg += kernel(got, R, shift, x + i, k, yg.data() + mg, cap - (cap ? mg : 0), clip_g);
      i += k;
      ++call;
    }
    ASSERT_EQ(mr, mg);
    EXPECT_TRUE(SameBits(yr, yg));
    EXPECT_TRUE(qn_test::same_bits(yg[mg], guard));
    // Comparing member by member keeps padding bytes in the struct from making equal registers
    // look different.
    auto same_regs = [](const qn::CicRegs &a, const qn::CicRegs &b) {
      return std::memcmp(a.integ_i, b.integ_i, sizeof a.integ_i) == 0 &&
             std::memcmp(a.integ_q, b.integ_q, sizeof a.integ_q) == 0 &&
             std::memcmp(a.comb_i, b.comb_i, sizeof a.comb_i) == 0 &&
             std::memcmp(a.comb_q, b.comb_q, sizeof a.comb_q) == 0 && a.phase == b.phase;
    };
    EXPECT_TRUE(same_regs(ref, got));
    // Without this check the flags could agree simply because neither kernel met an out-of-range
    // sample.
    EXPECT_TRUE(clip_r);
    EXPECT_EQ(clip_r, clip_g);
  });
}

INSTANTIATE_TEST_SUITE_P(Factors, CicKernels, ::testing::Values(2u, 4u, 8u, 64u, 2048u));

// A blob's phase is copied back unchecked; one at or past R makes the very
// next input emit (phase += 1, not below R), in every kernel.
TEST(CicKernels, RestoredPhasePastTheFactorEmitsOnTheNextInput) {
  struct Case {
    std::uint32_t phase;
    std::size_t inputs, outputs;
  };
  // With R = 4, a restored 7 becomes 8 on the first input, which emits and sets the phase to 0;
  // subtracting R would leave 4 and emit again on the second. 0xFFFFFFFF wraps to 0 on the first
  // input, so four inputs end at phase 3 and only the fifth emits.
  const Case cases[] = {{4, 1, 1}, {7, 2, 1}, {9, 3, 1}, {0xFFFFFFFFu, 4, 0}, {0xFFFFFFFFu, 5, 1}};
  const auto x = qn_test::noise(8, 9);
  for (auto level : {qn::SimdLevel::kScalar, qn::kTopSimdLevel}) {
    // The forced level is in effect only around cic_create, so the kernel has to be chosen at
    // creation for the scalar pass to test the scalar code.
    qn::testing::force_simd_level(level);
    CicPtr c(cic_create(4));
    qn::testing::force_simd_level(qn::kTopSimdLevel);
    for (const auto &k : cases) {
      auto blob = qn_test::blob_of(c.get(), cic_state_bytes, cic_get_state);
      std::memcpy(blob.data() + 144, &k.phase, sizeof k.phase);
      ASSERT_EQ(cic_set_state(c.get(), blob.data()), 0);
      cf32 y[8];
      EXPECT_EQ(cic_decimate(c.get(), x.data(), k.inputs, y, 8), k.outputs)
          << "level " << static_cast<int>(level) << " phase " << k.phase << " inputs " << k.inputs;
    }
  }
}

}  // namespace
