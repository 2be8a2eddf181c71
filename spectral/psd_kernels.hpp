// The PSD estimator's per-segment loops: the window, |X|^2, and the fold of
// one power trace into the double-precision average. Each output is one
// fixed expression of its own inputs, so SIMD variants work across outputs
// and are bit-identical to the scalar reference.
#pragma once

#include <cstddef>

#include "core/kernel_variants.hpp"
#include "quenra/quenra.h"

namespace qn {

// out[j] = (x[j].re * w[j], x[j].im * w[j]) for j < n.
using PsdWindowKernel = void (*)(const cf32 *x, const float *w, std::size_t n, cf32 *out);
// p[k] = X[k].re * X[k].re + X[k].im * X[k].im for k < n.
using PsdPowerKernel = void (*)(const cf32 *X, std::size_t n, float *p);
// acc[i] = (double(x[i]) - acc[i]) * w + acc[i] for i < n.
using PsdFoldKernel = void (*)(double *acc, const float *x, std::size_t n, double w);

void psd_window_scalar(const cf32 *x, const float *w, std::size_t n, cf32 *out);
void psd_window_avx512(const cf32 *x, const float *w, std::size_t n, cf32 *out);
void psd_power_scalar(const cf32 *X, std::size_t n, float *p);
void psd_power_avx512(const cf32 *X, std::size_t n, float *p);
void psd_fold_scalar(double *acc, const float *x, std::size_t n, double w);
void psd_fold_avx512(double *acc, const float *x, std::size_t n, double w);

KernelVariants<PsdWindowKernel> psd_window_variants() noexcept;
KernelVariants<PsdPowerKernel> psd_power_variants() noexcept;
KernelVariants<PsdFoldKernel> psd_fold_variants() noexcept;
PsdWindowKernel psd_window_kernel(SimdLevel level) noexcept;
PsdPowerKernel psd_power_kernel(SimdLevel level) noexcept;
PsdFoldKernel psd_fold_kernel(SimdLevel level) noexcept;

}  // namespace qn
