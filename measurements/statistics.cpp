// Statistics over whole runs: the persistence histogram of display frames
// (level against frequency) and the histogram of instantaneous power that
// the CCDF is read from. Both count into caller arrays of integers, so runs
// split into parts add up to exactly the counts of one run.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "quenra/quenra.h"

namespace {

// The cell of a float32 power: its exponent and top mantissa bits, which
// order like the value for every non-negative float. A square is never
// negative, but a NaN keeps the sign of the NaN it came from: the sign bit
// is dropped so that it stays among the NaN cells.
inline std::uint32_t power_cell(float p, std::uint32_t *bits_out) {
  std::uint32_t bits;
  std::memcpy(&bits, &p, sizeof bits);
  bits &= 0x7fffffffu;
  *bits_out = bits;
  return bits >> (23 - MEAS_POWER_MANTISSA_BITS);
}

}  // namespace

extern "C" {

QN_API int meas_persistence_add(const float *levels_db, size_t n_frames, size_t n_points, double lo_db,
                                double step_db, size_t n_levels, uint64_t *counts) {
  if (!levels_db || !counts || n_points == 0 || n_levels == 0 || !std::isfinite(lo_db) ||
      !(std::isfinite(step_db) && step_db > 0.0))
    return ERR_INVAL;
  const double top = static_cast<double>(n_levels - 1);
  for (std::size_t f = 0; f < n_frames; ++f) {
    const float *row = levels_db + f * n_points;
    for (std::size_t i = 0; i < n_points; ++i) {
      const double v = row[i];
      if (std::isnan(v)) continue;
      // Levels beyond the range count in the edge rows: every frame counts once per point.
      const double t = std::floor((v - lo_db) / step_db);
      const std::size_t level = t <= 0.0 ? 0 : t >= top ? n_levels - 1 : static_cast<std::size_t>(t);
      ++counts[level * n_points + i];
    }
  }
  return 0;
}

QN_API int meas_power_histogram_add(const float *iq, size_t n, uint64_t *counts, uint64_t *mantissa_sums) {
  if (!iq || !counts || !mantissa_sums) return ERR_INVAL;
  constexpr std::uint32_t kMantissa = (1u << 23) - 1;
  for (std::size_t k = 0; k < n; ++k) {
    const float re = iq[2 * k], im = iq[2 * k + 1];
    const float p = re * re + im * im;
    std::uint32_t bits;
    const std::uint32_t cell = power_cell(p, &bits);
    ++counts[cell];
    const std::uint32_t exponent = bits >> 23;
    // The exact power sum, as whole mantissas per exponent (not for infinities and NaN).
    if (exponent < 255) mantissa_sums[exponent] += exponent ? (bits & kMantissa) | (1u << 23) : bits & kMantissa;
  }
  return 0;
}

}  // extern "C"
