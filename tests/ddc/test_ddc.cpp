/*
 * Checks the down-converter, an oscillator mix followed by a rate converter, mostly against
 * references built from those two parts. mixed computes the expected oscillator product and a
 * separate RateConverter turns it into the expected output, which must match bit for bit. The
 * oscillator phase is read out of the state blob by phase_of, so tests can tell how many samples a
 * call consumed. The remaining tests cover capacity hints, state restore, refused rates and
 * behaviour when allocation fails.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "common/compare.hpp"
#include "common/handles.hpp"
#include "common/signals.hpp"
#include "core/alloc.hpp"
#include "primitives/lo.hpp"

namespace {

using qn_test::SameBits;

using DdcPtr = qn::Handle<ddc_t, ddc_destroy>;
using RcPtr = qn::Handle<RateConverter, RateConverter_destroy>;

using qn_test::AllocationsRestored;

// Returns exactly the samples written. It also advances d, so a test that needs a fresh block must
// create another one.
std::vector<cf32> run(ddc_t *d, const std::vector<cf32> &x) {
  std::vector<cf32> y(ddc_execute_max_out(d, x.size()) + 4);
  y.resize(ddc_execute(d, x.data(), x.size(), y.data(), y.size()));
  return y;
}

// The definition: oscillator values at phase k * step, each multiplied in
// without conjugation, products rounded separately.
std::vector<cf32> mixed(const std::vector<cf32> &x, std::uint32_t phase, std::uint32_t step) {
  std::vector<cf32> y(x.size());
  // The phase is a 32-bit fraction of a turn, and its unsigned wrap-around is the intended modulo.
  for (std::size_t i = 0; i < x.size(); ++i, phase += step) {
    const cf32 lo = qn::lo_sample(phase), s = x[i];
    const float ac = s.re * lo.re, bd = s.im * lo.im, ad = s.re * lo.im, bc = s.im * lo.re;
    y[i] = cf32{ac - bd, ad + bc};
  }
  return y;
}

std::uint32_t phase_of(const ddc_t *d) {
  std::vector<unsigned char> blob(ddc_state_bytes(d));
  ddc_get_state(d, blob.data());
  std::uint32_t phase;
  // The rate converter's state follows the oscillator here, and the oscillator's nested blob
  // starts at 24, after the 16-byte header and the 8-byte rate. Its own 16-byte header puts the
  // phase at 40.
  std::memcpy(&phase, blob.data() + 24 + 16, sizeof phase);  // LO__ payload
  return phase;
}

// Returns the mixed sample before rate conversion. Each call pushes one sample and so moves the
// oscillator on by one step; the converted output is dropped.
cf32 mix_tap_of(ddc_t *d, cf32 sample, double freq_offset = 0.0) {
  cf32 out[8], tap{0, 0};
  int valid = 0;
  ddc_execute_ctrl_push_tap(d, out, 8, &tap, &valid, sample, 0.0, freq_offset);
  EXPECT_EQ(valid, 1);
  return tap;
}

// Plans cover the chains: half-band, CIC, resampler alone, CIC + resampler,
// interpolation.
class DdcRates : public ::testing::TestWithParam<double> {};

TEST_P(DdcRates, ExecuteIsTheMixFollowedByTheConverter) {
  const double rate = GetParam();
  const double f = -0.0371;
  DdcPtr d(ddc_create(f, rate));
  RcPtr rc(RateConverter_create(0, rate));
  ASSERT_TRUE(d && rc);
  const auto x = qn_test::noise(4099, 5);
  // The expected mix starts at phase 0, like a newly created block.
  const auto want_mix = mixed(x, 0, qn::lo_freq_to_step(f));
  std::vector<cf32> want(RateConverter_execute_max_out(rc.get()) + x.size());
  want.resize(RateConverter_execute(rc.get(), want_mix.data(), want_mix.size(), want.data(), want.size()));
  EXPECT_TRUE(SameBits(run(d.get(), x), want));
  // The product is taken modulo 2^32, the same wrap the oscillator goes through over 4099 samples.
  EXPECT_EQ(phase_of(d.get()), static_cast<std::uint32_t>(4099u * qn::lo_freq_to_step(f)));
  EXPECT_EQ(ddc_get_rate(d.get()), rate);
}

TEST_P(DdcRates, ControlledFormMixesLikeTheBlockFormThenRunsTheControlledConverter) {
  const double rate = GetParam();
  const double f = 0.2113, offset = -0.013;
  const auto x = qn_test::noise(1001, 6);
  for (double off : {0.0, offset}) {
    DdcPtr d(ddc_create(f, rate));
    RcPtr rc(RateConverter_create(0, rate));
    // The two frequencies are turned into steps separately and then added, since rounding their
    // sum once could differ in the last bit. A negative offset works through unsigned wrap-around.
    const std::uint32_t step = qn::lo_freq_to_step(f) + qn::lo_freq_to_step(off);
    const auto m = mixed(x, 0, step);
    std::vector<cf32> want(8 * x.size() + 16), got(want.size());
    // Both sides get the same rate control, 0.01, so a difference can come from the mix or from
    // how the control is passed on.
    want.resize(RateConverter_execute_ctrl(rc.get(), m.data(), m.size(), want.data(), want.size(), 0.01));
    got.resize(ddc_execute_ctrl(d.get(), x.data(), x.size(), got.data(), got.size(), 0.01, off));
    EXPECT_TRUE(SameBits(got, want)) << "offset " << off;
    EXPECT_EQ(phase_of(d.get()), static_cast<std::uint32_t>(1001u * step));
    EXPECT_EQ(ddc_get_norm_freq(d.get()), f) << "the offset holds for one call only";
  }
}

INSTANTIATE_TEST_SUITE_P(Ddc, DdcRates, ::testing::Values(0.5, 0.125, 0.3, 0.1, 1.0 / 12, 2.5));

TEST(Ddc, MixesWithoutConjugation) {
  // -0.25 brings a tone at +fs/4 to DC; +0.25 would move it to fs/2.
  DdcPtr d(ddc_create(-0.25, 0.5));
  const auto x = qn_test::tone(16, 0.25);
  for (std::size_t i = 0; i < x.size(); ++i) {
    const cf32 y = mix_tap_of(d.get(), x[i]);
    // Sample k of the tone is e^(j pi k / 2) and the oscillator gives e^(-j pi k / 2), so every
    // product is 1.
    EXPECT_NEAR(y.re, 1.0, 1e-6) << i;
    EXPECT_NEAR(y.im, 0.0, 1e-6) << i;
  }
  DdcPtr up(ddc_create(0.25, 0.5));
  // A braced list is evaluated from left to right, so x[0] is pushed before x[1]. The second
  // product is j * j = -1, whereas a conjugating mixer would give +1.
  const cf32 second[2] = {mix_tap_of(up.get(), x[0]), mix_tap_of(up.get(), x[1])};
  EXPECT_NEAR(second[1].re, -1.0, 1e-6);
}

TEST(Ddc, FrequencyIsTakenModuloOne) {
  const auto x = qn_test::noise(777, 7);
  // 1.137 must produce the same oscillator step as 0.137, while the getter still returns the
  // number as it was given.
  DdcPtr a(ddc_create(0.137, 0.3)), b(ddc_create(1.137, 0.3));
  EXPECT_TRUE(SameBits(run(a.get(), x), run(b.get(), x)));
  EXPECT_EQ(ddc_get_norm_freq(b.get()), 1.137);
  // norm_freq 0 leaves the samples to the converter alone.
  DdcPtr z(ddc_create(0.0, 0.3));
  RcPtr rc(RateConverter_create(0, 0.3));
  std::vector<cf32> want(x.size() + 8);
  want.resize(RateConverter_execute(rc.get(), x.data(), x.size(), want.data(), want.size()));
  EXPECT_TRUE(SameBits(run(z.get(), x), want));
}

TEST(Ddc, RetuneIsPhaseContinuous) {
  DdcPtr d(ddc_create(0.1, 0.5));
  const auto x = qn_test::noise(333, 8);
  run(d.get(), x);
  const std::uint32_t phase = phase_of(d.get());
  // Retuning replaces the step and leaves the accumulated phase alone, so the signal has no jump.
  ddc_set_norm_freq(d.get(), -0.3);
  EXPECT_EQ(phase_of(d.get()), phase);
  const cf32 one{1, 0};
  // Pushing 1 + 0j makes the tap equal the oscillator value itself. The first push still uses the
  // old phase, and the new step shows from the second push on.
  EXPECT_TRUE(qn_test::same_bits(mix_tap_of(d.get(), one), qn::lo_sample(phase)));
  EXPECT_TRUE(qn_test::same_bits(mix_tap_of(d.get(), one), qn::lo_sample(phase + qn::lo_freq_to_step(-0.3))));
}

TEST(Ddc, CountsAndCapacity) {
  DdcPtr d(ddc_create(0.01, 0.5));
  cf32 x[4] = {{1, 0}, {0, 1}, {1, 1}, {-1, 0}}, y[8];
  EXPECT_EQ(ddc_execute(d.get(), x, 0, y, 8), 0u);
  EXPECT_EQ(phase_of(d.get()), 0u) << "n_in 0 leaves the phase";
  // At rate 0.5 a single input may or may not complete an output, so both 0 and 1 are allowed.
  EXPECT_LE(ddc_execute(d.get(), x, 1, y, 8), 1u);
  EXPECT_EQ(ddc_execute(d.get(), x, 3, y, 0), 0u);
  // The call with one sample and the call with three both count, which makes four steps.
  EXPECT_EQ(phase_of(d.get()), 4u * qn::lo_freq_to_step(0.01)) << "out_cap 0 still advances the oscillator";
  EXPECT_EQ(ddc_execute_max_out(d.get(), 1234), 1234u);
  EXPECT_EQ(ddc_execute_ctrl_max_out(d.get(), 99), 99u);
}

TEST(Ddc, PushMaxOutFollowsTheConverter) {
  const struct {
    double rate;
    // Rates 0.5 and 1.0 share the hint 3, and 2.5 gives floor(2.5) + 2 = 4.
    std::size_t hint;
  } cases[] = {{0.5, 3}, {1.0, 3}, {2.5, 4}};
  for (const auto &c : cases) {
    DdcPtr d(ddc_create(0.0, c.rate));
    EXPECT_EQ(ddc_execute_ctrl_push_max_out(d.get()), c.hint) << c.rate;
  }
  // At a large rate floor(rate) + 2 would be short of what one push emits.
  DdcPtr big(ddc_create(0.0, 1e6));
  const std::size_t hint = ddc_execute_ctrl_push_max_out(big.get());
  // The 16 spare slots let a push that exceeds the hint show its true count instead of being cut
  // off at it.
  std::vector<cf32> out(hint + 16);
  std::size_t most = 0;
  for (int i = 0; i < 4; ++i) {
    const std::size_t k = ddc_execute_ctrl_push(big.get(), out.data(), out.size(), cf32{1, 0}, 0.0, 0.0);
    most = k > most ? k : most;
  }
  EXPECT_LE(most, hint);
  // Shows that the pushes really emitted about a million samples, so the bound above was put to
  // the test.
  EXPECT_GE(most, 1000000u);
}

TEST(Ddc, ExecuteHintAboveRateOneBoundsTheOutput) {
  // n_in alone is far too short when the converter interpolates.
  DdcPtr d(ddc_create(0.05, 2.5));
  for (std::size_t n : {1u, 1000u, 65536u, 3u * 65536u + 1u}) {
    const auto x = qn_test::noise(n, 9);
    const std::size_t hint = ddc_execute_max_out(d.get(), n);
    // Spare room again, so that output beyond the hint would be counted and not clipped.
    std::vector<cf32> y(hint + 64);
    const std::size_t got = ddc_execute(d.get(), x.data(), n, y.data(), y.size());
    EXPECT_LE(got, hint) << n;
    EXPECT_GE(hint, n);
  }
  // Multiplying SIZE_MAX by 2.5 cannot be represented, so the hint must stay at the largest value
  // rather than wrap to a small one.
  EXPECT_EQ(ddc_execute_max_out(d.get(), SIZE_MAX), SIZE_MAX) << "saturates";
}

TEST(Ddc, PushTapsReportTheMixAndTheConverterInput) {
  // [half-band, resampler]: the resampler sees every second mixed sample.
  DdcPtr d(ddc_create(0.07, 0.3));
  DdcPtr ref(ddc_create(0.07, 0.3));
  const auto x = qn_test::noise(64, 10);
  std::vector<cf32> got, want(x.size() + 8);
  for (const auto &s : x) {
    cf32 out[8], mix{0, 0}, rc_tap{0, 0};
    // rc_valid starts at -1, a value the call must replace with 0 or 1, so a flag left unwritten
    // is noticed.
    int mix_valid = 0, rc_valid = -1;
    const std::size_t k = ddc_execute_ctrl_push_tap2(d.get(), out, 8, &mix, &mix_valid, &rc_tap, s, 0.0, 0.0,
                                                     &rc_valid);
    EXPECT_EQ(mix_valid, 1);
    EXPECT_TRUE(rc_valid == 0 || rc_valid == 1);
    got.insert(got.end(), out, out + k);
  }
  // Runs the plain push on a twin and drops its output; what matters is that reading the taps
  // leaves the oscillator at the same phase.
  for (const auto &s : x) {
    cf32 out[8];
    const std::size_t k = ddc_execute_ctrl_push(ref.get(), out, 8, s, 0.0, 0.0);
    (void)k;
  }
  EXPECT_EQ(phase_of(d.get()), phase_of(ref.get()));
  // The push path equals the controlled block path sample for sample.
  DdcPtr blk(ddc_create(0.07, 0.3));
  want.resize(ddc_execute_ctrl(blk.get(), x.data(), x.size(), want.data(), want.size(), 0.0, 0.0));
  EXPECT_TRUE(SameBits(got, want));
}

TEST(Ddc, MatchedFlavour) {
  EXPECT_EQ(ddc_create_matched(RC_SHAPE_NONE, 4, 32, 0.0, 0.25, 0.35, 4.0), nullptr);
  DdcPtr rrc(ddc_create_matched(RC_SHAPE_RRC, 4, 32, 0.01, 0.25, 0.35, 4.0));
  // narrow and wide differ in the last argument alone, 2.0 against 4.0, and the narrow-pulse flag
  // must be set for the first and clear for the second.
  DdcPtr narrow(ddc_create_matched(RC_SHAPE_IANDD, 1, 32, 0.01, 0.25, 0.0, 2.0));
  DdcPtr wide(ddc_create_matched(RC_SHAPE_IANDD, 1, 32, 0.01, 0.25, 0.0, 4.0));
  ASSERT_TRUE(rrc && narrow && wide);
  EXPECT_EQ(ddc_get_narrow_pulse(rrc.get()), 0);
  EXPECT_EQ(ddc_get_narrow_pulse(narrow.get()), 1);
  EXPECT_EQ(ddc_get_narrow_pulse(wide.get()), 0);
  RcPtr rc(RateConverter_create_matched(1, RC_SHAPE_RRC, 4, 32, 0.25, 0.35, 4.0));
  EXPECT_EQ(ddc_get_bank_sps(rrc.get()), RateConverter_get_bank_sps(rc.get()));
  // The layout in numbers: 16 header bytes and the 8-byte rate make 24, the oscillator's blob adds
  // 16 + 4 = 20, and the converter's blob fills the rest from byte 44.
  EXPECT_EQ(ddc_state_bytes(rrc.get()), 24u + 20u + RateConverter_state_bytes(rc.get()));
}

TEST(Ddc, ClippedAndTelemetryPassThrough) {
  DdcPtr d(ddc_create(0.0, 0.125));  // a single CIC(8)
  EXPECT_EQ(ddc_get_clipped(d.get()), 0);
  // An amplitude of 3 is more than the CIC accepts, and 16 samples cover two of its periods of 8.
  // The flag it raises outlasts the call and is cleared by reset.
  const std::vector<cf32> loud(16, cf32{3.0f, 0.0f});
  run(d.get(), loud);
  EXPECT_EQ(ddc_get_clipped(d.get()), 1);
  ddc_reset(d.get());
  EXPECT_EQ(ddc_get_clipped(d.get()), 0);
  EXPECT_EQ(ddc_set_telemetry(d.get(), nullptr, nullptr, 1), 0);
}

TEST(Ddc, BlobCarriesTheRateAndRestoresOnlyAtTheSameRate) {
  // 0.3 and 0.4 both plan one resampler: same length, different rate.
  DdcPtr a(ddc_create(0.1, 0.3)), b(ddc_create(0.1, 0.4));
  run(a.get(), qn_test::noise(500, 11));
  // Equal lengths matter here: the refusal below then cannot come from the size check and must
  // come from the stored rate.
  ASSERT_EQ(ddc_state_bytes(a.get()), ddc_state_bytes(b.get()));
  std::vector<unsigned char> blob(ddc_state_bytes(a.get())), before(blob.size()), after(blob.size());
  ddc_get_state(a.get(), blob.data());
  double stored;
  // The rate is the first payload field, right after the 16-byte header.
  std::memcpy(&stored, blob.data() + 16, sizeof stored);
  EXPECT_EQ(stored, 0.3);
  ddc_get_state(b.get(), before.data());
  EXPECT_EQ(ddc_set_state(b.get(), blob.data()), ERR_INVAL);
  ddc_get_state(b.get(), after.data());
  EXPECT_EQ(before, after);
  // A NaN never matches, not even a NaN rate.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::memcpy(blob.data() + 16, &nan, sizeof nan);
  EXPECT_EQ(ddc_set_state(a.get(), blob.data()), ERR_INVAL);
  // A refused converter blob leaves the oscillator's phase as it was too.
  DdcPtr c(ddc_create(0.1, 0.3));
  ddc_get_state(a.get(), blob.data());
  std::memcpy(blob.data() + 16, &stored, sizeof stored);
  // Byte 44 is where the nested converter blob begins. The oscillator's part before it is intact,
  // so a restore that stored it early would change the phase.
  blob[44] ^= 0x20;  // the RCVT magic
  const auto c_phase = phase_of(c.get());
  // Makes sure the source's phase differs from c's; otherwise an unwanted restore would go
  // unnoticed.
  ASSERT_NE(c_phase, phase_of(a.get()));
  EXPECT_EQ(ddc_set_state(c.get(), blob.data()), ERR_INVAL);
  EXPECT_EQ(phase_of(c.get()), c_phase);
}

TEST(Ddc, RunRestoresProcessesAndSnapshots) {
  const auto x = qn_test::noise(1500, 12);
  DdcPtr a(ddc_create(0.2, 0.125)), b(ddc_create(0.2, 0.125));
  // Both state pointers null: exactly ddc_execute.
  std::vector<cf32> ya(x.size()), yb(x.size());
  const std::size_t na = ddc_run(a.get(), nullptr, nullptr, x.data(), x.size(), ya.data(), ya.size());
  const std::size_t nb = ddc_execute(b.get(), x.data(), x.size(), yb.data(), yb.size());
  ya.resize(na);
  yb.resize(nb);
  EXPECT_TRUE(SameBits(ya, yb));
  // State kept outside: restore, process, snapshot.
  std::vector<unsigned char> s_in(ddc_state_bytes(a.get())), s_out(s_in.size()), s_ref(s_in.size());
  ddc_get_state(a.get(), s_in.data());
  DdcPtr c(ddc_create(0.2, 0.125));
  std::vector<cf32> yc(x.size());
  // c never saw the first block. It takes a's state from s_in, processes x and writes its new
  // state to s_out, which must match a carrying on by itself in both output and blob.
  yc.resize(ddc_run(c.get(), s_in.data(), s_out.data(), x.data(), x.size(), yc.data(), yc.size()));
  ya.assign(x.size(), cf32{0, 0});
  ya.resize(ddc_execute(a.get(), x.data(), x.size(), ya.data(), ya.size()));
  EXPECT_TRUE(SameBits(yc, ya));
  ddc_get_state(a.get(), s_ref.data());
  EXPECT_EQ(s_out, s_ref);
  // A refused state_in processes nothing and leaves state_out alone.
  s_in[0] = 'X';
  // A fill pattern, so that even a partial write to state_out can be seen after the refused call.
  std::vector<unsigned char> untouched(s_out.size(), 0x5A);
  const std::uint32_t phase = phase_of(c.get());
  EXPECT_EQ(ddc_run(c.get(), s_in.data(), untouched.data(), x.data(), x.size(), yc.data(), x.size()), 0u);
  EXPECT_EQ(untouched, std::vector<unsigned char>(s_out.size(), 0x5A));
  EXPECT_EQ(phase_of(c.get()), phase);
}

// Rates whose conversions would be undefined (or plan nothing) are refused.
TEST(Ddc, ExtremeRatesAreRefused) {
  const double inf = std::numeric_limits<double>::infinity();
  // Covers zero, negative and non-finite values as well as finite ones at both extremes; 5e-324 is
  // the smallest positive double. Both constructors must refuse each of them.
  const double rates[] = {0.0, -1.0, std::nan(""), inf, -inf, 0x1p-44, 5e-324, 0x1p33, 1e300};
  for (double r : rates) {
    EXPECT_EQ(ddc_create(0.0, r), nullptr) << r;
    EXPECT_EQ(ddc_create_matched(RC_SHAPE_RRC, 4, 32, 0.0, r, 0.35, 4.0), nullptr) << r;
  }
}

TEST(Ddc, FailedMixBufferConsumesNothing) {
  AllocationsRestored restore;
  const auto x = qn_test::noise(300, 13);
  std::vector<cf32> y(x.size());
  DdcPtr d(ddc_create(0.1, 0.1));
  // k = 0: the mixing buffer fails; k = 1: the converter's scratch does.
  for (long k : {0L, 1L}) {
    qn::testing::fail_allocations_after(k);
    EXPECT_EQ(ddc_execute(d.get(), x.data(), x.size(), y.data(), y.size()), 0u);
    // Armed again before the second call, because the first one has used up the allowance.
    qn::testing::fail_allocations_after(k);
    EXPECT_EQ(ddc_execute_ctrl(d.get(), x.data(), x.size(), y.data(), y.size(), 0.0, 0.0), 0u);
    qn::testing::fail_allocations_after(-1);
    // With k = 1 the failure comes after the mixing buffer was obtained, and still the phase must
    // not have moved, so a caller can repeat the same input.
    EXPECT_EQ(phase_of(d.get()), 0u) << k;
  }
  DdcPtr fresh(ddc_create(0.1, 0.1));
  // After four failed calls the block must behave like a new one, which also covers converter
  // state that phase_of cannot see.
  EXPECT_TRUE(SameBits(run(d.get(), x), run(fresh.get(), x)));
}

// Once a call of the longest length has run, steady streaming needs no
// allocation: with every allocation failing, calls of that length or less
// still give the outputs of a twin that could allocate.
TEST(Ddc, SteadyStreamingAllocatesNothing) {
  AllocationsRestored restore;
  const auto x = qn_test::noise(4096, 17);
  DdcPtr d(ddc_create(0.1, 0.125)), twin(ddc_create(0.1, 0.125));
  std::vector<cf32> y(x.size()), y_twin(x.size());
  ASSERT_GT(ddc_execute(d.get(), x.data(), x.size(), y.data(), y.size()), 0u);
  ddc_execute(twin.get(), x.data(), x.size(), y_twin.data(), y_twin.size());
  // The short call in the middle shows that buffers are not given up when less is needed, as the
  // return to 4096 would then have to allocate.
  for (size_t n : {size_t{4096}, size_t{1000}, size_t{4096}}) {
    qn::testing::fail_allocations_after(0);
    const size_t got = ddc_execute(d.get(), x.data(), n, y.data(), y.size());
    // Lifted before the twin runs, so the reference output comes from a block whose allocations
    // can succeed.
    qn::testing::fail_allocations_after(-1);
    const size_t want = ddc_execute(twin.get(), x.data(), n, y_twin.data(), y_twin.size());
    ASSERT_EQ(got, want) << n;
    EXPECT_TRUE(SameBits(std::vector<cf32>(y.begin(), y.begin() + got),
                         std::vector<cf32>(y_twin.begin(), y_twin.begin() + want)));
  }
}

}  // namespace
