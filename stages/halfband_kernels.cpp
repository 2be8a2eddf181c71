/*
 * Computes each half-band output in plain float32, both as the result the SIMD variants must match
 * bit for bit and as the tail loop they call, and lists the variants built for the target CPU.
 */
#include "stages/halfband_kernels.hpp"

namespace qn {

void halfband_block_scalar(const float *c, std::size_t n, const cf32 *E, const cf32 *O, std::size_t H,
                           std::size_t pairs, cf32 *out) {
  const std::size_t M = n / 2;
  const bool even = (n & 1) == 0;
  // Odd n: centre A[M], folded B[i + 1] + B[n - 1 - i]; even n: centre B[M],
  // folded A[i] + A[n - 1 - i].
  const cf32 *folded = even ? E : O;
  const cf32 *centre = even ? O : E;
  const std::size_t near0 = even ? 0 : 1;
  for (std::size_t p = 0; p < pairs; ++p) {
    // The furthest read back is now - (n - 1), so H below n - 1 would wrap the unsigned index at p
    // = 0.
    const std::size_t now = H + p;
    float re = 0.0f, im = 0.0f;
    for (std::size_t i = 0; i < M; ++i) {
      const cf32 near = folded[now - near0 - i];
      // For n = 5 the pairs lie 1 and 4, then 2 and 3 samples back.
      const cf32 far = folded[now - (n - 1 - i)];
      re = c[i] * (near.re + far.re) + re;
      im = c[i] * (near.im + far.im) + im;
    }
    const cf32 mid = centre[now - M];
    out[p] = cf32{0.5f * mid.re + re, 0.5f * mid.im + im};
  }
}

namespace {

// The scalar entry is unconditional, so the table is never empty.
constexpr KernelVariant<HalfbandBlockKernel> kHalfbandBlock[] = {
    {SimdLevel::kScalar, "scalar", halfband_block_scalar},
#if defined(__x86_64__)
    {SimdLevel::kAvx2, "avx2", halfband_block_avx2},
#endif
#if defined(__aarch64__)
    {SimdLevel::kNeon, "neon", halfband_block_neon},
#endif
};

}  // namespace

KernelVariants<HalfbandBlockKernel> halfband_block_variants() noexcept { return kHalfbandBlock; }

}  // namespace qn
