/*
 * Holds the scalar reference loops of the PSD estimator and picks the variant to run. Each kernel
 * has a table pairing SIMD levels with functions of one signature; a selector passes its table and
 * the caller's level to choose_kernel and returns a plain function pointer. The AVX-512 loops over
 * n items hand their leftover items to the scalar functions here, so a changed expression must
 * change in both places or the tail of an array will disagree with its body.
 */
#include "spectral/psd_kernels.hpp"

namespace qn {

void psd_window_scalar(const cf32 *x, const float *w, std::size_t n, cf32 *out) {
  for (std::size_t j = 0; j < n; ++j) out[j] = cf32{x[j].re * w[j], x[j].im * w[j]};
}

// Squares are taken in float: 3 + 4i gives 25, and a component above about 1.8e19 overflows to
// infinity.
void psd_power_scalar(const cf32 *X, std::size_t n, float *p) {
  for (std::size_t k = 0; k < n; ++k) p[k] = X[k].re * X[k].re + X[k].im * X[k].im;
}

// Moves the average in place by the share w of its distance to x: acc 2, x 6, w 0.25 gives 3.
void psd_fold_scalar(double *acc, const float *x, std::size_t n, double w) {
  for (std::size_t i = 0; i < n; ++i) acc[i] = (static_cast<double>(x[i]) - acc[i]) * w + acc[i];
}

void psd_power_pffft_scalar(const float *z, std::size_t nfft, float *p) {
  const std::size_t pairs = nfft / 4, quarter = nfft / 16, h = nfft / 2, mask = nfft - 1;
  for (std::size_t k = 0; k < pairs; ++k) {
    // With nfft 64, quarter is 4, so pair k = 5 starts at bin 4 * (1 + 1 * 4) = 20 and lands at
    // p[52] to p[55].
    const std::size_t bin = 4 * (k / 4 + (k % 4) * quarter);
    const float *re = z + 8 * k, *im = re + 4;
    // The mask stands in for a modulo and so needs a power of two: at nfft 64, bin 32 goes to (32
    // + 32) & 63 = 0.
    for (std::size_t j = 0; j < 4; ++j) p[(bin + j + h) & mask] = re[j] * re[j] + im[j] * im[j];
  }
}

void psd_narrow_scalar(const double *x, std::size_t n, float *out) {
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(x[i]);
}

void psd_widen_scalar(const float *x, std::size_t n, double *out) {
  for (std::size_t i = 0; i < n; ++i) out[i] = x[i];
}

// The product is formed in double and rounded to float once; a float product would round g first
// and change the low bits.
void psd_scale_scalar(const float *x, std::size_t n, double g, float *out) {
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(static_cast<double>(x[i]) * g);
}

namespace {

// The scalar row stands outside the guard, so the table is never empty and other platforms need no
// AVX-512 symbol.
constexpr KernelVariant<PsdWindowKernel> kPsdWindow[] = {
    {SimdLevel::kScalar, "scalar", psd_window_scalar},
#if defined(__x86_64__)
    {SimdLevel::kAvx512, "avx512", psd_window_avx512},
#endif
};

constexpr KernelVariant<PsdPowerKernel> kPsdPower[] = {
    {SimdLevel::kScalar, "scalar", psd_power_scalar},
#if defined(__x86_64__)
    {SimdLevel::kAvx512, "avx512", psd_power_avx512},
#endif
};

constexpr KernelVariant<PsdFoldKernel> kPsdFold[] = {
    {SimdLevel::kScalar, "scalar", psd_fold_scalar},
#if defined(__x86_64__)
    {SimdLevel::kAvx512, "avx512", psd_fold_avx512},
#endif
};

constexpr KernelVariant<PsdPowerPffftKernel> kPsdPowerPffft[] = {
    {SimdLevel::kScalar, "scalar", psd_power_pffft_scalar},
#if defined(__x86_64__)
    {SimdLevel::kAvx512, "avx512", psd_power_pffft_avx512},
#endif
};

constexpr KernelVariant<PsdNarrowKernel> kPsdNarrow[] = {
    {SimdLevel::kScalar, "scalar", psd_narrow_scalar},
#if defined(__x86_64__)
    {SimdLevel::kAvx512, "avx512", psd_narrow_avx512},
#endif
};

constexpr KernelVariant<PsdWidenKernel> kPsdWiden[] = {
    {SimdLevel::kScalar, "scalar", psd_widen_scalar},
#if defined(__x86_64__)
    {SimdLevel::kAvx512, "avx512", psd_widen_avx512},
#endif
};

constexpr KernelVariant<PsdScaleKernel> kPsdScale[] = {
    {SimdLevel::kScalar, "scalar", psd_scale_scalar},
#if defined(__x86_64__)
    {SimdLevel::kAvx512, "avx512", psd_scale_avx512},
#endif
};

}  // namespace

KernelVariants<PsdWindowKernel> psd_window_variants() noexcept { return kPsdWindow; }
KernelVariants<PsdPowerKernel> psd_power_variants() noexcept { return kPsdPower; }
KernelVariants<PsdFoldKernel> psd_fold_variants() noexcept { return kPsdFold; }
PsdWindowKernel psd_window_kernel(SimdLevel level) noexcept { return choose_kernel(psd_window_variants(), level); }
PsdPowerKernel psd_power_kernel(SimdLevel level) noexcept { return choose_kernel(psd_power_variants(), level); }
PsdFoldKernel psd_fold_kernel(SimdLevel level) noexcept { return choose_kernel(psd_fold_variants(), level); }
KernelVariants<PsdPowerPffftKernel> psd_power_pffft_variants() noexcept { return kPsdPowerPffft; }
KernelVariants<PsdNarrowKernel> psd_narrow_variants() noexcept { return kPsdNarrow; }
KernelVariants<PsdWidenKernel> psd_widen_variants() noexcept { return kPsdWiden; }
KernelVariants<PsdScaleKernel> psd_scale_variants() noexcept { return kPsdScale; }
PsdPowerPffftKernel psd_power_pffft_kernel(SimdLevel level) noexcept {
  return choose_kernel(psd_power_pffft_variants(), level);
}
PsdNarrowKernel psd_narrow_kernel(SimdLevel level) noexcept { return choose_kernel(psd_narrow_variants(), level); }
PsdWidenKernel psd_widen_kernel(SimdLevel level) noexcept { return choose_kernel(psd_widen_variants(), level); }
PsdScaleKernel psd_scale_kernel(SimdLevel level) noexcept { return choose_kernel(psd_scale_variants(), level); }

}  // namespace qn
