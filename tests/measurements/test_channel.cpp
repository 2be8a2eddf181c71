#include <gtest/gtest.h>

#include <cmath>

#include "measurements/spectra.hpp"

namespace {

using qn_test::db_trace;
using qn_test::flat;

double db(double x) { return 10.0 * std::log10(x); }

// 100 bins of 10 Hz from 0 Hz (tiling -5 .. 995 Hz), each level 2.5 in a
// 25 Hz ENBW: a density of 0.1 per Hz.
qn_test::Spectrum floor_spectrum() { return flat(100, 0.0, 10.0, 2.5, 0, 25.0); }

TEST(MeasChannel, PowerCountsCutBinsInProportion) {
  auto s = floor_spectrum();
  const meas_spectrum_t v = s.view();
  double p;
  ASSERT_EQ(meas_channel_power(&v, 12.5, 503.7, &p), 0);
  EXPECT_NEAR(p, db(0.1 * (503.7 - 12.5)), 1e-12);
  ASSERT_EQ(meas_channel_power(&v, -5.0, 995.0, &p), 0);  // the whole tiled band
  EXPECT_NEAR(p, db(100.0), 1e-12);
  EXPECT_EQ(meas_channel_power(&v, -10.0, 20.0, &p), ERR_INVAL);
  EXPECT_EQ(meas_channel_power(&v, 30.0, 20.0, &p), ERR_INVAL);
  EXPECT_EQ(meas_channel_power(&v, 20.0, NAN, &p), ERR_INVAL);
}

TEST(MeasChannel, AcprGivesMainThenLowerAndUpperPairs) {
  auto s = floor_spectrum();
  s.level[20] = 1000.0;  // a strong line in the lower adjacent channel only
  const meas_spectrum_t v = s.view();
  const double offsets[2] = {150.0, 300.0}, bws[2] = {50.0, 100.0};
  meas_channel_t ch[5];
  ASSERT_EQ(meas_acpr(&v, 500.0, 100.0, offsets, bws, 2, ch, 5), 5u);
  const double main = db(10.0);
  EXPECT_NEAR(ch[0].power_db, main, 1e-12);
  EXPECT_EQ(ch[0].dbc, 0.0);
  EXPECT_DOUBLE_EQ(ch[1].centre_hz, 350.0);
  EXPECT_DOUBLE_EQ(ch[2].centre_hz, 650.0);
  EXPECT_NEAR(ch[2].power_db, db(5.0), 1e-12);
  EXPECT_NEAR(ch[2].dbc, db(0.5), 1e-12);
  // The lower alternate channel (centre 200 Hz) holds the line: its bin adds
  // (1000 - 2.5) / 25 per Hz over its 10 Hz band.
  EXPECT_NEAR(ch[3].power_db, db(10.0 + (1000.0 - 2.5) / 25.0 * 10.0), 1e-12);
  EXPECT_NEAR(ch[3].dbc, ch[3].power_db - main, 1e-12);
  EXPECT_NEAR(ch[4].power_db, main, 1e-12);
  // Too little room, a channel beyond the span, a zero bandwidth: nothing.
  EXPECT_EQ(meas_acpr(&v, 500.0, 100.0, offsets, bws, 2, ch, 4), 0u);
  const double far[1] = {480.0}, zero[1] = {0.0};
  EXPECT_EQ(meas_acpr(&v, 500.0, 100.0, far, bws, 1, ch, 5), 0u);
  EXPECT_EQ(meas_acpr(&v, 500.0, 100.0, offsets, zero, 1, ch, 5), 0u);
  EXPECT_EQ(meas_acpr(&v, 500.0, 100.0, nullptr, nullptr, 0, ch, 1), 1u);
}

TEST(MeasObw, PercentageOfAFlatBandTrimsEachEnd) {
  auto s = floor_spectrum();
  const meas_spectrum_t v = s.view();
  double lo, hi;
  ASSERT_EQ(meas_obw_percent(&v, 100.0, 600.0, 0.9, &lo, &hi), 0);
  EXPECT_NEAR(lo, 125.0, 1e-9);
  EXPECT_NEAR(hi, 575.0, 1e-9);
  EXPECT_EQ(meas_obw_percent(&v, 100.0, 600.0, 1.0, &lo, &hi), ERR_INVAL);
  auto silent = flat(10, 0.0, 1.0, 0.0);
  const meas_spectrum_t z = silent.view();
  EXPECT_EQ(meas_obw_percent(&z, 0.0, 5.0, 0.5, &lo, &hi), ERR_INVAL);
}

TEST(MeasObw, XdbDownInterpolatesEachEdgeInDb) {
  std::vector<double> tri;
  for (int i = 0; i <= 20; ++i) tri.push_back(-2.0 * std::abs(i - 10));
  auto s = db_trace(tri);
  const meas_spectrum_t v = s.view();
  double lo, hi;
  ASSERT_EQ(meas_obw_xdb(&v, -INFINITY, INFINITY, 7.0, &lo, &hi), 0);
  EXPECT_DOUBLE_EQ(lo, 6.5);
  EXPECT_DOUBLE_EQ(hi, 13.5);
  // Within 8..12 the level never falls 7 dB.
  EXPECT_EQ(meas_obw_xdb(&v, 8.0, 12.0, 7.0, &lo, &hi), ERR_INVAL);
  EXPECT_EQ(meas_obw_xdb(&v, 0.0, 20.0, 0.0, &lo, &hi), ERR_INVAL);
}

TEST(MeasSnr, ToneOverFlatFloorIsExcessPowerOverNoiseInTheBand) {
  auto s = floor_spectrum();
  s.level[50] += 100.0;  // 100 / 25 * 10 = 40 above the floor's integral
  const meas_spectrum_t v = s.view();
  double snr;
  ASSERT_EQ(meas_snr(&v, 480.0, 520.0, 1.0, &snr), 0);
  // The floor is read as a median of single exponential powers and so raised
  // by ln 2's bias: the density it implies is 0.1 / ln 2.
  const double density = 0.1 / std::log(2.0);
  EXPECT_NEAR(snr, db((0.1 * 40.0 + 40.0 - density * 40.0) / (density * 40.0)), 1e-9);
  ASSERT_EQ(meas_snr(&v, 480.0, 520.0, 1e9, &snr), 0);  // many averages: no bias
  EXPECT_NEAR(snr, db(40.0 / 4.0), 1e-5);
  EXPECT_EQ(meas_snr(&v, -5.0, 995.0, 1.0, &snr), ERR_INVAL);  // nothing outside
}

}  // namespace
