// Every folder's rows, for the suites that cover the whole library (the
// allocation-failure loop, the fuzz targets and their corpus). A new folder
// adds its registry/<folder>.hpp and one line here.
#pragma once

#include <vector>

#include "registry/analyser.hpp"
#include "registry/block_row.hpp"
#include "registry/ddc.hpp"
#include "registry/primitives.hpp"
#include "registry/rate_converter.hpp"
#include "registry/specan.hpp"
#include "registry/spectral.hpp"
#include "registry/stages.hpp"
#include "registry/telemetry.hpp"

namespace qn_test {

inline const std::vector<BlockRow> &all_blocks() {
  static const std::vector<BlockRow> all = [] {
    std::vector<BlockRow> rows;
    for (auto folder : {primitives_blocks, stages_blocks, telemetry_blocks, rate_converter_blocks, ddc_blocks,
                        spectral_blocks, specan_blocks, analyser_blocks}) {
      auto more = folder();
      rows.insert(rows.end(), more.begin(), more.end());
    }
    return rows;
  }();
  return all;
}

}  // namespace qn_test
