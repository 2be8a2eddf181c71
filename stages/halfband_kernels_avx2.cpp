// Built with -mavx2 (no FMA): products and sums stay separately rounded.
#include <immintrin.h>

#include "stages/halfband_kernels.hpp"

namespace qn {
namespace {

// Lanes: one __m256 holds four consecutive outputs as (re, im) pairs; their
// windows are four consecutive samples of each stream, so every term is one
// unaligned load. W registers per pass keep W add chains in flight.
template <int W>
inline void pass(const float *c, std::size_t n, const float *folded, const float *centre, std::size_t now,
                 std::size_t near0, float *o) {
  const std::size_t M = n / 2;
  __m256 acc[W];
  for (int w = 0; w < W; ++w) acc[w] = _mm256_setzero_ps();
  for (std::size_t i = 0; i < M; ++i) {
    const __m256 ci = _mm256_broadcast_ss(c + i);
    const float *near = folded + 2 * (now - near0 - i);
    const float *far = folded + 2 * (now - (n - 1 - i));
    for (int w = 0; w < W; ++w) {
      const __m256 sum = _mm256_add_ps(_mm256_loadu_ps(near + 8 * w), _mm256_loadu_ps(far + 8 * w));
      acc[w] = _mm256_add_ps(_mm256_mul_ps(ci, sum), acc[w]);
    }
  }
  const __m256 half = _mm256_set1_ps(0.5f);
  const float *mid = centre + 2 * (now - M);
  for (int w = 0; w < W; ++w)
    _mm256_storeu_ps(o + 8 * w, _mm256_add_ps(_mm256_mul_ps(half, _mm256_loadu_ps(mid + 8 * w)), acc[w]));
}

}  // namespace

void halfband_block_avx2(const float *c, std::size_t n, const cf32 *E, const cf32 *O, std::size_t H,
                         std::size_t pairs, cf32 *out) {
  const bool even = (n & 1) == 0;
  const float *folded = reinterpret_cast<const float *>(even ? E : O);
  const float *centre = reinterpret_cast<const float *>(even ? O : E);
  const std::size_t near0 = even ? 0 : 1;
  std::size_t p = 0;
  for (; p + 16 <= pairs; p += 16) pass<4>(c, n, folded, centre, H + p, near0, reinterpret_cast<float *>(out + p));
  for (; p + 4 <= pairs; p += 4) pass<1>(c, n, folded, centre, H + p, near0, reinterpret_cast<float *>(out + p));
  if (p < pairs) halfband_block_scalar(c, n, E + p, O + p, H, pairs - p, out + p);
}

}  // namespace qn
