#include "spectral/psd_kernels.hpp"

namespace qn {

void psd_window_scalar(const cf32 *x, const float *w, std::size_t n, cf32 *out) {
  for (std::size_t j = 0; j < n; ++j) out[j] = cf32{x[j].re * w[j], x[j].im * w[j]};
}

void psd_power_scalar(const cf32 *X, std::size_t n, float *p) {
  for (std::size_t k = 0; k < n; ++k) p[k] = X[k].re * X[k].re + X[k].im * X[k].im;
}

void psd_fold_scalar(double *acc, const float *x, std::size_t n, double w) {
  for (std::size_t i = 0; i < n; ++i) acc[i] = (static_cast<double>(x[i]) - acc[i]) * w + acc[i];
}

namespace {

constexpr KernelVariant<PsdWindowKernel> kPsdWindow[] = {
    {SimdLevel::kScalar, "scalar", psd_window_scalar},
    {SimdLevel::kAvx512, "avx512", psd_window_avx512},
};

constexpr KernelVariant<PsdPowerKernel> kPsdPower[] = {
    {SimdLevel::kScalar, "scalar", psd_power_scalar},
    {SimdLevel::kAvx512, "avx512", psd_power_avx512},
};

constexpr KernelVariant<PsdFoldKernel> kPsdFold[] = {
    {SimdLevel::kScalar, "scalar", psd_fold_scalar},
    {SimdLevel::kAvx512, "avx512", psd_fold_avx512},
};

}  // namespace

KernelVariants<PsdWindowKernel> psd_window_variants() noexcept { return kPsdWindow; }
KernelVariants<PsdPowerKernel> psd_power_variants() noexcept { return kPsdPower; }
KernelVariants<PsdFoldKernel> psd_fold_variants() noexcept { return kPsdFold; }
PsdWindowKernel psd_window_kernel(SimdLevel level) noexcept { return choose_kernel(psd_window_variants(), level); }
PsdPowerKernel psd_power_kernel(SimdLevel level) noexcept { return choose_kernel(psd_power_variants(), level); }
PsdFoldKernel psd_fold_kernel(SimdLevel level) noexcept { return choose_kernel(psd_fold_variants(), level); }

}  // namespace qn
