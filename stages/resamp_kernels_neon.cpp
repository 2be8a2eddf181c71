// The resampler's kernels for NEON (no fused multiply-add): products and
// sums stay separately rounded.
#include <arm_neon.h>

#include "stages/resamp_kernels.hpp"

namespace qn {

// Lanes: lo holds (r0, i0, r1, i1) and hi (r2, i2, r3, i3), the eight
// partial sums of the reference order, each fed one tap per pass. lo + hi
// gives (r0+r2, i0+i2, r1+r3, i1+i3); its two halves added give
// (r0+r2)+(r1+r3) and (i0+i2)+(i1+i3).
namespace {
inline cf32 dot_neon(const cf32 *x, const float *h, std::size_t T) {
  float32x4_t lo = vdupq_n_f32(0.0f), hi = vdupq_n_f32(0.0f);
  std::size_t t = 0;
  for (; t + 4 <= T; t += 4) {
    const float32x4_t h4 = vld1q_f32(h + t);
    const float *xs = reinterpret_cast<const float *>(x + t);
    lo = vaddq_f32(lo, vmulq_f32(vld1q_f32(xs), vzip1q_f32(h4, h4)));
    hi = vaddq_f32(hi, vmulq_f32(vld1q_f32(xs + 4), vzip2q_f32(h4, h4)));
  }
  const float32x4_t halves = vaddq_f32(lo, hi);
  const float32x2_t sum = vadd_f32(vget_low_f32(halves), vget_high_f32(halves));
  float re = vget_lane_f32(sum, 0), im = vget_lane_f32(sum, 1);
  for (; t < T; ++t) {
    re += x[t].re * h[t];
    im += x[t].im * h[t];
  }
  return cf32{re, im};
}
}  // namespace

cf32 resamp_dot_neon(const cf32 *x, const float *h, std::size_t T) {
  if (T < 4) return resamp_dot_scalar(x, h, T);
  return dot_neon(x, h, T);
}

// The run loop with the dot product inlined: one call per run, not per output.
std::size_t resamp_run_neon(const ResampRun &run, std::uint32_t &phase, std::size_t P, std::size_t &k, cf32 *out,
                            std::size_t cap) {
  const std::size_t T = run.num_taps;
  if (T < 4) return resamp_run_scalar(run, phase, P, k, out, cap);
  const std::uint32_t bits = run.phase_bits, step = run.phase_step;
  std::uint32_t p = phase;
  std::size_t pushed = k, j = 0;
  for (;;) {
    const std::size_t row = bits ? static_cast<std::size_t>(p >> (32 - bits)) : 0;
    out[j++] = dot_neon(run.end - pushed, run.bank + row * T, T);
    const std::uint32_t next = p + step;
    if (next <= p) ++pushed;
    p = next;
    if (j == cap || pushed == P) break;
  }
  phase = p;
  k = pushed;
  return j;
}

// The transposed form: per input, acc[k] += x * h[T - 1 - k] two entries
// (four floats) at a time, the taps reversed and duplicated into (re, im)
// pairs; the output and carry shift as the reference.
std::size_t resamp_decim_neon(const ResampDecim &d, const cf32 *in, std::size_t n_in, cf32 *out,
                              std::size_t out_cap) {
  const float g = d.gain;
  const std::size_t T = d.num_taps;
  cf32 *acc = d.acc;
  cf32 *carry = d.carry;
  float *accf = reinterpret_cast<float *>(acc);
  std::uint32_t phase = *d.phase_acc;
  std::size_t m = 0;
  for (std::size_t i = 0; i < n_in && m < out_cap; ++i) {
    const cf32 x{in[i].re * g, in[i].im * g};
    const float32x4_t xv = vcombine_f32(vld1_f32(&x.re), vld1_f32(&x.re));
    const float *h = d.bank + (d.phase_bits ? static_cast<std::size_t>(phase >> (32 - d.phase_bits)) : 0) * T;
    std::size_t k = 0;
    for (; k + 2 <= T; k += 2) {
      const float32x2_t pair = vrev64_f32(vld1_f32(h + T - 2 - k));  // h[T-1-k], h[T-2-k]
      const float32x4_t taps = vcombine_f32(vdup_lane_f32(pair, 0), vdup_lane_f32(pair, 1));
      vst1q_f32(accf + 2 * k, vaddq_f32(vld1q_f32(accf + 2 * k), vmulq_f32(xv, taps)));
    }
    for (; k < T; ++k) {
      acc[k].re += x.re * h[T - 1 - k];
      acc[k].im += x.im * h[T - 1 - k];
    }
    const std::uint32_t next = phase + d.phase_step;
    if (next <= phase) {
      cf32 y = acc[0];
      if (T > 1) {
        y = cf32{acc[0].re + carry[0].re, acc[0].im + carry[0].im};
        for (std::size_t c = 1; c + 1 < T; ++c)
          carry[c - 1] = cf32{acc[c].re + carry[c].re, acc[c].im + carry[c].im};
        carry[T - 2] = acc[T - 1];
      }
      for (std::size_t c = 0; c < T; ++c) acc[c] = cf32{0.0f, 0.0f};
      out[m++] = y;
    }
    phase = next;
  }
  *d.phase_acc = phase;
  return m;
}

}  // namespace qn
