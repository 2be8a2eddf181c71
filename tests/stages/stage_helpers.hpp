// Owning handles and small helpers shared by the stage tests.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/compare.hpp"
#include "common/handles.hpp"
#include "common/signals.hpp"
#include "core/alloc.hpp"
#include "quenra/quenra.h"

namespace qn_test {

using ResampPtr = qn::Handle<resamp_t, resamp_destroy>;
using HbPtr = qn::Handle<hbdecim_t, hbdecim_destroy>;
using CicPtr = qn::Handle<cic_t, cic_destroy>;
using R2cPtr = qn::Handle<hbdecim_r2c_t, hbdecim_r2c_destroy>;

// The index is not checked, so at must be below n; an empty vector has no valid position.
inline std::vector<cf32> impulse_at(std::size_t n, std::size_t at, cf32 value = cf32{1, 0}) {
  std::vector<cf32> x(n, cf32{0, 0});
  x[at] = value;
  return x;
}

// The size is asked for first because get writes through a bare pointer and cannot know the room.
// The byte vectors compare with ==, which is how tests check that two blocks hold equal state.
template <class T>
std::vector<unsigned char> blob_of(const T *b, std::size_t (*bytes)(const T *), void (*get)(const T *, void *)) {
  std::vector<unsigned char> blob(bytes(b));
  get(b, blob.data());
  return blob;
}

}  // namespace qn_test
