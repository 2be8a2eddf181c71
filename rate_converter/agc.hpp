// Automatic gain control record and its per-sample step, shared with the
// rate converter, which fuses the sample step into its controlled loop.
#pragma once

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "quenra/quenra.h"
#include "rate_converter/agc_kernels.hpp"

// The helpers below have internal linkage: the SIMD translation units that
// inline them are built with other instruction sets, and an out-of-line copy
// of theirs must never stand in for the baseline one.
namespace qn {

constexpr double kAgcDbAmpLimit = 6159.073711285056;  // 20 log10(2^1023)
constexpr double kAgcPowerMax = 0x1p257;              // measured powers saturate here

// 10^(x/20) by a fourth-order polynomial on the fractional octave; part of
// the AGC's definition. 0 below range or for NaN, 2^1023 above (which rounds
// to +inf as a float).
static inline double fast_db_to_amp(double x) noexcept {
  if (!(x >= -kAgcDbAmpLimit)) return 0.0;
  if (x > kAgcDbAmpLimit) return 0x1p1023;
  const double t = x * 0.16609640474436813;  // log2(10) / 20
  const double k = std::floor(t);
  const double u = (t - k) * 0.6931471805599453;
  const double p = 1 + u * (1 + u * (0.5 + u * (0.16666666666666666 + u * 0.041666666666666664)));
  const int e = static_cast<int>(k);
  if (e < -1022) {
    // 2^e is subnormal, but exact: x >= -kAgcDbAmpLimit keeps e >= -1024, so
    // p * 2^e is ldexp(p, e) with one rounding, and no library call.
    const std::uint64_t sub = std::uint64_t{1} << (e + 1074);
    double two_e;
    std::memcpy(&two_e, &sub, sizeof two_e);
    return p * two_e;
  }
  const std::uint64_t bits = static_cast<std::uint64_t>(e + 1023) << 52;
  double two_e;
  std::memcpy(&two_e, &bits, sizeof two_e);
  return p * two_e;
}

// 10 log10(P) for 0 <= P <= 2^257 from the exponent and an atanh series of
// the mantissa; part of the AGC's definition.
static inline double fast_power_db(double P) noexcept {
  const double q = P + 1e-30;
  std::uint64_t bits;
  std::memcpy(&bits, &q, sizeof bits);
  const int e = static_cast<int>((bits >> 52) & 0x7FF) - 1023;
  const std::uint64_t mbits = (bits & 0x000FFFFFFFFFFFFFull) | 0x3FF0000000000000ull;
  double m;
  std::memcpy(&m, &mbits, sizeof m);
  const double s = (m - 1) / (m + 1);
  return 3.010299956639812 * (e + 2.885390081777927 * s * (1 + s * s / 3));
}

// fast_power_db of a smoothed level, which only overflow can push out of
// [0, 2^257]; power_db is fast_power_db or a variant with the same bits.
template <class PowerDb>
static inline double agc_level_db_with(double level, PowerDb power_db) noexcept {
  if (level < 0) return -300.00004019312837;
  if (!(level <= kAgcPowerMax)) return 773.6470888564317;  // 257 * 10 log10(2), also NaN
  return power_db(level);
}
static inline double agc_level_db(double level) noexcept { return agc_level_db_with(level, fast_power_db); }

// A gain beyond float range is held at FLT_MAX, so that silence times the
// gain stays 0 instead of becoming 0 * inf = NaN (which the clamp would turn
// into -clamp).
static inline float agc_saturate_gain(double g) noexcept {
  const float f = static_cast<float>(g);
  if (f > FLT_MAX) return FLT_MAX;
  if (f < -FLT_MAX) return -FLT_MAX;
  return f;
}

}  // namespace qn

struct agc_t {
  double ref_db = 0;             // dB, level the loop drives the measurement to
  double loop_gain = 0;          // per sample: gain moves 4 * loop_gain dB per dB of error
  double alpha = 0;              // level smoothing factor; >= 1 means none
  std::uint64_t block_len = 8;   // samples per gain update in block mode; 0 counts as 1
  double clamp_db = 120.0;       // dB of amplitude, output clamp
  std::uint64_t update_period = 1;  // samples per gain update in sample mode; 0 counts as 1
  double gain_db = 0;            // dB, integrated gain
  double level = 0;              // linear mean power, smoothed
  double gain_lin = 1.0;         // linear amplitude last derived from gain_db
  std::uint64_t counter = 0;     // samples since the last sample-mode gain update
  float clamp = 0;               // linear output clamp of sample mode
  qn_tlm_t *tlm = nullptr;       // attached ring (not owned), or null
  int probe_gain = 0;            // probe id of gain_db
  int probe_level = 0;           // probe id of the level in dB
  qn::AgcRunKernel run_kernel = nullptr;  // block mode's loop over a call, chosen at create
};

// fmaxf and fminf as the x86-64 C library computes them (x > y ? x : y and
// x < y ? x : y, an operand that is a quiet NaN yielding the other), inline:
// a libm call per component was most of the block loop's cost.
static inline float agc_fmax(float x, float y) noexcept {
  if (y != y) return x;
  if (x != x) return y;
  return x > y ? x : y;
}
static inline float agc_fmin(float x, float y) noexcept {
  if (y != y) return x;
  if (x != x) return y;
  return x < y ? x : y;
}

// Block mode's step for sample j of a k-sample block: the gain ramps
// linearly from g_prev and reaches g_prev + step on the last sample; the
// gained sample's power is added to `power` (re^2, then im^2), and the
// output is clamped to [-c, c].
static inline cf32 agc_block_sample(cf32 x, std::size_t j, double g_prev, double step, double inv_k, float c,
                             float &power) noexcept {
  const float g = qn::agc_saturate_gain(static_cast<double>(j + 1) * step * inv_k + g_prev);
  const cf32 y{x.re * g, x.im * g};
  power += y.re * y.re;
  power += y.im * y.im;
  return cf32{agc_fmin(agc_fmax(y.re, -c), c), agc_fmin(agc_fmax(y.im, -c), c)};
}

// Sample mode's once-per-period gain update and publication.
void agc_update_gain(agc_t *a) noexcept;

// Emits gain and level to the attached telemetry ring, if any.
void agc_publish(agc_t *a, double gain_db, double level_db) noexcept;

namespace qn {

// One block of block mode: the gain target from gain_db, the ramp from
// g_prev and the summed power from block(), the mean power into the level,
// and the level's error into gain_db; g_prev becomes the block's target.
// power_db is fast_power_db or a variant with the same bits; kPublish says a
// telemetry ring is attached (the loop without one makes no call that could
// spill its state).
template <bool kPublish, class Block, class PowerDb>
static inline void agc_run_block(agc_t *a, const cf32 *in, cf32 *out, std::size_t k, double alpha, double mu,
                                 double inv_k, float c, double ref_db, Block block, PowerDb power_db, double &g_prev,
                                 double &gain_db, double &level) noexcept {
  const double g_new = fast_db_to_amp(gain_db);
  const double step = g_new - g_prev;
  const float power = block(in, out, k, g_prev, step, inv_k, c);
  double pm = static_cast<double>(power) * inv_k;
  if (pm < 0) pm = 0;
  if (!(pm <= kAgcPowerMax)) pm = kAgcPowerMax;
  double level_db;
  if (alpha >= 1) {
    level = pm;
    level_db = power_db(pm);
  } else {
    level = level + (pm - level) * alpha;
    level_db = agc_level_db_with(level, power_db);
  }
  gain_db += (ref_db - level_db) * mu;
  if (kPublish) agc_publish(a, gain_db, level_db);
  g_prev = g_new;
}

// Block mode over one call, block by block. Every variant of the call loop
// instantiates this with its block loop and its fast_power_db, or runs
// agc_run_block itself for the blocks its own loop does not take.
template <bool kPublish, class Block, class PowerDb>
static inline void agc_run_blocks(agc_t *a, const cf32 *in, cf32 *out, std::size_t n, const AgcCall &call,
                                  Block block, PowerDb power_db) noexcept {
  const std::size_t size = call.block;
  const double ref_db = a->ref_db;
  // 1 / k once per call: a division per block would take the divider from
  // the two divisions on the chain.
  const double inv_full = 1.0 / static_cast<double>(size);
  const double inv_last = 1.0 / static_cast<double>(n % size ? n % size : size);
  double g_prev = a->gain_lin, gain_db = a->gain_db, level = a->level;
  for (std::size_t at = 0; at < n; at += size) {
    const bool whole = n - at >= size;
    agc_run_block<kPublish>(a, in + at, out + at, whole ? size : n - at, whole ? call.alpha_full : call.alpha_last,
                            whole ? call.mu_full : call.mu_last, whole ? inv_full : inv_last, call.c, ref_db, block,
                            power_db, g_prev, gain_db, level);
  }
  a->gain_db = gain_db;
  a->level = level;
  a->gain_lin = g_prev;
}

template <class Block, class PowerDb>
static inline void agc_run_blocks(agc_t *a, const cf32 *in, cf32 *out, std::size_t n, const AgcCall &call,
                                  Block block, PowerDb power_db) noexcept {
  if (a->tlm)
    agc_run_blocks<true>(a, in, out, n, call, block, power_db);
  else
    agc_run_blocks<false>(a, in, out, n, call, block, power_db);
}

}  // namespace qn

// Sample mode: one input sample to one output sample. The gain is refreshed
// at the start of each update period and held across it; the level detector
// runs on every sample.
static inline cf32 agc_sample_step(agc_t *a, cf32 x) noexcept {
  if (a->counter == 0) a->gain_lin = qn::fast_db_to_amp(a->gain_db);
  const float g = qn::agc_saturate_gain(a->gain_lin);
  const cf32 y{x.re * g, x.im * g};
  const double re = y.re, im = y.im;
  double p = re * re + im * im;
  if (!(p >= 0 && p <= qn::kAgcPowerMax)) p = qn::kAgcPowerMax;
  a->counter += 1;
  if (a->alpha >= 1)
    a->level = p;
  else
    a->level = a->level + (p - a->level) * a->alpha;
  const std::uint64_t period = a->update_period ? a->update_period : 1;
  if (a->counter >= period) agc_update_gain(a);
  const float c = a->clamp;
  return cf32{agc_fmin(c, agc_fmax(-c, y.re)), agc_fmin(c, agc_fmax(-c, y.im))};
}
