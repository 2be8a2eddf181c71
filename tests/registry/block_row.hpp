// One registry of every block configuration the cross-block suites run: a
// row names a block, says how to make and destroy it, and carries one column
// per suite that uses it. The lifecycle suite (common/lifecycle.hpp) takes
// the rows with a feed, the allocation-failure loop (reliability/) the rows
// marked for it, the fuzz targets and their corpus (fuzz/) the rows with a
// stream, the refused-blob suite (interface/) the composites with a
// refused_feed. Each folder lists its rows in registry/<folder>.hpp; registry/all.hpp
// joins them. A new block is one row; a new folder one file and one line.
//
// No GoogleTest here: the fuzz targets build from these rows too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "common/flatten.hpp"
#include "common/signals.hpp"
#include "quenra/quenra.h"

namespace qn_test {

struct BlockRow {
  std::string name;
  std::function<void *()> make;
  std::function<void(void *)> destroy;
  // The state blob; empty for blocks without one.
  std::function<void(void *)> reset;
  std::function<std::size_t(const void *)> state_bytes;
  std::function<void(const void *, void *)> get_state;
  std::function<int(void *, const void *)> set_state;

  // Lifecycle: streams the input through the block and returns every output
  // value it produced, flattened to floats. Blocks that need long inputs
  // scale the chunk sizes.
  std::function<std::vector<float>(void *, const std::vector<cf32> &)> feed;
  std::size_t chunk_scale = 1;

  // Allocation failures: every allocation of make (and of use) is failed in
  // turn. use streams a block of input and returns the outputs, or empty
  // when the call produced nothing; rows without one check create alone.
  bool alloc = false;
  std::function<std::vector<float>(void *)> use;
  // A failed use leaves the block's state unchanged, so that the next good
  // call gives exactly what a block that never failed gives. (Not so in the
  // spectrum analyser, whose down-converter has run when its pending buffer
  // fails to grow.)
  bool failed_use_changes_nothing = true;
  // Relative tolerance for a use that succeeds although an allocation failed
  // (an optional fast path given up); 0 demands the reference bits.
  double tolerance = 0;
  // The fault-free create (and use) makes at least this many allocations,
  // so the loop is known to have reached each failure point.
  long min_allocations = 0;

  // Refused blobs: streams a chunk made from seed through a composite and
  // returns its outputs as raw bytes.
  std::function<std::vector<unsigned char>(void *, unsigned seed)> refused_feed;

  // Fuzzing: streams n samples through the block (outputs discarded), using
  // each of its streaming forms. The row's name names the fuzz target and its
  // corpus folder.
  std::function<void(void *, const cf32 *, std::size_t)> stream;
};

// Test frameworks print parameters; a row is known by its name.
inline void PrintTo(const BlockRow &row, std::ostream *os) { *os << row.name; }

// Reports a failed expectation inside a row's functions; the test binaries
// point it at their framework, the fuzz tools leave it unset.
inline void (*g_row_check_failed)(const char *what) = nullptr;
inline bool row_check(bool ok, const char *what) {
  if (!ok && g_row_check_failed) g_row_check_failed(what);
  return ok;
}

// Builds a row from a block's typed operations, one column at a time:
//   row<fir_t>("fir", make, fir_destroy).blob(fir_reset, ...).lifecycle(feed)
template <class T>
class Row {
 public:
  Row(std::string name, std::function<T *()> make, void (*destroy)(T *)) {
    r_.name = std::move(name);
    r_.make = [make] { return static_cast<void *>(make()); };
    r_.destroy = [destroy](void *p) { destroy(static_cast<T *>(p)); };
  }
  Row &blob(void (*reset)(T *), std::size_t (*bytes)(const T *), void (*get)(const T *, void *),
            int (*set)(T *, const void *)) {
    r_.reset = [reset](void *p) { reset(static_cast<T *>(p)); };
    r_.state_bytes = [bytes](const void *p) { return bytes(static_cast<const T *>(p)); };
    r_.get_state = [get](const void *p, void *b) { get(static_cast<const T *>(p), b); };
    r_.set_state = [set](void *p, const void *b) { return set(static_cast<T *>(p), b); };
    return *this;
  }
  Row &lifecycle(std::function<std::vector<float>(T *, const std::vector<cf32> &)> feed,
                 std::size_t chunk_scale = 1) {
    r_.feed = [feed](void *p, const std::vector<cf32> &x) { return feed(static_cast<T *>(p), x); };
    r_.chunk_scale = chunk_scale;
    return *this;
  }
  Row &alloc(std::function<std::vector<float>(T *)> use = nullptr, bool failed_use_changes_nothing = true,
             double tolerance = 0) {
    r_.alloc = true;
    if (use) r_.use = [use](void *p) { return use(static_cast<T *>(p)); };
    r_.failed_use_changes_nothing = failed_use_changes_nothing;
    r_.tolerance = tolerance;
    return *this;
  }
  Row &needs_allocations(long n) {
    r_.min_allocations = n;
    return *this;
  }
  Row &refused(std::function<std::vector<unsigned char>(T *, unsigned)> feed) {
    r_.refused_feed = [feed](void *p, unsigned seed) { return feed(static_cast<T *>(p), seed); };
    return *this;
  }
  Row &fuzz(void (*stream)(T *, const cf32 *, std::size_t)) {
    r_.stream = [stream](void *p, const cf32 *x, std::size_t n) { stream(static_cast<T *>(p), x, n); };
    return *this;
  }
  operator BlockRow() const { return r_; }  // NOLINT: rows list as BlockRow

 private:
  BlockRow r_;
};

template <class T>
Row<T> row(std::string name, std::function<T *()> make, void (*destroy)(T *)) {
  return Row<T>(std::move(name), std::move(make), destroy);
}

// The suites' selections.
inline std::vector<BlockRow> lifecycle_rows(const std::vector<BlockRow> &rows) {
  std::vector<BlockRow> out;
  for (const auto &r : rows)
    if (r.feed) out.push_back(r);
  return out;
}
inline std::vector<BlockRow> alloc_rows(const std::vector<BlockRow> &rows) {
  std::vector<BlockRow> out;
  for (const auto &r : rows)
    if (r.alloc) out.push_back(r);
  return out;
}
inline std::vector<BlockRow> refused_rows(const std::vector<BlockRow> &rows) {
  std::vector<BlockRow> out;
  for (const auto &r : rows)
    if (r.refused_feed) out.push_back(r);
  return out;
}
inline std::vector<BlockRow> fuzz_rows(const std::vector<BlockRow> &rows) {
  std::vector<BlockRow> out;
  for (const auto &r : rows)
    if (r.stream) out.push_back(r);
  return out;
}

// The allocation-failure uses all stream this input.
inline const std::vector<cf32> &alloc_input() {
  static const std::vector<cf32> x = noise(5000, 77);
  return x;
}

// The refused-blob chunks: noise in [-0.5, 0.5) from a 32-bit LCG, and the
// first n outputs of an array as raw bytes.
inline std::vector<cf32> lcg_noise(std::size_t n, unsigned seed) {
  std::vector<cf32> x(n);
  std::uint32_t s = seed * 2654435761u + 1;
  const auto next = [&s] {
    s = s * 1664525u + 1013904223u;
    return static_cast<float>(s >> 8) / 16777216.0f - 0.5f;
  };
  for (auto &v : x) v = cf32{next(), next()};
  return x;
}
template <class T>
std::vector<unsigned char> raw_bytes(const std::vector<T> &v, std::size_t n) {
  const auto *p = reinterpret_cast<const unsigned char *>(v.data());
  return std::vector<unsigned char>(p, p + n * sizeof(T));
}

// The longest stream the fuzz harness asks for, and output scratch for the
// stream functions, generously sized for any rate used (at most 4 outputs
// per input).
constexpr std::size_t kMaxStream = 4096;
constexpr std::size_t kStreamScratch = 4 * kMaxStream + 64;
inline cf32 *stream_scratch() {
  static std::vector<cf32> out(kStreamScratch);
  return out.data();
}

}  // namespace qn_test
