#include "primitives/fir_kernels.hpp"

namespace qn {

void fir_real_scalar(const float *h, std::size_t T, const cf32 *x, std::size_t n, cf32 *out) {
  for (std::size_t i = 0; i < n; ++i) {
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
      const float ac = a * c, bd = b * d, ad = a * d, bc = b * c;
      re += ac - bd;
      im += ad + bc;
    }
    out[i] = cf32{re, im};
  }
}

FirRealKernel fir_real_kernel(SimdLevel level) noexcept {
  return level >= SimdLevel::kAvx2 ? fir_real_avx2 : fir_real_scalar;
}

FirComplexKernel fir_complex_kernel(SimdLevel level) noexcept {
  return level >= SimdLevel::kAvx2 ? fir_complex_avx2 : fir_complex_scalar;
}

}  // namespace qn
