// Small helpers shared by the rate converter's tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "common/handles.hpp"
#include "core/alloc.hpp"
#include "quenra/quenra.h"

namespace rc_test {

using RcPtr = qn::Handle<RateConverter, RateConverter_destroy>;
using qn_test::AllocationsRestored;

// Copies the stage labels in index order into strings of their own, so they stay valid after the
// converter is gone.
inline std::vector<std::string> labels(const RateConverter *rc) {
  std::vector<std::string> out;
  for (std::int64_t i = 0; i < RateConverter_num_stages(rc); ++i)
    out.emplace_back(RateConverter_stages_value(rc, static_cast<std::size_t>(i)));
  return out;
}

// One RateConverter_execute over x with room for everything it can produce.
inline std::vector<cf32> run(RateConverter *rc, const std::vector<cf32> &x) {
  const std::size_t hint = RateConverter_execute_max_out(rc);
  // For 100 inputs and a hint of 50 this allocates 100 + 400 samples; the resize then trims y to
  // the count actually returned.
  std::vector<cf32> y(std::max(x.size(), hint) + x.size() * 4);
  y.resize(RateConverter_execute(rc, x.data(), x.size(), y.data(), y.size()));
  return y;
}

// Sizes the output without the hint: 100 inputs get 416 places, and the 16 leaves room even when x
// is empty.
inline std::vector<cf32> run_ctrl(RateConverter *rc, const std::vector<cf32> &x, double ctrl) {
  std::vector<cf32> y(x.size() * 4 + 16);
  y.resize(RateConverter_execute_ctrl(rc, x.data(), x.size(), y.data(), y.size(), ctrl));
  return y;
}

}  // namespace rc_test
