// Owning block handles, sample flattening and allocation-failure helpers
// shared by the tests of every folder.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "common/flatten.hpp"
#include "core/alloc.hpp"
#include "quenra/quenra.h"

namespace qn_test {

// A test owns a block through the library's own owning handle, e.g.
//   using FirPtr = qn::Handle<fir_t, fir_destroy>;

// Restores fault-free allocation when a test leaves early.
struct AllocationsRestored {
  ~AllocationsRestored() { qn::testing::fail_allocations_after(-1); }
};

}  // namespace qn_test
