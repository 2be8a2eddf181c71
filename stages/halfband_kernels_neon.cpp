// The block kernel for NEON (no fused multiply-add): products and sums stay
// separately rounded.
#include <arm_neon.h>

#include "stages/halfband_kernels.hpp"

namespace qn {
namespace {

// Lanes: one float32x4_t holds two consecutive outputs as (re, im) pairs;
// their windows are two consecutive samples of each stream, so every term is
// one unaligned load. W registers per pass keep W add chains in flight.
template <int W>
inline void pass(const float *c, std::size_t n, const float *folded, const float *centre, std::size_t now,
                 std::size_t near0, float *o) {
  const std::size_t M = n / 2;
  float32x4_t acc[W];
  for (int w = 0; w < W; ++w) acc[w] = vdupq_n_f32(0.0f);
  for (std::size_t i = 0; i < M; ++i) {
    const float32x4_t ci = vdupq_n_f32(c[i]);
    const float *near = folded + 2 * (now - near0 - i);
    const float *far = folded + 2 * (now - (n - 1 - i));
    for (int w = 0; w < W; ++w) {
      const float32x4_t sum = vaddq_f32(vld1q_f32(near + 4 * w), vld1q_f32(far + 4 * w));
      acc[w] = vaddq_f32(vmulq_f32(ci, sum), acc[w]);
    }
  }
  const float32x4_t half = vdupq_n_f32(0.5f);
  const float *mid = centre + 2 * (now - M);
  for (int w = 0; w < W; ++w) vst1q_f32(o + 4 * w, vaddq_f32(vmulq_f32(half, vld1q_f32(mid + 4 * w)), acc[w]));
}

}  // namespace

void halfband_block_neon(const float *c, std::size_t n, const cf32 *E, const cf32 *O, std::size_t H,
                         std::size_t pairs, cf32 *out) {
  const bool even = (n & 1) == 0;
  const float *folded = reinterpret_cast<const float *>(even ? E : O);
  const float *centre = reinterpret_cast<const float *>(even ? O : E);
  const std::size_t near0 = even ? 0 : 1;
  std::size_t p = 0;
  for (; p + 8 <= pairs; p += 8) pass<4>(c, n, folded, centre, H + p, near0, reinterpret_cast<float *>(out + p));
  for (; p + 2 <= pairs; p += 2) pass<1>(c, n, folded, centre, H + p, near0, reinterpret_cast<float *>(out + p));
  if (p < pairs) halfband_block_scalar(c, n, E + p, O + p, H, pairs - p, out + p);
}

}  // namespace qn
