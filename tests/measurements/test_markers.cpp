#include <gtest/gtest.h>

#include <cmath>

#include "core/alloc.hpp"
#include "measurements/spectra.hpp"

namespace {

using qn_test::db_trace;
using qn_test::flat;

TEST(MeasSpectrum, MalformedSpectraAreRefusedByEveryMeasurement) {
  auto good = flat(8, 0.0, 1.0, 1.0);
  EXPECT_EQ(meas_spectrum_check(nullptr), ERR_INVAL);
  auto descending = good;
  // Two equal frequencies are enough for refusal: the axis must rise strictly.
  descending.freq[3] = descending.freq[2];
  auto nan_level = good;
  nan_level.level[5] = NAN;
  auto negative = good;
  // Only a linear spectrum makes this an error, and flat() is linear by default. In dB a negative
  // level is ordinary.
  negative.level[1] = -1.0;
  auto no_enbw = good;
  no_enbw.enbw = 0.0;
  auto one_bin = flat(1, 0.0, 1.0, 1.0);
  for (const auto *bad : {&descending, &nan_level, &negative, &no_enbw, &one_bin}) {
    const meas_spectrum_t v = bad->view();
    meas_marker_t m;
    double x, y;
    EXPECT_EQ(meas_spectrum_check(&v), ERR_INVAL);
    EXPECT_EQ(meas_peak(&v, -INFINITY, INFINITY, &m), ERR_INVAL);
    EXPECT_EQ(meas_channel_power(&v, 1.0, 2.0, &x), ERR_INVAL);
    EXPECT_EQ(meas_obw_percent(&v, 0.0, 7.0, 0.5, &x, &y), ERR_INVAL);
  }
  const meas_spectrum_t v = good.view();
  EXPECT_EQ(meas_spectrum_check(&v), 0);
  // Minus infinity in dB is zero power, so it is accepted although it is not finite.
  auto minus_inf_db = flat(4, 0.0, 1.0, -INFINITY, 1);
  const meas_spectrum_t w = minus_inf_db.view();
  EXPECT_EQ(meas_spectrum_check(&w), 0);
}

TEST(MeasMarkers, PeakTableCountsTheEdgesAndSortsHighestFirst) {
  //                     0   1    2    3    4    5    6   7    8
  auto s = db_trace({-3, -10, -40, -20, -20, -25, -30, -8, -6});
  const meas_spectrum_t v = s.view();
  meas_marker_t m[8];
  std::size_t found = 99;
  // Both ends are peaks; the flat top 3-4 counts once, at its lower bin.
  ASSERT_EQ(meas_peaks(&v, -INFINITY, m, 8, &found), 0);
  ASSERT_EQ(found, 3u);
  EXPECT_EQ(m[0].index, 0u);
  EXPECT_EQ(m[1].index, 8u);
  EXPECT_EQ(m[2].index, 3u);
  EXPECT_DOUBLE_EQ(m[1].level_db, -6.0);
  EXPECT_DOUBLE_EQ(m[1].freq_hz, 8.0);
  // The threshold is exclusive; a small capacity keeps the highest.
  ASSERT_EQ(meas_peaks(&v, -6.0, m, 8, &found), 0);
  EXPECT_EQ(found, 1u);
  m[1].index = 77;
  ASSERT_EQ(meas_peaks(&v, -INFINITY, m, 1, &found), 0);
  EXPECT_EQ(found, 3u);
  EXPECT_EQ(m[0].index, 0u);
  EXPECT_EQ(m[1].index, 77u);
  ASSERT_EQ(meas_peaks(&v, -INFINITY, nullptr, 0, &found), 0);  // just the count
  EXPECT_EQ(found, 3u);
  // Equal levels: frequency order.
  auto ties = db_trace({-5, -9, -5, -9, -5});
  const meas_spectrum_t w = ties.view();
  ASSERT_EQ(meas_peaks(&w, -INFINITY, m, 8, &found), 0);
  ASSERT_EQ(found, 3u);
  EXPECT_EQ(m[0].index, 0u);
  EXPECT_EQ(m[1].index, 2u);
  EXPECT_EQ(m[2].index, 4u);
  // Refusals write nothing.
  found = 42;
  EXPECT_EQ(meas_peaks(&v, NAN, m, 8, &found), ERR_INVAL);
  EXPECT_EQ(meas_peaks(&v, 0.0, nullptr, 8, &found), ERR_INVAL);
  EXPECT_EQ(meas_peaks(&v, 0.0, m, 8, nullptr), ERR_INVAL);
  EXPECT_EQ(meas_peaks(nullptr, 0.0, m, 8, &found), ERR_INVAL);
  EXPECT_EQ(found, 42u);
}

TEST(MeasMarkers, PeakNextPeaksMarkerAtAndDelta) {
  //                     0    1   2    3    4   5    6    7   8
  auto s = db_trace({-50, -10, -40, -20, -25, -5, -30, -29, -60});
  const meas_spectrum_t v = s.view();
  meas_marker_t peak, m;
  ASSERT_EQ(meas_peak(&v, -INFINITY, INFINITY, &peak), 0);
  EXPECT_EQ(peak.index, 5u);
  EXPECT_DOUBLE_EQ(peak.level_db, -5.0);
  // Bins 1 to 3 lie in range and the highest of them is bin 1 at -10 dB. The global peak at bin 5
  // must not leak in.
  ASSERT_EQ(meas_peak(&v, 0.5, 3.5, &m), 0);
  EXPECT_EQ(m.index, 1u);
  EXPECT_EQ(meas_peak(&v, 3.2, 3.8, &m), ERR_INVAL);  // no bin centre in range

  // Right of the peak: bin 7 rises 1 dB over bin 6; left: bin 3 rises 5 dB
  // over bin 4 and 20 dB over bin 2, so its prominence is 5 dB.
  ASSERT_EQ(meas_next_peak(&v, 5, MEAS_RIGHT, 0.5, &m), 0);
  EXPECT_EQ(m.index, 7u);
  EXPECT_EQ(meas_next_peak(&v, 5, MEAS_RIGHT, 2.0, &m), ERR_INVAL);
  // A threshold equal to the 5 dB prominence still accepts the bin, so the comparison is
  // inclusive.
  ASSERT_EQ(meas_next_peak(&v, 5, MEAS_LEFT, 5.0, &m), 0);
  EXPECT_EQ(m.index, 3u);
  ASSERT_EQ(meas_next_peak(&v, 5, MEAS_LEFT, 6.0, &m), 0);
  // At 6 dB bin 3 no longer qualifies and the search moves on to bin 1, which stands 30 dB above
  // bin 2.
  EXPECT_EQ(m.index, 1u);
  // Only bin 0 lies to the left, and it is lower than its one neighbour.
  EXPECT_EQ(meas_next_peak(&v, 1, MEAS_LEFT, 0.0, &m), ERR_INVAL);
  EXPECT_EQ(meas_next_peak(&v, 99, MEAS_LEFT, 0.0, &m), ERR_INVAL);
  EXPECT_EQ(meas_next_peak(&v, 5, 0, 0.0, &m), ERR_INVAL);

  ASSERT_EQ(meas_marker_at(&v, 3.25, &m), 0);
  EXPECT_EQ(m.index, 3u);
  // A quarter of the way from bin 3 (-20 dB) to bin 4 (-25 dB), interpolated in dB: -21.25.
  EXPECT_DOUBLE_EQ(m.level_db, -20.0 + 0.25 * -5.0);
  EXPECT_EQ(meas_marker_at(&v, 8.5, &m), ERR_INVAL);

  double ddb, dhz;
  // The delta is first minus second, -16.25 dB and -1.75 Hz. It also relies on m still holding the
  // 3.25 Hz marker after the refused call at 8.5 Hz.
  ASSERT_EQ(meas_delta(&m, &peak, &ddb, &dhz), 0);
  EXPECT_DOUBLE_EQ(ddb, -21.25 + 5.0);
  EXPECT_DOUBLE_EQ(dhz, 3.25 - 5.0);
  EXPECT_EQ(meas_delta(nullptr, &peak, &ddb, &dhz), ERR_INVAL);
}

TEST(MeasMarkers, LinearAndDbLevelsGiveTheSameMarkers) {
  auto d = db_trace({-30, -3, -30, -12, -30});
  auto lin = d;
  lin.is_db = 0;
  // Levels are powers, hence the divisor 10: -3 dB becomes about 0.501.
  for (auto &x : lin.level) x = std::pow(10.0, x / 10.0);
  for (const auto *s : {&d, &lin}) {
    const meas_spectrum_t v = s->view();
    meas_marker_t c, sp;
    double sfdr;
    // The carrier is bin 1 at -3 dB and the spur bin 3 at -12 dB, so the range is 9 dB. The two
    // are 2 Hz apart, well outside the 0.5 Hz exclusion.
    ASSERT_EQ(meas_sfdr(&v, 0.5, 3.0, &c, &sp, &sfdr), 0);
    EXPECT_EQ(c.index, 1u);
    EXPECT_EQ(sp.index, 3u);
    EXPECT_NEAR(sfdr, 9.0, 1e-12);
    // The spur lies inside a 2 Hz exclusion zone: no spur left.
    EXPECT_EQ(meas_sfdr(&v, 2.0, 3.0, &c, &sp, &sfdr), ERR_INVAL);
  }
}

// Closed forms: log-average psi(K) - ln K nepers; the median of a gamma
// variate of shape 1 is ln 2, of shape 2 the root of 1 - e^-m (1 + m) = 1/2.
struct BiasCase {
  int statistic;
  // A negative expected_db means that the statistic reads below the true mean power.
  double averages, expected_db;
};

class MeasNoiseBias : public ::testing::TestWithParam<BiasCase> {};

TEST_P(MeasNoiseBias, MatchesTheClosedForm) {
  const BiasCase c = GetParam();
  EXPECT_NEAR(meas_noise_bias_db(c.statistic, c.averages), c.expected_db, 1e-9);
}

// For one average the log mean reads about 2.51 dB low and the median about 1.59 dB low. The entry
// for 1000 averages uses the series -1/(2K) - 1/(12K^2) + 1/(120K^4), and the shape 2 median is
// divided by 2 to bring its mean to 1.
INSTANTIATE_TEST_SUITE_P(
    Table, MeasNoiseBias,
    ::testing::Values(BiasCase{MEAS_NOISE_MEAN, 1, 0.0},
                      BiasCase{MEAS_NOISE_LOG_MEAN, 1, -10.0 * 0.5772156649015329 / std::log(10.0)},
                      BiasCase{MEAS_NOISE_LOG_MEAN, 2, 10.0 / std::log(10.0) * (1.0 - 0.5772156649015329 - std::log(2.0))},
                      BiasCase{MEAS_NOISE_LOG_MEAN, 1000, 10.0 / std::log(10.0) * (-1.0 / 2000 - 1.0 / 12e6 + 1.0 / 120e12)},
                      BiasCase{MEAS_NOISE_MEDIAN, 1, 10.0 * std::log10(std::log(2.0))},
                      BiasCase{MEAS_NOISE_MEDIAN, 2, 10.0 * std::log10(1.6783469900166608 / 2)}));

TEST(MeasNoiseBias, UnknownStatisticOrTooFewAveragesIsNaN) {
  EXPECT_TRUE(std::isnan(meas_noise_bias_db(7, 1)));
  EXPECT_TRUE(std::isnan(meas_noise_bias_db(MEAS_NOISE_MEAN, 0.5)));
  EXPECT_TRUE(std::isnan(meas_noise_bias_db(MEAS_NOISE_MEDIAN, NAN)));
}

TEST(MeasNoiseMarker, FlatFloorReadsItsDensityUnderEachStatistic) {
  // A level of 1e-6 in a 250 Hz ENBW is 4e-9 per Hz: -83.98 dB/Hz once the
  // statistic's bias is removed.
  for (int stat : {MEAS_NOISE_MEAN, MEAS_NOISE_LOG_MEAN, MEAS_NOISE_MEDIAN}) {
    const double bias = meas_noise_bias_db(stat, 3);
    // The bias is added to the level beforehand, so the three statistics agree only if the marker
    // takes the same bias off again. The axis puts bin 32 at 0 Hz, the marker's centre.
    auto s = flat(64, -3200.0, 100.0, -60.0 + bias, 1, 250.0);
    const meas_spectrum_t v = s.view();
    double d;
    ASSERT_EQ(meas_noise_marker(&v, 0.0, 1000.0, stat, 3, &d), 0);
    EXPECT_NEAR(d, 10.0 * std::log10(4e-9), 1e-9);
  }
  auto s = flat(8, 0.0, 1.0, 1.0);
  const meas_spectrum_t v = s.view();
  double d;
  EXPECT_EQ(meas_noise_marker(&v, 9.0, 1.0, MEAS_NOISE_MEAN, 1, &d), ERR_INVAL);
  EXPECT_EQ(meas_noise_marker(&v, 3.0, 1.0, 5, 1, &d), ERR_INVAL);
}

}  // namespace

namespace {

// The median noise marker and the SNR copy bins into a temporary: when it
// cannot be had they refuse and write nothing.
TEST(MeasAllocationFailure, MedianAndSnrRefuseWithoutTheirTemporary) {
  auto s = qn_test::flat(64, 0.0, 1.0, 1.0);
  s.level[30] = 100.0;
  const meas_spectrum_t v = s.view();
  double d = 7.0, snr = 7.0;
  qn::testing::fail_allocations_after(0);
  EXPECT_EQ(meas_noise_marker(&v, 10.0, 8.0, MEAS_NOISE_MEDIAN, 1, &d), ERR_INVAL);
  EXPECT_EQ(meas_snr(&v, 28.0, 32.0, 1, &snr), ERR_INVAL);
  meas_marker_t m{};
  std::size_t found = 5;
  EXPECT_EQ(meas_peaks(&v, -INFINITY, &m, 1, &found), ERR_INVAL);  // the sort's copy
  EXPECT_EQ(found, 5u);
  EXPECT_EQ(d, 7.0);
  EXPECT_EQ(snr, 7.0);
  // The power-mean marker needs no temporary.
  EXPECT_EQ(meas_noise_marker(&v, 10.0, 8.0, MEAS_NOISE_MEAN, 1, &d), 0);
  qn::testing::fail_allocations_after(-1);
  EXPECT_EQ(meas_noise_marker(&v, 10.0, 8.0, MEAS_NOISE_MEDIAN, 1, &d), 0);
  EXPECT_EQ(meas_snr(&v, 28.0, 32.0, 1, &snr), 0);
  ASSERT_EQ(meas_peaks(&v, -INFINITY, &m, 1, &found), 0);
  EXPECT_EQ(m.index, 30u);
}

}  // namespace
