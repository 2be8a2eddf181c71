/*
 * Runs the shared lifecycle checks on the down-converter. Each row binds one configuration's
 * constructor to the common destroy, reset and state functions and to feed_ddc, which turns a
 * block of samples into the flat floats the suite compares. The rows differ in rate, and the last
 * one uses the matched-filter constructor.
 */
#include "common/lifecycle.hpp"

#include <vector>

#include "common/handles.hpp"

namespace {

std::vector<float> feed_ddc(ddc_t *d, const std::vector<cf32> &x) {
  // Sized from the block's own hint before the call, then cut to the count really written, so
  // unused slots never enter a comparison.
  std::vector<cf32> y(ddc_execute_max_out(d, x.size()) + 4);
  y.resize(ddc_execute(d, x.data(), x.size(), y.data(), y.size()));
  return qn_test::flatten(y);
}

const qn_test::LifecycleRow kRows[] = {
    qn_test::lifecycle_row<ddc_t>("ddc_cic8", [] { return ddc_create(0.0123, 0.125); }, ddc_destroy, ddc_reset,
                                  ddc_state_bytes, ddc_get_state, ddc_set_state, feed_ddc),
    qn_test::lifecycle_row<ddc_t>("ddc_cic_resampler", [] { return ddc_create(-0.31, 1.0 / 12); }, ddc_destroy,
                                  ddc_reset, ddc_state_bytes, ddc_get_state, ddc_set_state, feed_ddc),
    qn_test::lifecycle_row<ddc_t>("ddc_interpolating", [] { return ddc_create(0.2, 2.5); }, ddc_destroy, ddc_reset,
                                  ddc_state_bytes, ddc_get_state, ddc_set_state, feed_ddc),
    qn_test::lifecycle_row<ddc_t>(
        "ddc_matched_rrc", [] { return ddc_create_matched(RC_SHAPE_RRC, 4, 32, 0.05, 0.25, 0.35, 4.0); },
        ddc_destroy, ddc_reset, ddc_state_bytes, ddc_get_state, ddc_set_state, feed_ddc),
};

INSTANTIATE_TEST_SUITE_P(Ddc, BlockLifecycle, ::testing::ValuesIn(kRows), qn_test::row_name);

}  // namespace
