#include "rate_converter/agc_kernels.hpp"

#include "rate_converter/agc.hpp"

namespace qn {

float agc_block_scalar(const cf32 *in, cf32 *out, std::size_t k, double g_prev, double step, double inv_k, float c) {
  float power = 0.0f;
  for (std::size_t j = 0; j < k; ++j) out[j] = agc_block_sample(in[j], j, g_prev, step, inv_k, c, power);
  return power;
}

AgcBlockKernel agc_block_kernel(SimdLevel level) noexcept {
  return level >= SimdLevel::kSse2 ? agc_block_sse2 : agc_block_scalar;
}

}  // namespace qn
