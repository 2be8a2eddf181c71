// The fuzzed block kinds: the registry's rows with a stream (registry/),
// each with fixed parameters. The fuzz targets restore arbitrary bytes into
// these blocks and the corpus tool writes their valid blobs, so both see the
// same configurations; a row's name names its target and corpus folder.
#pragma once

#include <cstddef>
#include <vector>

#include "registry/all.hpp"

namespace qn_fuzz {

using Kind = qn_test::BlockRow;

// The longest stream the harness asks for.
constexpr std::size_t kMaxStream = qn_test::kMaxStream;

inline const std::vector<Kind> &kinds() {
  static const std::vector<Kind> all = qn_test::fuzz_rows(qn_test::all_blocks());
  return all;
}

inline const Kind *find_kind(const char *name) {
  for (const auto &k : kinds())
    if (k.name == name) return &k;
  return nullptr;
}

}  // namespace qn_fuzz
