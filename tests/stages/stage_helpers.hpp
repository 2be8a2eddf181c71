// Owning handles and small helpers shared by the stage tests.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "common/compare.hpp"
#include "common/signals.hpp"
#include "core/alloc.hpp"
#include "quenra/quenra.h"

namespace qn_test {

template <class T, void (*Destroy)(T *)>
struct Deleter {
  void operator()(T *p) const { Destroy(p); }
};
using ResampPtr = std::unique_ptr<resamp_t, Deleter<resamp_t, resamp_destroy>>;
using HbPtr = std::unique_ptr<hbdecim_t, Deleter<hbdecim_t, hbdecim_destroy>>;
using CicPtr = std::unique_ptr<cic_t, Deleter<cic_t, cic_destroy>>;
using R2cPtr = std::unique_ptr<hbdecim_r2c_t, Deleter<hbdecim_r2c_t, hbdecim_r2c_destroy>>;

inline std::vector<float> flatten(const std::vector<cf32> &v) {
  std::vector<float> out;
  out.reserve(v.size() * 2);
  for (const auto &s : v) {
    out.push_back(s.re);
    out.push_back(s.im);
  }
  return out;
}

inline std::vector<cf32> impulse_at(std::size_t n, std::size_t at, cf32 value = cf32{1, 0}) {
  std::vector<cf32> x(n, cf32{0, 0});
  x[at] = value;
  return x;
}

template <class T>
std::vector<unsigned char> blob_of(const T *b, std::size_t (*bytes)(const T *), void (*get)(const T *, void *)) {
  std::vector<unsigned char> blob(bytes(b));
  get(b, blob.data());
  return blob;
}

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
