// SSE2 is the x86-64 baseline: no extra compile flags.
#include <emmintrin.h>

#include <cfloat>

#include "rate_converter/agc.hpp"
#include "rate_converter/agc_kernels.hpp"

namespace qn {

// Lanes: two samples per step. The ramp in two doubles, (j+1, j+2) * step *
// inv_k + g_prev; the gains rounded to float32 and held at +-FLT_MAX; the
// samples (re0, im0, re1, im1) times (g0, g0, g1, g1). maxps/minps give the
// clamp exactly: max(v, -c) is v > -c ? v : -c (a NaN v gives -c), min(t, c)
// is t < c ? t : c. The power is added lane by lane in the scalar order.
float agc_block_sse2(const cf32 *in, cf32 *out, std::size_t k, double g_prev, double step, double inv_k, float c) {
  const __m128d steps = _mm_set1_pd(step), inv = _mm_set1_pd(inv_k), prev = _mm_set1_pd(g_prev);
  const __m128 top = _mm_set1_ps(FLT_MAX), bottom = _mm_set1_ps(-FLT_MAX);
  const __m128 hi = _mm_set1_ps(c), lo = _mm_set1_ps(-c);
  __m128 power = _mm_setzero_ps();
  std::size_t j = 0;
  for (; j + 2 <= k; j += 2) {
    const __m128d ramp = _mm_set_pd(static_cast<double>(j + 2), static_cast<double>(j + 1));
    __m128 g = _mm_cvtpd_ps(_mm_add_pd(_mm_mul_pd(_mm_mul_pd(ramp, steps), inv), prev));
    const __m128 over = _mm_cmpgt_ps(g, top), under = _mm_cmplt_ps(g, bottom);
    g = _mm_or_ps(_mm_andnot_ps(_mm_or_ps(over, under), g), _mm_or_ps(_mm_and_ps(over, top), _mm_and_ps(under, bottom)));
    const __m128 y = _mm_mul_ps(_mm_loadu_ps(reinterpret_cast<const float *>(in + j)), _mm_unpacklo_ps(g, g));
    const __m128 sq = _mm_mul_ps(y, y);
    power = _mm_add_ss(power, sq);
    power = _mm_add_ss(power, _mm_shuffle_ps(sq, sq, 1));
    power = _mm_add_ss(power, _mm_shuffle_ps(sq, sq, 2));
    power = _mm_add_ss(power, _mm_shuffle_ps(sq, sq, 3));
    _mm_storeu_ps(reinterpret_cast<float *>(out + j), _mm_min_ps(_mm_max_ps(y, lo), hi));
  }
  float sum = _mm_cvtss_f32(power);
  if (j < k) out[j] = agc_block_sample(in[j], j, g_prev, step, inv_k, c, sum);  // an odd last sample
  return sum;
}

void agc_run_sse2(agc_t *a, const cf32 *in, cf32 *out, std::size_t n, const AgcCall &call) {
  agc_run_blocks(a, in, out, n, call, agc_block_sse2, fast_power_db);
}

}  // namespace qn
