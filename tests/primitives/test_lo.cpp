/*
 * Checks the oscillator from its sine table up to its saved state. Phase is a 32-bit fraction of a
 * turn whose top 16 bits pick a table entry, and each output is followed by an advance that wraps
 * modulo 2^32. The tests compare exact phases, steps and samples, because integer phase arithmetic
 * leaves no rounding to allow for. Creating or initialising an oscillator comes before any read of
 * the table.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "common/compare.hpp"
#include "common/handles.hpp"
#include "primitives/lo.hpp"

namespace {

using qn_test::SameBits;

using LoPtr = qn::Handle<lo_t, lo_destroy>;

TEST(LoTable, KnownEntries) {
  lo_t lo;
  lo_init(&lo, 0.0);
  EXPECT_EQ(lo_sin_lut[0], 0.0f);
  EXPECT_EQ(lo_sin_lut[16384], 1.0f);
  EXPECT_EQ(lo_sin_lut[49152], -1.0f);
  // Entry k is the float sine of k times 2 pi / 65536. Entry 32768 is not zero because pi rounded
  // to float lies slightly off pi.
  EXPECT_EQ(lo_sin_lut[32768], -8.742278e-08f);
  EXPECT_EQ(lo_sin_lut[1], std::sin(9.58738019e-05f));
}

// Every phase reads the same (cos, sin) through the private pair table as
// through the exported sine table, including the entries next to the gaps.
TEST(LoTable, PairTableCopiesTheSineTable) {
  lo_t lo;
  lo_init(&lo, 0.0);
  std::vector<cf32> got(65536), want(65536);
  for (uint32_t k = 0; k < 65536; ++k) {
    got[k] = qn::lo_sample(k << 16);
    // Cosine is the sine a quarter turn, 16384 entries, ahead. The mask wraps it: k = 49152 reads
    // entry 0.
    want[k] = cf32{lo_sin_lut[(k + 16384u) & 0xFFFFu], lo_sin_lut[k]};
  }
  EXPECT_TRUE(SameBits(got, want));
}

struct StepCase {
  double freq;
  uint32_t inc;
};

void PrintTo(const StepCase &c, std::ostream *os) { *os << c.freq; }

class LoFrequency : public ::testing::TestWithParam<StepCase> {};

TEST_P(LoFrequency, ConvertsModuloOneAndStoresTheValueGiven) {
  const auto c = GetParam();
  LoPtr lo(lo_create(c.freq));
  ASSERT_TRUE(lo);
  EXPECT_EQ(lo_get_phase_inc(lo.get()), c.inc);
  const double stored = lo_get_norm_freq(lo.get());
  // NaN compares unequal to itself, so EXPECT_EQ could not confirm that it was stored.
  if (std::isnan(c.freq))
    EXPECT_TRUE(std::isnan(stored));
  else
    EXPECT_EQ(stored, c.freq);
}

const double kInf = std::numeric_limits<double>::infinity();
// The step is the fractional part of the frequency times 2^32, rounded down: 0.1 gives
// 429496729.6, so 429496729, and -3.5 wraps to 0.5. For -1e-300 the fraction rounds to 1.0 in
// double, and the largest step is expected instead of 0. NaN and infinities give step 0.
INSTANTIATE_TEST_SUITE_P(Cases, LoFrequency,
                         ::testing::Values(StepCase{0.25, 0x40000000u}, StepCase{-0.25, 0xC0000000u},
                                           StepCase{0.75, 0xC0000000u}, StepCase{1.0, 0}, StepCase{2.0, 0},
                                           StepCase{0.0, 0}, StepCase{-1e-300, 0xFFFFFFFFu},
                                           StepCase{std::nan(""), 0}, StepCase{kInf, 0}, StepCase{-kInf, 0},
                                           StepCase{0.1, 429496729u}, StepCase{-3.5, 0x80000000u}));

TEST(Lo, QuarterRateSequenceAndPhaseWrap) {
  LoPtr lo(lo_create(0.25));
  cf32 y[4];
  ASSERT_EQ(lo_steps(lo.get(), 4, y, 4), 4u);
  const std::vector<cf32> expect = {{1.0f, 0.0f}, {-8.742278e-08f, 1.0f}, {-1.0f, -8.742278e-08f}, {0.0f, -1.0f}};
  EXPECT_TRUE(SameBits(std::vector<cf32>(y, y + 4), expect));
  // Four steps of 0x40000000 add up to 2^32, which wraps to exactly 0.
  EXPECT_EQ(lo_get_phase(lo.get()), 0u);
}

TEST(Lo, StepsStopAtCapacityAndAdvanceOnlyByWhatWasWritten) {
  LoPtr lo(lo_create(0.01));
  cf32 y[10];
  EXPECT_EQ(lo_steps(lo.get(), 10, y, 4), 4u);
  // Ten were requested but four fit, so the phase moves four steps and the next call resumes at
  // sample 4.
  EXPECT_EQ(lo_get_phase(lo.get()), 4u * lo_get_phase_inc(lo.get()));
  EXPECT_EQ(lo_steps(lo.get(), 0, y, 4), 0u);
  EXPECT_EQ(lo_steps(lo.get(), 5, y, 0), 0u);
  EXPECT_EQ(lo_get_phase(lo.get()), 4u * lo_get_phase_inc(lo.get()));
}

TEST(Lo, ZeroControlEqualsPlainSteps) {
  LoPtr a(lo_create(0.0371)), b(lo_create(0.0371));
  std::vector<double> ctrl(1001, 0.0);
  std::vector<cf32> ya(1001), yb(1001);
  lo_steps(a.get(), ya.size(), ya.data(), ya.size());
  lo_steps_ctrl(b.get(), ctrl.data(), yb.size(), yb.data(), yb.size());
  EXPECT_TRUE(SameBits(ya, yb));
  EXPECT_EQ(lo_get_phase(a.get()), lo_get_phase(b.get()));
}

TEST(Lo, ControlShapesTheNextOutputOnwardAndKeepsTheTuning) {
  LoPtr lo(lo_create(0.0));
  const double ctrl[3] = {0.25, 0.0, 0.5};
  cf32 y[3];
  ASSERT_EQ(lo_steps_ctrl(lo.get(), ctrl, 3, y, 3), 3u);
  EXPECT_EQ(y[0].re, 1.0f);                   // output 0 unaffected by ctrl[0]
  EXPECT_EQ(y[1].im, 1.0f);                   // quarter turn from ctrl[0]
  EXPECT_EQ(y[2].im, 1.0f);                   // ctrl[1] = 0 holds the phase
  // The control adds to the step for one advance only: 0.25 + 0 + 0.5 = 0.75 of a turn, or
  // 0xC0000000.
  EXPECT_EQ(lo_get_phase(lo.get()), 0xC0000000u);
  EXPECT_EQ(lo_get_phase_inc(lo.get()), 0u);
  EXPECT_EQ(lo_get_norm_freq(lo.get()), 0.0);
}

TEST(Lo, RetuneIsPhaseContinuous) {
  LoPtr lo(lo_create(0.1));
  cf32 y[7];
  lo_steps(lo.get(), 7, y, 7);
  // Seven steps of 0.1 leave the phase well away from 0, so a retune that restarted it would be
  // noticed.
  const uint32_t p = lo_get_phase(lo.get());
  lo_set_norm_freq(lo.get(), -0.2);
  EXPECT_EQ(lo_get_phase(lo.get()), p);
  EXPECT_EQ(lo_get_norm_freq(lo.get()), -0.2);
  lo_reset(lo.get());
  EXPECT_EQ(lo_get_phase(lo.get()), 0u);
  EXPECT_EQ(lo_get_norm_freq(lo.get()), -0.2);
}

TEST(Lo, BlobFromAnotherFrequencyRestoresThePhaseOnly) {
  LoPtr a(lo_create(0.1)), b(lo_create(0.3));
  cf32 y[5];
  lo_steps(a.get(), 5, y, 5);
  // Guards the fixed 20-byte buffer below before lo_get_state writes into it.
  ASSERT_EQ(lo_state_bytes(a.get()), 20u);
  unsigned char blob[20];
  lo_get_state(a.get(), blob);
  ASSERT_EQ(lo_set_state(b.get(), blob), 0);
  EXPECT_EQ(lo_get_phase(b.get()), lo_get_phase(a.get()));
  EXPECT_EQ(lo_get_phase_inc(b.get()), qn::lo_freq_to_step(0.3));
}

}  // namespace
