// Half-band decimator block loop over linear (time-ordered) copies of the two
// pair streams. For pair p of a run, with H history samples in front of the
// run in each stream (E: first-of-pair, O: second-of-pair), the window sample
// k places back is E[H + p - k] (ring A's A[k]) or O[H + p - k] (B[k]).
// Per output, in float32: acc = c[i] * (near + far) + acc for i = 0 .. M-1,
// then 0.5 * centre + acc. SIMD variants run that order per lane, one output
// per lane, so every variant is bit-identical to the scalar one.
#pragma once

#include <cstddef>

#include "core/kernel_variants.hpp"
#include "quenra/quenra.h"

namespace qn {

// n taps (M = n / 2 folded pairs), odd or even n as in hbdecim; H >= n - 1.
using HalfbandBlockKernel = void (*)(const float *c, std::size_t n, const cf32 *E, const cf32 *O, std::size_t H,
                                     std::size_t pairs, cf32 *out);

void halfband_block_scalar(const float *c, std::size_t n, const cf32 *E, const cf32 *O, std::size_t H,
                           std::size_t pairs, cf32 *out);
void halfband_block_avx2(const float *c, std::size_t n, const cf32 *E, const cf32 *O, std::size_t H,
                         std::size_t pairs, cf32 *out);
void halfband_block_neon(const float *c, std::size_t n, const cf32 *E, const cf32 *O, std::size_t H,
                         std::size_t pairs, cf32 *out);

KernelVariants<HalfbandBlockKernel> halfband_block_variants() noexcept;

}  // namespace qn
