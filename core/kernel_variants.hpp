// Every hot kernel lists its variants in one small table: the scalar
// reference first, then faster variants in rising SIMD level. One chooser
// picks, once per block at create, the last variant the level allows; the
// tests run every row against the first, bit for bit. A new (faster) kernel
// is one row.
#pragma once

#include <cstddef>

#include "core/cpu.hpp"

namespace qn {

template <class Fn>
struct KernelVariant {
  SimdLevel needs;   // least level the variant runs at
  const char *name;  // "scalar", "sse2", "avx2", ...
  Fn fn;
};

// A kernel's table as a range; row 0 is the scalar reference.
template <class Fn>
struct KernelVariants {
  const KernelVariant<Fn> *rows;
  std::size_t count;

  template <std::size_t N>
  constexpr KernelVariants(const KernelVariant<Fn> (&table)[N]) noexcept : rows(table), count(N) {}  // NOLINT
  const KernelVariant<Fn> *begin() const noexcept { return rows; }
  const KernelVariant<Fn> *end() const noexcept { return rows + count; }
  const KernelVariant<Fn> &operator[](std::size_t i) const noexcept { return rows[i]; }
};

// The last row whose level the given level reaches (the reference when none
// does).
template <class Fn>
const KernelVariant<Fn> &choose_variant(KernelVariants<Fn> table, SimdLevel level) noexcept {
  const KernelVariant<Fn> *best = &table[0];
  for (const KernelVariant<Fn> &v : table)
    if (static_cast<int>(v.needs) <= static_cast<int>(level)) best = &v;
  return *best;
}

template <class Fn>
Fn choose_kernel(KernelVariants<Fn> table, SimdLevel level) noexcept {
  return choose_variant(table, level).fn;
}

}  // namespace qn
