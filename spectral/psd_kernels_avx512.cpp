// Built with -mavx512f -mavx512dq (no contraction): products and sums stay
// separately rounded. Tails go to the scalar reference.
#include <immintrin.h>

#include "spectral/psd_kernels.hpp"

namespace qn {

// Lanes: eight samples per register, each coefficient duplicated into its
// (re, im) pair.
void psd_window_avx512(const cf32 *x, const float *w, std::size_t n, cf32 *out) {
  const __m512i pairs = _mm512_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7);
  std::size_t j = 0;
  for (; j + 8 <= n; j += 8) {
    const __m512 c = _mm512_permutexvar_ps(pairs, _mm512_castps256_ps512(_mm256_loadu_ps(w + j)));
    const __m512 v = _mm512_loadu_ps(reinterpret_cast<const float *>(x + j));
    _mm512_storeu_ps(reinterpret_cast<float *>(out + j), _mm512_mul_ps(v, c));
  }
  psd_window_scalar(x + j, w + j, n - j, out + j);
}

// Lanes: sixteen bins per pass; the squares of both components are taken in
// place and split into a re^2 and an im^2 register, then added in that order.
void psd_power_avx512(const cf32 *X, std::size_t n, float *p) {
  const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
  const __m512i odd = _mm512_add_epi32(even, _mm512_set1_epi32(1));
  std::size_t k = 0;
  for (; k + 16 <= n; k += 16) {
    const float *f = reinterpret_cast<const float *>(X + k);
    const __m512 a = _mm512_loadu_ps(f), b = _mm512_loadu_ps(f + 16);
    const __m512 sa = _mm512_mul_ps(a, a), sb = _mm512_mul_ps(b, b);
    _mm512_storeu_ps(p + k, _mm512_add_ps(_mm512_permutex2var_ps(sa, even, sb), _mm512_permutex2var_ps(sa, odd, sb)));
  }
  psd_power_scalar(X + k, n - k, p + k);
}

void psd_fold_avx512(double *acc, const float *x, std::size_t n, double w) {
  const __m512d wv = _mm512_set1_pd(w);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m512d a = _mm512_loadu_pd(acc + i);
    const __m512d v = _mm512_cvtps_pd(_mm256_loadu_ps(x + i));
    _mm512_storeu_pd(acc + i, _mm512_add_pd(_mm512_mul_pd(_mm512_sub_pd(v, a), wv), a));
  }
  psd_fold_scalar(acc + i, x + i, n - i, w);
}

// Four vector pairs per pass (two 512-bit loads): their squares split into
// a re^2 and an im^2 register and added in that order; each pair's four
// bins go to their own place.
void psd_power_pffft_avx512(const float *z, std::size_t nfft, float *p) {
  const __m512i re = _mm512_setr_epi32(0, 1, 2, 3, 8, 9, 10, 11, 16, 17, 18, 19, 24, 25, 26, 27);
  const __m512i im = _mm512_add_epi32(re, _mm512_set1_epi32(4));
  const std::size_t quarter = nfft / 16, h = nfft / 2, mask = nfft - 1;
  for (std::size_t q = 0; q < quarter; ++q) {
    const __m512 a = _mm512_loadu_ps(z + 32 * q), b = _mm512_loadu_ps(z + 32 * q + 16);
    const __m512 sa = _mm512_mul_ps(a, a), sb = _mm512_mul_ps(b, b);
    const __m512 v = _mm512_add_ps(_mm512_permutex2var_ps(sa, re, sb), _mm512_permutex2var_ps(sa, im, sb));
    const std::size_t bin = 4 * q + h;
    _mm_storeu_ps(p + (bin & mask), _mm512_castps512_ps128(v));
    _mm_storeu_ps(p + ((bin + 4 * quarter) & mask), _mm512_extractf32x4_ps(v, 1));
    _mm_storeu_ps(p + ((bin + 8 * quarter) & mask), _mm512_extractf32x4_ps(v, 2));
    _mm_storeu_ps(p + ((bin + 12 * quarter) & mask), _mm512_extractf32x4_ps(v, 3));
  }
}

void psd_narrow_avx512(const double *x, std::size_t n, float *out) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(out + i, _mm512_cvtpd_ps(_mm512_loadu_pd(x + i)));
  psd_narrow_scalar(x + i, n - i, out + i);
}

void psd_widen_avx512(const float *x, std::size_t n, double *out) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) _mm512_storeu_pd(out + i, _mm512_cvtps_pd(_mm256_loadu_ps(x + i)));
  psd_widen_scalar(x + i, n - i, out + i);
}

void psd_scale_avx512(const float *x, std::size_t n, double g, float *out) {
  const __m512d gv = _mm512_set1_pd(g);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8)
    _mm256_storeu_ps(out + i, _mm512_cvtpd_ps(_mm512_mul_pd(_mm512_cvtps_pd(_mm256_loadu_ps(x + i)), gv)));
  psd_scale_scalar(x + i, n - i, g, out + i);
}

}  // namespace qn
