// The AGC block mode's per-sample loop: a linear gain ramp from g_prev,
// reaching g_prev + step on the last of k samples, the gained samples'
// power summed in order (re^2 then im^2, sample by sample, float32), and
// each output component clamped to [-c, c] (a NaN component becomes -c).
// SIMD variants compute the ramp, products and clamps across samples but keep
// that one sequential sum, so every variant is bit-identical to the scalar one.
#pragma once

#include <cstddef>

#include "core/kernel_variants.hpp"
#include "quenra/quenra.h"

namespace qn {

// Returns the summed power of the k gained samples.
using AgcBlockKernel = float (*)(const cf32 *in, cf32 *out, std::size_t k, double g_prev, double step, double inv_k,
                                 float c);

float agc_block_scalar(const cf32 *in, cf32 *out, std::size_t k, double g_prev, double step, double inv_k, float c);
float agc_block_sse2(const cf32 *in, cf32 *out, std::size_t k, double g_prev, double step, double inv_k, float c);

KernelVariants<AgcBlockKernel> agc_block_variants() noexcept;
AgcBlockKernel agc_block_kernel(SimdLevel level) noexcept;

}  // namespace qn
