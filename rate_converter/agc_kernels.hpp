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

struct agc_t;

namespace qn {

// Returns the summed power of the k gained samples.
using AgcBlockKernel = float (*)(const cf32 *in, cf32 *out, std::size_t k, double g_prev, double step, double inv_k,
                                 float c);

float agc_block_scalar(const cf32 *in, cf32 *out, std::size_t k, double g_prev, double step, double inv_k, float c);
float agc_block_sse2(const cf32 *in, cf32 *out, std::size_t k, double g_prev, double step, double inv_k, float c);
float agc_block_neon(const cf32 *in, cf32 *out, std::size_t k, double g_prev, double step, double inv_k, float c);

KernelVariants<AgcBlockKernel> agc_block_variants() noexcept;
AgcBlockKernel agc_block_kernel(SimdLevel level) noexcept;

// The constants of one agc_steps call: the block length (>= 1), the
// smoothing and loop constants of a whole block and of a shorter last one,
// and the output clamp.
struct AgcCall {
  std::size_t block;
  double alpha_full, mu_full, alpha_last, mu_last;
  float c;
};

// Block mode over a whole call (agc_run_blocks with the variant's block
// loop inlined, the loop state kept in registers; the AVX-512 row runs whole
// 8-sample blocks in a loop of its own while the gain and level stay in its
// range); state in and out of *a.
using AgcRunKernel = void (*)(agc_t *a, const cf32 *in, cf32 *out, std::size_t n, const AgcCall &call);

void agc_run_scalar(agc_t *a, const cf32 *in, cf32 *out, std::size_t n, const AgcCall &call);
void agc_run_sse2(agc_t *a, const cf32 *in, cf32 *out, std::size_t n, const AgcCall &call);
void agc_run_avx512(agc_t *a, const cf32 *in, cf32 *out, std::size_t n, const AgcCall &call);
void agc_run_neon(agc_t *a, const cf32 *in, cf32 *out, std::size_t n, const AgcCall &call);

KernelVariants<AgcRunKernel> agc_run_variants() noexcept;
AgcRunKernel agc_run_kernel(SimdLevel level) noexcept;

}  // namespace qn
