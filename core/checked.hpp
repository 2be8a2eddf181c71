// Size arithmetic that reports overflow instead of wrapping.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qn {

template <class T>
inline bool checked_mul(T a, T b, T *out) noexcept {
  return !__builtin_mul_overflow(a, b, out);
}

template <class T>
inline bool checked_add(T a, T b, T *out) noexcept {
  return !__builtin_add_overflow(a, b, out);
}

inline bool is_power_of_two(std::uint64_t x) noexcept { return x && !(x & (x - 1)); }

// Smallest power of two >= need and >= least (itself a power of two); 0 when
// there is none in size_t. Every ring, transform and segment length.
inline std::size_t power_of_two_at_least(std::size_t need, std::size_t least = 1) noexcept {
  std::size_t n = least;
  while (n < need) {
    if (n > SIZE_MAX / 2) return 0;
    n *= 2;
  }
  return n;
}

}  // namespace qn
