// Built with -mavx512f -mavx512vl -mavx512dq (no contraction): products and
// sums stay separately rounded. Block mode is latency-bound, one dependency
// chain through every block; this row shortens the chain's links only: the
// floor is one rounding instruction, the 32 vector registers keep the loop
// state out of memory (no store and reload per block), the block loop is
// inlined and the mantissa of the level never leaves the vector registers.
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

}  // namespace

void agc_run_avx512(agc_t *a, const cf32 *in, cf32 *out, std::size_t n, const AgcCall &call) {
  agc_run_blocks(a, in, out, n, call, block_any, power_db_fp);
}

}  // namespace qn
