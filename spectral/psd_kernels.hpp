// The PSD estimator's per-segment loops: the window, |X|^2, and the fold of
// one power trace into the double-precision average; and the conversions of
// the trace between float and double and its scaling on readout. Each output is one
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
// |X|^2 in DC-centred order (bin k at (k + nfft/2) mod nfft) straight from
// PFFFT's unordered forward output z of a complex transform of nfft points,
// nfft a power of two >= 16. That order is a fixed permutation: groups of
// four bins, their real parts in one 4-float vector and the imaginary parts
// in the next; vector pair k holds bins 4 * (k / 4 + (k % 4) * nfft / 16) on.
// Each value is the same re * re + im * im as psd_power's, so the readout
// skips PFFFT's reordering pass and keeps every bit.
using PsdPowerPffftKernel = void (*)(const float *z, std::size_t nfft, float *p);
// out[i] = float(x[i]) for i < n.
using PsdNarrowKernel = void (*)(const double *x, std::size_t n, float *out);
// out[i] = double(x[i]) for i < n.
using PsdWidenKernel = void (*)(const float *x, std::size_t n, double *out);
// out[i] = float(double(x[i]) * g) for i < n.
using PsdScaleKernel = void (*)(const float *x, std::size_t n, double g, float *out);

void psd_window_scalar(const cf32 *x, const float *w, std::size_t n, cf32 *out);
void psd_window_avx512(const cf32 *x, const float *w, std::size_t n, cf32 *out);
void psd_power_scalar(const cf32 *X, std::size_t n, float *p);
void psd_power_avx512(const cf32 *X, std::size_t n, float *p);
void psd_fold_scalar(double *acc, const float *x, std::size_t n, double w);
void psd_fold_avx512(double *acc, const float *x, std::size_t n, double w);
void psd_power_pffft_scalar(const float *z, std::size_t nfft, float *p);
void psd_power_pffft_avx512(const float *z, std::size_t nfft, float *p);
void psd_narrow_scalar(const double *x, std::size_t n, float *out);
void psd_narrow_avx512(const double *x, std::size_t n, float *out);
void psd_widen_scalar(const float *x, std::size_t n, double *out);
void psd_widen_avx512(const float *x, std::size_t n, double *out);
void psd_scale_scalar(const float *x, std::size_t n, double g, float *out);
void psd_scale_avx512(const float *x, std::size_t n, double g, float *out);

KernelVariants<PsdWindowKernel> psd_window_variants() noexcept;
KernelVariants<PsdPowerKernel> psd_power_variants() noexcept;
KernelVariants<PsdFoldKernel> psd_fold_variants() noexcept;
PsdWindowKernel psd_window_kernel(SimdLevel level) noexcept;
PsdPowerKernel psd_power_kernel(SimdLevel level) noexcept;
PsdFoldKernel psd_fold_kernel(SimdLevel level) noexcept;
KernelVariants<PsdPowerPffftKernel> psd_power_pffft_variants() noexcept;
KernelVariants<PsdNarrowKernel> psd_narrow_variants() noexcept;
KernelVariants<PsdWidenKernel> psd_widen_variants() noexcept;
KernelVariants<PsdScaleKernel> psd_scale_variants() noexcept;
PsdPowerPffftKernel psd_power_pffft_kernel(SimdLevel level) noexcept;
PsdNarrowKernel psd_narrow_kernel(SimdLevel level) noexcept;
PsdWidenKernel psd_widen_kernel(SimdLevel level) noexcept;
PsdScaleKernel psd_scale_kernel(SimdLevel level) noexcept;

}  // namespace qn
