// Constant-false-alarm-rate detector over the time-frequency plane of the
// analyser's frames: cell averaging and the ordered statistic, with a
// threshold factor solved at create for every training count a cell of the
// plane can have (edges included).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "analyser/analyser.hpp"
#include "core/alloc.hpp"
#include "core/buffer.hpp"
#include "core/special_functions.hpp"
#include "core/state_blob.hpp"
#include "quenra/quenra.h"

struct cfar_t {
  // Configuration.
  std::size_t bins = 0;
  int method = CFAR_CELL_AVERAGE;
  std::size_t guard_f = 0, guard_t = 0;  // cells each side
  std::size_t reach_f = 0, reach_t = 0;  // guard + train, each side
  std::size_t training = 0;              // N, the interior training count
  double rank = 0.0;                     // ordered statistic: k = ceil(rank * n)
  std::size_t slots = 0;                 // 2 reach_t + 1 frames held
  qn::Buffer<std::uint32_t> full_count;  // per bin: in-band cells of a whole training row
  qn::Buffer<std::uint32_t> wing_count;  // per bin: the same less the guard
  qn::Buffer<double> factor;             // per count 0..N: threshold / noise estimate, NaN unreachable
  qn::Buffer<double> noise_scale;        // per count (ordered statistic): noise mean / k-th value
  qn::Buffer<double> gather;             // ordered statistic: one cell's training values
  qn::Buffer<double> acc;                // cell averaging: one frame's training sums

  // Streaming state.
  std::uint64_t frames_in = 0;    // frames of this plane taken
  std::uint64_t frames_out = 0;   // frames of this plane tested
  qn::Buffer<double> ring;        // slots frames of powers, frame f at slot f % slots
  qn::Buffer<double> full_sum;    // cell averaging: per slot and bin, the whole row's sum
  qn::Buffer<double> wing_sum;    // cell averaging: per slot and bin, the row less the guard
};

namespace {

constexpr std::size_t kMaxBins = std::size_t{1} << 24;
constexpr std::size_t kMaxReach = std::size_t{1} << 12;
constexpr std::size_t kMaxTraining = std::size_t{1} << 20;
constexpr std::size_t kMaxOrderedTraining = std::size_t{1} << 13;
// Quadrature intervals of the ordered statistic's integral (Simpson in ln y).
constexpr int kQuadrature = 2048;

// Cells of [i - r, i + r] inside [0, bins).
std::size_t in_band(std::size_t i, std::size_t r, std::size_t bins) {
  const std::size_t lo = i >= r ? i - r : 0;
  const std::size_t hi = i + r < bins ? i + r : bins - 1;
  return hi - lo + 1;
}

std::size_t interior_training(const cfar_config_t &c) {
  const std::size_t wf = c.guard_bins + c.train_bins, wt = c.guard_frames + c.train_frames;
  return (2 * wt + 1) * (2 * wf + 1) - (2 * c.guard_frames + 1) * (2 * c.guard_bins + 1);
}

// Root of a decreasing fn(L) = 0 on [lo, hi] (fn(lo) > 0 > fn(hi)) by the
// Illinois variant of regula falsi: converges superlinearly on smooth
// functions and never leaves its bracket.
template <class Fn>
double solve_decreasing(Fn fn, double lo, double hi) {
  double flo = fn(lo), fhi = fn(hi);
  int side = 0;
  for (int it = 0; it < 200 && hi - lo > 1e-13 * (1.0 + std::fabs(lo)); ++it) {
    const double x = (lo * fhi - hi * flo) / (fhi - flo);
    const double fx = fn(x);
    if (fx == 0.0) return x;
    if (fx > 0.0) {
      lo = x;
      flo = fx;
      if (side == -1) fhi /= 2;
      side = -1;
    } else {
      hi = x;
      fhi = fx;
      if (side == 1) flo /= 2;
      side = 1;
    }
  }
  return 0.5 * (lo + hi);
}

// x with cdf(x) = target for an increasing cdf, by bisection in ln x.
template <class Cdf>
double quantile(Cdf cdf, double target, double ln_lo, double ln_hi) {
  for (int it = 0; it < 200 && ln_hi - ln_lo > 1e-12; ++it) {
    const double mid = 0.5 * (ln_lo + ln_hi);
    (cdf(std::exp(mid)) < target ? ln_lo : ln_hi) = mid;
  }
  return std::exp(0.5 * (ln_lo + ln_hi));
}

// The law of Y, the k-th smallest of n independent Gamma(K, 1) values, as
// Simpson nodes in t = ln y between its 1e-30 and 1 - 1e-16 quantiles (where
// its density lives: what is left out is far below the least pfa, 1e-15), the density written in logs so that none of its
// factors underflows alone: E[h(Y)] = sum of weight[j] h(y[j]).
struct OrderStatistic {
  double K = 1.0;
  double y[kQuadrature + 1];
  double weight[kQuadrature + 1];

  OrderStatistic(double shape, std::size_t n, std::size_t k) : K(shape) {
    const double a = static_cast<double>(k), b = static_cast<double>(n - k + 1);
    // Quantiles of the k-th of n uniforms, then of the Gamma law.
    const double u_lo = quantile([&](double u) { return qn::beta_inc(a, b, u); }, 1e-30, std::log(1e-300), 0.0);
    const double v_hi = quantile([&](double v) { return qn::beta_inc(b, a, v); }, 1e-16, std::log(1e-300), 0.0);
    // y_lo has P(K, y) = u_lo, y_hi has Q(K, y) = v_hi (the upper tail, in its own digits).
    const double top = std::log(K + 100.0 * std::sqrt(K) + 800.0);
    const double t_lo =
        std::log(quantile([&](double v) { return qn::gamma_p(K, v); }, u_lo, std::log(1e-300), top));
    const double t_hi =
        std::log(quantile([&](double v) { return -qn::gamma_q(K, v); }, -v_hi, std::log(1e-300), top));
    const double log_c = qn::log_gamma(n + 1.0) - qn::log_gamma(a) - qn::log_gamma(b) - qn::log_gamma(K);
    const double step = (t_hi - t_lo) / kQuadrature;
    for (int j = 0; j <= kQuadrature; ++j) {
      const double t = t_lo + step * j;
      y[j] = std::exp(t);
      double p, q;
      qn::gamma_pq(K, y[j], &p, &q);
      double log_density = log_c + K * t - y[j];  // f(y) dy = y^(K-1) e^-y / Gamma(K) * y dt
      if (k > 1) log_density += (a - 1.0) * std::log(p);
      if (n > k) log_density += (b - 1.0) * std::log(q);
      const double w = (j == 0 || j == kQuadrature) ? 1.0 : (j % 2 ? 4.0 : 2.0);
      weight[j] = w * step / 3.0 * std::exp(log_density);
    }
  }
  double mean() const {
    double sum = 0.0;
    for (int j = 0; j <= kQuadrature; ++j) sum += weight[j] * y[j];
    return sum;
  }
  // P(X > alpha Y) for an independent Gamma(K, 1) cell X.
  double false_alarm(double alpha) const {
    double sum = 0.0;
    for (int j = 0; j <= kQuadrature; ++j) sum += weight[j] * qn::gamma_q(K, alpha * y[j]);
    return sum;
  }
};

double ca_false_alarm(double alpha, double K, double S) {
  return qn::beta_inc(S, K, 1.0 / (1.0 + alpha * K / S));
}

// ln alpha between 1e-6 and 1e18 covers every pfa the check accepts.
constexpr double kLnFactorLo = -13.815510557964274, kLnFactorHi = 41.44653167389282;

double ca_factor(double pfa, double K, double S) {
  const double lp = std::log(pfa);
  return std::exp(solve_decreasing(
      [&](double L) { return std::log(std::max(ca_false_alarm(std::exp(L), K, S), 1e-300)) - lp; }, kLnFactorLo,
      kLnFactorHi));
}

double os_factor(double pfa, const OrderStatistic &law) {
  const double lp = std::log(pfa);
  return std::exp(solve_decreasing(
      [&](double L) { return std::log(std::max(law.false_alarm(std::exp(L)), 1e-300)) - lp; }, kLnFactorLo,
      kLnFactorHi));
}

std::size_t os_rank(double rank, std::size_t n) {
  std::size_t k = static_cast<std::size_t>(std::ceil(rank * static_cast<double>(n) - 1e-9));
  return k < 1 ? 1 : (k > n ? n : k);
}

// Marks every training count some cell can have: each distinct pair of
// in-band row counts times each number of frames present before and after.
void mark_reachable(const cfar_t &c, std::uint8_t *reachable) {
  for (std::size_t i = 0; i < c.bins; ++i) {
    if (i > 0 && c.full_count[i] == c.full_count[i - 1] && c.wing_count[i] == c.wing_count[i - 1]) continue;
    for (std::size_t before = 0; before <= c.reach_t; ++before)
      for (std::size_t after = 0; after <= c.reach_t; ++after) {
        const std::size_t guard_rows = 1 + std::min(before, c.guard_t) + std::min(after, c.guard_t);
        const std::size_t full_rows = before + after + 1 - guard_rows;
        reachable[guard_rows * c.wing_count[i] + full_rows * c.full_count[i]] = 1;
      }
  }
}

bool solve_factors(cfar_t &c, const cfar_config_t &cfg) {
  qn::Buffer<std::uint8_t> reachable;
  if (!reachable.allocate(c.training + 1)) return false;
  mark_reachable(c, reachable.data());
  const double K = cfg.cell_averages;
  const double S = cfg.training_averages > 0.0 ? cfg.training_averages : static_cast<double>(c.training) * K;
  for (std::size_t n = 0; n <= c.training; ++n) {
    c.factor[n] = NAN;
    c.noise_scale[n] = NAN;
    if (!reachable[n] || n == 0) continue;
    if (c.method == CFAR_CELL_AVERAGE) {
      c.factor[n] = ca_factor(cfg.pfa, K, S * static_cast<double>(n) / static_cast<double>(c.training));
    } else {
      // 32 KiB of nodes: off the stack, and freed at once.
      auto law = qn::make_record<OrderStatistic>(K, n, os_rank(cfg.rank, n));
      if (!law) return false;
      // Y in units of the noise mean over K: E[Y] / mean = E[y_k] / K.
      const double mean_k = law->mean() / K;
      c.noise_scale[n] = 1.0 / mean_k;
      c.factor[n] = os_factor(cfg.pfa, *law) * mean_k;
    }
  }
  return true;
}

double clean(double v) { return std::isfinite(v) && v >= 0.0 ? v : 0.0; }

// Stores frame f's powers in its slot, with its row sums for cell averaging
// (summed in ascending bin order, the same wherever the plane was cut).
void take_frame(cfar_t &c, const double *power) {
  const std::size_t slot = static_cast<std::size_t>(c.frames_in % c.slots);
  double *row = c.ring.data() + slot * c.bins;
  for (std::size_t i = 0; i < c.bins; ++i) row[i] = clean(power[i]);
  ++c.frames_in;
  if (c.method != CFAR_CELL_AVERAGE) return;
  double *full = c.full_sum.data() + slot * c.bins, *wing = c.wing_sum.data() + slot * c.bins;
  for (std::size_t i = 0; i < c.bins; ++i) {
    const std::size_t lo = i >= c.reach_f ? i - c.reach_f : 0;
    const std::size_t hi = i + c.reach_f < c.bins ? i + c.reach_f : c.bins - 1;
    const std::size_t g_lo = i >= c.guard_f ? i - c.guard_f : 0;
    const std::size_t g_hi = i + c.guard_f < c.bins ? i + c.guard_f : c.bins - 1;
    double s_full = 0.0, s_wing = 0.0;
    for (std::size_t j = lo; j < g_lo; ++j) {
      s_full += row[j];
      s_wing += row[j];
    }
    for (std::size_t j = g_lo; j <= g_hi; ++j) s_full += row[j];
    for (std::size_t j = g_hi + 1; j <= hi; ++j) {
      s_full += row[j];
      s_wing += row[j];
    }
    full[i] = s_full;
    wing[i] = s_wing;
  }
}

void recompute_sums(cfar_t &c) {
  if (c.method != CFAR_CELL_AVERAGE) return;
  const std::uint64_t in = c.frames_in;
  for (std::size_t s = 0; s < c.slots; ++s) {
    c.frames_in = s;
    take_frame(c, c.ring.data() + s * c.bins);
  }
  c.frames_in = in;
}

// Tests frame t of the plane against the frames present, [0, last].
void test_frame(cfar_t &c, std::uint64_t t, std::uint64_t last, std::uint8_t *hits, double *noise) {
  const std::uint64_t first = t >= c.reach_t ? t - c.reach_t : 0;
  const std::uint64_t end = std::min<std::uint64_t>(t + c.reach_t, last);
  const double *cut = c.ring.data() + static_cast<std::size_t>(t % c.slots) * c.bins;
  std::size_t guard_rows = 0, full_rows = 0;
  if (c.method == CFAR_CELL_AVERAGE) {
    // Row by row into one sum per cell: each cell still adds its rows in
    // ascending frame order, wherever the plane was cut.
    double *sum = c.acc.data();
    std::fill(sum, sum + c.bins, 0.0);
    for (std::uint64_t f = first; f <= end; ++f) {
      const std::size_t at = static_cast<std::size_t>(f % c.slots) * c.bins;
      const bool guard_row = (f > t ? f - t : t - f) <= c.guard_t;
      const double *row = (guard_row ? c.wing_sum.data() : c.full_sum.data()) + at;
      (guard_row ? guard_rows : full_rows) += 1;
      for (std::size_t i = 0; i < c.bins; ++i) sum[i] += row[i];
    }
    for (std::size_t i = 0; i < c.bins; ++i) {
      const std::size_t n = guard_rows * c.wing_count[i] + full_rows * c.full_count[i];
      const double estimate = n ? sum[i] / static_cast<double>(n) : NAN;
      if (hits) hits[i] = n && cut[i] > c.factor[n] * estimate ? 1 : 0;
      if (noise) noise[i] = estimate;
    }
    return;
  }
  for (std::size_t i = 0; i < c.bins; ++i) {
    std::size_t n = 0;
    const std::size_t lo = i >= c.reach_f ? i - c.reach_f : 0;
    const std::size_t hi = i + c.reach_f < c.bins ? i + c.reach_f : c.bins - 1;
    for (std::uint64_t f = first; f <= end; ++f) {
      const double *row = c.ring.data() + static_cast<std::size_t>(f % c.slots) * c.bins;
      const bool guard_row = (f > t ? f - t : t - f) <= c.guard_t;
      for (std::size_t j = lo; j <= hi; ++j)
        if (!guard_row || (j > i ? j - i : i - j) > c.guard_f) c.gather[n++] = row[j];
    }
    double estimate = NAN;
    if (n) {
      const std::size_t k = os_rank(c.rank, n);
      std::nth_element(c.gather.data(), c.gather.data() + (k - 1), c.gather.data() + n);
      estimate = c.gather[k - 1] * c.noise_scale[n];
    }
    if (hits) hits[i] = n && cut[i] > c.factor[n] * estimate ? 1 : 0;
    if (noise) noise[i] = estimate;
  }
}

}  // namespace

template <>
struct qn::BlobLayout<cfar_t> {
  static constexpr BlobKind kind{{'C', 'F', 'A', 'R'}, 1};
  template <class Self, class Archive>
  static void visit(Self &c, Archive &ar) {
    // A restored detector holds at most reach_t untested frames, as one
    // that took them frame by frame.
    std::uint64_t in = c.frames_in;
    ar.field_if(c.frames_in, [&](std::uint64_t v) {
      in = v;
      return v < (std::uint64_t{1} << 62);
    });
    ar.field_if(c.frames_out, [&](std::uint64_t v) { return v <= in && in - v <= c.reach_t; });
    ar.array(c.ring.data(), c.slots * c.bins);
  }
};

extern "C" {

QN_API void cfar_config_init(cfar_config_t *cfg, size_t bins) {
  if (!cfg) return;
  std::memset(cfg, 0, sizeof *cfg);
  cfg->bins = bins;
  cfg->method = CFAR_CELL_AVERAGE;
  cfg->pfa = 1e-6;
  cfg->guard_bins = 2;
  cfg->train_bins = 8;
  cfg->guard_frames = 1;
  cfg->train_frames = 2;
  cfg->cell_averages = 1.0;
  cfg->training_averages = 0.0;
  cfg->rank = 0.75;
}

QN_API int cfar_config_size(cfar_config_t *cfg, size_t bins, double rbw_hz, double spacing_hz, size_t segment,
                            size_t hop) {
  if (!cfg || !(rbw_hz > 0.0) || !(spacing_hz > 0.0) || !std::isfinite(rbw_hz / spacing_hz) || segment < 1 ||
      hop < 1 || rbw_hz / spacing_hz > static_cast<double>(kMaxReach) / 8)
    return ERR_INVAL;
  cfg->bins = bins;
  // A tone's main lobe reaches about two noise bandwidths each side (the
  // Blackman-Harris lobe is 4 bins of the segment, its ENBW 2 bins).
  cfg->guard_bins = static_cast<std::size_t>(std::ceil(2.0 * rbw_hz / spacing_hz - 1e-9));
  cfg->train_bins = std::max<std::size_t>(8, 4 * cfg->guard_bins);
  // A plane narrower than the template: the training shrinks first (to one
  // bin each side), then the guard, so that interior cells exist.
  const std::size_t half = bins > 0 ? (bins - 1) / 2 : 0;
  if (cfg->guard_bins + cfg->train_bins > half) {
    cfg->train_bins = half > cfg->guard_bins + 1 ? half - cfg->guard_bins : 1;
    if (cfg->guard_bins + cfg->train_bins > half) cfg->guard_bins = half > 1 ? half - 1 : 0;
  }
  // Frames whose segments share samples with the cell's carry its signal.
  cfg->guard_frames = std::min((segment + hop - 1) / hop - 1, kMaxReach / 2);
  cfg->train_frames = 2;
  cfg->cell_averages = 1.0;
  cfg->training_averages = 0.0;
  return 0;
}

QN_API int cfar_config_for_analyser(cfar_config_t *cfg, const analyser_t *a) {
  if (!cfg || !a) return ERR_INVAL;
  double freqs[2];
  if (analyser_frequencies(a, freqs, 2) != 2) return ERR_INVAL;
  return cfar_config_size(cfg, a->points, a->rbw, freqs[1] - freqs[0], a->segment, a->hop_out);
}

QN_API const char *cfar_config_check(const cfar_config_t *cfg) {
  if (!cfg) return "no configuration";
  if (cfg->bins < 1 || cfg->bins > kMaxBins) return "bins must be in [1, 2^24]";
  if (cfg->method != CFAR_CELL_AVERAGE && cfg->method != CFAR_ORDERED_STATISTIC) return "unknown method";
  if (!(cfg->pfa >= 1e-15 && cfg->pfa <= 0.5)) return "pfa must be in [1e-15, 0.5]";
  if (cfg->guard_bins + cfg->train_bins > kMaxReach || cfg->guard_frames + cfg->train_frames > kMaxReach)
    return "guard plus training must be at most 4096 cells each side";
  const std::size_t n = interior_training(*cfg);
  if (n < 1) return "no training cells";
  if (n > kMaxTraining) return "more than 2^20 training cells";
  if (cfg->method == CFAR_ORDERED_STATISTIC && n > kMaxOrderedTraining)
    return "the ordered statistic takes at most 8192 training cells";
  if (!(cfg->cell_averages >= 1.0 && cfg->cell_averages <= 1e6)) return "cell_averages must be in [1, 1e6]";
  const double nk = static_cast<double>(n) * cfg->cell_averages;
  if (!(cfg->training_averages == 0.0 ||
        (cfg->training_averages >= cfg->cell_averages && cfg->training_averages <= nk)))
    return "training_averages must be 0 or in [cell_averages, N * cell_averages]";
  if (cfg->method == CFAR_ORDERED_STATISTIC && !(cfg->rank > 0.0 && cfg->rank <= 1.0))
    return "rank must be in (0, 1]";
  std::size_t cells;
  if (!qn::checked_mul(2 * (cfg->guard_frames + cfg->train_frames) + 1, cfg->bins, &cells) ||
      cells > (std::size_t{1} << 28))
    return "the frames held would exceed 2^28 cells";
  return nullptr;
}

QN_API cfar_t *cfar_create(const cfar_config_t *cfg) {
  if (cfar_config_check(cfg)) return nullptr;
  auto c = qn::make_record<cfar_t>();
  if (!c) return nullptr;
  c->bins = cfg->bins;
  c->method = cfg->method;
  c->guard_f = cfg->guard_bins;
  c->guard_t = cfg->guard_frames;
  c->reach_f = cfg->guard_bins + cfg->train_bins;
  c->reach_t = cfg->guard_frames + cfg->train_frames;
  c->training = interior_training(*cfg);
  c->rank = cfg->rank;
  c->slots = 2 * c->reach_t + 1;
  const std::size_t cells = c->slots * c->bins;
  if (!c->full_count.allocate(c->bins) || !c->wing_count.allocate(c->bins) ||
      !c->factor.allocate(c->training + 1) || !c->noise_scale.allocate(c->training + 1) ||
      !c->ring.allocate(cells))
    return nullptr;
  if (c->method == CFAR_CELL_AVERAGE) {
    if (!c->full_sum.allocate(cells) || !c->wing_sum.allocate(cells) || !c->acc.allocate(c->bins)) return nullptr;
  } else if (!c->gather.allocate(c->training)) {
    return nullptr;
  }
  for (std::size_t i = 0; i < c->bins; ++i) {
    c->full_count[i] = static_cast<std::uint32_t>(in_band(i, c->reach_f, c->bins));
    c->wing_count[i] = static_cast<std::uint32_t>(c->full_count[i] - in_band(i, c->guard_f, c->bins));
  }
  if (!solve_factors(*c, *cfg)) return nullptr;
  if (!qn::blob_fits(*c)) return nullptr;
  return c.release();
}

QN_API void cfar_destroy(cfar_t *c) { qn::destroy_record(c); }

QN_API void cfar_reset(cfar_t *c) {
  if (!c) return;
  c->frames_in = 0;
  c->frames_out = 0;
  c->ring.zero();
  c->full_sum.zero();
  c->wing_sum.zero();
}

QN_API size_t cfar_execute(cfar_t *c, const double *power, size_t n_frames, uint8_t *hits, double *noise,
                           size_t max_frames) {
  if (!c || (!power && n_frames) || (!hits && max_frames)) return 0;
  std::size_t written = 0;
  for (std::size_t f = 0; f < n_frames; ++f) {
    take_frame(*c, power + f * c->bins);
    if (c->frames_out + c->reach_t < c->frames_in) {
      const bool keep = written < max_frames;
      test_frame(*c, c->frames_out, c->frames_in - 1, keep ? hits + written * c->bins : nullptr,
                 keep && noise ? noise + written * c->bins : nullptr);
      ++c->frames_out;
      written += keep;
    }
  }
  return written;
}

QN_API size_t cfar_flush(cfar_t *c, uint8_t *hits, double *noise, size_t max_frames) {
  if (!c || (!hits && max_frames)) return 0;
  std::size_t written = 0;
  for (; c->frames_out < c->frames_in; ++c->frames_out) {
    const bool keep = written < max_frames;
    test_frame(*c, c->frames_out, c->frames_in - 1, keep ? hits + written * c->bins : nullptr,
               keep && noise ? noise + written * c->bins : nullptr);
    written += keep;
  }
  c->frames_in = 0;
  c->frames_out = 0;
  return written;
}

QN_API size_t cfar_pending(const cfar_t *c) {
  return c ? static_cast<size_t>(c->frames_in - c->frames_out) : 0;
}
QN_API size_t cfar_latency(const cfar_t *c) { return c ? c->reach_t : 0; }
QN_API size_t cfar_bins(const cfar_t *c) { return c ? c->bins : 0; }
QN_API size_t cfar_training_cells(const cfar_t *c) { return c ? c->training : 0; }

QN_API double cfar_threshold_factor(const cfar_t *c, size_t n) {
  return c && n <= c->training ? c->factor[n] : NAN;
}

QN_API double cfar_ca_false_alarm(double alpha, double cell_averages, double training_shape) {
  if (!(alpha >= 0.0) || !(cell_averages > 0.0) || !(training_shape > 0.0) || !std::isfinite(alpha + cell_averages + training_shape))
    return NAN;
  return ca_false_alarm(alpha, cell_averages, training_shape);
}

QN_API double cfar_os_false_alarm(double alpha, double cell_averages, size_t n, size_t k) {
  if (!(alpha >= 0.0) || !(cell_averages > 0.0) || k < 1 || k > n || n > kMaxOrderedTraining ||
      !std::isfinite(alpha + cell_averages))
    return NAN;
  auto law = qn::make_record<OrderStatistic>(cell_averages, n, k);
  return law ? law->false_alarm(alpha) : NAN;
}

QN_API size_t cfar_state_bytes(const cfar_t *c) { return qn::handle_state_bytes(c); }

QN_API void cfar_get_state(const cfar_t *c, void *blob) { qn::handle_get_state(c, blob); }

QN_API int cfar_set_state(cfar_t *c, const void *blob) {
  const int r = qn::handle_set_state(c, blob);
  if (r == 0) recompute_sums(*c);
  return r;
}

}  // extern "C"
