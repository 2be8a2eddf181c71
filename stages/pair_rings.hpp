// The two streams of a decimator by 2 (first- and second-of-pair samples),
// each kept in a doubled ring of R >= n samples so that the newest n of
// either stream are contiguous from its position.
#pragma once

#include <cstddef>

#include "core/buffer.hpp"
#include "core/checked.hpp"
#include "core/doubled_ring.hpp"

namespace qn {

template <class T>
struct PairRings {
  Buffer<T> a;            // first-of-pair history, 2R samples
  Buffer<T> b;            // second-of-pair history, 2R samples
  std::size_t len = 0;    // R, power of two >= n
  std::size_t pos_a = 0;  // newest sample in a
  std::size_t pos_b = 0;  // newest sample in b

  // Sets R for windows of n samples; nothing is allocated yet, so the blob
  // size can be checked first.
  void size_for(std::size_t n) noexcept {
    len = power_of_two_at_least(n);
  }
  bool allocate() noexcept { return a.allocate(2 * len) && b.allocate(2 * len); }

  void reset() noexcept {
    pos_a = 0;
    pos_b = 0;
    a.zero();
    b.zero();
  }

  void push(T first, T second) noexcept {
    doubled_ring_push(a.data(), pos_a, len, first);
    doubled_ring_push(b.data(), pos_b, len, second);
  }

  // A blob may carry any position; brings both into range before any use.
  void wrap_positions() noexcept {
    pos_a &= len - 1;
    pos_b &= len - 1;
  }

  // The newest sample of each stream first, then older ones.
  const T *window_a() const noexcept { return a.data() + pos_a; }
  const T *window_b() const noexcept { return b.data() + pos_b; }
};

}  // namespace qn
