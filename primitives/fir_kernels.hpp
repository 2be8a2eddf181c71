// FIR inner loops. Each output accumulates its taps in tap order with every
// product rounded separately; SIMD variants vectorise across outputs only,
// so every variant is bit-identical to the scalar reference.
#pragma once

#include <cstddef>

#include "core/kernel_variants.hpp"
#include "quenra/quenra.h"

namespace qn {

// out[i] = sum_{j<T} h[j] * x[i + T - 1 - j] for i < n; x holds T - 1 + n samples.
using FirRealKernel = void (*)(const float *h, std::size_t T, const cf32 *x, std::size_t n, cf32 *out);
using FirComplexKernel = void (*)(const cf32 *h, std::size_t T, const cf32 *x, std::size_t n, cf32 *out);

void fir_real_scalar(const float *h, std::size_t T, const cf32 *x, std::size_t n, cf32 *out);
void fir_complex_scalar(const cf32 *h, std::size_t T, const cf32 *x, std::size_t n, cf32 *out);
void fir_real_avx2(const float *h, std::size_t T, const cf32 *x, std::size_t n, cf32 *out);
void fir_complex_avx2(const cf32 *h, std::size_t T, const cf32 *x, std::size_t n, cf32 *out);
void fir_real_neon(const float *h, std::size_t T, const cf32 *x, std::size_t n, cf32 *out);
void fir_complex_neon(const cf32 *h, std::size_t T, const cf32 *x, std::size_t n, cf32 *out);

KernelVariants<FirRealKernel> fir_real_variants() noexcept;
KernelVariants<FirComplexKernel> fir_complex_variants() noexcept;
FirRealKernel fir_real_kernel(SimdLevel level) noexcept;
FirComplexKernel fir_complex_kernel(SimdLevel level) noexcept;

}  // namespace qn
