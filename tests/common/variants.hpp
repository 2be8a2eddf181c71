// Runs a check over every faster variant of a kernel table (rows after the
// scalar reference) that this CPU can run, so a new row gets every case of a
// kernel's own test table as well as the shared harness (tests/kernels).
#pragma once

#include <gtest/gtest.h>

#include "core/kernel_variants.hpp"

namespace qn_test {

template <class Fn, class Check>
void each_simd_variant(qn::KernelVariants<Fn> table, Check check) {
  for (std::size_t v = 1; v < table.count; ++v) {
    if (static_cast<int>(qn::simd_level()) < static_cast<int>(table[v].needs)) continue;
    SCOPED_TRACE(table[v].name);
    check(table[v].name, table[v].fn);
  }
}

}  // namespace qn_test
