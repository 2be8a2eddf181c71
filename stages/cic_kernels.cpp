/*
 * Scalar reference for the CIC decimator, plus the table from which a kernel is chosen by SIMD
 * level. Every input is quantised and run through four integrators; when the phase reaches R, four
 * combs difference the last integrator and the result is scaled to float. State stays in CicRegs,
 * so a stream may be split across calls.
 */
#include "stages/cic_kernels.hpp"

namespace qn {
namespace {

constexpr float kTopInRange = 1.99993896484375f;  // 32767 / 16384
constexpr float kOutputStep = 6.103515625e-05f;   // 2^-14

// Offset-binary 16-bit code of one component; NaN takes the zero code.
std::uint64_t quantise(float v, bool &clip) {
  // Range tests come before the integer conversion, which is undefined for values that do not fit;
  // NaN fails both and reaches the third test.
  if (v > kTopInRange) {
    clip = true;
    return 65535;
  }
  if (v < -2.0f) {
    clip = true;
    return 0;
  }
  if (v != v) {
    clip = true;
    return 32768;
  }
  // Truncates toward zero: 1.5 gives 24576, returned as 57344.
  const auto code = static_cast<std::int16_t>(static_cast<std::int32_t>(v * 16384.0f));
  return static_cast<std::uint64_t>(static_cast<std::int32_t>(code) + 32768);
}

// Each stage adds the already updated one before it; wrap-around cancels in the combs, which
// subtract modulo 2^64.
void integrate(std::uint64_t *I, std::uint64_t q) {
  I[0] += q;
  I[1] += I[0];
  I[2] += I[1];
  I[3] += I[2];
}

std::uint64_t comb(std::uint64_t *D, std::uint64_t x) {
  for (unsigned k = 0; k < kCicOrder; ++k) {
    const std::uint64_t y = x - D[k];
    D[k] = x;
    x = y;
  }
  return x;
}

// With shift 0, 57344 becomes 24576, then 1.5.
float scale(std::uint32_t shift, std::uint64_t c4) {
  const auto code = static_cast<std::int32_t>((c4 >> shift) & 0xFFFF) - 32768;
  return static_cast<float>(code) * kOutputStep;
}

}  // namespace

std::size_t cic_decimate_scalar(CicRegs &s, std::uint32_t R, std::uint32_t shift, const cf32 *in, std::size_t n_in,
                                cf32 *out, std::size_t out_cap, bool &clip) {
  std::size_t m = 0;
  for (std::size_t i = 0; i < n_in; ++i) {
    integrate(s.integ_i, quantise(in[i].re, clip));
    integrate(s.integ_q, quantise(in[i].im, clip));
    if (++s.phase < R) continue;
    s.phase = 0;
    const std::uint64_t yi = comb(s.comb_i, s.integ_i[kCicOrder - 1]);
    const std::uint64_t yq = comb(s.comb_q, s.integ_q[kCicOrder - 1]);
    // m never exceeds i, so in-place output overwrites only samples already read.
    if (m < out_cap) out[m++] = cf32{scale(shift, yi), scale(shift, yq)};  // past out_cap: dropped, combs advanced
  }
  return m;
}

namespace {

constexpr KernelVariant<CicKernel> kCic[] = {
    {SimdLevel::kScalar, "scalar", cic_decimate_scalar},
#if defined(__x86_64__)
    {SimdLevel::kSse2, "sse2", cic_decimate_sse2},
    {SimdLevel::kAvx2, "avx2", cic_decimate_avx2},
    {SimdLevel::kAvx512, "avx512", cic_decimate_avx512},
#endif
#if defined(__aarch64__)
    {SimdLevel::kNeon, "neon", cic_decimate_neon},
#endif
};

}  // namespace

KernelVariants<CicKernel> cic_variants() noexcept { return kCic; }
CicKernel cic_kernel(SimdLevel level) noexcept { return choose_kernel(cic_variants(), level); }

}  // namespace qn
