// Built with -mavx2: quantisation eight floats (four samples) at a time; the
// integrators stay two u64 lanes per register as in the SSE2 kernel.
#include <immintrin.h>

#include "stages/cic_kernels_sse.hpp"

namespace qn {

// Four samples per step once the phase is a multiple of 4 below R (R >= 4 is
// then a multiple of 4 too, so a step never straddles an output); R = 2 goes
// to the SSE2 kernel.
std::size_t cic_decimate_avx2(CicRegs &s, std::uint32_t R, std::uint32_t shift, const cf32 *in, std::size_t n_in,
                              cf32 *out, std::size_t out_cap, bool &clip) {
  if (R < 4) return cic_decimate_sse2(s, R, shift, in, n_in, out, out_cap, clip);
  CicSseCore c(s, R, shift, out, out_cap);
  const __m256 top8 = _mm256_set1_ps(kTopInRange), bottom8 = _mm256_set1_ps(-2.0f), unit8 = _mm256_set1_ps(16384.0f);
  const __m256i offset8 = _mm256_set1_epi32(32768), full8 = _mm256_set1_epi32(65535);
  __m256 bad8 = _mm256_setzero_ps();
  auto quantise8 = [&](__m256 x) {
    const __m256 hi = _mm256_cmp_ps(x, top8, _CMP_GT_OQ), lo = _mm256_cmp_ps(x, bottom8, _CMP_LT_OQ);
    const __m256 nan = _mm256_cmp_ps(x, x, _CMP_UNORD_Q);
    const __m256 any = _mm256_or_ps(_mm256_or_ps(hi, lo), nan);
    __m256i q = _mm256_add_epi32(_mm256_cvttps_epi32(_mm256_mul_ps(x, unit8)), offset8);
    q = _mm256_andnot_si256(_mm256_castps_si256(any), q);
    q = _mm256_or_si256(q, _mm256_and_si256(_mm256_castps_si256(hi), full8));
    q = _mm256_or_si256(q, _mm256_and_si256(_mm256_castps_si256(nan), offset8));
    bad8 = _mm256_or_ps(bad8, any);
    return q;
  };

  std::size_t i = 0;
  // Single steps until the phase is a multiple of 4 below R, so steps of four
  // land on outputs.
  while (i < n_in && ((c.phase & 3u) || c.phase >= R)) c.single(in + i++);
  for (; i + 4 <= n_in; i += 4) {
    const __m256i q = quantise8(_mm256_loadu_ps(reinterpret_cast<const float *>(in + i)));
    c.integrate_two(_mm256_castsi256_si128(q));      // samples 0, 1
    c.integrate_two(_mm256_extracti128_si256(q, 1));  // samples 2, 3
    c.advance(4);
  }
  for (; i + 2 <= n_in; i += 2) c.pair_step(in + i);
  if (i < n_in) c.single(in + i);

  c.store(s);
  if (_mm_movemask_ps(c.bad) || _mm256_movemask_ps(bad8)) clip = true;
  return c.m;
}

}  // namespace qn
