// Owning block handles, sample flattening and allocation-failure scaffolding
// shared by the tests of every folder.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "core/alloc.hpp"
#include "quenra/quenra.h"

namespace qn_test {

// A test owns a block through the library's own owning handle, e.g.
//   using FirPtr = qn::Handle<fir_t, fir_destroy>;

// Interleaved re, im floats: the form a lifecycle feed returns its outputs in.
inline std::vector<float> flatten(const std::vector<cf32> &v) {
  std::vector<float> out;
  out.reserve(v.size() * 2);
  for (const auto &s : v) {
    out.push_back(s.re);
    out.push_back(s.im);
  }
  return out;
}

// Restores fault-free allocation when a test leaves early.
struct AllocationsRestored {
  ~AllocationsRestored() { qn::testing::fail_allocations_after(-1); }
};

// Makes the k-th allocation fail for k = 0, 1, ... until make succeeds; every
// failed create must return NULL (the sanitizer build catches leaks).
// Returns the number of allocations the successful create needed.
template <class Make>
long allocations_until_success(Make make) {
  AllocationsRestored restore;
  for (long k = 0; k < 1000; ++k) {
    qn::testing::fail_allocations_after(k);
    auto made = make();
    qn::testing::fail_allocations_after(-1);
    if (made) return k;
  }
  ADD_FAILURE() << "create never succeeded";
  return -1;
}

}  // namespace qn_test
