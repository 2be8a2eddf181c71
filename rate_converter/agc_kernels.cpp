#include "rate_converter/agc_kernels.hpp"

#include "rate_converter/agc.hpp"

namespace qn {

float agc_block_scalar(const cf32 *in, cf32 *out, std::size_t k, double g_prev, double step, double inv_k, float c) {
  float power = 0.0f;
  for (std::size_t j = 0; j < k; ++j) {
    // Linear ramp from the previous gain, reaching the new one on the last sample.
    const float g = agc_saturate_gain(static_cast<double>(j + 1) * step * inv_k + g_prev);
    const cf32 y{in[j].re * g, in[j].im * g};
    power += y.re * y.re;
    power += y.im * y.im;
    out[j] = cf32{agc_fmin(agc_fmax(y.re, -c), c), agc_fmin(agc_fmax(y.im, -c), c)};
  }
  return power;
}

AgcBlockKernel agc_block_kernel(SimdLevel level) noexcept {
  return level >= SimdLevel::kSse2 ? agc_block_sse2 : agc_block_scalar;
}

}  // namespace qn
