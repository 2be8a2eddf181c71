// The FIR kernels for NEON (no fused multiply-add): products and sums stay
// separately rounded.
#include <arm_neon.h>

#include "primitives/fir_kernels.hpp"

namespace qn {
namespace {

// Lanes: one float32x4_t holds two consecutive outputs as (re, im) pairs; a
// pass computes R registers (2R outputs). Taps are broadcast, so each lane
// runs the scalar order exactly; R accumulators keep R add chains in flight.
template <int R>
inline void real_pass(const float *h, std::size_t T, const float *newest, float *o) {
  float32x4_t acc[R];
  for (int r = 0; r < R; ++r) acc[r] = vdupq_n_f32(0.0f);
  for (std::size_t j = 0; j < T; ++j) {
    const float32x4_t tap = vdupq_n_f32(h[j]);
    const float *s = newest - 2 * j;
    for (int r = 0; r < R; ++r) acc[r] = vaddq_f32(acc[r], vmulq_f32(tap, vld1q_f32(s + 4 * r)));
  }
  for (int r = 0; r < R; ++r) vst1q_f32(o + 4 * r, acc[r]);
}

// Per tap (a, b) and samples (c, d): p = a*(c, d), q = b*(d, c); the real
// lanes take p - q, the imaginary ones p + q: (a*c - b*d, a*d + b*c), the
// scalar terms with the same roundings (a negated q would flip the sign of
// a NaN the subtraction passes through).
template <int R>
inline void complex_pass(const cf32 *h, std::size_t T, const float *newest, float *o) {
  static const uint32_t kRe[4] = {~0u, 0u, ~0u, 0u};
  const uint32x4_t re_lanes = vld1q_u32(kRe);
  float32x4_t acc[R];
  for (int r = 0; r < R; ++r) acc[r] = vdupq_n_f32(0.0f);
  for (std::size_t j = 0; j < T; ++j) {
    const float32x4_t a = vdupq_n_f32(h[j].re);
    const float32x4_t b = vdupq_n_f32(h[j].im);
    const float *s = newest - 2 * j;
    for (int r = 0; r < R; ++r) {
      const float32x4_t x = vld1q_f32(s + 4 * r);
      const float32x4_t p = vmulq_f32(a, x), q = vmulq_f32(b, vrev64q_f32(x));
      acc[r] = vaddq_f32(acc[r], vbslq_f32(re_lanes, vsubq_f32(p, q), vaddq_f32(p, q)));
    }
  }
  for (int r = 0; r < R; ++r) vst1q_f32(o + 4 * r, acc[r]);
}

constexpr int kWide = 4;  // registers per main pass: 8 outputs

}  // namespace

void fir_real_neon(const float *h, std::size_t T, const cf32 *x, std::size_t n, cf32 *out) {
  std::size_t i = 0;
  auto newest = [&](std::size_t k) { return reinterpret_cast<const float *>(x + k + T - 1); };
  auto dst = [&](std::size_t k) { return reinterpret_cast<float *>(out + k); };
  for (; i + 2 * kWide <= n; i += 2 * kWide) real_pass<kWide>(h, T, newest(i), dst(i));
  for (; i + 2 <= n; i += 2) real_pass<1>(h, T, newest(i), dst(i));
  if (i < n) fir_real_scalar(h, T, x + i, n - i, out + i);
}

void fir_complex_neon(const cf32 *h, std::size_t T, const cf32 *x, std::size_t n, cf32 *out) {
  std::size_t i = 0;
  auto newest = [&](std::size_t k) { return reinterpret_cast<const float *>(x + k + T - 1); };
  auto dst = [&](std::size_t k) { return reinterpret_cast<float *>(out + k); };
  for (; i + 2 * kWide <= n; i += 2 * kWide) complex_pass<kWide>(h, T, newest(i), dst(i));
  for (; i + 2 <= n; i += 2) complex_pass<1>(h, T, newest(i), dst(i));
  if (i < n) fir_complex_scalar(h, T, x + i, n - i, out + i);
}

}  // namespace qn
