// Built with -mavx2 (no FMA): products and sums stay separately rounded.
#include <immintrin.h>

#include "primitives/fir_kernels.hpp"

namespace qn {
namespace {

// Lanes: one __m256 holds four consecutive outputs as (re, im) pairs; a pass
// computes R registers (4R outputs). Taps are broadcast, so each lane runs the
// scalar order exactly. R independent accumulators hide the add latency: one
// chain per register would leave the adder waiting three cycles per tap.
template <int R>
inline void real_pass(const float *h, std::size_t T, const float *newest, float *o) {
  __m256 acc[R];
  for (int r = 0; r < R; ++r) acc[r] = _mm256_setzero_ps();
  for (std::size_t j = 0; j < T; ++j) {
    const __m256 tap = _mm256_broadcast_ss(h + j);
    const float *s = newest - 2 * j;
    for (int r = 0; r < R; ++r) acc[r] = _mm256_add_ps(acc[r], _mm256_mul_ps(tap, _mm256_loadu_ps(s + 8 * r)));
  }
  for (int r = 0; r < R; ++r) _mm256_storeu_ps(o + 8 * r, acc[r]);
}

// Per tap (a, b) and samples (c, d): p = a*(c, d), q = b*(d, c); addsub gives
// (a*c - b*d, a*d + b*c), the scalar terms with the same roundings.
template <int R>
inline void complex_pass(const cf32 *h, std::size_t T, const float *newest, float *o) {
  __m256 acc[R];
  for (int r = 0; r < R; ++r) acc[r] = _mm256_setzero_ps();
  for (std::size_t j = 0; j < T; ++j) {
    const __m256 a = _mm256_broadcast_ss(&h[j].re);
    const __m256 b = _mm256_broadcast_ss(&h[j].im);
    const float *s = newest - 2 * j;
    for (int r = 0; r < R; ++r) {
      const __m256 x = _mm256_loadu_ps(s + 8 * r);
      const __m256 t = _mm256_addsub_ps(_mm256_mul_ps(a, x), _mm256_mul_ps(b, _mm256_permute_ps(x, 0xB1)));
      acc[r] = _mm256_add_ps(acc[r], t);
    }
  }
  for (int r = 0; r < R; ++r) _mm256_storeu_ps(o + 8 * r, acc[r]);
}

constexpr int kWide = 4;  // registers per main pass: 16 outputs (more gained nothing here)

}  // namespace

void fir_real_avx2(const float *h, std::size_t T, const cf32 *x, std::size_t n, cf32 *out) {
  std::size_t i = 0;
  auto newest = [&](std::size_t k) { return reinterpret_cast<const float *>(x + k + T - 1); };
  auto dst = [&](std::size_t k) { return reinterpret_cast<float *>(out + k); };
  for (; i + 4 * kWide <= n; i += 4 * kWide) real_pass<kWide>(h, T, newest(i), dst(i));
  for (; i + 8 <= n; i += 8) real_pass<2>(h, T, newest(i), dst(i));
  for (; i + 4 <= n; i += 4) real_pass<1>(h, T, newest(i), dst(i));
  if (i < n) fir_real_scalar(h, T, x + i, n - i, out + i);
}

void fir_complex_avx2(const cf32 *h, std::size_t T, const cf32 *x, std::size_t n, cf32 *out) {
  std::size_t i = 0;
  auto newest = [&](std::size_t k) { return reinterpret_cast<const float *>(x + k + T - 1); };
  auto dst = [&](std::size_t k) { return reinterpret_cast<float *>(out + k); };
  for (; i + 4 * kWide <= n; i += 4 * kWide) complex_pass<kWide>(h, T, newest(i), dst(i));
  for (; i + 8 <= n; i += 8) complex_pass<2>(h, T, newest(i), dst(i));
  for (; i + 4 <= n; i += 4) complex_pass<1>(h, T, newest(i), dst(i));
  if (i < n) fir_complex_scalar(h, T, x + i, n - i, out + i);
}

}  // namespace qn
