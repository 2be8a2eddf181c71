// Interleaved re, im floats: the form block outputs are compared in.
#pragma once

#include <cstddef>
#include <vector>

#include "quenra/quenra.h"

namespace qn_test {

inline std::vector<float> flatten(const cf32 *v, std::size_t n) {
  std::vector<float> out;
  out.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(v[i].re);
    out.push_back(v[i].im);
  }
  return out;
}

inline std::vector<float> flatten(const std::vector<cf32> &v) { return flatten(v.data(), v.size()); }

}  // namespace qn_test
