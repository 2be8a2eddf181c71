#include "stages/resamp_kernels.hpp"

namespace qn {

cf32 resamp_dot_scalar(const cf32 *x, const float *h, std::size_t T) {
  float re = 0.0f, im = 0.0f;
  std::size_t t = 0;
  if (T >= 4) {
    float r0 = 0.0f, r1 = 0.0f, r2 = 0.0f, r3 = 0.0f;
    float i0 = 0.0f, i1 = 0.0f, i2 = 0.0f, i3 = 0.0f;
    for (; t + 4 <= T; t += 4) {
      r0 += x[t].re * h[t];
      i0 += x[t].im * h[t];
      r1 += x[t + 1].re * h[t + 1];
      i1 += x[t + 1].im * h[t + 1];
      r2 += x[t + 2].re * h[t + 2];
      i2 += x[t + 2].im * h[t + 2];
      r3 += x[t + 3].re * h[t + 3];
      i3 += x[t + 3].im * h[t + 3];
    }
    re = (r0 + r2) + (r1 + r3);
    im = (i0 + i2) + (i1 + i3);
  }
  for (; t < T; ++t) {
    re += x[t].re * h[t];
    im += x[t].im * h[t];
  }
  return cf32{re, im};
}

ResampDotKernel resamp_dot_kernel(SimdLevel level) noexcept {
  return level >= SimdLevel::kAvx2 ? resamp_dot_avx2 : resamp_dot_scalar;
}

}  // namespace qn
