// Read access to a caller's meas_spectrum_t: levels in either unit, the band
// each bin stands for, and the bins a frequency range covers.
#pragma once

#include <cmath>
#include <cstddef>

#include "quenra/quenra.h"

namespace qn::meas {

class SpectrumView {
 public:
  explicit SpectrumView(const meas_spectrum_t &s) : s_(s) {}

  // The rules of meas_spectrum_check.
  static bool valid(const meas_spectrum_t *s) {
    if (!s || !s->freq || !s->level || s->n < 2) return false;
    if (!(std::isfinite(s->enbw_hz) && s->enbw_hz > 0.0)) return false;
    for (std::size_t i = 0; i < s->n; ++i) {
      if (!std::isfinite(s->freq[i])) return false;
      if (i && !(s->freq[i] > s->freq[i - 1])) return false;
      const double v = s->level[i];
      if (std::isnan(v)) return false;
      if (s->is_db ? v == INFINITY : !(v >= 0.0 && std::isfinite(v))) return false;
    }
    return true;
  }

  std::size_t size() const { return s_.n; }
  double freq(std::size_t i) const { return s_.freq[i]; }
  double enbw() const { return s_.enbw_hz; }

  double linear(std::size_t i) const {
    return s_.is_db ? std::pow(10.0, s_.level[i] / 10.0) : s_.level[i];
  }
  double db(std::size_t i) const {
    return s_.is_db ? s_.level[i] : 10.0 * std::log10(s_.level[i]);
  }

  // Lower and upper edge of bin i: midpoints to the neighbours, the end
  // bins extended by half their one spacing.
  double lower_edge(std::size_t i) const {
    return i ? 0.5 * (s_.freq[i - 1] + s_.freq[i]) : s_.freq[0] - 0.5 * (s_.freq[1] - s_.freq[0]);
  }
  double upper_edge(std::size_t i) const {
    const std::size_t n = s_.n;
    return i + 1 < n ? 0.5 * (s_.freq[i] + s_.freq[i + 1]) : s_.freq[n - 1] + 0.5 * (s_.freq[n - 1] - s_.freq[n - 2]);
  }
  double band_lo() const { return lower_edge(0); }
  double band_hi() const { return upper_edge(s_.n - 1); }

  // First bin whose centre is >= f (size() when none).
  std::size_t first_at_or_above(double f) const {
    std::size_t lo = 0, hi = s_.n;
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (s_.freq[mid] < f) lo = mid + 1; else hi = mid;
    }
    return lo;
  }

  // Bins with centres in [f_lo, f_hi]: [*first, *last); false when none.
  bool centres_in(double f_lo, double f_hi, std::size_t *first, std::size_t *last) const {
    if (std::isnan(f_lo) || std::isnan(f_hi) || f_lo > f_hi) return false;
    *first = first_at_or_above(f_lo);
    std::size_t end = *first;
    while (end < s_.n && s_.freq[end] <= f_hi) ++end;
    *last = end;
    return end > *first;
  }

  // Nearest bin to f (the lower one on a tie).
  std::size_t nearest(double f) const {
    const std::size_t up = first_at_or_above(f);
    if (up == 0) return 0;
    if (up == s_.n) return s_.n - 1;
    return (f - s_.freq[up - 1] <= s_.freq[up] - f) ? up - 1 : up;
  }

  // Power in [f_lo, f_hi] (levels over enbw, times the overlap of each bin's
  // band), linear; the range must lie within the tiled band.
  double integrate(double f_lo, double f_hi) const {
    double sum = 0.0;
    const std::size_t n = s_.n;
    std::size_t i = first_at_or_above(f_lo);
    if (i > 0) --i;  // the bin whose band holds f_lo may be centred below it
    for (; i < n; ++i) {
      const double a = lower_edge(i), b = upper_edge(i);
      if (a >= f_hi) break;
      const double lo = a > f_lo ? a : f_lo, hi = b < f_hi ? b : f_hi;
      if (hi > lo) sum += linear(i) * (hi - lo);
    }
    return sum / s_.enbw_hz;
  }

  void marker(std::size_t i, meas_marker_t *out) const {
    out->index = i;
    out->freq_hz = s_.freq[i];
    out->level_db = db(i);
  }

 private:
  const meas_spectrum_t &s_;
};

// Prominence of the local maximum at i in dB (scipy.signal.peak_prominences:
// the lowest level on each side before a strictly higher bin or the end, the
// higher of the two, taken from the peak's level).
inline double prominence_db(const SpectrumView &v, std::size_t i) {
  const double top = v.db(i);
  double left_min = top, right_min = top;
  for (std::size_t j = i; j-- > 0;) {
    const double d = v.db(j);
    if (d > top) break;
    if (d < left_min) left_min = d;
  }
  for (std::size_t j = i + 1; j < v.size(); ++j) {
    const double d = v.db(j);
    if (d > top) break;
    if (d < right_min) right_min = d;
  }
  const double base = left_min > right_min ? left_min : right_min;
  return top - base;
}

// Local maximum: above the lower neighbour, at least the upper one (a flat
// top counts once, at its lower end); the ends never count.
inline bool local_max(const SpectrumView &v, std::size_t i) {
  if (i == 0 || i + 1 >= v.size()) return false;
  const double c = v.db(i);
  return c > v.db(i - 1) && c >= v.db(i + 1);
}

inline double to_db(double linear) { return 10.0 * std::log10(linear); }

}  // namespace qn::meas
