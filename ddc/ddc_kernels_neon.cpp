// The mixers for NEON (no fused multiply-add): products and sums stay
// separately rounded.
#include <arm_neon.h>

#include "ddc/ddc_kernels.hpp"
#include "primitives/lo.hpp"

namespace qn {

namespace {

// Lanes: one float32x4_t holds two samples (re0, im0, re1, im1).
// p = (x.re, x.re) * (lo.re, lo.im), q = (x.im, x.im) * (lo.im, lo.re); the
// real lanes come from p - q and the imaginary ones from p + q (a negated q
// would flip the sign of a NaN that the subtraction passes through).
inline float32x4_t mix_pair(float32x4_t x, float32x4_t lo, uint32x4_t re_lanes) {
  const float32x4_t x_re = vtrn1q_f32(x, x), x_im = vtrn2q_f32(x, x);
  const float32x4_t p = vmulq_f32(x_re, lo), q = vmulq_f32(x_im, vrev64q_f32(lo));
  return vbslq_f32(re_lanes, vsubq_f32(p, q), vaddq_f32(p, q));
}

inline uint32x4_t real_lanes() {
  static const uint32_t kRe[4] = {~0u, 0u, ~0u, 0u};
  return vld1q_u32(kRe);
}

}  // namespace

void ddc_mix_neon(const cf32 *in, cf32 *buf, std::size_t n) {
  const uint32x4_t re_lanes = real_lanes();
  std::size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    const float32x4_t x = vld1q_f32(reinterpret_cast<const float *>(in + i));
    const float32x4_t lo = vld1q_f32(reinterpret_cast<const float *>(buf + i));
    vst1q_f32(reinterpret_cast<float *>(buf + i), mix_pair(x, lo, re_lanes));
  }
  if (i < n) ddc_mix_scalar(in + i, buf + i, n - i);
}

// Four samples per step: their (cos, sin) pairs by 8-byte loads, in two
// independent pairs.
std::uint32_t ddc_osc_mix_neon(const cf32 *in, cf32 *out, std::size_t n, std::uint32_t phase,
                               std::uint32_t step) {
  const uint32x4_t re_lanes = real_lanes();
  auto pair = [](std::uint32_t p) {
    return vld1_f32(reinterpret_cast<const float *>(lo_pair_lut + lo_pair_slot(p >> 16)));
  };
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const std::uint32_t p0 = phase, p1 = p0 + step, p2 = p1 + step, p3 = p2 + step;
    const float32x4_t lo01 = vcombine_f32(pair(p0), pair(p1)), lo23 = vcombine_f32(pair(p2), pair(p3));
    const float *x = reinterpret_cast<const float *>(in + i);
    float *y = reinterpret_cast<float *>(out + i);
    vst1q_f32(y, mix_pair(vld1q_f32(x), lo01, re_lanes));
    vst1q_f32(y + 4, mix_pair(vld1q_f32(x + 4), lo23, re_lanes));
    phase = p3 + step;
  }
  return ddc_osc_mix_scalar(in + i, out + i, n - i, phase, step);
}

}  // namespace qn
