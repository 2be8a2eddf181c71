// Analyser design: every length and coefficient follows from the
// configuration here, in double precision.
#include "analyser/analyser_design.hpp"

#include <cmath>
#include <initializer_list>

#include "analyser/analyser_fft.hpp"

namespace qn {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr std::size_t kMaxSegment = std::size_t{1} << 24;
constexpr std::size_t kMaxPoints = std::size_t{1} << 24;
constexpr double kRbwTolerance = 0.005;
constexpr double kSpeedSlack = 0.0025;  // rbw error accepted for a faster transform
// Decimate while the output rate keeps this margin over the span: the last
// half-band's transition then stays wide enough for a short filter.
constexpr double kRateMargin = 1.25;

bool finite(double v) noexcept { return std::isfinite(v); }

double bessel_i0(double x) noexcept {
  // Power series; converges for every x used here (|x| <= 50).
  double sum = 1.0, term = 1.0;
  // Each term is the one before times q / k^2. For x = 2, q is 1 and the sum runs 1 + 1 + 1/4 +
  // 1/36, about 2.28. The loop ends once a term is too small to change a double.
  const double q = x * x / 4.0;
  for (int k = 1; k < 500; ++k) {
    term *= q / (static_cast<double>(k) * static_cast<double>(k));
    sum += term;
    if (term < sum * 1e-17) break;
  }
  return sum;
}

// PFFFT's lengths: multiples of 16 made of 2, 3 and 5.
bool pffft_length(std::size_t n) noexcept {
  if (n < 16 || n % 16) return false;
  for (std::size_t p : {2u, 3u, 5u})
    while (n % p == 0) n /= p;
  return n == 1;
}

// Lengths with a fast transform: the analyser's own (powers of two) and PFFFT's.
bool fast_length(std::size_t n) noexcept { return analyser_fft_length(n) || pffft_length(n); }

// How much longer than the first PFFFT length a power of two may be and
// still be taken. The analyser's own transform is 1.6 to 1.9 times PFFFT's
// speed at equal lengths, but a longer length moves the bin grid (at fs
// 2 MHz, 2048 points in place of 2000 put the bins 976.5625 Hz apart, off
// the round frequencies users read), changes the default number of points,
// and every configuration already meets its speed: so only an equal length.
constexpr double kOwnReach = 1.0;

// One eighth of the length puts the window's ends 4 sigma from its middle, where the value is
// exp(-8), about 0.0003.
double gaussian_sigma(std::size_t n) noexcept { return 0.125 * static_cast<double>(n); }

// The display's window, sampled at fs_out, has a skirt periodic in fs_out:
// an edge step's 1/f skirt rises by pi x / sin(pi x) at x = offset / fs_out
// over the continuous one a full-rate analyser reads. The guard is where the
// continuous skirt is kSkirtMarginDb under the floor, and at most
// kGuardShare of fs_out, where that rise is under 1 dB.
constexpr double kSkirtMarginDb = 1.0;
constexpr double kGuardShare = 0.35;

// Longest half-band a stage may take (pairs); its taps are designed on the stack.
constexpr std::size_t kMaxPairs = 1024;

}  // namespace

// Dividing by n and not n - 1 makes the window periodic, with its peak at i = n / 2: a Hann window
// of 4 is 0, 0.5, 1, 0.5. The rectangular window takes the default branch and stays 1.
float analyser_window_value(int kind, double beta, std::size_t i, std::size_t n) noexcept {
  const double x = 2.0 * kPi * static_cast<double>(i) / static_cast<double>(n);
  double w = 1.0;
  switch (kind) {
    case ANALYSER_HANN: w = 0.5 - 0.5 * std::cos(x); break;
    case ANALYSER_BLACKMAN_HARRIS:
      w = 0.35875 - 0.48829 * std::cos(x) + 0.14128 * std::cos(2 * x) - 0.01168 * std::cos(3 * x);
      break;
    case ANALYSER_FLATTOP:
      w = 0.21557895 - 0.41663158 * std::cos(x) + 0.277263158 * std::cos(2 * x) - 0.083578947 * std::cos(3 * x) +
          0.006947368 * std::cos(4 * x);
      break;
    case ANALYSER_KAISER: {
      const double r = 2.0 * static_cast<double>(i) / static_cast<double>(n) - 1.0;
      const double s = 1.0 - r * r;
      w = bessel_i0(beta * std::sqrt(s > 0.0 ? s : 0.0)) / bessel_i0(beta);
      break;
    }
    case ANALYSER_GAUSSIAN: {
      const double d = (static_cast<double>(i) - 0.5 * static_cast<double>(n)) / gaussian_sigma(n);
      w = std::exp(-0.5 * d * d);
      break;
    }
    default: break;
  }
  return static_cast<float>(w);
}

// Equivalent noise bandwidth in bins, n * sum(w^2) / sum(w)^2: 1 for a flat window, and 4 * 1.5 /
// 4 = 1.5 for a Hann window of 4. It evaluates all n values on each call, so the repeated calls in
// analyser_plan are most of its cost for long segments.
double analyser_window_enbw(int kind, double beta, std::size_t n) noexcept {
  double s1 = 0.0, s2 = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double w = analyser_window_value(kind, beta, i, n);
    s1 += w;
    s2 += w * w;
  }
  return s1 > 0.0 ? static_cast<double>(n) * s2 / (s1 * s1) : 0.0;
}

double analyser_default_overlap(int kind) noexcept {
  switch (kind) {
    case ANALYSER_RECT: return 0.0;
    case ANALYSER_HANN: return 0.5;
    case ANALYSER_BLACKMAN_HARRIS: return 0.661;
    case ANALYSER_FLATTOP: return 0.8;
    default: return 0.75;  // Kaiser and Gaussian: wide main lobes
  }
}

double analyser_window_reach(int kind, double beta) noexcept {
  // The skirt of an L-point window at half-integer bins (where its
  // sidelobes peak), outward on a grid dense near the main lobe and 3 %
  // apart beyond; a skirt still above the floor at L/4 is carried on at
  // 6 dB per octave (the slowest decay, that of an edge step). The reach is
  // the grid point after the last one above the floor.
  constexpr std::size_t L = 4096;
  static_assert(L % 64 == 0, "anchors every 64 samples");
  float w[L];  // the values the analyser windows with
  double peak = 0.0;
  for (std::size_t i = 0; i < L; ++i) peak += w[i] = analyser_window_value(kind, beta, i, L);
  const double floor_power = std::pow(10.0, -(kChainFloorDb + kSkirtMarginDb) / 10.0) * peak * peak;
  auto power_at = [&](double k) {
    double re = 0.0, im = 0.0;
    const double step = -2.0 * kPi * k / static_cast<double>(L);
    const double sr = std::cos(step), si = std::sin(step);
    for (std::size_t i0 = 0; i0 < L; i0 += 64) {
      double zr = std::cos(step * static_cast<double>(i0)), zi = std::sin(step * static_cast<double>(i0));
      for (std::size_t i = i0; i < i0 + 64; ++i) {
        re += static_cast<double>(w[i]) * zr, im += static_cast<double>(w[i]) * zi;
        const double t = zr * sr - zi * si;
        zi = zr * si + zi * sr, zr = t;
      }
    }
    return re * re + im * im;
  };
  double last_above = 0.0, next = 0.5;
  double k = 0.5, level = 0.0;
  while (k <= static_cast<double>(L / 4)) {
    level = power_at(k);
    if (level >= floor_power) last_above = k, next = 0.0;
    else if (next == 0.0) next = k;
    k = k < 64.0 ? k + 1.0 : std::floor(k * 1.03) + 0.5;
  }
  if (level >= floor_power) return last_above * std::sqrt(level / floor_power) * 1.03;
  return next > last_above ? next : last_above + 1.0;
}

void analyser_halfband_taps(std::size_t pairs, double beta, float *taps, float *centre) noexcept {
  // h(d) = sin(pi d / 2) / (pi d) * kaiser(d) at odd d, centre exactly 0.5;
  // the odd taps scaled in double to sum to 0.25 a side before rounding, so
  // the DC gain is 1 (levels read true) and the gain at fs/2 is 0: a tone
  // there, which every stage folds onto DC, meets nothing but rounding.
  const double half = static_cast<double>(2 * pairs - 1);  // (taps - 1) / 2
  auto tap = [&](std::size_t k) {
    const double d = static_cast<double>(2 * (pairs - k) - 1);
    const double r = d / half;
    const double w = bessel_i0(beta * std::sqrt(1.0 - r * r)) / bessel_i0(beta);
    return std::sin(kPi * d / 2.0) / (kPi * d) * w;
  };
  double side = 0.0;
  for (std::size_t k = 0; k < pairs; ++k) side += tap(k);
  for (std::size_t k = 0; k < pairs; ++k) taps[k] = static_cast<float>(tap(k) * (0.25 / side));
  *centre = 0.5f;
}

double analyser_halfband_alias_peak(std::size_t pairs, double beta, double lo) noexcept {
  if (pairs > kMaxPairs) return 1.0;
  float taps[kMaxPairs], centre;
  analyser_halfband_taps(pairs, beta, taps, &centre);
  // Eight points per ripple of a filter 4 * pairs long, both ends included.
  const std::size_t n = 16 + static_cast<std::size_t>(std::ceil(32.0 * static_cast<double>(pairs) * (0.5 - lo)));
  double worst = 0.0;
  for (std::size_t j = 0; j <= n; ++j) {
    const double f = lo + (0.5 - lo) * static_cast<double>(j) / static_cast<double>(n);
    double h = centre;
    for (std::size_t k = 0; k < pairs; ++k)
      h += 2.0 * static_cast<double>(taps[k]) * std::cos(2.0 * kPi * f * static_cast<double>(2 * (pairs - k) - 1));
    worst = std::fabs(h) > worst ? std::fabs(h) : worst;
  }
  return worst;
}

namespace {

// The shortest half-band (pairs, beta) whose alias peak over [lo, 0.5] is
// kStopMarginDb under the chain's floor: pairs upward from a little under
// Kaiser's estimate, at each a few betas (a wide transition trades for a
// lower stopband). False when none within kMaxPairs does.
bool design_stage(double lo, std::size_t *pairs, double *beta) noexcept {
  const double limit = std::pow(10.0, -(kChainFloorDb + kStopMarginDb) / 20.0);
  const double df = 2.0 * lo - 0.5;  // transition, cycles per input sample
  const double order = (kChainFloorDb - 7.95) / (2.285 * 2.0 * kPi * df);
  std::size_t first = static_cast<std::size_t>(0.75 * (order + 2.0) / 4.0);
  if (first < 2) first = 2;
  for (std::size_t n = first; n <= kMaxPairs; ++n)
    for (double stop_db = kChainFloorDb - 10.0; stop_db <= kChainFloorDb + 55.0; stop_db += 5.0) {
      const double b = 0.1102 * (stop_db - 8.7);
      if (analyser_halfband_alias_peak(n, b, lo) <= limit) {
        *pairs = n, *beta = b;
        return true;
      }
    }
  return false;
}

// Plan decimation 2^k with the given guard into p (whose checked fields are
// set); false, with *why, when it cannot realise the request.
bool try_decimation(const analyser_config_t &c, std::size_t k, double guard, AnalyserPlan &p,
                    const char **why) noexcept {
  const double fs_out = std::ldexp(c.fs, -static_cast<int>(k));
  const double big = analyser_window_enbw(c.window, c.kaiser_beta, 4096);
  double n_est = std::round(big * fs_out / p.rbw);
  if (!(n_est <= static_cast<double>(kMaxSegment))) {
    *why = "rbw too narrow: the segment would exceed 2^24 samples";
    return false;
  }
  std::size_t n = n_est < 4.0 ? 4 : static_cast<std::size_t>(n_est);
  for (int it = 0; it < 6; ++it) {
    const double e = analyser_window_enbw(c.window, c.kaiser_beta, n);
    const double want = std::round(e * fs_out / p.rbw);
    const std::size_t next = want < 4.0 ? 4 : static_cast<std::size_t>(want);
    if (next == n) break;
    n = next;
  }
  // The neighbour closest to the request.
  std::size_t best = n;
  double best_err = 1e300;
  for (std::size_t cand = n > 5 ? n - 1 : 4; cand <= n + 1; ++cand) {
    const double err = std::fabs(analyser_window_enbw(c.window, c.kaiser_beta, cand) * fs_out /
                                     static_cast<double>(cand) / p.rbw - 1.0);
    if (err < best_err) best_err = err, best = cand;
  }
  if (best_err > kRbwTolerance) {
    *why = "rbw too wide to realise within 0.5 % (segment too short)";
    return false;
  }
  // Segments a little shorter than the best one still realise the rbw
  // within kSpeedSlack; the shortest of them lets the transform drop to
  // a faster length (a power of two where one is in reach).
  const double e_best = analyser_window_enbw(c.window, c.kaiser_beta, best);
  const double shortest = std::ceil(e_best * fs_out / (p.rbw * (1.0 + kSpeedSlack)));
  const std::size_t n_lo = shortest < 4.0 ? 4 : (static_cast<std::size_t>(shortest) < best
                                                     ? static_cast<std::size_t>(shortest) : best);
  // The first length of a kind in reach that puts the span on whole bins,
  // else the first of that kind.
  auto first_length = [&](bool (*kind)(std::size_t) noexcept, bool *aligned) {
    std::size_t first = 0;
    for (std::size_t m = n_lo; m <= 2 * best + 64 && m <= (std::size_t{1} << 26); ++m) {
      if (!kind(m)) continue;
      if (!first) first = m;
      const double bins = p.span * static_cast<double>(m) / fs_out;
      if (std::fabs(bins - std::round(bins)) <= 1e-9 * bins) {
        *aligned = true;
        return m;
      }
    }
    *aligned = false;
    return first;
  };
  bool any_aligned = false, own_aligned = false;
  std::size_t nfft = first_length(fast_length, &any_aligned);
  const std::size_t own = first_length(analyser_fft_length, &own_aligned);
  if (own && (own_aligned || !any_aligned) &&
      static_cast<double>(own) <= kOwnReach * static_cast<double>(nfft))
    nfft = own;
  if (!nfft) {
    *why = "rbw too narrow for the transform";
    return false;
  }
  n = best < nfft ? best : nfft;
  if (std::fabs(analyser_window_enbw(c.window, c.kaiser_beta, n) * fs_out / static_cast<double>(n) / p.rbw - 1.0) >
      kRbwTolerance)
    n = best;  // the exact check: never trade the tolerance for speed
  const double bin_hz = fs_out / static_cast<double>(nfft);
  double span_bins = p.span / bin_hz;
  const bool aligned = std::fabs(span_bins - std::round(span_bins)) <= 1e-9 * span_bins;
  if (aligned) span_bins = std::round(span_bins);
  const double whole = aligned ? span_bins : std::floor(span_bins);
  if (whole < 1.0) {
    *why = "rbw too wide for the span (fewer than two bins across it)";
    return false;
  }
  const double passband = 0.5 * p.span + guard + bin_hz;
  if (k > 0 && !(passband < 0.45 * fs_out)) {
    *why = "rbw too wide for the span";
    return false;
  }
  if (!(whole + 1.0 <= static_cast<double>(kMaxPoints)) && c.points == 0) {
    *why = "too many bins across the span (more than 2^24)";
    return false;
  }
  p.stages = k;
  p.decimation = std::size_t{1} << k;
  p.fs_out = fs_out;
  p.segment = n;
  p.nfft = nfft;
  p.enbw_bins = analyser_window_enbw(c.window, c.kaiser_beta, n);
  double hop = std::round(static_cast<double>(n) * (1.0 - p.overlap));
  p.hop_out = hop < 1.0 ? 1 : static_cast<std::size_t>(hop);
  p.bin_hz = bin_hz;
  p.span_bins = span_bins;
  p.points = c.points ? c.points : static_cast<std::size_t>(whole) + 1;
  p.left_bin = -static_cast<std::int64_t>(std::floor(0.5 * whole));
  p.passband = passband;
  p.guard = guard;
  std::uint64_t memory = 0;
  for (std::size_t s = 0; s < k; ++s) {
    const double rate = std::ldexp(c.fs, -static_cast<int>(s));
    if (!design_stage(0.5 - passband / rate, &p.pairs[s], &p.beta[s])) {
      *why = "rbw too wide for the span";
      return false;
    }
    memory += (std::uint64_t{1} << s) * (4 * p.pairs[s] - 2);
  }
  p.chain_memory = memory;
  p.error = nullptr;
  return true;
}

}  // namespace

AnalyserPlan analyser_plan(const analyser_config_t &c) noexcept {
  AnalyserPlan p;
  auto refuse = [&p](const char *why) {
    p.error = why;
    return p;
  };
  if (!(c.fs > 0.0) || !finite(c.fs)) return refuse("fs must be finite and > 0");
  p.span = c.span == 0.0 ? c.fs : c.span;
  if (!(p.span > 0.0) || !finite(p.span) || p.span > c.fs * (1.0 + 1e-12)) return refuse("span must be in (0, fs]");
  if (p.span > c.fs) p.span = c.fs;
  if (!finite(c.centre) || std::fabs(c.centre) + 0.5 * p.span > 0.5 * c.fs * (1.0 + 1e-12))
    return refuse("centre must keep the display inside the input band (|centre| + span/2 <= fs/2)");
  if (c.window < ANALYSER_RECT || c.window > ANALYSER_GAUSSIAN) return refuse("unknown window");
  if (c.window == ANALYSER_KAISER && !(c.kaiser_beta >= 0.0 && c.kaiser_beta <= 50.0))
    return refuse("kaiser_beta must be in [0, 50]");
  p.overlap = c.overlap < 0.0 ? analyser_default_overlap(c.window) : c.overlap;
  if (!(p.overlap >= 0.0 && p.overlap < 1.0)) return refuse("overlap must be in [0, 1)");
  if (c.detector < ANALYSER_PEAK || c.detector > ANALYSER_AVERAGE) return refuse("unknown detector");
  if (c.trace < ANALYSER_WRITE || c.trace > ANALYSER_MIN_HOLD) return refuse("unknown trace mode");
  if (c.averages < 1) return refuse("averages must be >= 1");
  if (c.unit < ANALYSER_DBFS || c.unit > ANALYSER_DBM_HZ) return refuse("unknown unit");
  if (!finite(c.ref_dbm)) return refuse("ref_dbm must be finite");
  if (c.cal_len) {
    if (!c.cal_freq || !c.cal_gain_db) return refuse("calibration table is missing its arrays");
    for (std::size_t i = 0; i < c.cal_len; ++i) {
      if (!finite(c.cal_freq[i]) || !finite(c.cal_gain_db[i])) return refuse("calibration values must be finite");
      if (i && !(c.cal_freq[i] > c.cal_freq[i - 1]))
        return refuse("calibration frequencies must be strictly increasing");
    }
  }
  if (c.start < 0) return refuse("start must be >= 0");
  if (c.start > (std::int64_t{1} << 61)) return refuse("start must be below 2^61");
  if (c.points != 0 && (c.points < 2 || c.points > kMaxPoints)) return refuse("points must be in [2, 2^24]");
  p.rbw = c.rbw == 0.0 ? p.span / 500.0 : c.rbw;
  if (!(p.rbw > 0.0) || !finite(p.rbw)) return refuse("rbw must be finite and > 0");

  // The guard: a tone within it of a display edge passes flat, and what
  // lies beyond it folds nowhere nearer than the guard, where the window's
  // skirt is under the floor. Decimations that keep it come first; only
  // when none is realisable (a skirt wider than any segment allows) does
  // the widest realisable decimation without it serve.
  const double enbw_ref = analyser_window_enbw(c.window, c.kaiser_beta, 4096);
  const double reach_hz =
      analyser_window_reach(c.window, c.kaiser_beta) * p.rbw * (1.0 + kRbwTolerance) / enbw_ref;
  const char *why = nullptr;
  for (int pass = 0; pass < 2; ++pass) {
    const double guard = pass == 0 ? reach_hz : 0.0;
    std::size_t k_max = 0;
    auto keeps_guard = [&](double fs_out) {
      return fs_out >= kRateMargin * p.span + 2.0 * guard && guard <= kGuardShare * fs_out;
    };
    while (k_max + 1 < kAnalyserMaxStages && keeps_guard(std::ldexp(c.fs, -static_cast<int>(k_max + 1)))) ++k_max;
    // The widest decimation whose last half-band can still protect the
    // display with its bins (a very wide rbw needs a wider output rate).
    for (std::size_t k = k_max + 1; k-- > 0;) {
      if (try_decimation(c, k, guard, p, &why)) return p;
    }
  }
  return refuse(why ? why : "no decimation realises this span and rbw");
}

}  // namespace qn
