// Rate converter streaming: chains equal their stages run by hand, push
// cadence, scratch growth, capacity hints and the "RCVT" blob.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/compare.hpp"
#include "common/signals.hpp"
#include "rate_converter/rate_converter.hpp"
#include "rate_converter/rc_matched.hpp"
#include "rc_test_util.hpp"
#include "stages/halfband_table.hpp"

namespace {

using qn_test::SameBits;
using rc_test::RcPtr;
using rc_test::run;
using rc_test::run_ctrl;

std::vector<cf32> in_range_noise(std::size_t n, std::uint32_t seed) {
  auto x = qn_test::noise(n, seed);
  for (auto &s : x) {  // well inside the CIC's +-2 range
    s.re *= 0.9f;
    s.im *= 0.9f;
  }
  return x;
}

// Runs one block through the caller's CIC and, when comp is given, the FIR at the decimated rate.
// Both objects keep their state between calls, so successive calls continue one stream. The output
// starts at the input's length, which a decimator cannot exceed, and is cut to the count returned.
// A block too short to yield an output skips the FIR.
std::vector<cf32> cic_by_hand(cic_t *c, fir_t *comp, const std::vector<cf32> &x) {
  std::vector<cf32> y(x.size());
  y.resize(cic_decimate(c, x.data(), x.size(), y.data(), y.size()));
  if (comp && !y.empty()) {
    std::vector<cf32> f(y.size());
    fir_execute(comp, y.data(), y.size(), f.data());
    return f;
  }
  return y;
}

// The taps are designed in double and narrowed to float one by one; bit equality with the
// converter depends on the same narrowing. The caller destroys the filter.
fir_t *comp_fir(unsigned factor) {
  double c[7];
  ciccompmf(c, 4, factor, 7);
  float f[7];
  for (int i = 0; i < 7; ++i) f[i] = static_cast<float>(c[i]);
  return fir_create_real(f, 7);
}

// There is room for three outputs per input plus a margin, which covers the ratios used here (the
// largest is 16/12). A ratio above 3 would need more, or the block would be cut short.
std::vector<cf32> resamp_block(resamp_t *r, const std::vector<cf32> &x) {
  std::vector<cf32> y(x.size() * 3 + 8);
  y.resize(resamp_execute(r, x.data(), x.size(), y.data(), y.size()));
  return y;
}

// The extra output is for a sample held over from the previous block: with one pending, 17 more
// inputs complete 9 pairs, which is 17 / 2 + 1.
std::vector<cf32> hb_block(hbdecim_t *h, const std::vector<cf32> &x) {
  std::vector<cf32> y(x.size() / 2 + 1);
  y.resize(hbdecim_execute(h, x.data(), x.size(), y.data(), y.size()));
  return y;
}

// Each chain takes two blocks through the same objects, so state carried across calls is compared
// too. The first block has 12305 samples, which is 6 * 2048 + 17, so the second one starts with
// the largest CIC part way through a cycle.
TEST(RateConverterChain, PlainChainsEqualTheirStagesRunByHand) {
  const auto x1 = in_range_noise(3 * 4096 + 17, 1), x2 = in_range_noise(5000, 2);
  {  // CIC(2048)+FIR, then a resampler at 0.5
    RcPtr rc(RateConverter_create(1, 1.0 / 4096));
    cic_t *c = cic_create(2048);
    fir_t *f = comp_fir(2048);
    resamp_t *r = resamp_create(0.5);
    for (const auto *x : {&x1, &x2}) {
      const auto expect = resamp_block(r, cic_by_hand(c, f, *x));
      EXPECT_TRUE(SameBits(run(rc.get(), *x), expect));
    }
    cic_destroy(c);
    fir_destroy(f);
    resamp_destroy(r);
  }
  {  // two half-bands, then a resampler very close to 1
    // Near enough to 1/4 for two half-bands, yet not exactly 1/4, so the chain keeps a resampler
    // at 4 * rate to make up the difference.
    const double rate = 0.25 * (1.0 + 1e-10);
    RcPtr rc(RateConverter_create(1, rate));
    hbdecim_t *a = hbdecim_create(qn::kHalfbandTaps, QN_HB_FIR), *b = hbdecim_create(qn::kHalfbandTaps, QN_HB_FIR);
    resamp_t *r = resamp_create(4 * rate);
    for (const auto *x : {&x1, &x2}) {
      const auto expect = resamp_block(r, hb_block(b, hb_block(a, *x)));
      EXPECT_TRUE(SameBits(run(rc.get(), *x), expect));
    }
    hbdecim_destroy(a);
    hbdecim_destroy(b);
    resamp_destroy(r);
  }
  {  // CIC(16) without compensation, then an interpolating resampler
    RcPtr rc(RateConverter_create(0, 1.0 / 12));
    cic_t *c = cic_create(16);
    resamp_t *r = resamp_create(16.0 / 12);
    for (const auto *x : {&x1, &x2}) {
      const auto expect = resamp_block(r, cic_by_hand(c, nullptr, *x));
      EXPECT_TRUE(SameBits(run(rc.get(), *x), expect));
    }
    cic_destroy(c);
    resamp_destroy(r);
  }
}

// Rebuilds the matched chain from its parts: the CIC runs on the whole block, then each decimated
// sample goes through the AGC and straight into the resampler bank.
TEST(RateConverterChain, MatchedChainWithAgcEqualsItsStagesRunByHand) {
  // CIC(8), then the RRC bank with the compensator folded in, behind the AGC.
  const unsigned P = 16;
  RcPtr rc(RateConverter_create_matched(1, RC_SHAPE_RRC, 4, P, 0.125, 0.35, 4.0));
  ASSERT_EQ(RateConverter_enable_agc(rc.get(), 0.05, 0.3), 0);

  // These fields repeat the arguments of create_matched above and must change together with them,
  // or the two banks differ.
  qn::RcPulse pulse;
  pulse.shape = RC_SHAPE_RRC;
  pulse.span = 4;
  pulse.phases = P;
  pulse.beta = 0.35;
  pulse.sps = 4.0;
  pulse.use_comp = 1;
  qn::RcBank bank;
  // The bank is designed from the plan as well as the pulse. With use_comp set, the CIC's droop is
  // corrected inside the bank, which is why cic_by_hand gets no FIR further down.
  ASSERT_TRUE(qn::rc_design_bank(qn::rc_plan(0.125, true, 1), pulse, &bank));
  cic_t *c = cic_create(8);
  resamp_t *r = resamp_create_custom(bank.phases, bank.ntaps, bank.taps.data(), 1.0);
  // The loop bandwidth given to enable_agc is divided by the bank's sps_in, and the reference
  // level comes from the bank design. The damping value of 0.3 is passed on as it is.
  agc_t *agc = agc_create(bank.agc_ref_db, 0.05 / bank.sps_in, 0.3);
  // Set after creation because agc_create takes no such argument. It has to match the period the
  // converter uses, or the gains drift apart and the bits differ.
  agc->update_period = 8;

  // The five odd samples stay in the CIC: 2405 inputs give 300 outputs, and the next 4000 then
  // complete 500 more with five held over again.
  const auto x1 = in_range_noise(8 * 300 + 5, 3);
  auto quiet = in_range_noise(8 * 500, 4);
  for (auto &s : quiet) s.re *= 0.1f, s.im *= 0.1f;  // a level step for the loop to follow
  const auto &x2 = quiet;
  for (const auto *x : {&x1, &x2}) {
    const auto mid = cic_by_hand(c, nullptr, *x);
    std::vector<cf32> expect(mid.size() * 2 + 4);
    std::size_t total = 0;
    for (const cf32 &s : mid)
      total += resamp_execute_ctrl_push(r, expect.data() + total, expect.size() - total, agc_sample_step(agc, s), 0.0);
    expect.resize(total);
    EXPECT_TRUE(SameBits(run(rc.get(), *x), expect));
  }
  // Shows that the loop really moved. With a gain stuck at 0 dB the comparison above would say
  // little about the AGC.
  EXPECT_NE(RateConverter_agc_gain_db(rc.get()), 0.0);
  cic_destroy(c);
  resamp_destroy(r);
  agc_destroy(agc);
}

// On a matched chain the block call and the controlled call at zero give the same bits, unlike the
// plain resampler in the next test. 1234 is 154 * 8 + 2, so block edges fall inside CIC cycles.
TEST(RateConverterChain, MatchedExecuteEqualsExecuteCtrlWithZero) {
  RcPtr a(RateConverter_create_matched(1, RC_SHAPE_IANDD, 1, 8, 0.1, 0, 3.0));
  RcPtr b(RateConverter_create_matched(1, RC_SHAPE_IANDD, 1, 8, 0.1, 0, 3.0));
  ASSERT_EQ(RateConverter_enable_agc(a.get(), 0.01, 1.0), 0);
  ASSERT_EQ(RateConverter_enable_agc(b.get(), 0.01, 1.0), 0);
  for (std::uint32_t seed = 5; seed < 8; ++seed) {
    const auto x = in_range_noise(1234, seed);
    EXPECT_TRUE(SameBits(run(a.get(), x), run_ctrl(b.get(), x, 0.0)));
  }
}

TEST(RateConverterChain, PlainCtrlRunsTheControlledFormAndDecimatorsIgnoreCtrl) {
  const auto x = in_range_noise(777, 9);
  // A lone resampler at 0.8: execute_ctrl is the controlled (direct) form.
  RcPtr rc(RateConverter_create(0, 0.8)), block(RateConverter_create(0, 0.8));
  resamp_t *r = resamp_create(0.8);
  std::vector<cf32> expect(x.size() * 2);
  std::size_t total = 0;
  for (const cf32 &s : x) total += resamp_execute_ctrl_push(r, expect.data() + total, expect.size() - total, s, 0.01);
  expect.resize(total);
  const auto got = run_ctrl(rc.get(), x, 0.01);
  EXPECT_TRUE(SameBits(got, expect));
  // A second converter takes the same input because the first has already moved on. The results
  // must differ, so on a plain chain execute and execute_ctrl are not interchangeable.
  EXPECT_FALSE(SameBits(run(block.get(), x), got));
  resamp_destroy(r);

  // A chain ending in a CIC ignores ctrl.
  RcPtr c1(RateConverter_create(1, 0.125)), c2(RateConverter_create(1, 0.125));
  EXPECT_TRUE(SameBits(run_ctrl(c1.get(), x, 0.3), run(c2.get(), x)));
}

TEST(RateConverterChain, CtrlWithShortCapacityStopsThere) {
  RcPtr rc(RateConverter_create(0, 2.5));
  const auto x = in_range_noise(100, 10);
  std::vector<cf32> y(10);
  // 100 inputs at 2.5 would yield about 250 outputs, so the room for 10 is what ends the call. The
  // next two lines check that no input, or no room at all, gives 0.
  EXPECT_EQ(RateConverter_execute_ctrl(rc.get(), x.data(), x.size(), y.data(), y.size(), 0.0), 10u);
  EXPECT_EQ(RateConverter_execute(rc.get(), x.data(), 0, y.data(), y.size()), 0u);
  EXPECT_EQ(RateConverter_execute_ctrl(rc.get(), x.data(), x.size(), y.data(), 0, 0.0), 0u);
}

// The tap is the sample that enters the last stage, here the half-band's output on its way to the
// bank. A half-band run by hand says when a tap is due and what its value must be.
TEST(RateConverterPush, TapCadenceOnHalfbandThenResampler) {
  RcPtr rc(RateConverter_create_matched(0, RC_SHAPE_RRC, 4, 8, 0.5, 0.35, 2.0));
  ASSERT_EQ(rc_test::labels(rc.get()).size(), 2u);
  hbdecim_t *hb = hbdecim_create(qn::kHalfbandTaps, QN_HB_FIR);
  const auto x = in_range_noise(40, 11);
  cf32 out[4];
  for (std::size_t i = 0; i < x.size(); ++i) {
    // Marker values: a tap still at 9 was not written, and a valid flag still at 7 would mean the
    // call never set it.
    cf32 tap{9, 9};
    int valid = 7;
    const std::size_t n = RateConverter_execute_ctrl_push_tap(rc.get(), out, 4, &tap, &valid, x[i], 0.0);
    cf32 expect_tap;
    const bool second = hbdecim_execute(hb, &x[i], 1, &expect_tap, 1) == 1;
    // The half-band gives its output on the second sample of each pair, so odd indices reach the
    // bank and even ones are absorbed.
    ASSERT_EQ(second, i % 2 == 1) << i;
    if (!second) {
      EXPECT_EQ(valid, 0) << i;
      EXPECT_EQ(n, 0u) << i;
      EXPECT_EQ(tap.re, 9.0f) << "tap untouched while absorbed";
    } else {
      EXPECT_EQ(valid, 1) << i;
      EXPECT_EQ(n, 1u) << i;  // bank ratio 1: one output per sample reaching it
      EXPECT_TRUE(qn_test::same_bits(tap, expect_tap)) << i;
    }
  }
  hbdecim_destroy(hb);
}

// With a single stage the tap is the input sample itself, and valid is 1 even for the seven pushes
// out of eight that give no output. The control value of 0.5 must not matter either, since the
// pushed outputs are compared with a plain block run.
TEST(RateConverterPush, TapCadenceOnCic8AndPushEqualsBlock) {
  RcPtr rc(RateConverter_create(1, 0.125)), block(RateConverter_create(1, 0.125));
  const auto x = in_range_noise(80, 12);
  std::vector<cf32> pushed;
  for (std::size_t i = 0; i < x.size(); ++i) {
    cf32 out[2], tap;
    int valid = 0;
    const std::size_t n = RateConverter_execute_ctrl_push_tap(rc.get(), out, 2, &tap, &valid, x[i], 0.5);
    EXPECT_EQ(valid, 1) << i;  // the CIC is the last stage: every sample reaches it
    EXPECT_TRUE(qn_test::same_bits(tap, x[i])) << i;
    EXPECT_EQ(n, (i % 8 == 7) ? 1u : 0u) << i;
    pushed.insert(pushed.end(), out, out + n);
  }
  EXPECT_TRUE(SameBits(pushed, run(block.get(), x)));
}

TEST(RateConverterPush, PushEqualsCtrlBlockOnAThreeStageChain) {
  const double rate = 0.1;  // CIC(8)+FIR, resampler at 0.8
  RcPtr a(RateConverter_create(1, rate)), b(RateConverter_create(1, rate));
  const auto x = in_range_noise(3000, 13);
  std::vector<cf32> pushed;
  for (const cf32 &s : x) {
    cf32 out[4];
    const std::size_t n = RateConverter_execute_ctrl_push(a.get(), out, 4, s, 0.02);
    pushed.insert(pushed.end(), out, out + n);
  }
  EXPECT_TRUE(SameBits(pushed, run_ctrl(b.get(), x, 0.02)));

  cf32 out[1];
  int valid = 3;
  // No room and a null tap are both accepted. 3000 is 375 * 8, so this sample opens a new CIC
  // cycle and does not reach the resampler: valid goes from 3 to 0.
  EXPECT_EQ(RateConverter_execute_ctrl_push_tap(a.get(), out, 0, nullptr, &valid, x[0], 0.0), 0u);
  EXPECT_EQ(valid, 0);
}

// Two half-bands need somewhere to put the samples between them. The scratch grows to the input
// length of the largest call, stays in place for smaller ones, and is given up entirely when
// growing fails.
TEST(RateConverterScratch, GrowsToExactlyTheLargestCallAndFailsCleanly) {
  rc_test::AllocationsRestored restore;
  RcPtr rc(RateConverter_create(1, 0.25));
  std::vector<cf32> y(2000);
  auto x = in_range_noise(1000, 14);
  EXPECT_EQ(RateConverter_execute(rc.get(), x.data(), 100, y.data(), y.size()), 25u);
  EXPECT_EQ(rc->scratch_cap, 100u);
  const cf32 *a = rc->scratch_a.data();
  RateConverter_execute(rc.get(), x.data(), 60, y.data(), y.size());
  EXPECT_EQ(rc->scratch_cap, 100u);
  EXPECT_EQ(rc->scratch_a.data(), a);

  // The state is saved as a blob on both sides of the failing call, so a stage that had consumed
  // even one sample would show up as a difference.
  std::vector<unsigned char> before(RateConverter_state_bytes(rc.get())), after(before.size());
  RateConverter_get_state(rc.get(), before.data());
  // Lets one allocation through and fails the next; -1 below turns the failures off again.
  qn::testing::fail_allocations_after(1);  // the second buffer fails
  EXPECT_EQ(RateConverter_execute(rc.get(), x.data(), 300, y.data(), y.size()), 0u);
  qn::testing::fail_allocations_after(-1);
  // After a failure the capacity is 0 and the first buffer is gone too, so the next call allocates
  // both afresh instead of relying on a half-grown pair.
  EXPECT_EQ(rc->scratch_cap, 0u);
  EXPECT_EQ(rc->scratch_a.data(), nullptr);
  RateConverter_get_state(rc.get(), after.data());
  EXPECT_EQ(before, after) << "no stage ran";
  EXPECT_GT(RateConverter_execute(rc.get(), x.data(), 300, y.data(), y.size()), 0u);
  EXPECT_EQ(rc->scratch_cap, 300u);
}

// When the compensation filter cannot grow, the CIC is put back as it was,
// clip flag included: the failed call changes nothing.
TEST(RateConverterScratch, AFilterThatCannotGrowUndoesTheDecimator) {
  rc_test::AllocationsRestored restore;
  RcPtr rc(RateConverter_create(1, 0.125));  // CIC(8)+FIR
  std::vector<cf32> y(2000);
  auto x = in_range_noise(1000, 15);
  // Sizes the scratch and the filter for 80 samples, so the 800 below force all of them to grow.
  // It also moves the state away from that of a new converter.
  ASSERT_EQ(RateConverter_execute(rc.get(), x.data(), 80, y.data(), y.size()), 10u);
  std::vector<unsigned char> before(RateConverter_state_bytes(rc.get())), after(before.size());
  RateConverter_get_state(rc.get(), before.data());
  x[3] = cf32{5.0f, -5.0f};  // out of range: the decimator flags a clip
  qn::testing::fail_allocations_after(2);  // both scratch buffers, then the filter's work buffer
  EXPECT_EQ(RateConverter_execute(rc.get(), x.data(), 800, y.data(), y.size()), 0u);
  qn::testing::fail_allocations_after(-1);
  RateConverter_get_state(rc.get(), after.data());
  EXPECT_EQ(before, after);
  EXPECT_EQ(RateConverter_get_clipped(rc.get()), 0);
  // The same input now succeeds and sets the clip flag. That proves the sample does clip, so the 0
  // just above comes from the undo and not from harmless input.
  EXPECT_EQ(RateConverter_execute(rc.get(), x.data(), 800, y.data(), y.size()), 100u);
  EXPECT_EQ(RateConverter_get_clipped(rc.get()), 1);
}

// make is a plain function pointer, so the lambdas in the table cannot capture anything. block and
// push are the expected hints for one execute call and for one pushed sample.
struct HintCase {
  const char *name;
  RateConverter *(*make)();
  std::size_t block, push;
};

// The usual hints are floor(rate * 65536) + 2 per block and floor(rate) + 2 per push, with rates
// below 1 counted as 1: 2.5 gives 163842 and 4, and 0.5 gives the same as 1. At rate 1000 the step
// 2^32 / 1000 is cut to 4294967, so a block can yield 65536005 outputs and the hint is one more,
// 65536006.
const HintCase kHints[] = {
    {"rate_1", [] { return RateConverter_create(0, 1.0); }, 65538, 3},
    {"rate_half", [] { return RateConverter_create(0, 0.5); }, 65538, 3},
    {"rate_2", [] { return RateConverter_create(0, 2.0); }, 131074, 4},
    {"rate_2_5", [] { return RateConverter_create(0, 2.5); }, 163842, 4},
    {"matched_2_5", [] { return RateConverter_create_matched(0, RC_SHAPE_RRC, 4, 8, 2.5, 0.35, 5.0); }, 163842, 4},
    // The truncated step gives more outputs than floor(rate * 65536) + 2.
    {"rate_1000", [] { return RateConverter_create(0, 1000.0); }, 65536006, 1002},
    {"rate_1e6", [] { return RateConverter_create(0, 1e6); }, 65550763092, 1000227},
};

class Hints : public ::testing::TestWithParam<HintCase> {};

TEST_P(Hints, AreTheListedBoundsOrTheExactOnes) {
  RcPtr rc(GetParam().make());
  ASSERT_NE(rc, nullptr);
  EXPECT_EQ(RateConverter_execute_max_out(rc.get()), GetParam().block);
  EXPECT_EQ(RateConverter_execute_ctrl_push_max_out(rc.get()), GetParam().push);
  // The controlled block form answers 0 for every row, so a caller cannot size a buffer from it.
  EXPECT_EQ(RateConverter_execute_ctrl_max_out(rc.get()), 0u);
}

INSTANTIATE_TEST_SUITE_P(RateConverter, Hints, ::testing::ValuesIn(kHints),
                         [](const ::testing::TestParamInfo<HintCase> &i) { return std::string(i.param.name); });

TEST(RateConverterHints, ExactBoundsCoverWhatTheResamplerWrites) {
  // 64 inputs at rate 1000 give ceil(64 * 2^32 / step) = 64001 outputs, one
  // more than the ratio suggests; the block hint uses the same bound.
  RcPtr rc(RateConverter_create(0, 1000.0));
  const auto x = in_range_noise(64, 15);
  std::vector<cf32> y(70000);
  EXPECT_EQ(RateConverter_execute(rc.get(), x.data(), x.size(), y.data(), y.size()), 64001u);

  // One push at rate 1e6 emits ceil(2^32 / 4294) = 1000226 outputs, more than
  // floor(rate) + 2; with the hint's room it completes without owing.
  RcPtr big(RateConverter_create(0, 1e6));
  const std::size_t hint = RateConverter_execute_ctrl_push_max_out(big.get());
  std::vector<cf32> out(hint);
  // One below the hint of 1000227, so the hint leaves a single output to spare.
  EXPECT_EQ(RateConverter_execute_ctrl_push(big.get(), out.data(), out.size(), x[0], 0.0), 1000226u);
}

std::vector<unsigned char> snapshot(const RateConverter *rc) {
  std::vector<unsigned char> b(RateConverter_state_bytes(rc));
  RateConverter_get_state(rc, b.data());
  return b;
}

// Pins the layout: a 16-byte header, then each stage's blob in chain order, with a compensating
// FIR right after its CIC. The AGC's 120 bytes come last and appear only once it is enabled, so
// the blob size depends on that call.
TEST(RateConverterBlob, SizesAndNestingOrder) {
  RcPtr cic(RateConverter_create(1, 0.125));
  EXPECT_EQ(RateConverter_state_bytes(cic.get()), 16u + 149u + 64u);
  const auto b = snapshot(cic.get());
  EXPECT_EQ(std::memcmp(b.data(), "RCVT", 4), 0);
  EXPECT_EQ(std::memcmp(b.data() + 16, "CIC_", 4), 0);
  EXPECT_EQ(std::memcmp(b.data() + 16 + 149, "FIR_", 4), 0);

  RcPtr three(RateConverter_create(1, 0.25 * (1.0 + 1e-10)));
  const auto t = snapshot(three.get());
  ASSERT_EQ(t.size(), 16u + 1068u + 1068u + 848u);
  EXPECT_EQ(std::memcmp(t.data() + 16, "HBDC", 4), 0);
  EXPECT_EQ(std::memcmp(t.data() + 16 + 1068, "HBDC", 4), 0);
  EXPECT_EQ(std::memcmp(t.data() + 16 + 2136, "RSMP", 4), 0);

  RcPtr m(RateConverter_create_matched(1, RC_SHAPE_RRC, 4, 8, 0.125, 0.35, 4.0));
  const std::size_t plain = RateConverter_state_bytes(m.get());
  ASSERT_EQ(RateConverter_enable_agc(m.get(), 0.01, 0.5), 0);
  EXPECT_EQ(RateConverter_state_bytes(m.get()), plain + 120);
  const auto mb = snapshot(m.get());
  EXPECT_EQ(std::memcmp(mb.data() + plain, "AGC ", 4), 0);
}

// One half-band against two: the first nested blob is of the same kind in both, so the difference
// in plan has to be noticed. The target runs first so that its state is no longer that of a new
// converter.
TEST(RateConverterBlob, BlobOfAnotherPlanIsRefused) {
  RcPtr half(RateConverter_create(1, 0.5)), quarter(RateConverter_create(1, 0.25));
  const auto x = in_range_noise(500, 16);
  run(quarter.get(), x);
  const auto before = snapshot(quarter.get());
  EXPECT_EQ(RateConverter_set_state(quarter.get(), snapshot(half.get()).data()), ERR_INVAL);
  EXPECT_EQ(snapshot(quarter.get()), before);
}

// A later stage's bad blob refuses the whole restore before the first stage
// changes.
TEST(RateConverterBlob, WrongNestedMagicLeavesEveryStageUnchanged) {
  const double rate = 0.25 * (1.0 + 1e-10);
  RcPtr a(RateConverter_create(1, rate)), b(RateConverter_create(1, rate));
  // Different seeds and lengths give the two converters different states, so a partly applied
  // restore cannot go unnoticed.
  run(a.get(), in_range_noise(999, 17));
  run(b.get(), in_range_noise(1501, 18));
  auto blob = snapshot(a.get());
  const auto b_before = snapshot(b.get());
  // The first stage's blob is left valid on purpose: a restore that applied each stage as it read
  // it would already have changed that one.
  blob[16 + 1068] = 'X';  // second stage's magic
  EXPECT_EQ(RateConverter_set_state(b.get(), blob.data()), ERR_INVAL);
  EXPECT_EQ(snapshot(b.get()), b_before);
}

// A rate of 0 returns 0 and leaves the output alone, as the 5 written beforehand shows. A valid
// rate must give the bits of a newly made converter.
TEST(RateConverterBlob, ConvertIsAFreshConverter) {
  const auto x = in_range_noise(4000, 19);
  std::vector<cf32> y(x.size(), cf32{5, 5});
  EXPECT_EQ(RateConverter_convert(1, x.data(), x.size(), y.data(), y.size(), 0.0), 0u);
  EXPECT_EQ(y[0].re, 5.0f);
  RcPtr rc(RateConverter_create(1, 0.1));
  const auto expect = run(rc.get(), x);
  // The pointer and size are read before resize runs, so convert sees the full 4000 samples of
  // room and the vector is cut afterwards.
  y.resize(RateConverter_convert(1, x.data(), x.size(), y.data(), y.size(), 0.1));
  EXPECT_TRUE(SameBits(y, expect));
}

}  // namespace
