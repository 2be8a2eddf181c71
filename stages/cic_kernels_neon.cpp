// The CIC decimator for NEON: two samples per step, as the SSE2 kernel.
#include <arm_neon.h>

#include "stages/cic_kernels.hpp"

namespace qn {
namespace {

constexpr float kTopInRange = 1.99993896484375f;  // 32767 / 16384
constexpr float kOutputStep = 6.103515625e-05f;   // 2^-14

inline uint64x2_t pair(std::uint64_t i, std::uint64_t q) {
  const std::uint64_t lanes[2] = {i, q};
  return vld1q_u64(lanes);
}

// One decimate call's working state. Lanes: each of I and D holds one stage
// for both components, (in-phase, quadrature) as two u64, so the four
// integrators are four registers and the chain I1 -> I4 costs four vector adds
// per sample.
struct CicNeonCore {
  uint64x2_t I[kCicOrder];
  uint64x2_t D[kCicOrder];
  const std::uint32_t R;
  cf32 *const out;
  const std::size_t out_cap;
  const int64x2_t right_shift;  // a negative left shift
  std::uint32_t phase;
  std::size_t m = 0;                  // outputs written
  uint32x4_t bad = vdupq_n_u32(0);    // lanes that were out of range or NaN

  CicNeonCore(const CicRegs &s, std::uint32_t decimation, std::uint32_t shift, cf32 *dst, std::size_t cap)
      : R(decimation), out(dst), out_cap(cap), right_shift(vdupq_n_s64(-static_cast<std::int64_t>(shift))),
        phase(s.phase) {
    for (unsigned k = 0; k < kCicOrder; ++k) {
      I[k] = pair(s.integ_i[k], s.integ_q[k]);
      D[k] = pair(s.comb_i[k], s.comb_q[k]);
    }
  }

  // Four floats to offset-binary codes: the truncated code plus 32768 in
  // range, 65535 above, 0 below, 32768 for NaN (patched in by masks).
  uint32x4_t quantise(float32x4_t x) {
    const uint32x4_t hi = vcgtq_f32(x, vdupq_n_f32(kTopInRange)), lo = vcltq_f32(x, vdupq_n_f32(-2.0f));
    const uint32x4_t nan = vmvnq_u32(vceqq_f32(x, x));
    const uint32x4_t any = vorrq_u32(vorrq_u32(hi, lo), nan);
    const int32x4_t code = vaddq_s32(vcvtq_s32_f32(vmulq_f32(x, vdupq_n_f32(16384.0f))), vdupq_n_s32(32768));
    uint32x4_t q = vbicq_u32(vreinterpretq_u32_s32(code), any);
    q = vorrq_u32(q, vandq_u32(hi, vdupq_n_u32(65535)));
    q = vorrq_u32(q, vandq_u32(nan, vdupq_n_u32(32768)));
    bad = vorrq_u32(bad, any);
    return q;
  }

  // One sample's codes, widened to u64 lanes.
  void integrate(uint64x2_t q) {
    I[0] = vaddq_u64(I[0], q);
    I[1] = vaddq_u64(I[1], I[0]);
    I[2] = vaddq_u64(I[2], I[1]);
    I[3] = vaddq_u64(I[3], I[2]);
  }

  // Two samples' codes (four u32), first sample first.
  void integrate_two(uint32x4_t q) {
    integrate(vmovl_u32(vget_low_u32(q)));
    integrate(vmovl_u32(vget_high_u32(q)));
  }

  void emit() {
    uint64x2_t x = I[kCicOrder - 1];
    for (unsigned k = 0; k < kCicOrder; ++k) {
      const uint64x2_t y = vsubq_u64(x, D[k]);
      D[k] = x;
      x = y;
    }
    if (m == out_cap) return;  // dropped; the combs have advanced
    const uint64x2_t code = vandq_u64(vshlq_u64(x, right_shift), vdupq_n_u64(0xFFFF));
    const int32x2_t centred = vsub_s32(vreinterpret_s32_u32(vmovn_u64(code)), vdup_n_s32(32768));
    vst1_f32(reinterpret_cast<float *>(out + m), vmul_f32(vcvt_f32_s32(centred), vdup_n_f32(kOutputStep)));
    ++m;
  }

  void single(const cf32 *x) {
    const float32x4_t v = vcombine_f32(vld1_f32(reinterpret_cast<const float *>(x)), vdup_n_f32(0.0f));
    integrate(vmovl_u32(vget_low_u32(quantise(v))));
    if (++phase >= R) {  // >=: a restored phase may lie past R
      phase = 0;
      emit();
    }
  }

  // Two samples from an even phase below R (R even).
  void pair_step(const cf32 *x) {
    integrate_two(quantise(vld1q_f32(reinterpret_cast<const float *>(x))));
    phase += 2;
    if (phase == R) {
      phase = 0;
      emit();
    }
  }

  void store(CicRegs &s) const {
    for (unsigned k = 0; k < kCicOrder; ++k) {
      s.integ_i[k] = vgetq_lane_u64(I[k], 0);
      s.integ_q[k] = vgetq_lane_u64(I[k], 1);
      s.comb_i[k] = vgetq_lane_u64(D[k], 0);
      s.comb_q[k] = vgetq_lane_u64(D[k], 1);
    }
    s.phase = phase;
  }
};

}  // namespace

// Outputs fall on even phases (R is even), so a pair never straddles an
// output once the phase is even.
std::size_t cic_decimate_neon(CicRegs &s, std::uint32_t R, std::uint32_t shift, const cf32 *in, std::size_t n_in,
                              cf32 *out, std::size_t out_cap, bool &clip) {
  CicNeonCore c(s, R, shift, out, out_cap);
  std::size_t i = 0;
  // Single steps until the phase is even and below R, so pairs land on outputs.
  while (i < n_in && ((c.phase & 1u) || c.phase >= R)) c.single(in + i++);
  for (; i + 2 <= n_in; i += 2) c.pair_step(in + i);
  if (i < n_in) c.single(in + i);

  c.store(s);
  if (vmaxvq_u32(c.bad)) clip = true;
  return c.m;
}

}  // namespace qn
