// One row per create of every block: how to build it, and one streaming use
// that grows its work buffers. Shared by the allocation-failure loop.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "quenra/quenra.h"

namespace qn_rel {

struct AllocCase {
  std::string name;
  std::function<void *()> make;
  std::function<void(void *)> destroy;
  // Streams a block of input through the block; returns its outputs
  // flattened to floats, or empty when the call produced nothing (a work
  // buffer could not grow). Rows without a streaming use leave it empty.
  std::function<std::vector<float>(void *)> use;
  // A failed use leaves the block's state unchanged, so that the next good
  // call gives exactly what a block that never failed gives. (Not so in the
  // spectrum analyser, whose down-converter has run when its pending buffer
  // fails to grow.)
  bool failed_use_changes_nothing = true;
  // Relative tolerance for a use that succeeds although an allocation failed
  // (an optional fast path given up); 0 demands the reference bits.
  double tolerance = 0;
};

inline void PrintTo(const AllocCase &c, std::ostream *os) { *os << c.name; }

template <class T>
AllocCase alloc_case(std::string name, std::function<T *()> make, void (*destroy)(T *),
                     std::function<std::vector<float>(T *)> use = nullptr, bool failed_use_changes_nothing = true,
                     double tolerance = 0) {
  AllocCase c;
  c.name = std::move(name);
  c.make = [make] { return static_cast<void *>(make()); };
  c.destroy = [destroy](void *p) { destroy(static_cast<T *>(p)); };
  if (use) c.use = [use](void *p) { return use(static_cast<T *>(p)); };
  c.failed_use_changes_nothing = failed_use_changes_nothing;
  c.tolerance = tolerance;
  return c;
}

inline std::vector<float> flatten(const cf32 *v, std::size_t n) {
  std::vector<float> out;
  out.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(v[i].re);
    out.push_back(v[i].im);
  }
  return out;
}

}  // namespace qn_rel
