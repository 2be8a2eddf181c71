// Built with -mavx2 (no FMA): products and sums stay separately rounded.
#include <immintrin.h>

#include "primitives/fir_kernels.hpp"

namespace qn {

// Lanes: one __m256 holds four consecutive outputs as (re, im) pairs; two
// registers give eight outputs per pass. Taps are broadcast, so each lane
// runs the scalar order exactly.
void fir_real_avx2(const float *h, std::size_t T, const cf32 *x, std::size_t n, cf32 *out) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const float *newest = reinterpret_cast<const float *>(x + i + T - 1);
    __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
    for (std::size_t j = 0; j < T; ++j) {
      const __m256 tap = _mm256_broadcast_ss(h + j);
      const float *s = newest - 2 * j;
      acc0 = _mm256_add_ps(acc0, _mm256_mul_ps(tap, _mm256_loadu_ps(s)));
      acc1 = _mm256_add_ps(acc1, _mm256_mul_ps(tap, _mm256_loadu_ps(s + 8)));
    }
    _mm256_storeu_ps(reinterpret_cast<float *>(out + i), acc0);
    _mm256_storeu_ps(reinterpret_cast<float *>(out + i + 4), acc1);
  }
  for (; i + 4 <= n; i += 4) {
    const float *newest = reinterpret_cast<const float *>(x + i + T - 1);
    __m256 acc = _mm256_setzero_ps();
    for (std::size_t j = 0; j < T; ++j)
      acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_broadcast_ss(h + j), _mm256_loadu_ps(newest - 2 * j)));
    _mm256_storeu_ps(reinterpret_cast<float *>(out + i), acc);
  }
  if (i < n) fir_real_scalar(h, T, x + i, n - i, out + i);
}

// Per tap (a, b) and samples (c, d): p = a*(c, d), q = b*(d, c); addsub gives
// (a*c - b*d, a*d + b*c), the scalar terms with the same roundings.
void fir_complex_avx2(const cf32 *h, std::size_t T, const cf32 *x, std::size_t n, cf32 *out) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const float *newest = reinterpret_cast<const float *>(x + i + T - 1);
    __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
    for (std::size_t j = 0; j < T; ++j) {
      const __m256 a = _mm256_broadcast_ss(&h[j].re);
      const __m256 b = _mm256_broadcast_ss(&h[j].im);
      const float *s = newest - 2 * j;
      const __m256 x0 = _mm256_loadu_ps(s), x1 = _mm256_loadu_ps(s + 8);
      const __m256 t0 = _mm256_addsub_ps(_mm256_mul_ps(a, x0), _mm256_mul_ps(b, _mm256_permute_ps(x0, 0xB1)));
      const __m256 t1 = _mm256_addsub_ps(_mm256_mul_ps(a, x1), _mm256_mul_ps(b, _mm256_permute_ps(x1, 0xB1)));
      acc0 = _mm256_add_ps(acc0, t0);
      acc1 = _mm256_add_ps(acc1, t1);
    }
    _mm256_storeu_ps(reinterpret_cast<float *>(out + i), acc0);
    _mm256_storeu_ps(reinterpret_cast<float *>(out + i + 4), acc1);
  }
  if (i < n) fir_complex_scalar(h, T, x + i, n - i, out + i);
}

}  // namespace qn
