/*
 * Checks spectra against a piecewise linear limit mask, used as an upper or a lower limit and
 * shifted by a reference level. Expected margins follow from interpolating the limit at each bin,
 * and are positive on the passing side. Validation of the mask itself is tested on its own and
 * through the check.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "measurements/spectra.hpp"

namespace {

using qn_test::db_trace;

// Flat limit -10 up to 4 Hz, then a step to -20 falling to -30 at 8 Hz.
const meas_mask_segment_t kMask[2] = {{0.0, 4.0, -10.0, -10.0}, {4.0, 8.0, -20.0, -30.0}};

// Bins 0 to 9 Hz sit at -40 dB except bin 6. The limit there is halfway from -20 to -30, so -25,
// and the level of -22 exceeds it by 3 dB.
qn_test::Spectrum spectrum() {
  auto s = db_trace(std::vector<double>(10, -40.0));
  s.level[6] = -22.0;
  return s;
}

TEST(MeasMask, VerdictMarginAndWorstPoint) {
  auto s = spectrum();
  const meas_spectrum_t v = s.view();
  meas_mask_result_t r;
  ASSERT_EQ(meas_mask_check(&v, kMask, 2, 0.0, 0, &r), 0);
  EXPECT_EQ(r.pass, 0);
  EXPECT_EQ(r.checked, 9u);  // bins 0..8; bin 9 lies beyond the mask
  EXPECT_EQ(r.failed, 1u);
  EXPECT_EQ(r.worst_index, 6u);
  EXPECT_DOUBLE_EQ(r.worst_limit_db, -25.0);
  EXPECT_DOUBLE_EQ(r.margin_db, -3.0);
  // Relative to a reference 5 dB up the same bin passes by 2 dB.
  ASSERT_EQ(meas_mask_check(&v, kMask, 2, 5.0, 0, &r), 0);
  EXPECT_EQ(r.pass, 1);
  EXPECT_EQ(r.worst_index, 6u);
  EXPECT_DOUBLE_EQ(r.margin_db, 2.0);
  // At 4 Hz, where the segments meet, the later (-20) applies.
  s.level[6] = -40.0;
  // The later limit is exceeded by 1 dB, whereas the first segment's -10 would have passed by 9.
  s.level[4] = -19.0;
  const meas_spectrum_t w = s.view();
  ASSERT_EQ(meas_mask_check(&w, kMask, 2, 0.0, 0, &r), 0);
  EXPECT_EQ(r.worst_index, 4u);
  EXPECT_DOUBLE_EQ(r.margin_db, -1.0);
}

TEST(MeasMask, LowerLimitRequiresTheLevelAbove) {
  auto s = spectrum();
  const meas_spectrum_t v = s.view();
  meas_mask_result_t r;
  ASSERT_EQ(meas_mask_check(&v, kMask, 2, -50.0, 1, &r), 0);
  EXPECT_EQ(r.pass, 1);
  // Bins 0 to 3 tie at -40 - (-60) = 20 dB, and the lowest index is reported.
  EXPECT_EQ(r.worst_index, 0u);
  EXPECT_DOUBLE_EQ(r.margin_db, 20.0);
  // The limit over bins 0 to 3 is now -35, so -40 falls 5 dB short.
  ASSERT_EQ(meas_mask_check(&v, kMask, 2, -25.0, 1, &r), 0);
  EXPECT_EQ(r.pass, 0);
}

TEST(MeasMask, BadMasksNameTheirFirstBadSegment) {
  const meas_mask_segment_t overlapping[2] = {{0.0, 4.0, 0, 0}, {3.0, 8.0, 0, 0}};
  const meas_mask_segment_t empty_piece[2] = {{0.0, 4.0, 0, 0}, {5.0, 5.0, 0, 0}};
  const meas_mask_segment_t not_finite[1] = {{0.0, 4.0, NAN, 0}};
  EXPECT_EQ(meas_mask_validate(kMask, 2), 0);
  // Positions count from 1, which leaves 0 free to mean a valid mask.
  EXPECT_EQ(meas_mask_validate(overlapping, 2), 2);
  EXPECT_EQ(meas_mask_validate(empty_piece, 2), 2);
  EXPECT_EQ(meas_mask_validate(not_finite, 1), 1);
  EXPECT_EQ(meas_mask_validate(kMask, 0), ERR_INVAL);
  EXPECT_EQ(meas_mask_validate(nullptr, 1), ERR_INVAL);
  auto s = spectrum();
  const meas_spectrum_t v = s.view();
  meas_mask_result_t r;
  EXPECT_EQ(meas_mask_check(&v, overlapping, 2, 0.0, 0, &r), ERR_INVAL);
  const meas_mask_segment_t beyond[1] = {{100.0, 200.0, 0, 0}};
  // No bin falls under this mask, and that is refused rather than counted as a pass.
  EXPECT_EQ(meas_mask_check(&v, beyond, 1, 0.0, 0, &r), ERR_INVAL);
}

}  // namespace
