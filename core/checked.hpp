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

}  // namespace qn
