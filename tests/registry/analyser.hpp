// Measurement-grade analyser configurations.
#pragma once

#include <cstdint>
#include <vector>

#include "registry/block_row.hpp"

namespace qn_test {
namespace analyser_rows {

// The output is sized from the analyser's own frame bound for this input. Capacity and result
// count frames, not floats, hence the division and multiplication by the number of points. The
// levels of all frames are returned end to end.
inline std::vector<float> feed_analyser(analyser_t *a, const std::vector<cf32> &x) {
  std::vector<float> out(analyser_execute_max_out(a, x.size()) * analyser_points(a));
  const size_t k = analyser_execute(a, x.data(), x.size(), out.data(), nullptr, out.size() / analyser_points(a));
  out.resize(k * analyser_points(a));
  return out;
}

// start is passed in so that a row can begin at an odd sample index, as the whole-band row does
// with 3.
inline analyser_t *make_lifecycle(double span, double centre, double rbw, int trace, int64_t start) {
  analyser_config_t c;
  analyser_config_init(&c, 1.024e6);
  c.span = span;
  c.centre = centre;
  c.rbw = rbw;
  c.trace = trace;
  c.averages = 3;
  c.start = start;
  return analyser_create(&c);
}

// Decimation by 8, max hold.
inline analyser_t *make_fuzz() {
  analyser_config_t c;
  analyser_config_init(&c, 1.024e6);
  c.span = 100e3;
  c.rbw = 4e3;
  c.trace = ANALYSER_MAX_HOLD;
  return analyser_create(&c);
}
// Retunes between the two halves so that a change of centre in mid-stream is covered. The second
// length is n - n / 2, which keeps the last sample when n is odd. The buffer holds 2048 floats,
// and only whole frames are offered.
inline void stream_analyser(analyser_t *a, const cf32 *x, std::size_t n) {
  float out[4 * 512];
  const std::size_t frames = sizeof out / sizeof out[0] / analyser_points(a);
  analyser_execute(a, x, n / 2, out, nullptr, frames);
  analyser_retune(a, -20e3);
  analyser_execute(a, x + n / 2, n - n / 2, out, nullptr, frames);
}

// The spare frame keeps the buffer from being empty. When no frame comes out the result is an
// empty vector, which is how a use reports that it produced nothing.
inline std::vector<float> use_analyser(analyser_t *a) {
  const auto &x = alloc_input();
  std::vector<float> out((analyser_execute_max_out(a, x.size()) + 1) * analyser_points(a));
  const std::size_t got =
      analyser_execute(a, x.data(), x.size(), out.data(), nullptr, out.size() / analyser_points(a));
  return std::vector<float>(out.data(), out.data() + got * analyser_points(a));
}

// The resolution follows the span: 100 kHz gives 1 kHz, and the whole band gives 10.24 kHz.
inline analyser_t *make_alloc(double span, int window) {
  analyser_config_t c;
  analyser_config_init(&c, 1.024e6);
  c.span = span;
  c.rbw = span / 100;
  c.window = window;
  c.trace = ANALYSER_MAX_HOLD;
  return analyser_create(&c);
}

}  // namespace analyser_rows

inline std::vector<BlockRow> analyser_blocks() {
  using namespace analyser_rows;
  // Gives every row the same destroy and state functions, leaving each entry to add only its
  // suite's column.
  auto analyser = [](const char *name, std::function<analyser_t *()> make) {
    return row<analyser_t>(name, std::move(make), analyser_destroy)
        .blob(analyser_reset, analyser_state_bytes, analyser_get_state, analyser_set_state);
  };
  return {
      analyser("analyser_halfbands_maxhold", [] { return make_lifecycle(100e3, 7e3, 4e3, ANALYSER_MAX_HOLD, 0); })
          .lifecycle(feed_analyser),
      analyser("analyser_whole_band_average_odd_start",
               [] { return make_lifecycle(0.0, 0.0, 10e3, ANALYSER_POWER_AVERAGE, 3); })
          .lifecycle(feed_analyser),
      analyser("analyser", make_fuzz).fuzz(stream_analyser),
      // A PFFFT setup that fails falls back to pocketfft: same frames to rounding.
      analyser("analyser_halfbands", [] { return make_alloc(100e3, ANALYSER_KAISER); })
          .alloc(use_analyser, true, 1e-5),
      analyser("analyser_whole_band", [] { return make_alloc(1.024e6, ANALYSER_HANN); })
          .alloc(use_analyser, true, 1e-5),
  };
}

}  // namespace qn_test
