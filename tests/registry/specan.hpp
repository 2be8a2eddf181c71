// Spectrum analyser configurations.
#pragma once

#include <vector>

#include "registry/block_row.hpp"

namespace qn_test {
namespace specan_rows {

// One sample per call, so frames come out at the same stream positions
// however the input is split (a call delivering several blocks frames only
// the newest).
inline std::vector<float> feed_specan(specan_t *s, const std::vector<cf32> &x) {
  // frame is sized once from the analyser's own limit and reused for each sample, while out grows
  // by whatever each call delivers.
  std::vector<float> out, frame(specan_execute_max_out(s));
  for (const auto &v : x) {
    // k is zero while a frame is still being collected, so such a call adds nothing to out.
    const size_t k = specan_execute(s, &v, 1, frame.data(), frame.size());
    out.insert(out.end(), frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(k));
  }
  return out;
}

// Retunes between the two halves, so the change meets an analyser that already holds samples from
// the first. The second half takes the odd sample: n = 101 gives 50 and 51.
inline void stream_specan(specan_t *s, const cf32 *x, std::size_t n) {
  // Both calls share this buffer and overwrite it, as the output is not examined. Its length must
  // match the 512 passed as capacity.
  float out[512];
  specan_execute(s, x, n / 2, out, 512);
  specan_retune(s, -20e3);
  specan_execute(s, x + n / 2, n - n / 2, out, 512);
}

inline std::vector<float> use_specan(specan_t *s) {
  const auto &x = alloc_input();
  // Adding the input length to the reported maximum leaves spare room beyond a single frame.
  std::vector<float> out(specan_execute_max_out(s) + x.size());
  std::size_t got = 0;
  // One pass over the input may end before a frame is complete. The analyser keeps what it has
  // collected, so feeding the same input again moves it forward. The loop stops at the first
  // output, or after four passes, in which case the result is empty.
  for (int rep = 0; rep < 4 && got == 0; ++rep)  // up to a completed frame
    got = specan_execute(s, x.data(), x.size(), out.data(), out.size());
  return std::vector<float>(out.data(), out.data() + got);
}

// Passes 3001 noise samples in a single call, in contrast to feed_specan, with a buffer of exactly
// the size the analyser reports.
inline std::vector<unsigned char> refused_feed_specan(specan_t *s, unsigned seed) {
  const auto x = lcg_noise(3001, seed);
  std::vector<float> y(specan_execute_max_out(s));
  return raw_bytes(y, specan_execute(s, x.data(), x.size(), y.data(), y.size()));
}

}  // namespace specan_rows

inline std::vector<BlockRow> specan_blocks() {
  using namespace specan_rows;
  // Binds the destroy and state functions once; each row then supplies a factory that runs when
  // the row needs an instance.
  auto specan = [](const char *name, std::function<specan_t *()> make) {
    return row<specan_t>(name, std::move(make), specan_destroy)
        .blob(specan_reset, specan_state_bytes, specan_get_state, specan_set_state);
  };
  return {
      specan("specan_halfbands_navg2",
             [] { return specan_create(1.024e6, 200e3, 2e3, 0.0, 7e3, 1.0, 1.0, 0, WINDOW_KAISER, 2); })
          .lifecycle(feed_specan),
      specan("specan_cic_resampler_hann",
             [] { return specan_create(3.072e6, 200e3, 2e3, 1e5, 9e4, 0.0, 0.5, 0, WINDOW_HANN, 1); })
          .lifecycle(feed_specan),
      // n = 128, two averages, decimation by 4.
      specan("specan", [] { return specan_create(1.024e6, 200e3, 2e3, 0.0, 10e3, 0.0, 1.0, 0, 1, 2); })
          .fuzz(stream_specan),
      specan("specan_kaiser_navg2", [] { return specan_create(1e6, 1e5, 5e3, 0, 2e4, 0, 1, 0, WINDOW_KAISER, 2); })
          .refused(refused_feed_specan),
      specan("specan_kaiser", [] { return specan_create(2.048e6, 200e3, 300.0, 0.0, 5e3, 0.0, 1.0, 0, 1, 1); })
          .alloc(use_specan, false),
      specan("specan_hann_navg", [] { return specan_create(1.024e6, 200e3, 2e3, 0.0, 0.0, 3.0, 1.0, 12, 0, 3); })
          .alloc(use_specan, false),
  };
}

}  // namespace qn_test
