// A history of R samples (R a power of two) stored twice, so that the newest
// T <= R samples are always contiguous from pos, oldest last.
#pragma once

#include <cstddef>

namespace qn {

template <class T>
inline void doubled_ring_push(T *ring, std::size_t &pos, std::size_t ring_len, T sample) noexcept {
  pos = (pos - 1) & (ring_len - 1);
  ring[pos] = sample;
  ring[pos + ring_len] = sample;
}

}  // namespace qn
