// Integrated measurements: channel power, adjacent-channel power and the two
// occupied-bandwidth rules.
#include <cmath>

#include "measurements/spectrum_view.hpp"

using qn::meas::SpectrumView;

namespace {

// The positive comparisons also turn away a NaN bound, since each test on NaN is false. A
// zero-width range fails too, while a range ending exactly on a band edge passes.
bool inside(const SpectrumView &v, double f_lo, double f_hi) {
  return f_hi > f_lo && f_lo >= v.band_lo() && f_hi <= v.band_hi();
}

// Lowest f in the range at which the power accumulated from f_lo, spread
// evenly over each bin's band, reaches target.
double crossing(const SpectrumView &v, double f_lo, double f_hi, double target) {
  double c = 0.0;
  std::size_t i = v.first_at_or_above(f_lo);
  // The bin before the first centre at or above f_lo may have a band that still reaches past f_lo,
  // so the walk starts there to count that partial share.
  if (i > 0) --i;
  for (; i < v.size(); ++i) {
    const double a = v.lower_edge(i) > f_lo ? v.lower_edge(i) : f_lo;
    const double b = v.upper_edge(i) < f_hi ? v.upper_edge(i) : f_hi;
    if (a >= f_hi) break;
    if (!(b > a)) continue;
    const double density = v.linear(i) / v.enbw();
    const double piece = density * (b - a);
    // With c = 3, target = 5, density = 2 per Hz and a = 100 Hz, the result is 100 + (5 - 3) / 2 =
    // 101 Hz. Requiring a positive piece keeps a bin with no power from being the divisor.
    if (piece > 0.0 && c + piece >= target) return a + (target - c) / density;
    c += piece;
  }
  // Rounding can leave the sum a little under target after the last bin, so the top of the range
  // stands in for the crossing.
  return f_hi;
}

// Where the level crosses thr between bin `below` (under it) and its
// neighbour `above`, linearly in dB.
double edge_between(const SpectrumView &v, std::size_t below, std::size_t above, double thr) {
  const double d0 = v.db(below), d1 = v.db(above);
  // An infinite level would make t infinity over infinity, which is NaN, so the bin centre is
  // returned instead.
  if (std::isinf(d0)) return v.freq(below);
  // The caller ensures d0 < thr <= d1, so the divisor is positive and t lies in (0, 1]. Levels of
  // -62 and -58 with thr at -60 give t = 0.5, halfway between the centres.
  const double t = (thr - d0) / (d1 - d0);
  return v.freq(below) + t * (v.freq(above) - v.freq(below));
}

}  // namespace

extern "C" {

QN_API int meas_channel_power(const meas_spectrum_t *s, double f_lo, double f_hi, double *power_db) {
  if (!power_db || !SpectrumView::valid(s)) return ERR_INVAL;
  const SpectrumView v(*s);
  if (!inside(v, f_lo, f_hi)) return ERR_INVAL;
  *power_db = qn::meas::to_db(v.integrate(f_lo, f_hi));
  return 0;
}

QN_API size_t meas_acpr(const meas_spectrum_t *s, double centre_hz, double main_bw_hz, const double *offsets_hz,
                        const double *bandwidths_hz, size_t n_offsets, meas_channel_t *out, size_t out_cap) {
  if (!out || (n_offsets && (!offsets_hz || !bandwidths_hz)) || !SpectrumView::valid(s)) return 0;
  // The result needs 1 + 2 * n_offsets entries. Dividing the capacity avoids an overflow in that
  // product: out_cap = 5 admits two offsets, out_cap = 4 only one.
  if (out_cap == 0 || n_offsets > (out_cap - 1) / 2) return 0;
  const SpectrumView v(*s);
  if (!(main_bw_hz > 0.0) || !inside(v, centre_hz - main_bw_hz / 2, centre_hz + main_bw_hz / 2)) return 0;
  // Every offset is checked before anything is written, so a return of 0 leaves out untouched.
  for (std::size_t j = 0; j < n_offsets; ++j) {
    const double off = offsets_hz[j], bw = bandwidths_hz[j];
    if (!(off > 0.0) || !(bw > 0.0) || !std::isfinite(off) || !std::isfinite(bw)) return 0;
    if (!inside(v, centre_hz - off - bw / 2, centre_hz - off + bw / 2) ||
        !inside(v, centre_hz + off - bw / 2, centre_hz + off + bw / 2))
      return 0;
  }
  const double main = qn::meas::to_db(v.integrate(centre_hz - main_bw_hz / 2, centre_hz + main_bw_hz / 2));
  out[0] = meas_channel_t{centre_hz, main_bw_hz, main, 0.0};
  for (std::size_t j = 0; j < n_offsets; ++j) {
    for (int side = 0; side < 2; ++side) {
      const double c = side ? centre_hz + offsets_hz[j] : centre_hz - offsets_hz[j];
      const double bw = bandwidths_hz[j];
      const double p = qn::meas::to_db(v.integrate(c - bw / 2, c + bw / 2));
      // Entry 0 is the main channel; offset j then puts its lower side at 1 + 2j and its upper
      // side at 2 + 2j. The last field is the level relative to main, a difference because both
      // are in dB.
      out[1 + 2 * j + static_cast<std::size_t>(side)] = meas_channel_t{c, bw, p, p - main};
    }
  }
  return 1 + 2 * n_offsets;
}

QN_API int meas_obw_percent(const meas_spectrum_t *s, double f_lo, double f_hi, double fraction, double *lo_hz,
                            double *hi_hz) {
  if (!lo_hz || !hi_hz || !(fraction > 0.0 && fraction < 1.0) || !SpectrumView::valid(s)) return ERR_INVAL;
  const SpectrumView v(*s);
  if (!inside(v, f_lo, f_hi)) return ERR_INVAL;
  const double total = v.integrate(f_lo, f_hi);
  // Without power there is nothing to split. Otherwise the remainder is shared equally between the
  // two ends: a fraction of 0.99 puts the edges at 0.005 and 0.995 of total.
  if (!(total > 0.0)) return ERR_INVAL;
  *lo_hz = crossing(v, f_lo, f_hi, (1.0 - fraction) / 2.0 * total);
  *hi_hz = crossing(v, f_lo, f_hi, (1.0 + fraction) / 2.0 * total);
  return 0;
}

QN_API int meas_obw_xdb(const meas_spectrum_t *s, double f_lo, double f_hi, double x_db, double *lo_hz,
                        double *hi_hz) {
  if (!lo_hz || !hi_hz || !(x_db > 0.0) || !std::isfinite(x_db) || !SpectrumView::valid(s)) return ERR_INVAL;
  const SpectrumView v(*s);
  std::size_t first, last;
  if (!v.centres_in(f_lo, f_hi, &first, &last)) return ERR_INVAL;
  std::size_t top = first;
  // The strict comparison keeps the lowest-frequency bin when several share the highest level.
  for (std::size_t i = first + 1; i < last; ++i)
    if (v.db(i) > v.db(top)) top = i;
  const double thr = v.db(top) - x_db;
  // l and r grow outwards from the peak while the next bin is at or above thr, so the first dip
  // below it ends the run, even if the level rises again further out.
  std::size_t l = top, r = top;
  while (l > first && !(v.db(l - 1) < thr)) --l;
  while (r + 1 < last && !(v.db(r + 1) < thr)) ++r;
  // A run touching either end of the range has no crossing there. Passing this test also
  // guarantees that bins l - 1 and r + 1 exist and lie under thr, as edge_between needs.
  if (l == first || r + 1 == last) return ERR_INVAL;
  *lo_hz = edge_between(v, l - 1, l, thr);
  *hi_hz = edge_between(v, r + 1, r, thr);
  return 0;
}

}  // extern "C"
