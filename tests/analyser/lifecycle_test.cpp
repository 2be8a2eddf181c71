#include "common/lifecycle.hpp"

#include <vector>

namespace {

std::vector<float> feed_analyser(analyser_t *a, const std::vector<cf32> &x) {
  std::vector<float> out(analyser_execute_max_out(a, x.size()) * analyser_points(a));
  const size_t k = analyser_execute(a, x.data(), x.size(), out.data(), nullptr, out.size() / analyser_points(a));
  out.resize(k * analyser_points(a));
  return out;
}

analyser_t *make(double span, double centre, double rbw, int trace, int64_t start) {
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

const qn_test::LifecycleRow kRows[] = {
    qn_test::lifecycle_row<analyser_t>(
        "analyser_halfbands_maxhold", [] { return make(100e3, 7e3, 4e3, ANALYSER_MAX_HOLD, 0); },
        analyser_destroy, analyser_reset, analyser_state_bytes, analyser_get_state, analyser_set_state,
        feed_analyser),
    qn_test::lifecycle_row<analyser_t>(
        "analyser_whole_band_average_odd_start", [] { return make(0.0, 0.0, 10e3, ANALYSER_POWER_AVERAGE, 3); },
        analyser_destroy, analyser_reset, analyser_state_bytes, analyser_get_state, analyser_set_state,
        feed_analyser),
};

INSTANTIATE_TEST_SUITE_P(Analyser, BlockLifecycle, ::testing::ValuesIn(kRows), qn_test::row_name);

}  // namespace
