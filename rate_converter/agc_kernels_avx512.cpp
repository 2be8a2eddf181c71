// Built with -mavx512f -mavx512vl -mavx512dq (no contraction): products and
// sums stay separately rounded. Block mode is latency-bound, one dependency
// chain through every block; this row shortens the chain's links only. Whole
// 8-sample blocks inside the range of lanes_take run in lanes_run, the
// others one by one through agc_run_block with the pair loop below (the floor
// one rounding instruction, the 32 vector registers keeping the loop state
// out of memory, the mantissa of the level never leaving them).
#include <immintrin.h>

#include <cfloat>
#include <cstdint>
#include <cstring>

#include "rate_converter/agc.hpp"
#include "rate_converter/agc_kernels.hpp"

namespace qn {

namespace {

// Lanes: two samples per step, as in the SSE2 block (a two-lane conversion
// and one unpack put the first squares on the chain sooner than a four-lane
// form). The gains are held at +-FLT_MAX by max and min with the limit as
// the first operand, so a NaN gain stays NaN as in the reference. The power
// chain starts from the first square itself (0 + s == s for the square s of
// a float, NaN included) and adds the others one by one in the reference
// order.
[[gnu::always_inline]] inline float block_pairs(const cf32 *in, cf32 *out, std::size_t k, double g_prev, double step,
                                                double inv_k, float c) {
  const __m128d steps = _mm_set1_pd(step), inv = _mm_set1_pd(inv_k), prev = _mm_set1_pd(g_prev);
  const __m128 top = _mm_set1_ps(FLT_MAX), bottom = _mm_set1_ps(-FLT_MAX);
  const __m128 hi = _mm_set1_ps(c), lo = _mm_set1_ps(-c);
  __m128 power = _mm_setzero_ps();
  std::size_t j = 0;
  for (; j + 2 <= k; j += 2) {
    const __m128d ramp = _mm_set_pd(static_cast<double>(j + 2), static_cast<double>(j + 1));
    __m128 g = _mm_cvtpd_ps(_mm_add_pd(_mm_mul_pd(_mm_mul_pd(ramp, steps), inv), prev));
    g = _mm_min_ps(top, _mm_max_ps(bottom, g));
    const __m128 y = _mm_mul_ps(_mm_loadu_ps(reinterpret_cast<const float *>(in + j)), _mm_unpacklo_ps(g, g));
    const __m128 sq = _mm_mul_ps(y, y);
    power = j == 0 ? sq : _mm_add_ss(power, sq);
    power = _mm_add_ss(power, _mm_movehdup_ps(sq));
    power = _mm_add_ss(power, _mm_movehl_ps(sq, sq));
    power = _mm_add_ss(power, _mm_shuffle_ps(sq, sq, 3));
    _mm_storeu_ps(reinterpret_cast<float *>(out + j), _mm_min_ps(_mm_max_ps(y, lo), hi));
  }
  float sum = _mm_cvtss_f32(power);
  if (j < k) out[j] = agc_block_sample(in[j], j, g_prev, step, inv_k, c, sum);  // an odd last sample
  return sum;
}

// fast_power_db with the mantissa taken by FP and/or (no round trip through
// an integer register on the chain); the exponent is read as there.
inline double power_db_fp(double P) {
  const double q = P + 1e-30;
  std::uint64_t bits;
  std::memcpy(&bits, &q, sizeof bits);
  const int e = static_cast<int>((bits >> 52) & 0x7FF) - 1023;
  const __m128d mantissa = _mm_castsi128_pd(_mm_set1_epi64x(0x000FFFFFFFFFFFFFll));
  const double m = _mm_cvtsd_f64(_mm_or_pd(_mm_and_pd(_mm_set_sd(q), mantissa), _mm_set_sd(1.0)));
  const double s = (m - 1) / (m + 1);
  return 3.010299956639812 * (e + 2.885390081777927 * s * (1 + s * s / 3));
}

// The default block length as a constant: the two-sample steps unroll and
// their ramp factors fold.
inline float block_any(const cf32 *in, cf32 *out, std::size_t k, double g_prev, double step, double inv_k, float c) {
  if (k == 8) return block_pairs(in, out, 8, g_prev, step, inv_k, c);
  return block_pairs(in, out, k, g_prev, step, inv_k, c);
}

// ---- whole 8-sample blocks with the loop state in every lane ------------
//
// The chain through the blocks (gain_db -> linear gain -> ramp -> summed
// power -> level -> level in dB -> gain_db) runs in 128-bit registers whose
// lanes all hold the same value, so no link waits for a broadcast or an
// extract: each sample's gain arrives in the lanes its products need, and the
// power sum is added in every lane at once. Each operation is the reference's
// own on the same operands, or one shown below to round to the same double,
// so every lane holds the reference's bits.
//
// Taken while gain_db keeps the linear gain a normal double between 2^-1019
// and 2^127: there 2^e needs no subnormal form, fast_db_to_amp no range
// limits, the float gains (between g_prev and g_new) never reach the
// +-FLT_MAX hold, and g_new / 2, / 4 and / 8 are exact.
constexpr double kLanesDbLow = -6130.0;  // e >= -1019 above -6134.6 dB
constexpr double kLanesDbHigh = 760.0;   // e <= 126 (g_new < 2^127) below 764.6 dB
constexpr double kLanesGainMin = 0x1p-1019, kLanesGainMax = 0x1p127;

// The level is carried as 8 times itself, which spares the mean power its
// division by 8 (the float sum of squares as a double is already 8 * pm).
// Every step of the update then gives 8 times the reference's result
// exactly while the level is between 2^-900 and 2^1000 before it: a sum or
// difference that is subnormal is exact, one that is normal scales with its
// rounding, and a product (pm - level) * alpha small enough to be subnormal
// is less than half an ulp of the level, which the addition then returns
// unchanged either way.
constexpr double kLanesLevelMin = 0x1p-900, kLanesLevelMax = 0x1p1000;

inline bool lanes_level_ok(double level) { return level >= kLanesLevelMin && level <= kLanesLevelMax; }

// The entry test: gain_db in range; a previous gain whose half, quarter and
// eighth are exact (0, or at least 2^-1019 in magnitude) and below 2^127; a
// level for which the scaled level is exact (it does not matter when
// alpha >= 1 replaces it).
inline bool lanes_take(double gain_db, double g_prev, double level, double alpha) {
  const double m = std::fabs(g_prev);
  return gain_db >= kLanesDbLow && gain_db <= kLanesDbHigh && m <= kLanesGainMax && (m >= kLanesGainMin || m == 0) &&
         (alpha >= 1 || lanes_level_ok(level));
}

inline __m128d splat(double v) { return _mm_set1_pd(v); }

// fast_db_to_amp inside the lanes' range, as its polynomial p (in the
// reference's order) and the floor e from which the vector unit forms 2^e;
// the result is p * 2^e.
struct LanesAmp {
  __m128d p;
  __m128i e;
};
inline LanesAmp lanes_db_to_amp(__m128d x) {
  const __m128d t = _mm_mul_pd(x, splat(0.16609640474436813));
  const __m128d k = _mm_floor_pd(t);
  const __m128d u = _mm_mul_pd(_mm_sub_pd(t, k), splat(0.6931471805599453));
  __m128d p = _mm_add_pd(splat(0.16666666666666666), _mm_mul_pd(u, splat(0.041666666666666664)));
  p = _mm_add_pd(splat(0.5), _mm_mul_pd(u, p));
  p = _mm_add_pd(splat(1.0), _mm_mul_pd(u, p));
  p = _mm_add_pd(splat(1.0), _mm_mul_pd(u, p));
  return {p, _mm_cvttpd_epi64(k)};
}
// p * 2^(e + kShift), which is 2^kShift times p * 2^e exactly: p is in
// [1, 2) (its exponent field holds 0) and the product is normal here, so it
// is p with e + kShift added to the exponent field, an integer addition
// (shorter on the chain than the multiplication).
template <int kShift>
inline __m128d lanes_amp(const LanesAmp &a) {
  const __m128i field = _mm_slli_epi64(_mm_add_epi64(a.e, _mm_set1_epi64x(kShift)), 52);
  return _mm_castsi128_pd(_mm_add_epi64(_mm_castpd_si128(a.p), field));
}

// fast_power_db(P) from P8 = 8 * P (exactly), for 0 <= P <= 2^257.
// q = P + 1e-30 is a normal double, and P8 + 8e-30 rounds to 8 * q (the
// scaling commutes with a rounding in the normal range), so q's mantissa is
// (q8 & mantissa bits) | 1.0 and its exponent getexp(q8) - 3. From
// P >= 2^-45 on, 1e-30 is less than half an ulp of P and q is P itself:
// kLarge skips the addition.
constexpr double kLanesPowerExact8 = 0x1p-42;  // 8 * 2^-45
template <bool kLarge>
inline __m128d lanes_power_db8(__m128d P8) {
  const __m128d q = kLarge ? P8 : _mm_add_pd(P8, splat(1e-30 * 8));
  const __m128i mantissa = _mm_set1_epi64x(0x000FFFFFFFFFFFFFll), one = _mm_castpd_si128(splat(1.0));
  const __m128d m = _mm_castsi128_pd(_mm_ternarylogic_epi64(_mm_castpd_si128(q), mantissa, one, 0xEA));  // (a & b) | c
  const __m128d e = _mm_sub_pd(_mm_getexp_pd(q), splat(3.0));
  const __m128d s = _mm_div_pd(_mm_sub_pd(m, splat(1.0)), _mm_add_pd(m, splat(1.0)));
  const __m128d series = _mm_add_pd(splat(1.0), _mm_div_pd(_mm_mul_pd(s, s), splat(3.0)));
  return _mm_mul_pd(splat(3.010299956639812), _mm_add_pd(e, _mm_mul_pd(_mm_mul_pd(splat(2.885390081777927), s), series)));
}
inline __m128d lanes_power_db8(__m128d P8) {
  return _mm_cvtsd_f64(P8) >= kLanesPowerExact8 ? lanes_power_db8<true>(P8) : lanes_power_db8<false>(P8);
}

// A float gain in the first two lanes (the upper two are 0) from its ramp
// term r = ((j + 1) * step) * inv: r + g_prev rounded to float.
inline __m128 lanes_gain(__m128d r, __m128d g_prev) { return _mm_cvtpd_ps(_mm_add_pd(r, g_prev)); }

// Adds sample j's two squares (re^2 then im^2) to the power in every lane;
// x holds samples j and j + 1 (re, im, re, im), kHi picks the second.
template <int kHi>
inline __m128 lanes_add_squares(__m128 power, __m128 x, __m128 g) {
  const __m128 re = _mm_mul_ps(_mm_permute_ps(x, kHi ? 0xAA : 0x00), g);
  const __m128 im = _mm_mul_ps(_mm_permute_ps(x, kHi ? 0xFF : 0x55), g);
  power = _mm_add_ps(power, _mm_mul_ps(re, re));
  return _mm_add_ps(power, _mm_mul_ps(im, im));
}

// Adds the four squares of sq (two samples' re^2, im^2) in lane order.
inline __m128 lanes_add_pair(__m128 power, __m128 sq) {
  power = _mm_add_ps(power, _mm_permute_ps(sq, 0x00));
  power = _mm_add_ps(power, _mm_permute_ps(sq, 0x55));
  power = _mm_add_ps(power, _mm_permute_ps(sq, 0xAA));
  return _mm_add_ps(power, _mm_permute_ps(sq, 0xFF));
}

inline void lanes_store(cf32 *out, __m128 y, __m128 lo, __m128 hi) {
  _mm_storeu_ps(reinterpret_cast<float *>(out), _mm_min_ps(_mm_max_ps(y, lo), hi));
}

struct LanesState {
  double g_prev, gain_db, level;
};

// Whole 8-sample blocks from `at` while gain_db stays in range (the caller
// checked lanes_take for the first); returns where it stopped.
//
// The ramp terms ((j + 1) * step) * inv, inv = 1/8, come without a
// multiplication. In this range step / 8, step / 4 and step / 2 are exact and
// are g_new / 2^s - g_prev / 2^s rounded once: the same rounding scaled by
// 2^-s, and where that would be subnormal both operands are multiples of
// 2^-1071, so that the difference and its scaled copies are exact. And
// (c * step) * inv is c * step / 8 rounded once, since c * step is a multiple
// of 2^-1071 too (in the normal range the scaling commutes with the
// rounding; below it c * step / 8 is exact). So each term is one rounded sum
// of two exact ones: 3/8 = 1/8 + 2/8, 5/8 = 1/8 + 4/8, 6/8 = 2/8 + 4/8,
// 7/8 = 1 - 1/8, and 8/8 is step itself.
template <bool kPublish>
std::size_t lanes_run(agc_t *a, const cf32 *in, cf32 *out, std::size_t at, std::size_t n, const AgcCall &call,
                      LanesState &st) {
  const __m128d ref_db = splat(a->ref_db);
  const __m128d alpha = splat(call.alpha_full), mu = splat(call.mu_full);
  const bool smooth = !(call.alpha_full >= 1);
  const __m128 hi = _mm_set1_ps(call.c), lo = _mm_set1_ps(-call.c);
  __m128d g_prev = splat(st.g_prev), gain_db = splat(st.gain_db), level8 = splat(st.level * 8);
  __m128d g_prev8 = splat(st.g_prev * 0.125), g_prev4 = splat(st.g_prev * 0.25), g_prev2 = splat(st.g_prev * 0.5);
  do {
    const float *x = reinterpret_cast<const float *>(in + at);
    const __m128 x01 = _mm_loadu_ps(x), x23 = _mm_loadu_ps(x + 4), x45 = _mm_loadu_ps(x + 8),
                 x67 = _mm_loadu_ps(x + 12);
    const LanesAmp amp = lanes_db_to_amp(gain_db);
    const __m128d g_new8 = lanes_amp<-3>(amp), g_new4 = lanes_amp<-2>(amp), g_new2 = lanes_amp<-1>(amp),
                  g_new = lanes_amp<0>(amp);
    const __m128d r0 = _mm_sub_pd(g_new8, g_prev8), r1 = _mm_sub_pd(g_new4, g_prev4), r3 = _mm_sub_pd(g_new2, g_prev2);
    const __m128d step = _mm_sub_pd(g_new, g_prev);
    cf32 *y = out + at;
    // Sample 0: (re0, im0) and (im0, re0) times its gain, squared and added
    // lane by lane: re0^2 + im0^2 in lane 0, the same sum in lane 1. Each
    // pair's outputs are stored as soon as its gains exist, so that few
    // values stay live (a spilled square would put a store and a reload on
    // the chain).
    const __m128 g0 = lanes_gain(r0, g_prev), g1 = lanes_gain(r1, g_prev);
    const __m128 y0 = _mm_mul_ps(x01, g0), y0s = _mm_mul_ps(_mm_permute_ps(x01, 0xB1), g0);
    __m128 power = _mm_add_ps(_mm_mul_ps(y0, y0), _mm_mul_ps(y0s, y0s));
    power = lanes_add_squares<1>(power, x01, g1);
    lanes_store(y, _mm_mul_ps(x01, _mm_movelh_ps(g0, g1)), lo, hi);
    const __m128 g2 = lanes_gain(_mm_add_pd(r0, r1), g_prev), g3 = lanes_gain(r3, g_prev);
    power = lanes_add_squares<0>(power, x23, g2);
    power = lanes_add_squares<1>(power, x23, g3);
    lanes_store(y + 2, _mm_mul_ps(x23, _mm_movelh_ps(g2, g3)), lo, hi);
    // Samples 4 to 7, needed later, as pairs: the products are the outputs'.
    const __m128 g4 = lanes_gain(_mm_add_pd(r0, r3), g_prev), g5 = lanes_gain(_mm_add_pd(r1, r3), g_prev);
    const __m128 y45 = _mm_mul_ps(x45, _mm_movelh_ps(g4, g5));
    lanes_store(y + 4, y45, lo, hi);
    power = lanes_add_pair(power, _mm_mul_ps(y45, y45));
    const __m128 g6 = lanes_gain(_mm_sub_pd(step, r0), g_prev), g7 = lanes_gain(step, g_prev);
    const __m128 y67 = _mm_mul_ps(x67, _mm_movelh_ps(g6, g7));
    lanes_store(y + 6, y67, lo, hi);
    power = lanes_add_pair(power, _mm_mul_ps(y67, y67));
    // 8 * pm: the power as a double (its eighth, a float's over 8, is
    // exact). A sum of squares is never negative; an infinite or NaN one
    // saturates.
    __m128d pm8 = _mm_cvtps_pd(power);
    if (__builtin_expect(!(_mm_cvtsd_f64(pm8) <= 8 * kAgcPowerMax), 0)) pm8 = splat(8 * kAgcPowerMax);
    __m128d level_db;
    if (smooth) {
      level8 = _mm_add_pd(level8, _mm_mul_pd(_mm_sub_pd(pm8, level8), alpha));
      const double l = _mm_cvtsd_f64(level8);
      if (__builtin_expect(l < 0, 0))
        level_db = splat(-300.00004019312837);
      else if (__builtin_expect(!(l <= 8 * kAgcPowerMax), 0))
        level_db = splat(773.6470888564317);
      else
        level_db = lanes_power_db8(level8);
    } else {
      level8 = pm8;
      level_db = lanes_power_db8(pm8);
    }
    gain_db = _mm_add_pd(gain_db, _mm_mul_pd(_mm_sub_pd(ref_db, level_db), mu));
    if (kPublish) agc_publish(a, _mm_cvtsd_f64(gain_db), _mm_cvtsd_f64(level_db));
    g_prev = g_new;
    g_prev8 = g_new8;
    g_prev4 = g_new4;
    g_prev2 = g_new2;
    at += 8;
  } while (n - at >= 8 && _mm_cvtsd_f64(gain_db) >= kLanesDbLow && _mm_cvtsd_f64(gain_db) <= kLanesDbHigh &&
           (!smooth || lanes_level_ok(_mm_cvtsd_f64(level8) * 0.125)));
  st.g_prev = _mm_cvtsd_f64(g_prev);
  st.gain_db = _mm_cvtsd_f64(gain_db);
  st.level = _mm_cvtsd_f64(level8) * 0.125;
  return at;
}

template <bool kPublish>
void run_call(agc_t *a, const cf32 *in, cf32 *out, std::size_t n, const AgcCall &call) {
  const std::size_t size = call.block;
  const double ref_db = a->ref_db;
  const double inv_full = 1.0 / static_cast<double>(size);
  const double inv_last = 1.0 / static_cast<double>(n % size ? n % size : size);
  LanesState st{a->gain_lin, a->gain_db, a->level};
  std::size_t at = 0;
  while (at < n) {
    const bool whole = n - at >= size;
    if (size == 8 && whole && lanes_take(st.gain_db, st.g_prev, st.level, call.alpha_full)) {
      at = lanes_run<kPublish>(a, in, out, at, n, call, st);
      continue;
    }
    const std::size_t k = whole ? size : n - at;
    agc_run_block<kPublish>(a, in + at, out + at, k, whole ? call.alpha_full : call.alpha_last,
                            whole ? call.mu_full : call.mu_last, whole ? inv_full : inv_last, call.c, ref_db,
                            block_any, power_db_fp, st.g_prev, st.gain_db, st.level);
    at += k;
  }
  a->gain_db = st.gain_db;
  a->level = st.level;
  a->gain_lin = st.g_prev;
}

}  // namespace

void agc_run_avx512(agc_t *a, const cf32 *in, cf32 *out, std::size_t n, const AgcCall &call) {
  if (a->tlm)
    run_call<true>(a, in, out, n, call);
  else
    run_call<false>(a, in, out, n, call);
}

}  // namespace qn
