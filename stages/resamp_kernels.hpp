// Direct-form inner product of the resampler: y = sum_t x[t] * h[t] per
// component, in float32, in one fixed order: four partial sums over the taps
// t = 0, 1, 2, 3 (mod 4) of the first 4 floor(T/4) taps, combined as
// (s0 + s2) + (s1 + s3), then the remaining taps added in increasing t
// (for T <= 3 all taps in order). Every variant keeps that order exactly.
#pragma once

#include <cstddef>

#include "core/cpu.hpp"
#include "quenra/quenra.h"

namespace qn {

using ResampDotKernel = cf32 (*)(const cf32 *x, const float *h, std::size_t T);

cf32 resamp_dot_scalar(const cf32 *x, const float *h, std::size_t T);
cf32 resamp_dot_avx2(const cf32 *x, const float *h, std::size_t T);

ResampDotKernel resamp_dot_kernel(SimdLevel level) noexcept;

}  // namespace qn
