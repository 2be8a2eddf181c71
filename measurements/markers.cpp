// Markers on a caller's spectrum: peak, the peaks above a threshold, next
// peak by prominence, marker at a frequency, delta marker, and the
// spurious-free dynamic range built on them.
#include <algorithm>
#include <cmath>

#include "core/buffer.hpp"
#include "measurements/spectrum_view.hpp"

using qn::meas::SpectrumView;

namespace {

// meas_next_peak looks only at the sign of the direction, so other values have to be stopped here.
bool direction_ok(int d) { return d == MEAS_LEFT || d == MEAS_RIGHT; }

// A peak of the table: above the lower neighbour, at least the upper one, a
// missing neighbour (an end bin) counting as lower, so a tone on an edge is one.
bool table_peak(const SpectrumView &v, std::size_t i) {
  const double c = v.db(i);
  return (i == 0 || c > v.db(i - 1)) && (i + 1 == v.size() || c >= v.db(i + 1));
}

}  // namespace

extern "C" {

QN_API int meas_spectrum_check(const meas_spectrum_t *s) { return SpectrumView::valid(s) ? 0 : ERR_INVAL; }

QN_API int meas_peak(const meas_spectrum_t *s, double f_lo, double f_hi, meas_marker_t *out) {
  if (!out || !SpectrumView::valid(s)) return ERR_INVAL;
  const SpectrumView v(*s);
  std::size_t first, last;
  if (!v.centres_in(f_lo, f_hi, &first, &last)) return ERR_INVAL;
  std::size_t best = first;
  // Equal levels resolve to the lowest frequency, because a later bin must be strictly higher to
  // win.
  for (std::size_t i = first + 1; i < last; ++i)
    if (v.db(i) > v.db(best)) best = i;
  v.marker(best, out);
  return 0;
}

QN_API int meas_peaks(const meas_spectrum_t *s, double threshold_db, meas_marker_t *out, size_t out_cap,
                      size_t *found) {
  if (!found || (out_cap && !out) || std::isnan(threshold_db) || !SpectrumView::valid(s)) return ERR_INVAL;
  const SpectrumView v(*s);
  std::size_t count = 0;
  for (std::size_t i = 0; i < v.size(); ++i)
    if (v.db(i) > threshold_db && table_peak(v, i)) ++count;
  const std::size_t take = count < out_cap ? count : out_cap;
  if (take) {
    qn::Buffer<std::size_t> idx;
    if (!idx.allocate(count)) return ERR_INVAL;
    std::size_t k = 0;
    for (std::size_t i = 0; i < v.size(); ++i)
      if (v.db(i) > threshold_db && table_peak(v, i)) idx.data()[k++] = i;
    // Highest first; equal levels in frequency order.
    std::sort(idx.data(), idx.data() + count, [&v](std::size_t a, std::size_t b) {
      const double da = v.db(a), db = v.db(b);
      return da > db || (da == db && a < b);
    });
    for (std::size_t j = 0; j < take; ++j) v.marker(idx.data()[j], out + j);
  }
  *found = count;
  return 0;
}

QN_API int meas_next_peak(const meas_spectrum_t *s, size_t from_index, int direction, double excursion_db,
                          meas_marker_t *out) {
  if (!out || !direction_ok(direction) || !(excursion_db >= 0.0) || !SpectrumView::valid(s)) return ERR_INVAL;
  const SpectrumView v(*s);
  if (from_index >= v.size()) return ERR_INVAL;
  // The index moves before it is tested, so from_index itself is never reported and a found peak's
  // index can be passed back to step onwards. Checking i > 0 ahead of the decrement keeps the
  // unsigned index from wrapping.
  for (std::size_t i = from_index; direction > 0 ? i + 1 < v.size() : i > 0;) {
    i = direction > 0 ? i + 1 : i - 1;
    if (qn::meas::local_max(v, i) && qn::meas::prominence_db(v, i) >= excursion_db) {
      v.marker(i, out);
      return 0;
    }
  }
  // Running out of bins gives the same code as a bad argument.
  return ERR_INVAL;
}

QN_API int meas_marker_at(const meas_spectrum_t *s, double freq_hz, meas_marker_t *out) {
  if (!out || !SpectrumView::valid(s)) return ERR_INVAL;
  const SpectrumView v(*s);
  // This rejects NaN as well, and it ensures that a frequency matching no bin centre has a bin on
  // both sides, which makes up - 1 valid below.
  if (!(freq_hz >= v.freq(0) && freq_hz <= v.freq(v.size() - 1))) return ERR_INVAL;
  std::size_t up = v.first_at_or_above(freq_hz);
  const std::size_t near = v.nearest(freq_hz);
  double level;
  if (v.freq(up) == freq_hz) {
    level = v.db(up);
  } else {
    const double a = v.db(up - 1), b = v.db(up);
    // Interpolating with an infinite level gives no usable number, so the nearest bin's level is
    // taken.
    if (std::isinf(a) || std::isinf(b)) {
      level = v.db(near);
    } else {
      // A quarter of the way from a = -40 to b = -50, the level is -42.5.
      const double t = (freq_hz - v.freq(up - 1)) / (v.freq(up) - v.freq(up - 1));
      level = a + t * (b - a);
    }
  }
  // The index names the nearest bin, while the frequency stays as requested, so the level can
  // differ from that bin's own.
  out->index = near;
  out->freq_hz = freq_hz;
  out->level_db = level;
  return 0;
}

QN_API int meas_delta(const meas_marker_t *marker, const meas_marker_t *reference, double *delta_db,
                      double *delta_hz) {
  if (!marker || !reference) return ERR_INVAL;
  // Each output is optional, and the sign is marker minus reference.
  if (delta_db) *delta_db = marker->level_db - reference->level_db;
  if (delta_hz) *delta_hz = marker->freq_hz - reference->freq_hz;
  return 0;
}

QN_API int meas_sfdr(const meas_spectrum_t *s, double exclusion_hz, double excursion_db, meas_marker_t *carrier,
                     meas_marker_t *spur, double *sfdr_db) {
  if (!sfdr_db || !(exclusion_hz >= 0.0) || !(excursion_db >= 0.0) || !SpectrumView::valid(s)) return ERR_INVAL;
  const SpectrumView v(*s);
  std::size_t top = 0;
  for (std::size_t i = 1; i < v.size(); ++i)
    if (v.db(i) > v.db(top)) top = i;
  const double f_top = v.freq(top);
  bool found = false;
  std::size_t best = 0;
  // The carrier may be an end bin, but a spur may not.
  for (std::size_t i = 1; i + 1 < v.size(); ++i) {
    // The inclusive comparison drops the carrier itself even when exclusion_hz is 0.
    if (std::fabs(v.freq(i) - f_top) <= exclusion_hz) continue;
    // Bins that cannot beat the current best are skipped before the prominence test; on a tie the
    // lower frequency stays.
    if (found && !(v.db(i) > v.db(best))) continue;
    if (qn::meas::local_max(v, i) && qn::meas::prominence_db(v, i) >= excursion_db) {
      best = i;
      found = true;
    }
  }
  // Outputs are written only once a spur exists. A carrier at -10 and a spur at -75 give 65 dB.
  if (!found) return ERR_INVAL;
  if (carrier) v.marker(top, carrier);
  if (spur) v.marker(best, spur);
  *sfdr_db = v.db(top) - v.db(best);
  return 0;
}

}  // extern "C"
