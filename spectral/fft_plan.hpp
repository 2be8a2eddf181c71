// Plan layer internals shared by the FFT block and the tests.
#pragma once

#include <cstddef>

#include "quenra/quenra.h"

namespace qn {

// PFFFT takes a complex length when it is a multiple of 16 built from the
// factors 2, 3 and 5 only (and fits its int argument).
bool simd_eligible(std::size_t n) noexcept;

// True when the plan's single-precision transforms run on PFFFT.
bool plan_on_pffft(const pocketfft_plan_t *plan) noexcept;

// The plan operations with their outcome. They take every buffer from the
// plan and so do not fail; should pocketfft ever report a failure anyway,
// out is filled with NaN and false returned, never a plausible result.
bool plan_run_1d(pocketfft_plan_t *plan, const cf64 *in, cf64 *out) noexcept;
bool plan_run_1d_cf32(pocketfft_plan_t *plan, const cf32 *in, cf32 *out) noexcept;
bool plan_run_1d_ci16(pocketfft_plan_t *plan, const ci16 *in, cf32 *out) noexcept;
bool plan_run_1d_ci8(pocketfft_plan_t *plan, const ci8 *in, cf32 *out) noexcept;

// A forward 1-D plan on PFFFT with 16-byte aligned in and out: PFFFT's
// unordered transform into out (2 * length floats, the order
// psd_power_pffft reads) and true. Any other plan or alignment: nothing
// touched and false, so the caller takes the ordered transform instead.
bool plan_run_1d_cf32_pffft_order(pocketfft_plan_t *plan, const cf32 *in, float *out) noexcept;

// The same through an FFT block's single-precision plan, for in_len >= its
// length.
bool fft_run_cf32_pffft_order(fft_t *f, const cf32 *in, std::size_t in_len, float *out) noexcept;

// True when the FFT block's single-precision transforms run on PFFFT.
bool plan_on_pffft_cf32(const fft_t *f) noexcept;

}  // namespace qn
