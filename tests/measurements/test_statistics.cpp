#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "quenra/quenra.h"

namespace {

TEST(MeasPersistence, CountsEachLevelInItsCellAndClampsToTheEdgeRows) {
  // Rows of 0.5 dB from -10 dB: [-10, -9.5), ..., [-8.5, -8).
  const std::vector<float> frames = {-9.75f, -10.0f, -9.5f, -1.0f, -50.0f, -INFINITY,
                                     -9.75f, NAN,    -8.01f, INFINITY, -9.0f, -8.0f};
  std::vector<uint64_t> counts(4 * 6, 0);
  ASSERT_EQ(meas_persistence_add(frames.data(), 2, 6, -10.0, 0.5, 4, counts.data()), 0);
  auto at = [&](std::size_t level, std::size_t point) { return counts[level * 6 + point]; };
  EXPECT_EQ(at(0, 0), 2u);  // -9.75 twice
  EXPECT_EQ(at(0, 1), 1u);  // -10 on the lower edge; the NaN of frame 2 is not counted
  EXPECT_EQ(at(1, 2), 1u);  // -9.5 opens row 1
  EXPECT_EQ(at(3, 2), 1u);  // -8.01
  EXPECT_EQ(at(3, 3), 2u);  // -1 and +inf: above the range
  EXPECT_EQ(at(0, 4), 1u);  // -50: below
  EXPECT_EQ(at(2, 4), 1u);  // -9
  EXPECT_EQ(at(0, 5), 1u);  // -inf
  EXPECT_EQ(at(3, 5), 1u);  // -8: the upper edge of the range is above it
  uint64_t total = 0;
  for (uint64_t c : counts) total += c;
  EXPECT_EQ(total, 11u);
}

TEST(MeasPersistence, RefusesBadArgumentsAndAddsNothing) {
  const float frame[2] = {0.0f, 1.0f};
  std::vector<uint64_t> counts(4, 0);
  EXPECT_EQ(meas_persistence_add(nullptr, 1, 2, 0.0, 1.0, 2, counts.data()), ERR_INVAL);
  EXPECT_EQ(meas_persistence_add(frame, 1, 2, 0.0, 1.0, 2, nullptr), ERR_INVAL);
  EXPECT_EQ(meas_persistence_add(frame, 1, 0, 0.0, 1.0, 2, counts.data()), ERR_INVAL);
  EXPECT_EQ(meas_persistence_add(frame, 1, 2, 0.0, 1.0, 0, counts.data()), ERR_INVAL);
  EXPECT_EQ(meas_persistence_add(frame, 1, 2, NAN, 1.0, 2, counts.data()), ERR_INVAL);
  EXPECT_EQ(meas_persistence_add(frame, 1, 2, 0.0, 0.0, 2, counts.data()), ERR_INVAL);
  EXPECT_EQ(meas_persistence_add(frame, 1, 2, 0.0, INFINITY, 2, counts.data()), ERR_INVAL);
  for (uint64_t c : counts) EXPECT_EQ(c, 0u);
  EXPECT_EQ(meas_persistence_add(frame, 0, 2, 0.0, 1.0, 2, counts.data()), 0);
}

uint32_t bits_of(float f) {
  uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

TEST(MeasPowerHistogram, CellsOrderLikeThePowerAndTheSumIsExact) {
  // Powers 1, 2.25 (1.5^2), 0.0625 + 0.0625, a denormal, zero, and an infinity.
  const float tiny = std::ldexp(1.0f, -140);  // its square is 2^-280: zero in float32
  const float iq[] = {1.0f, 0.0f, 0.0f, 1.5f, 0.25f, 0.25f, std::ldexp(1.0f, -70), 0.0f, tiny, 0.0f,
                      INFINITY, 0.0f};
  std::vector<uint64_t> counts(MEAS_POWER_CELLS, 0), sums(256, 0);
  ASSERT_EQ(meas_power_histogram_add(iq, 6, counts.data(), sums.data()), 0);
  const int shift = 23 - MEAS_POWER_MANTISSA_BITS;
  EXPECT_EQ(counts[bits_of(1.0f) >> shift], 1u);
  EXPECT_EQ(counts[bits_of(2.25f) >> shift], 1u);
  EXPECT_EQ(counts[bits_of(0.125f) >> shift], 1u);
  EXPECT_EQ(counts[0], 2u);  // zero, and the denormal 2^-140 (below -379 dB every power shares cell 0)
  EXPECT_EQ(counts[255u << MEAS_POWER_MANTISSA_BITS], 1u);  // +inf
  EXPECT_LT(bits_of(0.125f) >> shift, bits_of(1.0f) >> shift);
  // The sum, from the mantissas, is 1 + 2.25 + 0.125 + 2^-140 exactly.
  long double sum = 0;
  for (int e = 0; e < 256; ++e) sum += std::ldexp(static_cast<long double>(sums[e]), (e ? e : 1) - 150);
  EXPECT_EQ(sum, 3.375L + std::ldexp(1.0L, -140));
  EXPECT_EQ(meas_power_histogram_add(nullptr, 1, counts.data(), sums.data()), ERR_INVAL);
}

TEST(MeasPowerHistogram, NegativeNanStaysInTheNonFiniteCells) {
  // A NaN with its sign bit set squares to a NaN that may keep the sign: it must not index past the cells.
  const float iq[] = {-NAN, 0.0f, 0.0f, -NAN, -INFINITY, 1.0f};
  std::vector<uint64_t> counts(MEAS_POWER_CELLS + 1, 0), sums(256, 0);
  ASSERT_EQ(meas_power_histogram_add(iq, 3, counts.data(), sums.data()), 0);
  uint64_t nonfinite = 0;
  for (std::size_t k = 255u << MEAS_POWER_MANTISSA_BITS; k < MEAS_POWER_CELLS; ++k) nonfinite += counts[k];
  EXPECT_EQ(nonfinite, 3u);
  EXPECT_EQ(counts[MEAS_POWER_CELLS], 0u);  // the guard past the end
  for (uint64_t s : sums) EXPECT_EQ(s, 0u);
}

}  // namespace
