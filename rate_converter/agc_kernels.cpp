/*
 * Supplies the portable scalar form of block mode and the tables from which a block loop or a
 * whole-call loop is picked by SIMD level; agc_create stores the whole-call choice in run_kernel,
 * through which agc_steps runs.
 */
#include "rate_converter/agc_kernels.hpp"

#include "rate_converter/agc.hpp"

namespace qn {

// With k = 4, g_prev = 1 and step = 0.4 the gains are 1.1, 1.2, 1.3 and 1.4. The returned sum is
// taken before clamping, so the loop still sees the level of clipped samples.
float agc_block_scalar(const cf32 *in, cf32 *out, std::size_t k, double g_prev, double step, double inv_k, float c) {
  float power = 0.0f;
  for (std::size_t j = 0; j < k; ++j) out[j] = agc_block_sample(in[j], j, g_prev, step, inv_k, c, power);
  return power;
}

// call.block must be nonzero, since the shared loop takes n modulo it; agc_steps passes 1 for a
// zero block_len.
void agc_run_scalar(agc_t *a, const cf32 *in, cf32 *out, std::size_t n, const AgcCall &call) {
  agc_run_blocks(a, in, out, n, call, agc_block_scalar, fast_power_db);
}

namespace {

constexpr KernelVariant<AgcBlockKernel> kAgcBlock[] = {
    {SimdLevel::kScalar, "scalar", agc_block_scalar},
#if defined(__x86_64__)
    {SimdLevel::kSse2, "sse2", agc_block_sse2},
#endif
#if defined(__aarch64__)
    {SimdLevel::kNeon, "neon", agc_block_neon},
#endif
};

// AVX-512 has an entry here but none in kAgcBlock, so the two tables need not match row for row.
constexpr KernelVariant<AgcRunKernel> kAgcRun[] = {
    {SimdLevel::kScalar, "scalar", agc_run_scalar},
#if defined(__x86_64__)
    {SimdLevel::kSse2, "sse2", agc_run_sse2},
    {SimdLevel::kAvx512, "avx512", agc_run_avx512},
#endif
#if defined(__aarch64__)
    {SimdLevel::kNeon, "neon", agc_run_neon},
#endif
};

}  // namespace

KernelVariants<AgcBlockKernel> agc_block_variants() noexcept { return kAgcBlock; }
AgcBlockKernel agc_block_kernel(SimdLevel level) noexcept { return choose_kernel(agc_block_variants(), level); }
KernelVariants<AgcRunKernel> agc_run_variants() noexcept { return kAgcRun; }
AgcRunKernel agc_run_kernel(SimdLevel level) noexcept { return choose_kernel(agc_run_variants(), level); }

}  // namespace qn
