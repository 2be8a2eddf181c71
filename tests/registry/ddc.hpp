// Down-converter configurations.
#pragma once

#include <vector>

#include "registry/block_row.hpp"

namespace qn_test {
namespace ddc_rows {

// Builds the rows that exercise the down-converter through its C calls. ddc_blocks pairs each
// configuration with the destroy and state-blob functions, then attaches the driver for the kind
// of check that row takes part in. A driver receives a live ddc_t, pushes samples through it and
// hands back the output as floats or raw bytes; the streaming one discards its output into shared
// scratch. No driver creates, resets or destroys the object, so filter state carries from one call
// to the next.
inline std::vector<float> feed_ddc(ddc_t *d, const std::vector<cf32> &x) {
  std::vector<cf32> y(ddc_execute_max_out(d, x.size()) + 4);
  y.resize(ddc_execute(d, x.data(), x.size(), y.data(), y.size()));
  return flatten(y);
}

// Runs the block, controlled and single-sample calls over one continuous stream. The push loop
// takes whatever the divisions leave, so no sample is dropped: n = 10 gives 5, 2 and 3.
inline void stream_ddc(ddc_t *d, const cf32 *x, std::size_t n) {
  ddc_execute(d, x, n / 2, stream_scratch(), kStreamScratch);
  ddc_execute_ctrl(d, x + n / 2, n / 4, stream_scratch(), kStreamScratch, 0.01, 0.002);
  for (std::size_t i = n / 2 + n / 4; i < n; ++i) ddc_execute_ctrl_push(d, stream_scratch(), 8, x[i], 0.0, -0.001);
}

// y is not resized after its pointer is taken, so that pointer stays valid while ddc_execute fills
// the buffer in the other argument.
inline std::vector<float> use_ddc(ddc_t *d) {
  const auto &x = alloc_input();
  std::vector<cf32> y(x.size());
  return flatten(y.data(), ddc_execute(d, x.data(), x.size(), y.data(), y.size()));
}

inline std::vector<float> use_ddc_ctrl(ddc_t *d) {
  const auto &x = alloc_input();
  std::vector<cf32> y(x.size());
  return flatten(y.data(), ddc_execute_ctrl(d, x.data(), x.size(), y.data(), y.size(), 0.01, 0.003));
}

inline std::vector<unsigned char> refused_feed_ddc(ddc_t *d, unsigned seed) {
  const auto x = lcg_noise(777, seed);
  std::vector<cf32> y(x.size());
  return raw_bytes(y, ddc_execute(d, x.data(), x.size(), y.data(), y.size()));
}

}  // namespace ddc_rows

inline std::vector<BlockRow> ddc_blocks() {
  using namespace ddc_rows;
  // Holds what the rows have in common, so an entry gives only its name, factory and driver.
  auto ddc = [](const char *name, std::function<ddc_t *()> make) {
    return row<ddc_t>(name, std::move(make), ddc_destroy).blob(ddc_reset, ddc_state_bytes, ddc_get_state,
                                                               ddc_set_state);
  };
  return {
      ddc("ddc_cic8", [] { return ddc_create(0.0123, 0.125); }).lifecycle(feed_ddc),
      ddc("ddc_cic_resampler", [] { return ddc_create(-0.31, 1.0 / 12); }).lifecycle(feed_ddc),
      ddc("ddc_interpolating", [] { return ddc_create(0.2, 2.5); }).lifecycle(feed_ddc),
      ddc("ddc_matched_rrc", [] { return ddc_create_matched(RC_SHAPE_RRC, 4, 32, 0.05, 0.25, 0.35, 4.0); })
          .lifecycle(feed_ddc),
      // A single resampler stage.
      ddc("ddc", [] { return ddc_create(0.123, 0.3); }).fuzz(stream_ddc),
      ddc("ddc_rate_0_1", [] { return ddc_create(0.1, 0.1); }).alloc(use_ddc),
      ddc("ddc_ctrl", [] { return ddc_create(-0.05, 0.3); }).alloc(use_ddc_ctrl),
      ddc("ddc_matched", [] { return ddc_create_matched(RC_SHAPE_RRC, 4, 16, -0.2, 0.25, 0.3, 2.0); })
          .alloc(use_ddc),
      ddc("ddc_cic_resampler_0_1", [] { return ddc_create(0.123, 0.1); }).refused(refused_feed_ddc),
      ddc("ddc_matched_16_narrow", [] { return ddc_create_matched(RC_SHAPE_RRC, 4, 16, 0.1, 0.125, 0.35, 4.0); })
          .alloc(),
  };
}

}  // namespace qn_test
