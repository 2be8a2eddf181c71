#include "common/lifecycle.hpp"

#include <vector>

#include "rate_converter/agc.hpp"

namespace {

std::vector<float> flatten(const std::vector<cf32> &v) {
  std::vector<float> out;
  out.reserve(v.size() * 2);
  for (const auto &s : v) {
    out.push_back(s.re);
    out.push_back(s.im);
  }
  return out;
}

// Sample mode as the rate converter drives it (gain update every 8 samples):
// its counter runs across calls, so any split of the stream gives the same output.
agc_t *make_agc() {
  agc_t *a = agc_create(-3.0, 0.01, 0.2);
  if (a) a->update_period = 8;
  return a;
}

std::vector<float> feed_agc(agc_t *a, const std::vector<cf32> &x) {
  std::vector<cf32> y(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) y[i] = agc_sample_step(a, x[i]);
  return flatten(y);
}

const qn_test::LifecycleRow kRows[] = {
    qn_test::lifecycle_row<agc_t>("agc_sample_mode", make_agc, agc_destroy, agc_reset, agc_state_bytes,
                                  agc_get_state, agc_set_state, feed_agc),
};

INSTANTIATE_TEST_SUITE_P(RateConverter, BlockLifecycle, ::testing::ValuesIn(kRows), qn_test::row_name);

}  // namespace
