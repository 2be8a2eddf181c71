// Telemetry ring configurations.
#pragma once

#include <vector>

#include "registry/block_row.hpp"

namespace qn_test {
namespace telemetry_rows {

// The ring has no streaming of its own: a few records through it.
inline std::vector<float> use_tlm(qn_tlm_t *t) {
  const int id = qn_tlm_probe(t, "probe", 1);
  for (int i = 0; i < 5; ++i) qn_tlm_emit_checked(t, static_cast<unsigned>(id), i);
  qn_tlm_record_t r[8];
  std::vector<float> got;
  const std::size_t n = qn_tlm_read(t, 0, r, 8);
  for (std::size_t i = 0; i < n; ++i) got.push_back(r[i].value);
  return got;
}

}  // namespace telemetry_rows

inline std::vector<BlockRow> telemetry_blocks() {
  using namespace telemetry_rows;
  return {
      row<qn_tlm_t>("tlm", [] { return qn_tlm_create(1024); }, qn_tlm_destroy).alloc(use_tlm),
  };
}

}  // namespace qn_test
