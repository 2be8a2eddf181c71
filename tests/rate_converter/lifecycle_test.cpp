#include "common/lifecycle.hpp"

#include <algorithm>
#include <vector>

#include "common/handles.hpp"
#include "rate_converter/agc.hpp"

namespace {

using qn_test::flatten;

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

// The rate converter with room for everything a block can produce.
std::vector<float> feed_rc(RateConverter *rc, const std::vector<cf32> &x) {
  std::vector<cf32> y(std::max(x.size(), RateConverter_execute_max_out(rc)) + 3 * x.size());
  y.resize(RateConverter_execute(rc, x.data(), x.size(), y.data(), y.size()));
  return flatten(y);
}

// One sample at a time, with a small rate offset and the tap pair.
std::vector<float> feed_rc_push(RateConverter *rc, const std::vector<cf32> &x) {
  std::vector<float> out;
  for (const cf32 &s : x) {
    cf32 y[4], tap{0, 0};
    int valid = 0;
    const std::size_t n = RateConverter_execute_ctrl_push_tap(rc, y, 4, &tap, &valid, s, 0.003);
    for (std::size_t i = 0; i < n; ++i) {
      out.push_back(y[i].re);
      out.push_back(y[i].im);
    }
    if (valid) {
      out.push_back(tap.re);
      out.push_back(tap.im);
    }
  }
  return out;
}

RateConverter *make_rc_matched_agc(unsigned shape, double rate) {
  RateConverter *rc = RateConverter_create_matched(1, shape, 4, 16, rate, 0.35, 4.0);
  if (rc && RateConverter_enable_agc(rc, 0.05, 0.25) != 0) {
    RateConverter_destroy(rc);
    return nullptr;
  }
  return rc;
}

qn_test::LifecycleRow rc_row(const char *name, std::function<RateConverter *()> make,
                             std::vector<float> (*feed)(RateConverter *, const std::vector<cf32> &)) {
  return qn_test::lifecycle_row<RateConverter>(name, std::move(make), RateConverter_destroy, RateConverter_reset,
                                               RateConverter_state_bytes, RateConverter_get_state,
                                               RateConverter_set_state, feed);
}

const qn_test::LifecycleRow kRows[] = {
    qn_test::lifecycle_row<agc_t>("agc_sample_mode", make_agc, agc_destroy, agc_reset, agc_state_bytes,
                                  agc_get_state, agc_set_state, feed_agc),
    rc_row("rc_cic8_fir", [] { return RateConverter_create(1, 0.125); }, feed_rc),
    rc_row("rc_halfbands_resampler", [] { return RateConverter_create(1, 0.25 * (1.0 + 1e-10)); }, feed_rc),
    rc_row("rc_cic16_interpolating", [] { return RateConverter_create(0, 1.0 / 12); }, feed_rc),
    rc_row("rc_resampler_2_5", [] { return RateConverter_create(0, 2.5); }, feed_rc),
    rc_row("rc_plain_push", [] { return RateConverter_create(1, 0.1); }, feed_rc_push),
    rc_row("rc_matched_rrc_agc", [] { return make_rc_matched_agc(RC_SHAPE_RRC, 0.125); }, feed_rc),
    rc_row("rc_matched_iandd_agc_push", [] { return make_rc_matched_agc(RC_SHAPE_IANDD, 0.5); }, feed_rc_push),
};

INSTANTIATE_TEST_SUITE_P(RateConverter, BlockLifecycle, ::testing::ValuesIn(kRows), qn_test::row_name);

}  // namespace
