// Limit lines and emission masks: piecewise-linear limits in frequency,
// checked bin by bin with the margin and the worst point.
#include <cmath>

#include "measurements/spectrum_view.hpp"

using qn::meas::SpectrumView;

extern "C" {

// Returns 0 for a usable mask, ERR_INVAL for an empty one, and otherwise the 1-based position of
// the first bad segment, so that 0 can only mean success.
QN_API int meas_mask_validate(const meas_mask_segment_t *segments, size_t n_segments) {
  if (!segments || n_segments == 0) return ERR_INVAL;
  for (std::size_t j = 0; j < n_segments; ++j) {
    const meas_mask_segment_t &g = segments[j];
    const bool finite = std::isfinite(g.f_start_hz) && std::isfinite(g.f_stop_hz) &&
                        std::isfinite(g.limit_start_db) && std::isfinite(g.limit_stop_db);
    // Segments must ascend and may touch or leave gaps but not overlap: 100-200 Hz then 200-300 Hz
    // passes, 100-200 then 150-300 returns 2.
    if (!finite || !(g.f_stop_hz > g.f_start_hz) || (j && g.f_start_hz < segments[j - 1].f_stop_hz))
      return static_cast<int>(j + 1 < 0x7fffffff ? j + 1 : 0x7fffffff);
  }
  return 0;
}

QN_API int meas_mask_check(const meas_spectrum_t *s, const meas_mask_segment_t *segments, size_t n_segments,
                           double reference_db, int lower_limit, meas_mask_result_t *out) {
  if (!out || !std::isfinite(reference_db) || meas_mask_validate(segments, n_segments) != 0 ||
      !SpectrumView::valid(s))
    return ERR_INVAL;
  const SpectrumView v(*s);
  meas_mask_result_t r{};
  r.pass = 1;
  r.margin_db = INFINITY;
  std::size_t seg = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const double f = v.freq(i);
    // The later segment wins where two meet, so step past one that stops at f
    // when the next starts there.
    while (seg < n_segments &&
           (segments[seg].f_stop_hz < f || (seg + 1 < n_segments && segments[seg + 1].f_start_hz <= f)))
      ++seg;
    if (seg == n_segments) break;
    const meas_mask_segment_t &g = segments[seg];
    // A bin in a gap between segments, or below the first, has no limit and is not counted.
    if (f < g.f_start_hz) continue;
    const double t = (f - g.f_start_hz) / (g.f_stop_hz - g.f_start_hz);
    const double limit = reference_db + g.limit_start_db + t * (g.limit_stop_db - g.limit_start_db);
    const double level = v.db(i);
    const double margin = lower_limit ? level - limit : limit - level;
    ++r.checked;
    if (margin < 0.0) ++r.failed;
    // The first checked bin is taken unconditionally: a zero linear level is -inf dB, so its
    // margin under an upper limit is +inf, which would not beat the initial INFINITY and would
    // leave the worst-point fields at zero.
    if (r.checked == 1 || margin < r.margin_db) {
      r.margin_db = margin;
      r.worst_index = i;
      r.worst_freq_hz = f;
      r.worst_level_db = level;
      r.worst_limit_db = limit;
    }
  }
  // No bin met a segment, so there is no verdict and *out stays unwritten.
  if (r.checked == 0) return ERR_INVAL;
  r.pass = r.failed == 0;
  *out = r;
  return 0;
}

}  // extern "C"
