#include "common/lifecycle.hpp"

#include <vector>

namespace {

// One sample per call, so frames come out at the same stream positions
// however the input is split (a call delivering several blocks frames only
// the newest).
std::vector<float> feed_specan(specan_t *s, const std::vector<cf32> &x) {
  std::vector<float> out, frame(specan_execute_max_out(s));
  for (const auto &v : x) {
    const size_t k = specan_execute(s, &v, 1, frame.data(), frame.size());
    out.insert(out.end(), frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(k));
  }
  return out;
}

const qn_test::LifecycleRow kRows[] = {
    qn_test::lifecycle_row<specan_t>(
        "specan_halfbands_navg2",
        [] { return specan_create(1.024e6, 200e3, 2e3, 0.0, 7e3, 1.0, 1.0, 0, WINDOW_KAISER, 2); }, specan_destroy,
        specan_reset, specan_state_bytes, specan_get_state, specan_set_state, feed_specan),
    qn_test::lifecycle_row<specan_t>(
        "specan_cic_resampler_hann",
        [] { return specan_create(3.072e6, 200e3, 2e3, 1e5, 9e4, 0.0, 0.5, 0, WINDOW_HANN, 1); }, specan_destroy,
        specan_reset, specan_state_bytes, specan_get_state, specan_set_state, feed_specan),
};

INSTANTIATE_TEST_SUITE_P(Specan, BlockLifecycle, ::testing::ValuesIn(kRows), qn_test::row_name);

}  // namespace
