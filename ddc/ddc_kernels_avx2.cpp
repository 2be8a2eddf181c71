// Built with -mavx2 (no FMA): products and sums stay separately rounded.
#include <immintrin.h>

#include "ddc/ddc_kernels.hpp"
#include "primitives/lo.hpp"

namespace qn {

namespace {

// Mixes four samples whose oscillator sines and cosines are given per lane.
// Lanes of the result: (re0, im0, re1, im1 | re2, im2, re3, im3).
inline __m256 mix4(const cf32 *in, __m128 sin4, __m128 cos4) {
  const __m128 lo_lo = _mm_unpacklo_ps(cos4, sin4);  // (c0, s0, c1, s1)
  const __m128 lo_hi = _mm_unpackhi_ps(cos4, sin4);  // (c2, s2, c3, s3)
  const __m256 lo = _mm256_set_m128(lo_hi, lo_lo);
  const __m256 x = _mm256_loadu_ps(reinterpret_cast<const float *>(in));
  const __m256 x_re = _mm256_moveldup_ps(x);
  const __m256 x_im = _mm256_movehdup_ps(x);
  const __m256 lo_swapped = _mm256_permute_ps(lo, 0xB1);
  // addsub: (x.re*lo.re - x.im*lo.im, x.re*lo.im + x.im*lo.re), scalar roundings.
  return _mm256_addsub_ps(_mm256_mul_ps(x_re, lo), _mm256_mul_ps(x_im, lo_swapped));
}

}  // namespace

// Eight phases per iteration: p_i = phase + i * step in u32 lanes; the table
// index is p >> 16 and the cosine sits a quarter table on.
std::uint32_t ddc_osc_mix_avx2(const cf32 *in, cf32 *out, std::size_t n, std::uint32_t phase,
                               std::uint32_t step) {
  const __m256i ramp = _mm256_mullo_epi32(_mm256_set1_epi32(static_cast<int>(step)),
                                          _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  const __m256i quarter = _mm256_set1_epi32(16384);
  const __m256i mask = _mm256_set1_epi32(0xFFFF);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8, phase += 8u * step) {
    const __m256i p = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(phase)), ramp);
    const __m256i k = _mm256_srli_epi32(p, 16);
    const __m256i kc = _mm256_and_si256(_mm256_add_epi32(k, quarter), mask);
    const __m256 s = _mm256_i32gather_ps(lo_sin_lut, k, 4);
    const __m256 c = _mm256_i32gather_ps(lo_sin_lut, kc, 4);
    const __m256 y0 = mix4(in + i, _mm256_castps256_ps128(s), _mm256_castps256_ps128(c));
    const __m256 y1 = mix4(in + i + 4, _mm256_extractf128_ps(s, 1), _mm256_extractf128_ps(c, 1));
    _mm256_storeu_ps(reinterpret_cast<float *>(out + i), y0);
    _mm256_storeu_ps(reinterpret_cast<float *>(out + i + 4), y1);
  }
  if (i + 4 <= n) {
    const __m128i p = _mm_add_epi32(_mm_set1_epi32(static_cast<int>(phase)), _mm256_castsi256_si128(ramp));
    const __m128i k = _mm_srli_epi32(p, 16);
    const __m128i kc = _mm_and_si128(_mm_add_epi32(k, _mm_set1_epi32(16384)), _mm_set1_epi32(0xFFFF));
    const __m256 y = mix4(in + i, _mm_i32gather_ps(lo_sin_lut, k, 4), _mm_i32gather_ps(lo_sin_lut, kc, 4));
    _mm256_storeu_ps(reinterpret_cast<float *>(out + i), y);
    i += 4;
    phase += 4u * step;
  }
  return ddc_osc_mix_scalar(in + i, out + i, n - i, phase, step);
}

}  // namespace qn
