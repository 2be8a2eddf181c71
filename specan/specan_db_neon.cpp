// The dB conversion for NEON: log10f_replica four floats at a time, its
// double steps in two float64x2_t halves. The fused operations are the
// replica's own std::fma steps (vfmaq_f64 rounds once, as fma does); every
// other product and sum is rounded on its own.
#include <arm_neon.h>

#include <cstdint>

#include "specan/log10f_replica.hpp"
#include "specan/specan_db.hpp"

namespace qn {

namespace {
using namespace log10f_consts;

// logf of two reduced arguments: z (as double), table indices j0 and j1,
// exponents e.
inline float64x2_t logf2(float64x2_t z, std::uint32_t j0, std::uint32_t j1, int32x2_t e) {
  const double invc_lanes[2] = {kInvc[j0], kInvc[j1]}, logc_lanes[2] = {kLogc[j0], kLogc[j1]};
  const float64x2_t invc = vld1q_f64(invc_lanes), logc = vld1q_f64(logc_lanes);
  const float64x2_t r = vfmaq_f64(vdupq_n_f64(-1.0), z, invc);
  const float64x2_t y0 = vfmaq_f64(logc, vcvtq_f64_s64(vmovl_s32(e)), vdupq_n_f64(kLn2));
  float64x2_t p = vfmaq_f64(vdupq_n_f64(kA2), r, vdupq_n_f64(kA1));
  const float64x2_t r2 = vmulq_f64(r, r);
  const float64x2_t s = vaddq_f64(r, y0);
  p = vfmaq_f64(p, r2, vdupq_n_f64(kA0));
  return vfmaq_f64(s, r2, p);
}

// log10f_replica of four lanes; lanes that are not positive normal numbers
// go to the scalar replica one by one.
inline float32x4_t log10f4(float32x4_t x) {
  const uint32x4_t hx = vreinterpretq_u32_f32(x);
  const uint32x4_t normal = vcltq_u32(vsubq_u32(hx, vdupq_n_u32(0x00800000u)), vdupq_n_u32(0x7f000000u));
  const int32x4_t k = vsubq_s32(vreinterpretq_s32_u32(vshrq_n_u32(hx, 23)), vdupq_n_s32(127));
  const uint32x4_t neg = vshrq_n_u32(vreinterpretq_u32_s32(k), 31);
  const uint32x4_t ix = vorrq_u32(vandq_u32(hx, vdupq_n_u32(0x007fffffu)),
                                  vshlq_n_u32(vsubq_u32(vdupq_n_u32(127), neg), 23));
  const float32x4_t y = vcvtq_f32_s32(vaddq_s32(k, vreinterpretq_s32_u32(neg)));

  const uint32x4_t tmp = vsubq_u32(ix, vdupq_n_u32(0x3f330000u));
  const uint32x4_t j = vandq_u32(vshrq_n_u32(tmp, 19), vdupq_n_u32(15));
  const int32x4_t e = vshrq_n_s32(vreinterpretq_s32_u32(tmp), 23);
  const float32x4_t z = vreinterpretq_f32_u32(vsubq_u32(ix, vandq_u32(tmp, vdupq_n_u32(0xff800000u))));
  const float64x2_t l0 = logf2(vcvt_f64_f32(vget_low_f32(z)), vgetq_lane_u32(j, 0), vgetq_lane_u32(j, 1),
                               vget_low_s32(e));
  const float64x2_t l1 = logf2(vcvt_high_f64_f32(z), vgetq_lane_u32(j, 2), vgetq_lane_u32(j, 3), vget_high_s32(e));
  float32x4_t l = vcombine_f32(vcvt_f32_f64(l0), vcvt_f32_f64(l1));
  l = vbslq_f32(vceqq_u32(ix, vdupq_n_u32(0x3f800000u)), vdupq_n_f32(0.0f), l);  // logf(1) is +0 exactly

  const float32x4_t t = vaddq_f32(vmulq_f32(l, vdupq_n_f32(kIvln10)), vmulq_f32(y, vdupq_n_f32(kLog10_2lo)));
  float32x4_t out = vaddq_f32(t, vmulq_f32(y, vdupq_n_f32(kLog10_2hi)));

  if (vminvq_u32(normal) == 0) {
    float xs[4], ys[4];
    std::uint32_t ok[4];
    vst1q_f32(xs, x);
    vst1q_f32(ys, out);
    vst1q_u32(ok, normal);
    for (unsigned b = 0; b < 4; ++b)
      if (!ok[b]) ys[b] = log10f_replica(xs[b]);
    out = vld1q_f32(ys);
  }
  return out;
}

}  // namespace

void specan_db_neon(const float *p, std::size_t n, float g, float o, float *out) {
  const float32x4_t g4 = vdupq_n_f32(g), o4 = vdupq_n_f32(o);
  const float32x4_t floor4 = vdupq_n_f32(1e-20f), ten4 = vdupq_n_f32(10.0f);
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const float32x4_t v = vaddq_f32(vmulq_f32(g4, vld1q_f32(p + i)), floor4);
    vst1q_f32(out + i, vaddq_f32(vmulq_f32(log10f4(v), ten4), o4));
  }
  if (i < n) specan_db_scalar(p + i, n - i, g, o, out + i);
}

}  // namespace qn
