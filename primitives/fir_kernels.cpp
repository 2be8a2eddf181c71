/*
 * Defines the portable FIR loops and the tables from which a kernel is picked. The scalar loops
 * are the reference for every variant, and the SIMD kernels hand them the last outputs that do not
 * fill a register. A lookup passes its table and the requested level to choose_kernel.
 */
#include "primitives/fir_kernels.hpp"

namespace qn {

void fir_real_scalar(const float *h, std::size_t T, const cf32 *x, std::size_t n, cf32 *out) {
  for (std::size_t i = 0; i < n; ++i) {
    // With T = 3, output 0 is h[0]*x[2] + h[1]*x[1] + h[2]*x[0].
    const cf32 *newest = x + i + T - 1;
    float re = 0.0f, im = 0.0f;
    for (std::size_t j = 0; j < T; ++j) {
      re += h[j] * newest[-static_cast<std::ptrdiff_t>(j)].re;
      im += h[j] * newest[-static_cast<std::ptrdiff_t>(j)].im;
    }
    out[i] = cf32{re, im};
  }
}

void fir_complex_scalar(const cf32 *h, std::size_t T, const cf32 *x, std::size_t n, cf32 *out) {
  for (std::size_t i = 0; i < n; ++i) {
    const cf32 *newest = x + i + T - 1;
    float re = 0.0f, im = 0.0f;
    for (std::size_t j = 0; j < T; ++j) {
      const float a = h[j].re, b = h[j].im;
      const float c = newest[-static_cast<std::ptrdiff_t>(j)].re;
      const float d = newest[-static_cast<std::ptrdiff_t>(j)].im;
      // Each difference or sum is formed before it joins the accumulator; adding ac and
      // subtracting bd in turn would round differently from the SIMD kernels.
      const float ac = a * c, bd = b * d, ad = a * d, bc = b * c;
      re += ac - bd;
      im += ad + bc;
    }
    out[i] = cf32{re, im};
  }
}

namespace {

// The scalar entry stands outside the platform guards, so the table is never empty.
constexpr KernelVariant<FirRealKernel> kFirReal[] = {
    {SimdLevel::kScalar, "scalar", fir_real_scalar},
#if defined(__x86_64__)
    {SimdLevel::kAvx2, "avx2", fir_real_avx2},
#endif
#if defined(__aarch64__)
    {SimdLevel::kNeon, "neon", fir_real_neon},
#endif
};

constexpr KernelVariant<FirComplexKernel> kFirComplex[] = {
    {SimdLevel::kScalar, "scalar", fir_complex_scalar},
#if defined(__x86_64__)
    {SimdLevel::kAvx2, "avx2", fir_complex_avx2},
#endif
#if defined(__aarch64__)
    {SimdLevel::kNeon, "neon", fir_complex_neon},
#endif
};

}  // namespace

KernelVariants<FirRealKernel> fir_real_variants() noexcept { return kFirReal; }
KernelVariants<FirComplexKernel> fir_complex_variants() noexcept { return kFirComplex; }
FirRealKernel fir_real_kernel(SimdLevel level) noexcept { return choose_kernel(fir_real_variants(), level); }
FirComplexKernel fir_complex_kernel(SimdLevel level) noexcept { return choose_kernel(fir_complex_variants(), level); }

}  // namespace qn
