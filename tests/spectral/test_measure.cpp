/*
 * Checks the figures derived from a finished spectrum: band power, occupied bandwidth, noise
 * floor, SNR, SFDR, peaks and levels in dB. The estimator tests feed signals of known level
 * through psd_create and psd_accumulate and then query the handle, so the expected values follow
 * from amplitude, frequency and window. The later tests call the free functions on small arrays
 * that can be worked out by hand. Every test builds its own data, and the one that limits
 * allocations must not leave the limit behind for the next.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "common/handles.hpp"
#include "common/signals.hpp"
#include "core/alloc.hpp"
#include "spectral/psd.hpp"

namespace {

using PsdPtr = qn::Handle<psd_t, psd_destroy>;

// The spectrum runs from -500 to 500 Hz; with 256 points the bins lie 3.90625 Hz apart.
constexpr double kFs = 1000.0;

// An estimator holding the average of a few segments of x.
PsdPtr estimate(const std::vector<cf32> &x, unsigned window, std::size_t seg_len = 256, double full_scale = 1.0) {
  PsdPtr p(psd_create(seg_len, window, 1, 0, ACC_TRACE_MEAN, kFs, 8.0f, full_scale, 0.0));
  // EXPECT, because gtest's ASSERT macros need a function that returns void.
  EXPECT_TRUE(p);
  psd_accumulate(p.get(), x.data(), x.size());
  return p;
}

// Runs over the length of a, so b must be at least as long.
std::vector<cf32> plus(std::vector<cf32> a, const std::vector<cf32> &b) {
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = cf32{a[i].re + b[i].re, a[i].im + b[i].im};
  return a;
}

// Power goes with the square of s: 0.01 lowers a signal by 40 dB.
std::vector<cf32> scaled(std::vector<cf32> a, float s) {
  for (auto &v : a) v = cf32{v.re * s, v.im * s};
  return a;
}

TEST(Measure, FullBandPowerOfAToneIsItsLevelWithEveryWindow) {
  for (unsigned w : {WINDOW_HANN, WINDOW_KAISER, WINDOW_BLACKMAN_HARRIS}) {
    SCOPED_TRACE(w);
    // Off-bin tone of amplitude full_scale: leakage included, 0 dBFS.
    PsdPtr p = estimate(qn_test::tone(1024, 0.1234, 4.0), w, 256, 4.0);
    // Both bands reach past the ends at -500 and 500 Hz, and the second has its edges swapped;
    // neither may change the result.
    const double full[2] = {-kFs, kFs}, reversed[2] = {kFs, -kFs};
    float out[1];
    ASSERT_EQ(psd_band_power(p.get(), full, 2, out, 1), 1u);
    EXPECT_NEAR(out[0], 0.0, 0.01);
    EXPECT_NEAR(psd_total_band_power(p.get(), reversed, 2), 0.0, 0.01);
  }
}

TEST(Measure, BandPowerEdgesAndTotals) {
  PsdPtr p = estimate(plus(qn_test::tone(1024, 0.25), scaled(qn_test::noise(1024, 2), 0.01f)), WINDOW_HANN);
  const double bands[6] = {200, 300, 300, 200, 600, 900};  // the tone (twice, edges reversed), above fs/2
  float out[4] = {1, 1, 1, 1};
  // Edges are taken in pairs, so six give three results and the fourth slot must keep its 1.
  ASSERT_EQ(psd_band_power(p.get(), bands, 6, out, 4), 3u);
  EXPECT_EQ(out[0], out[1]);
  EXPECT_NEAR(out[0], 0.0, 0.05);
  EXPECT_EQ(out[2], -200.0f);
  EXPECT_EQ(out[3], 1.0f);
  EXPECT_EQ(psd_band_power(p.get(), bands, 7, out, 1), 1u);
  // The bound is 0 although the calls above wrote values, so a caller has to size the buffer from
  // its own number of edge pairs.
  EXPECT_EQ(psd_band_power_max_out(p.get()), 0u);

  const double one = psd_total_band_power(p.get(), bands, 2);
  // The total adds linear powers without merging overlaps: the tone's band given twice counts
  // twice, 3.01 dB more. The third band holds no bins and adds nothing, and a lone edge makes no
  // band at all.
  EXPECT_NEAR(psd_total_band_power(p.get(), bands, 4), one + 10.0 * std::log10(2.0), 1e-9);
  EXPECT_DOUBLE_EQ(psd_total_band_power(p.get(), bands, 6), psd_total_band_power(p.get(), bands, 4));
  EXPECT_EQ(psd_total_band_power(p.get(), bands, 1), -200.0);
}

// Edges the bin rounding could not represent: infinite, huge or NaN.
TEST(Measure, ExtremeBandEdges) {
  PsdPtr p = estimate(qn_test::tone(1024, 0.1), WINDOW_BLACKMAN_HARRIS);
  const double whole[2] = {-kFs, kFs};
  const double total = psd_total_band_power(p.get(), whole, 2);
  struct {
    const char *what;
    double fa, fb;
    bool inside;
  } cases[] = {
      {"-inf..+inf is the whole spectrum", -INFINITY, INFINITY, true},
      {"huge edges clamp to the ends", -1e300, 1e300, true},
      {"wholly above, beyond any integer", 1e300, 2e300, false},
      {"wholly below", -INFINITY, -1e300, false},
      {"NaN edge", NAN, 100.0, false},
      {"NaN edge second", -100.0, NAN, false},
  };
  for (const auto &c : cases) {
    const double e[2] = {c.fa, c.fb};
    float out = 0;
    ASSERT_EQ(psd_band_power(p.get(), e, 2, &out, 1), 1u) << c.what;
    if (c.inside) {
      // The per-band result is a float and the total a double, hence the two tolerances.
      EXPECT_NEAR(out, total, 1e-4) << c.what;
      EXPECT_NEAR(psd_total_band_power(p.get(), e, 2), total, 1e-9) << c.what;
    } else {
      EXPECT_EQ(out, -200.0f) << c.what;
      EXPECT_EQ(psd_total_band_power(p.get(), e, 2), -200.0) << c.what;
      EXPECT_EQ(psd_snr(p.get(), c.fa, c.fb), 0.0) << c.what;
    }
  }
}

// With nothing accumulated, band power reports 0 results and leaves the buffer alone, the total
// reads the -200 dB floor, and the other measurements return 0.
TEST(Measure, EstimatorWithoutAFrameGivesNeutralResults) {
  PsdPtr p(psd_create(64, WINDOW_HANN, 1, 0, 0, kFs, 0.0f, 1.0, 0.0));
  const double e[2] = {-10, 10};
  float out = 5;
  EXPECT_EQ(psd_band_power(p.get(), e, 2, &out, 1), 0u);
  EXPECT_EQ(out, 5.0f);
  EXPECT_EQ(psd_total_band_power(p.get(), e, 2), -200.0);
  EXPECT_EQ(psd_occupied_bw(p.get(), 0.99), 0.0);
  EXPECT_EQ(psd_noise_floor(p.get()), 0.0);
  EXPECT_EQ(psd_snr(p.get(), -10, 10), 0.0);
  EXPECT_EQ(psd_sfdr(p.get(), -300.0f), 0.0);
}

TEST(Measure, NoiseFloorSnrAndSfdr) {
  // Blackman-Harris: no sidelobe reaches -80 dB, so only the two tones peak.
  const auto two_tones = plus(qn_test::tone(2048, 64.0 / 512.0), qn_test::tone(2048, -100.0 / 512.0, 0.5));
  PsdPtr p = estimate(two_tones, WINDOW_BLACKMAN_HARRIS, 512);
  // Amplitudes 1 and 0.5 lie 6.02 dB apart. A lone tone has no second peak to compare with, which
  // gives 0 below.
  EXPECT_NEAR(psd_sfdr(p.get(), -80.0f), 20.0 * std::log10(2.0), 1e-3);
  PsdPtr single = estimate(qn_test::tone(2048, 64.0 / 512.0), WINDOW_BLACKMAN_HARRIS, 512);
  EXPECT_EQ(psd_sfdr(single.get(), -80.0f), 0.0);

  PsdPtr zeros = estimate(std::vector<cf32>(512, cf32{0, 0}), WINDOW_HANN, 512);
  EXPECT_EQ(psd_noise_floor(zeros.get()), -200.0);
  // The tones fill only a few of the 512 bins, so the median lands on the tiny residue between
  // them.
  const double floor = psd_noise_floor(p.get());
  EXPECT_LT(floor, -150.0);
  const double f_tone = 64.0 / 512.0 * kFs;
  // Bins are 1.95 Hz apart here, so 120 to 130 Hz takes in the tone at 125 Hz; its level is 0 dB,
  // which leaves the negated floor.
  EXPECT_NEAR(psd_snr(p.get(), f_tone - 5, f_tone + 5), 0.0 - floor, 1e-3);
  // The measurements leave the average alone.
  std::vector<float> before(512), after(512);
  psd_psd_db(p.get(), 512, before.data(), 512);
  psd_occupied_bw(p.get(), 0.5);
  psd_psd_db(p.get(), 512, after.data(), 512);
  EXPECT_EQ(before, after);
}

TEST(Measure, OccupiedBandwidthOfTheEstimator) {
  PsdPtr p = estimate(qn_test::tone(1024, 0.25), WINDOW_HANN);
  // A bin-centred Hann tone: the centre bin holds 2/3 of the power, each
  // neighbour 1/6.
  EXPECT_DOUBLE_EQ(psd_occupied_bw(p.get(), 0.5), kFs / 256);
  // At 0.9 a share of 0.05 is cut off at each end. The running sum 1/6, 5/6, 1 passes 0.05 in the
  // first bin and 0.95 in the third: three bins, 11.72 Hz. At 0.5 the limits 0.25 and 0.75 both
  // fall in the centre bin.
  EXPECT_DOUBLE_EQ(psd_occupied_bw(p.get(), 0.9), 3 * kFs / 256);
  EXPECT_EQ(psd_occupied_bw(p.get(), -0.1), 0.0);
  EXPECT_EQ(psd_occupied_bw(p.get(), NAN), 0.0);
}

TEST(Measure, ObwFromPower) {
  const double p[6] = {0, 0, 1, 1, 0, 0};
  // Bins are 1.0 wide and the total is 2, so the limits are 0.5 and 1.5, passed at indices 2 and
  // 3: two bins.
  EXPECT_EQ(obw_from_power(p, 6, 6.0, 0.5), 2.0);
  const double spike[5] = {0, 0, 0, 3, 0};
  // At fraction 1.0 the lower limit is 0, and the empty bins ahead of the spike must not count as
  // reaching it, or the width would exceed one bin of 2.0.
  for (double f : {0.0, 0.25, 0.5, 0.99, 1.0}) EXPECT_EQ(obw_from_power(spike, 5, 10.0, f), 2.0) << f;
  // Above 1 the lower threshold is negative, met at index 0, and the upper
  // one unreachable: the width is the whole span.
  EXPECT_EQ(obw_from_power(spike, 5, 10.0, 1.5), 10.0);
  EXPECT_EQ(obw_from_power(spike, 0, 10.0, 0.5), 0.0);
  const double zeros[3] = {0, 0, 0};
  EXPECT_EQ(obw_from_power(zeros, 3, 10.0, 0.5), 0.0);
  // Below 0 (or NaN) the lower threshold would never be met.
  EXPECT_EQ(obw_from_power(p, 6, 6.0, -0.5), 0.0);
  EXPECT_EQ(obw_from_power(p, 6, 6.0, -2.0), 0.0);
  EXPECT_EQ(obw_from_power(p, 6, 6.0, NAN), 0.0);
}

// An even count averages the two middle values: 1, 2, 3, 4 gives 2.5.
TEST(Measure, NoiseFloorDbIsTheMedian) {
  struct {
    std::vector<float> d;
    double median;
  } cases[] = {
      {{3, 1, 2}, 2.0},
      {{4, 1, 3, 2}, 2.5},
      {{5}, 5.0},
      // NaN sorts after +inf, so the order is total and the median defined.
      {{NAN, 1, 2}, 2.0},
      {{NAN, 3, 1, 2}, 2.5},
      {{INFINITY, NAN, 0, -INFINITY, NAN}, INFINITY},
  };
  for (const auto &c : cases) EXPECT_EQ(noise_floor_db(c.d.data(), c.d.size()), c.median);
  std::vector<float> many(1001);
  // 334 of the 1001 entries are NaN; sorted last, they leave the middle index 500 among the 667
  // numbers.
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = (i % 3 == 0) ? NAN : static_cast<float>((i * 7919) % 1001);
  EXPECT_FALSE(std::isnan(noise_floor_db(many.data(), many.size())));
  EXPECT_EQ(noise_floor_db(nullptr, 0), 0.0);
  const float one = 1;
  EXPECT_EQ(noise_floor_db(&one, 0), 0.0);
}

TEST(Measure, FindPeaks) {
  peaks_peak_t out[4];
  const float single[3] = {0, 1, 0};
  ASSERT_EQ(find_peaks_f32(single, 3, 4, out, 0.5f), 1u);
  EXPECT_EQ(out[0].freq, 0.0f);
  EXPECT_EQ(out[0].value, 1.0f);
  EXPECT_EQ(find_peaks_f32(single, 3, 4, out, 1.0f), 0u) << "a value equal to the threshold is no peak";

  const float flat[4] = {0, 2, 2, 0};
  // The parabola through 0, 2, 2 peaks midway between the equal bins, at position 1.5 with value
  // 2.25. Counted from the centre index 2, that is (1.5 - 2) / 4 = -0.125. The plateau must yield
  // one peak, not two.
  ASSERT_EQ(find_peaks_f32(flat, 4, 4, out, 0.0f), 1u);
  EXPECT_EQ(out[0].value, 2.25f);
  EXPECT_EQ(out[0].freq, -0.125f);

  const float ends[5] = {9, 0, 1, 0, 9};
  // The 9s at the ends have a neighbour on one side only and are no peaks.
  ASSERT_EQ(find_peaks_f32(ends, 5, 4, out, -1.0f), 1u);
  const float several[9] = {0, 1, 0, 5, 0, 3, 0, NAN, 0};
  // Peaks come out by falling value, not by position, and the NaN is not one of them.
  ASSERT_EQ(find_peaks_f32(several, 9, 4, out, -1.0f), 3u);
  EXPECT_EQ(out[0].value, 5.0f);
  EXPECT_EQ(out[1].value, 3.0f);
  EXPECT_EQ(out[2].value, 1.0f);
  EXPECT_EQ(find_peaks_f32(several, 9, 2, out, -1.0f), 2u);
  EXPECT_EQ(find_peaks_f32(several, 2, 4, out, -1.0f), 0u);
  EXPECT_EQ(find_peaks_f32(several, 9, 0, out, -1.0f), 0u);
  // Infinite neighbours give no finite refinement: the peak stays at its bin.
  const float steep[3] = {-INFINITY, 0, -INFINITY};
  ASSERT_EQ(find_peaks_f32(steep, 3, 4, out, -1.0f), 1u);
  EXPECT_EQ(out[0].freq, 0.0f);
  EXPECT_EQ(out[0].value, 0.0f);
  const float one_side[4] = {-INFINITY, 1, 0, -1};
  ASSERT_EQ(find_peaks_f32(one_side, 4, 4, out, -1.0f), 1u);
  EXPECT_EQ(out[0].value, 1.0f);
}

TEST(Measure, MagnitudeDb) {
  const cf32 x[3] = {{0, 0}, {3, 4}, {1e-9f, 0}};
  float out[3];
  magnitude_db_cf32(x, 3, out, 1e-6f, 10.0f);
  EXPECT_NEAR(out[0], -110.0f, 1e-4);
  EXPECT_NEAR(out[1], 20.0 * std::log10(5.0) + 10.0, 1e-5);
  // The floor replaces a smaller magnitude and is not added to it: 1e-6 is -120 dB, plus the
  // offset of 10. Adding 1e-9 to it would miss by about 0.009 dB.
  EXPECT_NEAR(out[2], -110.0f, 1e-4);
  const cf64 y[2] = {{0, 0}, {0.6, 0.8}};
  magnitude_db_cf64(y, 2, out, 1e-6, -3.0f);
  EXPECT_NEAR(out[0], -123.0f, 1e-4);
  // Exact equality pins the order: logarithm in double, rounding to float, then the offset added
  // in float.
  EXPECT_EQ(out[1], static_cast<float>(20.0 * std::log10(std::sqrt(0.6 * 0.6 + 0.8 * 0.8))) + -3.0f);
}

TEST(Measure, TemporaryAllocationFailureGivesZero) {
  qn_test::AllocationsRestored restore;
  // Index 1 is a peak above -1, so a count of 0 can come only from the refused allocation.
  const float d[3] = {0, 1, 0};
  peaks_peak_t out[2];
  qn::testing::fail_allocations_after(0);
  EXPECT_EQ(find_peaks_f32(d, 3, 2, out, -1.0f), 0u);
  EXPECT_EQ(noise_floor_db(d, 3), 0.0);
}

}  // namespace
