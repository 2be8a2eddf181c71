// The block loop for NEON (no fused multiply-add): products and sums stay
// separately rounded.
#include <arm_neon.h>

#include <cfloat>

#include "rate_converter/agc.hpp"
#include "rate_converter/agc_kernels.hpp"

namespace qn {

// Lanes: two samples per step. The ramp in two doubles, (j+1, j+2) * step *
// inv_k + g_prev; the gains rounded to float32 and held at +-FLT_MAX; the
// samples (re0, im0, re1, im1) times (g0, g0, g1, g1). The clamp by compare
// and select, as the scalar helpers: max(v, -c) is v > -c ? v : -c (a NaN v
// gives -c), min(t, c) is t < c ? t : c (NEON's own max and min would pass
// the NaN on). The power is added lane by lane in the scalar order.
float agc_block_neon(const cf32 *in, cf32 *out, std::size_t k, double g_prev, double step, double inv_k, float c) {
  const float64x2_t steps = vdupq_n_f64(step), inv = vdupq_n_f64(inv_k), prev = vdupq_n_f64(g_prev);
  const float32x2_t top = vdup_n_f32(FLT_MAX), bottom = vdup_n_f32(-FLT_MAX);
  const float32x4_t hi = vdupq_n_f32(c), lo = vdupq_n_f32(-c);
  float power = 0.0f;
  std::size_t j = 0;
  for (; j + 2 <= k; j += 2) {
    const double ramp_lanes[2] = {static_cast<double>(j + 1), static_cast<double>(j + 2)};
    const float64x2_t ramp = vld1q_f64(ramp_lanes);
    float32x2_t g = vcvt_f32_f64(vaddq_f64(vmulq_f64(vmulq_f64(ramp, steps), inv), prev));
    g = vbsl_f32(vcgt_f32(g, top), top, g);
    g = vbsl_f32(vclt_f32(g, bottom), bottom, g);
    const float32x4_t gains = vcombine_f32(vdup_lane_f32(g, 0), vdup_lane_f32(g, 1));
    const float32x4_t y = vmulq_f32(vld1q_f32(reinterpret_cast<const float *>(in + j)), gains);
    const float32x4_t sq = vmulq_f32(y, y);
    power += vgetq_lane_f32(sq, 0);
    power += vgetq_lane_f32(sq, 1);
    power += vgetq_lane_f32(sq, 2);
    power += vgetq_lane_f32(sq, 3);
    const float32x4_t floored = vbslq_f32(vcgtq_f32(y, lo), y, lo);
    vst1q_f32(reinterpret_cast<float *>(out + j), vbslq_f32(vcltq_f32(floored, hi), floored, hi));
  }
  if (j < k) out[j] = agc_block_sample(in[j], j, g_prev, step, inv_k, c, power);  // an odd last sample
  return power;
}

void agc_run_neon(agc_t *a, const cf32 *in, cf32 *out, std::size_t n, const AgcCall &call) {
  agc_run_blocks(a, in, out, n, call, agc_block_neon, fast_power_db);
}

}  // namespace qn
