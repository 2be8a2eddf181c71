/*
 * Implements the scalar forms of the resampler's three kernels and the tables through which each
 * kernel is picked by SIMD level. The run kernel calls the dot kernel once per output, while the
 * decimating kernel spreads each input over T partial outputs instead. Both step a 32-bit phase
 * whose top bits select the bank row and whose wrap moves on to the next input or output. Phase
 * and progress live with the caller, so a later call resumes where the last one stopped.
 */
#include "stages/resamp_kernels.hpp"

namespace qn {

cf32 resamp_dot_scalar(const cf32 *x, const float *h, std::size_t T) {
  float re = 0.0f, im = 0.0f;
  std::size_t t = 0;
  if (T >= 4) {
    float r0 = 0.0f, r1 = 0.0f, r2 = 0.0f, r3 = 0.0f;
    float i0 = 0.0f, i1 = 0.0f, i2 = 0.0f, i3 = 0.0f;
    for (; t + 4 <= T; t += 4) {
      r0 += x[t].re * h[t];
      i0 += x[t].im * h[t];
      r1 += x[t + 1].re * h[t + 1];
      i1 += x[t + 1].im * h[t + 1];
      r2 += x[t + 2].re * h[t + 2];
      i2 += x[t + 2].im * h[t + 2];
      r3 += x[t + 3].re * h[t + 3];
      i3 += x[t + 3].im * h[t + 3];
    }
    // Float addition is not associative: this grouping matches folding a vector's halves, so
    // changing it would break bit equality with the SIMD variants. With T = 19, sixteen taps are
    // summed here and three below.
    re = (r0 + r2) + (r1 + r3);
    im = (i0 + i2) + (i1 + i3);
  }
  for (; t < T; ++t) {
    re += x[t].re * h[t];
    im += x[t].im * h[t];
  }
  return cf32{re, im};
}

std::size_t resamp_decim_scalar(const ResampDecim &d, const cf32 *in, std::size_t n_in, cf32 *out,
                                std::size_t out_cap) {
  const float g = d.gain;
  const std::size_t T = d.num_taps;
  cf32 *acc = d.acc;
  cf32 *carry = d.carry;
  std::uint32_t phase = *d.phase_acc;
  std::size_t m = 0;
  for (std::size_t i = 0; i < n_in && m < out_cap; ++i) {
    const cf32 x{in[i].re * g, in[i].im * g};
    // The zero-bits case is separate because shifting a 32-bit value by 32 is undefined. With 12
    // bits, phase 0x80000000 gives row 2048.
    const float *h = d.bank + (d.phase_bits ? static_cast<std::size_t>(phase >> (32 - d.phase_bits)) : 0) * T;
    for (std::size_t k = 0; k < T; ++k) {
      acc[k].re += x.re * h[T - 1 - k];
      acc[k].im += x.im * h[T - 1 - k];
    }
    const std::uint32_t next = phase + d.phase_step;
    // Unsigned overflow marks the wrap: 0xC0000000 + 0x80000000 gives 0x40000000, which is
    // smaller. Equality occurs only for a zero step.
    if (next <= phase) {
      cf32 y = acc[0];
      if (T > 1) {
        y = cf32{acc[0].re + carry[0].re, acc[0].im + carry[0].im};
        // Ascending k makes the in-place shift work, since carry[k] is read before the next pass
        // overwrites it. For T = 2 the loop is empty.
        for (std::size_t k = 1; k + 1 < T; ++k)
          carry[k - 1] = cf32{acc[k].re + carry[k].re, acc[k].im + carry[k].im};
        carry[T - 2] = acc[T - 1];
      }
      for (std::size_t k = 0; k < T; ++k) acc[k] = cf32{0.0f, 0.0f};
      out[m++] = y;
    }
    phase = next;
  }
  *d.phase_acc = phase;
  return m;
}

std::size_t resamp_run_scalar(const ResampRun &run, std::uint32_t &phase, std::size_t P, std::size_t &k, cf32 *out,
                              std::size_t cap) {
  const std::size_t T = run.num_taps;
  std::size_t j = 0;
  for (;;) {
    const std::size_t row = run.phase_bits ? static_cast<std::size_t>(phase >> (32 - run.phase_bits)) : 0;
    out[j++] = resamp_dot_scalar(run.end - k, run.bank + row * T, T);
    const std::uint32_t next = phase + run.phase_step;
    if (next <= phase) ++k;
    phase = next;
    // Tested after the output, so the caller must enter with k < P and cap >= 1.
    if (j == cap || k == P) return j;
  }
}

namespace {

constexpr KernelVariant<ResampDotKernel> kResampDot[] = {
    {SimdLevel::kScalar, "scalar", resamp_dot_scalar},
#if defined(__x86_64__)
    {SimdLevel::kAvx2, "avx2", resamp_dot_avx2},
#endif
#if defined(__aarch64__)
    {SimdLevel::kNeon, "neon", resamp_dot_neon},
#endif
};

// The architecture guards keep the table from referring to kernels that the target cannot build.
constexpr KernelVariant<ResampRunKernel> kResampRun[] = {
    {SimdLevel::kScalar, "scalar", resamp_run_scalar},
#if defined(__x86_64__)
    {SimdLevel::kAvx2, "avx2", resamp_run_avx2},
    {SimdLevel::kAvx512, "avx512", resamp_run_avx512},
#endif
#if defined(__aarch64__)
    {SimdLevel::kNeon, "neon", resamp_run_neon},
#endif
};

constexpr KernelVariant<ResampDecimKernel> kResampDecim[] = {
    {SimdLevel::kScalar, "scalar", resamp_decim_scalar},
#if defined(__x86_64__)
    {SimdLevel::kAvx2, "avx2", resamp_decim_avx2},
    {SimdLevel::kAvx512, "avx512", resamp_decim_avx512},
#endif
#if defined(__aarch64__)
    {SimdLevel::kNeon, "neon", resamp_decim_neon},
#endif
};

}  // namespace

KernelVariants<ResampDotKernel> resamp_dot_variants() noexcept { return kResampDot; }
KernelVariants<ResampRunKernel> resamp_run_variants() noexcept { return kResampRun; }
KernelVariants<ResampDecimKernel> resamp_decim_variants() noexcept { return kResampDecim; }
// Selection reads the same table that the variants accessor exposes, so a new entry reaches both.
ResampDotKernel resamp_dot_kernel(SimdLevel level) noexcept { return choose_kernel(resamp_dot_variants(), level); }
ResampRunKernel resamp_run_kernel(SimdLevel level) noexcept { return choose_kernel(resamp_run_variants(), level); }
ResampDecimKernel resamp_decim_kernel(SimdLevel level) noexcept {
  return choose_kernel(resamp_decim_variants(), level);
}

}  // namespace qn
