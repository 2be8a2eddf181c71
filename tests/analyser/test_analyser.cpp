// The C face of the analyser: refusals with reasons, capacity hints, NULL
// arguments, absolute-index frames and allocation-free streaming.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/compare.hpp"
#include "common/signals.hpp"
#include "core/alloc.hpp"
#include "analyser/analyser_fft.hpp"
#include "analyser/analyser_kernels.hpp"
#include "core/cpu.hpp"
#include "quenra/quenra.h"

namespace {

analyser_config_t base() {
  analyser_config_t c;
  analyser_config_init(&c, 2.048e6);
  c.span = 200e3;
  c.rbw = 1e3;
  return c;
}

// One refusal: spoil turns the valid configuration into a bad one, and reason_part is a fragment
// that the refusal text must contain. Matching a fragment leaves the rest of the wording free to
// change.
struct BadCase {
  const char *name;
  std::function<void(analyser_config_t &)> spoil;
  const char *reason_part;
};

// These calibration frequencies fall from 1.0 to 0.0, which is the order that the cal_order row
// expects to be refused. They have static storage because the configuration holds pointers to
// them, not copies.
const double kIncreasing[] = {1.0, 0.0};
const double kGains[] = {0.0, 0.0};

// Each row starts again from base(), so only the named setting is at fault. In centre_out_of_band,
// a centre of 1 MHz plus half the 200 kHz span puts the upper edge at 1.1 MHz, past the 1.024 MHz
// band edge. The cal_missing row gives a length of 2 and sets no tables.
const BadCase kBad[] = {
    {"fs_zero", [](analyser_config_t &c) { c.fs = 0.0; }, "fs"},
    {"fs_nan", [](analyser_config_t &c) { c.fs = NAN; }, "fs"},
    {"span_above_fs", [](analyser_config_t &c) { c.span = 3e6; }, "span"},
    {"span_negative", [](analyser_config_t &c) { c.span = -1.0; }, "span"},
    {"centre_out_of_band", [](analyser_config_t &c) { c.centre = 1e6; }, "centre"},
    {"rbw_negative", [](analyser_config_t &c) { c.rbw = -5.0; }, "rbw"},
    {"rbw_too_wide", [](analyser_config_t &c) { c.rbw = 150e3; }, "rbw"},
    {"rbw_too_narrow", [](analyser_config_t &c) { c.rbw = 1e-3; }, "rbw"},
    {"window", [](analyser_config_t &c) { c.window = 9; }, "window"},
    {"kaiser_beta", [](analyser_config_t &c) { c.window = ANALYSER_KAISER, c.kaiser_beta = 60.0; }, "kaiser_beta"},
    {"overlap_one", [](analyser_config_t &c) { c.overlap = 1.0; }, "overlap"},
    {"points_one", [](analyser_config_t &c) { c.points = 1; }, "points"},
    {"detector", [](analyser_config_t &c) { c.detector = 5; }, "detector"},
    {"trace", [](analyser_config_t &c) { c.trace = -1; }, "trace"},
    {"averages", [](analyser_config_t &c) { c.averages = 0; }, "averages"},
    {"unit", [](analyser_config_t &c) { c.unit = 4; }, "unit"},
    {"ref_dbm", [](analyser_config_t &c) { c.ref_dbm = INFINITY; }, "ref_dbm"},
    {"cal_order", [](analyser_config_t &c) { c.cal_freq = kIncreasing, c.cal_gain_db = kGains, c.cal_len = 2; },
     "increasing"},
    {"cal_missing", [](analyser_config_t &c) { c.cal_len = 2; }, "calibration"},
    {"start", [](analyser_config_t &c) { c.start = -1; }, "start"},
};

class AnalyserRefuses : public ::testing::TestWithParam<BadCase> {};

TEST_P(AnalyserRefuses, WithNullAndAReason) {
  analyser_config_t c = base();
  GetParam().spoil(c);
  // The check and the constructor are both asked, so a configuration that one refuses and the
  // other accepts fails here. The reason must be asserted non-null first, since building a
  // std::string from a null pointer is undefined.
  const char *why = analyser_config_check(&c);
  ASSERT_NE(why, nullptr);
  EXPECT_NE(std::string(why).find(GetParam().reason_part), std::string::npos) << why;
  EXPECT_EQ(analyser_create(&c), nullptr);
}

// GoogleTest builds the test names from the row names, so these must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Config, AnalyserRefuses, ::testing::ValuesIn(kBad),
                         [](const ::testing::TestParamInfo<BadCase> &i) { return std::string(i.param.name); });

// The plan of a configuration is what the analyser made from it reports;
// each row moves one part of the geometry.
TEST(Analyser, PlanOfAConfigurationIsWhatCreateBuilds) {
  std::vector<analyser_config_t> configs;
  for (const auto &spoil : std::vector<std::function<void(analyser_config_t &)>>{
           [](analyser_config_t &) {},
           [](analyser_config_t &c) { c.span = 0.0, c.rbw = 0.0; },
           [](analyser_config_t &c) { c.window = ANALYSER_KAISER, c.kaiser_beta = 9.0, c.overlap = 0.3; },
           [](analyser_config_t &c) { c.window = ANALYSER_FLATTOP, c.points = 401, c.centre = -300e3; },
           [](analyser_config_t &c) { c.span = 12.5e3, c.rbw = 37.0, c.window = ANALYSER_GAUSSIAN; }}) {
    // A fresh base for every row keeps one row's changes out of the next.
    analyser_config_t c = base();
    spoil(c);
    configs.push_back(c);
  }
  for (const analyser_config_t &c : configs) {
    analyser_plan_t p;
    ASSERT_EQ(analyser_config_plan(&c, &p), 0);
    analyser_t *a = analyser_create(&c);
    ASSERT_NE(a, nullptr);
    // Doubles are compared for exact equality, so the plan and the created analyser have to arrive
    // at the same bits, not just at close values.
    EXPECT_EQ(p.fs_out, analyser_fs_out(a));
    EXPECT_EQ(p.rbw, analyser_rbw(a));
    EXPECT_EQ(p.bin_hz, p.fs_out / static_cast<double>(p.nfft));
    EXPECT_EQ(p.decimation, analyser_decimation(a));
    EXPECT_EQ(p.segment, analyser_segment(a));
    EXPECT_EQ(p.nfft, analyser_nfft(a));
    EXPECT_EQ(p.hop, analyser_hop(a));
    EXPECT_EQ(p.points, analyser_points(a));
    EXPECT_EQ(p.memory, analyser_memory(a));
    EXPECT_EQ(p.delay, analyser_delay(a));
    // The window's noise bandwidth, from its values: n * sum w^2 / (sum w)^2.
    std::vector<float> w(p.segment);
    // The window is asked for at the planned segment length, because the noise bandwidth below
    // depends on the number of values as well as on the shape.
    ASSERT_EQ(analyser_window_values(c.window, c.kaiser_beta, w.size(), w.data(), w.size()), w.size());
    double s1 = 0.0, s2 = 0.0;
    for (float v : w) s1 += v, s2 += static_cast<double>(v) * v;
    // Summing in double keeps the error well inside the tolerance. As a check on the formula, a
    // rectangle of 4 ones gives 4 * 4 / (4 * 4) = 1 bin.
    EXPECT_NEAR(p.enbw_bins, static_cast<double>(w.size()) * s2 / (s1 * s1), 1e-12);
    // Bins of the unpadded segment are fs_out / segment wide, so segment and not nfft belongs
    // here: 2 bins at 256 kHz with 512 samples would be 1000 Hz. The tolerance is relative to the
    // bandwidth.
    EXPECT_NEAR(p.rbw, p.enbw_bins * p.fs_out / static_cast<double>(p.segment), 1e-9 * p.rbw);
    // Every point's bins lie side by side across the display, none empty.
    std::vector<std::uint32_t> lo(p.points), hi(p.points);
    ASSERT_EQ(analyser_point_bins(a, lo.data(), hi.data(), p.points), p.points);
    for (std::size_t i = 0; i < p.points; ++i) {
      // Ranges are half-open, lo included and hi excluded, so lo < hi means at least one bin.
      EXPECT_LT(lo[i], hi[i]);
      if (i) {
        // Neighbours may touch or overlap but leave no gap: after a range ending at 5, a start of
        // 5 or 4 passes, while 6 would leave bin 5 out of the display.
        EXPECT_LE(lo[i], hi[i - 1]);
      }
      // With hi excluded, this bound lets the last range include index nfft itself.
      EXPECT_LE(hi[i], p.nfft + 1);
    }
    analyser_destroy(a);
  }
  analyser_config_t bad = base();
  bad.span = -1.0;
  analyser_plan_t p;
  // The fill pattern makes a write by the refused call visible: a failed plan must leave the
  // caller's structure as it was.
  std::memset(&p, 0x5a, sizeof p);
  const analyser_plan_t before = p;
  EXPECT_EQ(analyser_config_plan(&bad, &p), ERR_INVAL);
  EXPECT_EQ(std::memcmp(&p, &before, sizeof p), 0);
}

TEST(Analyser, WindowValuesAreTheClosedFormsRoundedToFloat) {
  const std::size_t n = 64;
  std::vector<float> w(n);
  const double pi = 3.14159265358979323846;
  // The Hann form divides by n, not n - 1, so it is periodic: with n = 64 the first value is 0,
  // the peak of 1 falls at index 32, and the last value is not 0. Equality holds only if the value
  // is computed in double and rounded once.
  ASSERT_EQ(analyser_window_values(ANALYSER_HANN, 0.0, n, w.data(), n), n);
  for (std::size_t i = 0; i < n; ++i)
    EXPECT_EQ(w[i], static_cast<float>(0.5 - 0.5 * std::cos(2.0 * pi * static_cast<double>(i) / n))) << i;
  ASSERT_EQ(analyser_window_values(ANALYSER_RECT, 0.0, n, w.data(), 10), 10u);  // out_cap bounds the write
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(w[i], 1.0f);
  // An unknown window, a Kaiser beta of 60 and a null buffer are each answered with a count of 0.
  EXPECT_EQ(analyser_window_values(9, 0.0, n, w.data(), n), 0u);
  EXPECT_EQ(analyser_window_values(ANALYSER_KAISER, 60.0, n, w.data(), n), 0u);
  EXPECT_EQ(analyser_window_values(ANALYSER_HANN, 0.0, n, nullptr, n), 0u);
}

TEST(Analyser, NullArgumentsAreHarmless) {
  EXPECT_NE(analyser_config_check(nullptr), nullptr);
  EXPECT_EQ(analyser_create(nullptr), nullptr);
  // These calls return nothing to check; the test passes them by not crashing.
  analyser_destroy(nullptr);
  analyser_reset(nullptr);
  analyser_config_init(nullptr, 1.0);
  EXPECT_EQ(analyser_retune(nullptr, 0.0), ERR_INVAL);
  EXPECT_EQ(analyser_execute(nullptr, nullptr, 5, nullptr, nullptr, 5), 0u);
  EXPECT_EQ(analyser_execute_power(nullptr, nullptr, 5, nullptr, nullptr, nullptr, 5), 0u);
  EXPECT_EQ(analyser_levels(nullptr, nullptr, nullptr, 3), 0u);
  EXPECT_EQ(analyser_state_bytes(nullptr), 0u);
  EXPECT_EQ(analyser_set_state(nullptr, nullptr), ERR_INVAL);
  analyser_plan_t plan;
  EXPECT_EQ(analyser_config_plan(nullptr, &plan), ERR_INVAL);
  std::uint32_t bins[2];
  EXPECT_EQ(analyser_point_bins(nullptr, bins, bins, 2), 0u);
  analyser_config_t c = base();
  EXPECT_EQ(analyser_config_plan(&c, nullptr), ERR_INVAL);
  analyser_t *a = analyser_create(&c);
  ASSERT_NE(a, nullptr);
  // From here the analyser is real and only the other arguments are null, which reaches checks
  // that a null analyser would hide.
  EXPECT_EQ(analyser_execute(a, nullptr, 5, nullptr, nullptr, 0), 0u);
  double p[3] = {1.0, 1.0, 1.0};
  float f[3];
  EXPECT_EQ(analyser_execute_power(a, nullptr, 5, f, p, nullptr, 1), 0u);
  EXPECT_EQ(analyser_levels(a, nullptr, f, 3), 0u);
  EXPECT_EQ(analyser_levels(a, p, nullptr, 3), 0u);
  // The two execute calls above claimed 5 samples with a null input; the position must not have
  // moved for them.
  EXPECT_EQ(analyser_position(a), 0u);  // nothing consumed
  EXPECT_EQ(analyser_point_bins(a, nullptr, bins, 2), 0u);
  EXPECT_EQ(analyser_point_bins(a, bins, nullptr, 2), 0u);
  EXPECT_EQ(analyser_set_state(a, nullptr), ERR_INVAL);
  // A centre of 2 MHz lies outside the band of a 2.048 MHz input, so a live analyser refuses it as
  // well.
  EXPECT_EQ(analyser_retune(a, 2e6), ERR_INVAL);
  EXPECT_EQ(analyser_frequencies(a, nullptr, 3), 0u);
  analyser_destroy(a);
}

TEST(Analyser, CapacityHintIsExactAndStreamingAllocatesNothing) {
  analyser_config_t c = base();
  c.trace = ANALYSER_POWER_AVERAGE;
  c.averages = 4;
  analyser_t *a = analyser_create(&c);
  ASSERT_NE(a, nullptr);
  const auto x = qn_test::noise(200000, 9);
  std::vector<float> out(analyser_execute_max_out(a, x.size()) * analyser_points(a));
  std::vector<uint8_t> flags(out.size());
  analyser_execute(a, x.data(), 50000, out.data(), flags.data(), out.size());  // warmed up
  // Arms the allocation counter with a limit far above what the run could need, so that
  // allocations are counted rather than made to fail. It comes after the first call, so only
  // steady streaming is measured.
  qn::testing::fail_allocations_after(1000000);
  // The hint has to be taken before the call it predicts, since that call moves the stream and
  // with it the number of frames due.
  const std::size_t want = analyser_execute_max_out(a, x.size() - 50000);
  const std::size_t got = analyser_execute(a, x.data() + 50000, x.size() - 50000, out.data(), flags.data(),
                                           out.size() / analyser_points(a));
  EXPECT_EQ(qn::testing::allocations_seen(), 0);
  // Disarmed only after the count is read, and before later code allocates again.
  qn::testing::fail_allocations_after(-1);
  EXPECT_EQ(got, want);
  // Guards against a hint and a result that agree merely because almost no frames came out.
  EXPECT_GT(got, 10u);
  analyser_destroy(a);
}

// Two equal analysers take the same input, one with room for all n frames and one for 2. The
// second must return the first 2 frames and still end at the same frame count, so the frames that
// did not fit are passed over and will not appear in a later call.
TEST(Analyser, FramesBeyondTheCapacityAreDroppedNotDeferred) {
  analyser_config_t c = base();
  analyser_t *a = analyser_create(&c), *b = analyser_create(&c);
  const auto x = qn_test::noise(100000, 10);
  const std::size_t P = analyser_points(a), n = analyser_execute_max_out(a, x.size());
  std::vector<float> all(n * P), two(2 * P);
  ASSERT_EQ(analyser_execute(a, x.data(), x.size(), all.data(), nullptr, n), n);
  ASSERT_EQ(analyser_execute(b, x.data(), x.size(), two.data(), nullptr, 2), 2u);
  EXPECT_EQ(analyser_frames(a), analyser_frames(b));
  EXPECT_EQ(std::memcmp(all.data(), two.data(), two.size() * sizeof(float)), 0);
  analyser_destroy(a);
  analyser_destroy(b);
}

// The decimation keeps the window's skirt from wrapping: its reach (where it
// falls under -141 dBc) on both sides of the span must fit under fs_out.
// Kaiser 20 falls within a few bins, Blackman-Harris at about 310 RBW, a
// rectangle's never (no decimation) unless its segment would be too long,
// when the widest realisable decimation serves.
TEST(Analyser, DecimationKeepsTheWindowSkirtFromWrapping) {
  struct Case {
    int window;
    double span, rbw;
    std::size_t decimation;
  };
  // Worked at 2.048 MHz with a Blackman-Harris reach of 310 RBW: a 200 kHz span at 1 kHz needs 200
  // + 2 * 310 = 820 kHz, which fits under 1024 kHz (by 2) but not 512. At 100 Hz it needs 262 kHz,
  // so 512 kHz (by 4) fits and 256 does not. At 12.5 kHz and 25 Hz it needs 28 kHz, so 32 kHz (by
  // 64) serves.
  const Case cases[] = {
      {ANALYSER_KAISER, 200e3, 1e3, 8},          {ANALYSER_BLACKMAN_HARRIS, 200e3, 1e3, 2},
      {ANALYSER_BLACKMAN_HARRIS, 200e3, 100.0, 4}, {ANALYSER_BLACKMAN_HARRIS, 12.5e3, 25.0, 64},
      {ANALYSER_RECT, 200e3, 1e3, 1},            {ANALYSER_RECT, 1e3, 0.05, 1024},
  };
  for (const Case &k : cases) {
    analyser_config_t c = base();
    c.window = k.window, c.kaiser_beta = 20.0, c.span = k.span, c.rbw = k.rbw;
    analyser_t *a = analyser_create(&c);
    ASSERT_NE(a, nullptr) << k.window << " " << k.span << " " << k.rbw;
    EXPECT_EQ(analyser_decimation(a), k.decimation) << k.window << " " << k.span << " " << k.rbw;
    analyser_destroy(a);
  }
}

TEST(Analyser, GeometryFollowsTheAbsoluteIndex) {
  analyser_config_t c = base();
  c.window = ANALYSER_KAISER, c.kaiser_beta = 20.0;  // three half-bands
  analyser_t *a = analyser_create(&c);
  const uint64_t D = analyser_decimation(a), N = analyser_segment(a), hop = analyser_hop(a);
  EXPECT_EQ(D, 8u);
  // A segment of N decimated samples covers N * D input samples, and hop is already counted at the
  // input rate, so it is not multiplied by D.
  EXPECT_EQ(analyser_frame_end(a, 5), 5 * hop + N * D);
  // Compared doubled to avoid a division: a memory of 101 with D = 8 gives 108, a delay of 54
  // input samples.
  EXPECT_EQ(analyser_delay(a) * 2, analyser_memory(a) + D - 1);
  // The first frame is the first whose history starts at or after 0.
  const uint64_t k0 = analyser_frames(a);
  EXPECT_GE(analyser_frame_end(a, k0), N * D + analyser_memory(a));
  // Frame k0 - 1 must fail the same test, which makes k0 the earliest that passes. The subtraction
  // is unsigned and needs k0 of at least 1; that follows from a positive memory, since frame 0
  // ends at N * D.
  EXPECT_LT(analyser_frame_end(a, k0 - 1), N * D + analyser_memory(a));
  std::vector<double> f(analyser_points(a));
  ASSERT_EQ(analyser_frequencies(a, f.data(), f.size()), f.size());
  // The first and last points sit on the span's edges, not half a step inside them.
  EXPECT_DOUBLE_EQ(f.front(), -100e3);
  EXPECT_DOUBLE_EQ(f.back(), 100e3);
  analyser_destroy(a);
}

// analyser_execute_power writes analyser_execute's points bit for bit and
// each frame's detected power, whose levels (analyser_levels) are the
// frame's points when the trace writes; a tone of amplitude 0.5 reads 0.25.
struct PowerCase {
  const char *name;
  std::size_t points;
  int detector, trace, unit;
};

class AnalyserPower : public ::testing::TestWithParam<PowerCase> {};

TEST_P(AnalyserPower, FramesKeepTheirBitsAndThePowerGivesTheLevels) {
  analyser_config_t c = base();
  c.points = GetParam().points;
  c.detector = GetParam().detector;
  c.trace = GetParam().trace;
  c.averages = 3;
  c.unit = GetParam().unit;
  c.ref_dbm = -13.25;
  c.window = ANALYSER_FLATTOP;  // a tone between bins reads its level
  c.start = 5;
  const double f0 = 25e3;
  std::vector<cf32> x(120000);
  for (std::size_t i = 0; i < x.size(); ++i) {
    // Sample i has absolute index i + 5 because the stream starts at 5, so the tone's phase is
    // counted from index 0.
    const double ph = 2.0 * M_PI * f0 / c.fs * static_cast<double>(i + 5);
    x[i] = cf32{static_cast<float>(0.5 * std::cos(ph)), static_cast<float>(0.5 * std::sin(ph))};
  }
  const auto noise = qn_test::noise(x.size(), 4);
  for (std::size_t i = 0; i < x.size(); ++i) x[i].re += 1e-3f * noise[i].re, x[i].im += 1e-3f * noise[i].im;
  // Placed well before the end, so that the last frame, whose peak is measured below, does not
  // contain it.
  x[70001].im = INFINITY;  // a flagged frame or two
  analyser_t *a = analyser_create(&c), *b = analyser_create(&c);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  const std::size_t P = analyser_points(a), n = analyser_execute_max_out(a, x.size());
  std::vector<float> want(n * P), got(n * P), lv(P);
  std::vector<double> pw(n * P);
  std::vector<uint8_t> fa(n), fb(n);
  ASSERT_EQ(analyser_execute(a, x.data(), x.size(), want.data(), fa.data(), n), n);
  // In uneven calls, and the streaming allocates nothing.
  std::size_t got_n = analyser_execute_power(b, x.data(), 333, got.data(), pw.data(), fb.data(), n);
  qn::testing::fail_allocations_after(1000000);
  // The second call continues where the first stopped: points and powers advance by P entries per
  // frame, flags by one, and the capacity shrinks by the frames already written.
  got_n += analyser_execute_power(b, x.data() + 333, x.size() - 333, got.data() + got_n * P, pw.data() + got_n * P,
                                  fb.data() + got_n, n - got_n);
  EXPECT_EQ(qn::testing::allocations_seen(), 0);
  qn::testing::fail_allocations_after(-1);
  ASSERT_EQ(got_n, n);
  EXPECT_TRUE(qn_test::SameBits(want, got));
  EXPECT_EQ(fa, fb);
  EXPECT_GT(n, 10u);
  std::size_t peak_bin = 0;
  // Finds the strongest point of the last frame; the strict comparison keeps the first of equal
  // points.
  for (std::size_t i = 1; i < P; ++i) peak_bin = pw[(n - 1) * P + i] > pw[(n - 1) * P + peak_bin] ? i : peak_bin;
  if (c.detector == ANALYSER_PEAK) {
    // Power is amplitude squared, 0.5 * 0.5 = 0.25, within half a percent. It is the frame's own
    // detected power, so the averaging row is held to the same value.
    EXPECT_NEAR(pw[(n - 1) * P + peak_bin], 0.25, 0.25 * 0.005);
  }
  // Other traces combine a frame with earlier ones, so their points cannot be rebuilt from that
  // frame's power alone.
  if (c.trace == ANALYSER_WRITE) {
    for (std::size_t k = 0; k < n; ++k) {
      // The stated capacity exceeds P on purpose: the count returned, and the values written to
      // the P-entry buffer, must stop at P.
      ASSERT_EQ(analyser_levels(b, pw.data() + k * P, lv.data(), P + 7), P);
      ASSERT_TRUE(qn_test::SameBits(std::vector<float>(want.begin() + k * P, want.begin() + (k + 1) * P), lv))
          << "frame " << k;
    }
  }
  analyser_destroy(a);
  analyser_destroy(b);
}

// The first three rows use the write trace and so also check the levels. The average row checks
// the tone's power but not the levels, and the last row checks only that both calls agree on
// points and flags.
const PowerCase kPowerCases[] = {
    {"one_bin_per_point", 0, ANALYSER_PEAK, ANALYSER_WRITE, ANALYSER_DBFS},
    {"peak_points_dbm", 301, ANALYSER_PEAK, ANALYSER_WRITE, ANALYSER_DBM},
    {"rms_points_per_hz", 1001, ANALYSER_RMS, ANALYSER_WRITE, ANALYSER_DBFS_HZ},
    {"average_trace", 0, ANALYSER_PEAK, ANALYSER_POWER_AVERAGE, ANALYSER_DBFS},
    {"max_hold_sample", 401, ANALYSER_SAMPLE, ANALYSER_MAX_HOLD, ANALYSER_DBM_HZ},
};

INSTANTIATE_TEST_SUITE_P(Frames, AnalyserPower, ::testing::ValuesIn(kPowerCases),
                         [](const ::testing::TestParamInfo<PowerCase> &i) { return std::string(i.param.name); });

// The whole chain at every SIMD level gives the scalar level's frames bit
// for bit: with and without mixing and decimation, an odd start, uneven
// chunks and a non-finite input sample.
struct LevelCase {
  const char *name;
  double span, centre, rbw;
  bool own_transform;  // a power-of-two length: the analyser's transform, else the spectral folder's
};

class AnalyserLevels : public ::testing::TestWithParam<LevelCase> {};

TEST_P(AnalyserLevels, EveryLevelGivesTheScalarFrames) {
  analyser_config_t c = base();
  c.span = GetParam().span;
  c.centre = GetParam().centre;
  c.rbw = GetParam().rbw;
  c.start = 3;
  auto x = qn_test::noise(90001, 12);
  x[40001].re = NAN;
  std::vector<float> want;
  // Every level this CPU reaches, each with its kernel row and transform row.
  for (int level = 0; level <= static_cast<int>(qn::simd_level()); ++level) {
    qn::testing::force_simd_level(static_cast<qn::SimdLevel>(level));
    analyser_t *a = analyser_create(&c);
    // Lifted straight after creation, so the kernels under test are those chosen at creation. The
    // loop condition calls simd_level() again on each pass, and a level left forced could end the
    // loop early.
    qn::testing::force_simd_level(qn::kTopSimdLevel);
    ASSERT_NE(a, nullptr);
    // Confirms that the row really exercises the transform it was written for, since the length
    // follows from the geometry and not from a setting.
    EXPECT_EQ(qn::analyser_fft_length(analyser_nfft(a)), GetParam().own_transform) << analyser_nfft(a);
    const std::size_t P = analyser_points(a);
    std::vector<float> got(analyser_execute_max_out(a, x.size()) * P);
    std::size_t at = 0, frames = 0;
    for (std::size_t step : {1u, 777u, 4099u, 2u, 30000u}) {
      for (; at + step <= x.size() && frames * P < got.size(); at += step)
        frames += analyser_execute(a, x.data() + at, step, got.data() + frames * P, nullptr, got.size() / P - frames);
    }
    frames += analyser_execute(a, x.data() + at, x.size() - at, got.data() + frames * P, nullptr,
                               got.size() / P - frames);
    EXPECT_GT(frames, 3u);
    // Drops the unwritten tail so that the comparison covers just the frames produced.
    got.resize(frames * P);
    // The first pass, level 0, supplies the reference; later levels are compared with it. On a CPU
    // that reaches no higher level, nothing is compared.
    if (want.empty())
      want = got;
    else
      EXPECT_TRUE(qn_test::SameBits(want, got)) << GetParam().name << " level " << level;
    analyser_destroy(a);
  }
}

// Lengths decide the transform: 3072 = 3 * 1024 is not a power of two, so the last row takes the
// other path. The whole_band row has a span equal to the sample rate, which leaves no room for
// decimation or an offset centre.
const LevelCase kLevelCases[] = {
    {"decimated_mixed", 200e3, 37.1234e3, 1e3, true},
    {"decimated_centred", 200e3, 0.0, 1e3, true},
    {"whole_rate_mixed", 1e6, -123.4e3, 1e3, true},
    {"whole_band", 2.048e6, 0.0, 1e3, true},
    {"spectral_plan_length", 1e6, 77.7e3, 1.5e3, false},  // 3072 points
};

INSTANTIATE_TEST_SUITE_P(Chains, AnalyserLevels, ::testing::ValuesIn(kLevelCases),
                         [](const ::testing::TestParamInfo<LevelCase> &i) { return std::string(i.param.name); });

}  // namespace
