// Small helpers shared by the rate converter's tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/alloc.hpp"
#include "quenra/quenra.h"

namespace rc_test {

struct RcDeleter {
  void operator()(RateConverter *rc) const { RateConverter_destroy(rc); }
};
using RcPtr = std::unique_ptr<RateConverter, RcDeleter>;

inline std::vector<std::string> labels(const RateConverter *rc) {
  std::vector<std::string> out;
  for (std::int64_t i = 0; i < RateConverter_num_stages(rc); ++i)
    out.emplace_back(RateConverter_stages_value(rc, static_cast<std::size_t>(i)));
  return out;
}

inline std::vector<float> flatten(const std::vector<cf32> &v) {
  std::vector<float> out;
  out.reserve(v.size() * 2);
  for (const auto &s : v) {
    out.push_back(s.re);
    out.push_back(s.im);
  }
  return out;
}

// One RateConverter_execute over x with room for everything it can produce.
inline std::vector<cf32> run(RateConverter *rc, const std::vector<cf32> &x) {
  const std::size_t hint = RateConverter_execute_max_out(rc);
  std::vector<cf32> y(std::max(x.size(), hint) + x.size() * 4);
  y.resize(RateConverter_execute(rc, x.data(), x.size(), y.data(), y.size()));
  return y;
}

inline std::vector<cf32> run_ctrl(RateConverter *rc, const std::vector<cf32> &x, double ctrl) {
  std::vector<cf32> y(x.size() * 4 + 16);
  y.resize(RateConverter_execute_ctrl(rc, x.data(), x.size(), y.data(), y.size(), ctrl));
  return y;
}

// Restores fault-free allocation when a test leaves early.
struct AllocationsRestored {
  ~AllocationsRestored() { qn::testing::fail_allocations_after(-1); }
};

}  // namespace rc_test
