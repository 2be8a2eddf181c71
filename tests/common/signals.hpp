// Deterministic test signals.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "quenra/quenra.h"

namespace qn_test {

// Uniform noise in [-1, 1) from a fixed-seed LCG: the same on every machine.
inline std::vector<cf32> noise(std::size_t n, std::uint32_t seed = 1) {
  std::vector<cf32> x(n);
  std::uint64_t s = seed * 6364136223846793005ull + 1442695040888963407ull;
  auto next = [&s] {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<float>(static_cast<std::int32_t>(s >> 32)) * (1.0f / 2147483648.0f);
  };
  for (auto &v : x) {
    v.re = next();
    v.im = next();
  }
  return x;
}

// A e^(j 2 pi f k), computed in double.
inline std::vector<cf32> tone(std::size_t n, double freq, double amp = 1.0) {
  std::vector<cf32> x(n);
  for (std::size_t k = 0; k < n; ++k) {
    const double ph = 2.0 * M_PI * freq * static_cast<double>(k);
    x[k] = cf32{static_cast<float>(amp * std::cos(ph)), static_cast<float>(amp * std::sin(ph))};
  }
  return x;
}

}  // namespace qn_test
