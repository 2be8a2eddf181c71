// PFFFT's ordered forward transform timed on noise: the peer of both FFT rows.
#pragma once

#include "bench/harness.hpp"
#include "pffft.h"

namespace qnb {
inline void time_pffft_forward(benchmark::State &st, std::size_t n) {
  PFFFT_Setup *s = pffft_new_setup(static_cast<int>(n), PFFFT_COMPLEX);
  Array<cf32> x(n), y(n), work(n);
  fill_noise(x.data(), n, 10);
  const float *xi = reinterpret_cast<const float *>(x.data());
  float *yo = reinterpret_cast<float *>(y.data());
  float *wk = reinterpret_cast<float *>(work.data());
  timed(st, n, [&] { pffft_transform_ordered(s, xi, yo, wk, PFFFT_FORWARD); });
  pffft_destroy_setup(s);
}
}  // namespace qnb
