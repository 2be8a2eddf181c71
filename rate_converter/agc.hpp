// Automatic gain control record and its per-sample step, shared with the
// rate converter, which fuses the sample step into its controlled loop.
#pragma once

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "quenra/quenra.h"
#include "rate_converter/agc_kernels.hpp"

namespace qn {

constexpr double kAgcDbAmpLimit = 6159.073711285056;  // 20 log10(2^1023)
constexpr double kAgcPowerMax = 0x1p257;              // measured powers saturate here

// 10^(x/20) by a fourth-order polynomial on the fractional octave; part of
// the AGC's definition. 0 below range or for NaN, 2^1023 above (which rounds
// to +inf as a float).
inline double fast_db_to_amp(double x) noexcept {
  if (!(x >= -kAgcDbAmpLimit)) return 0.0;
  if (x > kAgcDbAmpLimit) return 0x1p1023;
  const double t = x * 0.16609640474436813;  // log2(10) / 20
  const double k = std::floor(t);
  const double u = (t - k) * 0.6931471805599453;
  const double p = 1 + u * (1 + u * (0.5 + u * (0.16666666666666666 + u * 0.041666666666666664)));
  const int e = static_cast<int>(k);
  if (e < -1022) return std::ldexp(p, e);  // 2^e is subnormal
  const std::uint64_t bits = static_cast<std::uint64_t>(e + 1023) << 52;
  double two_e;
  std::memcpy(&two_e, &bits, sizeof two_e);
  return p * two_e;
}

// 10 log10(P) for 0 <= P <= 2^257 from the exponent and an atanh series of
// the mantissa; part of the AGC's definition.
inline double fast_power_db(double P) noexcept {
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
// [0, 2^257].
inline double agc_level_db(double level) noexcept {
  if (level < 0) return -300.00004019312837;
  if (!(level <= kAgcPowerMax)) return 773.6470888564317;  // 257 * 10 log10(2), also NaN
  return fast_power_db(level);
}

// A gain beyond float range is held at FLT_MAX, so that silence times the
// gain stays 0 instead of becoming 0 * inf = NaN (which the clamp would turn
// into -clamp).
inline float agc_saturate_gain(double g) noexcept {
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
  qn::AgcBlockKernel block_kernel = nullptr;  // block mode's sample loop, chosen at create
};

// fmaxf and fminf as the x86-64 C library computes them (x > y ? x : y and
// x < y ? x : y, an operand that is a quiet NaN yielding the other), inline:
// a libm call per component was most of the block loop's cost.
inline float agc_fmax(float x, float y) noexcept {
  if (y != y) return x;
  if (x != x) return y;
  return x > y ? x : y;
}
inline float agc_fmin(float x, float y) noexcept {
  if (y != y) return x;
  if (x != x) return y;
  return x < y ? x : y;
}

// Block mode's step for sample j of a k-sample block: the gain ramps
// linearly from g_prev and reaches g_prev + step on the last sample; the
// gained sample's power is added to `power` (re^2, then im^2), and the
// output is clamped to [-c, c].
inline cf32 agc_block_sample(cf32 x, std::size_t j, double g_prev, double step, double inv_k, float c,
                             float &power) noexcept {
  const float g = qn::agc_saturate_gain(static_cast<double>(j + 1) * step * inv_k + g_prev);
  const cf32 y{x.re * g, x.im * g};
  power += y.re * y.re;
  power += y.im * y.im;
  return cf32{agc_fmin(agc_fmax(y.re, -c), c), agc_fmin(agc_fmax(y.im, -c), c)};
}

// Sample mode's once-per-period gain update and publication.
void agc_update_gain(agc_t *a) noexcept;

// Sample mode: one input sample to one output sample. The gain is refreshed
// at the start of each update period and held across it; the level detector
// runs on every sample.
inline cf32 agc_sample_step(agc_t *a, cf32 x) noexcept {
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
