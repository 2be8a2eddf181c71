// Built with -mavx2 (no FMA): products and sums stay separately rounded.
#include <immintrin.h>

#include "stages/resamp_kernels.hpp"

namespace qn {

// Lanes: acc holds (r0, i0, r1, i1 | r2, i2, r3, i3), the four partial sums
// of the reference order, each fed one tap per pass. Folding the halves gives
// (r0+r2, i0+i2, r1+r3, i1+i3); folding again gives (s0+s2)+(s1+s3).
cf32 resamp_dot_avx2(const cf32 *x, const float *h, std::size_t T) {
  if (T < 4) return resamp_dot_scalar(x, h, T);
  __m256 acc = _mm256_setzero_ps();
  std::size_t t = 0;
  for (; t + 4 <= T; t += 4) {
    const __m128 h4 = _mm_loadu_ps(h + t);
    const __m256 taps = _mm256_set_m128(_mm_unpackhi_ps(h4, h4), _mm_unpacklo_ps(h4, h4));
    const __m256 xs = _mm256_loadu_ps(reinterpret_cast<const float *>(x + t));
    acc = _mm256_add_ps(acc, _mm256_mul_ps(xs, taps));
  }
  const __m128 halves = _mm_add_ps(_mm256_castps256_ps128(acc), _mm256_extractf128_ps(acc, 1));
  const __m128 sum = _mm_add_ps(halves, _mm_movehl_ps(halves, halves));
  float lanes[4];
  _mm_storeu_ps(lanes, sum);
  float re = lanes[0], im = lanes[1];
  for (; t < T; ++t) {
    re += x[t].re * h[t];
    im += x[t].im * h[t];
  }
  return cf32{re, im};
}

}  // namespace qn
