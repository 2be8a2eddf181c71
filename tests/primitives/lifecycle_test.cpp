#include "common/lifecycle.hpp"

#include <vector>

#include "common/handles.hpp"

namespace {

using qn_test::flatten;

std::vector<float> feed_fir(fir_t *f, const std::vector<cf32> &x) {
  std::vector<cf32> y(x.size());
  EXPECT_EQ(fir_execute(f, x.data(), x.size(), y.data()), x.size());
  return flatten(y);
}

// The oscillator has no input: one output per input sample.
std::vector<float> feed_lo(lo_t *lo, const std::vector<cf32> &x) {
  std::vector<cf32> y(x.size());
  lo_steps(lo, x.size(), y.data(), y.size());
  return flatten(y);
}

fir_t *make_fir_real() {
  const auto taps = qn_test::noise(19, 42);
  std::vector<float> h;
  for (const auto &t : taps) h.push_back(t.re);
  return fir_create_real(h.data(), h.size());
}

fir_t *make_fir_complex() {
  const auto taps = qn_test::noise(33, 43);
  return fir_create(taps.data(), taps.size());
}

const qn_test::LifecycleRow kRows[] = {
    qn_test::lifecycle_row<lo_t>("lo", [] { return lo_create(0.0123); }, lo_destroy, lo_reset, lo_state_bytes,
                                 lo_get_state, lo_set_state, feed_lo),
    qn_test::lifecycle_row<fir_t>("fir_real_19", make_fir_real, fir_destroy, fir_reset, fir_state_bytes,
                                  fir_get_state, fir_set_state, feed_fir),
    qn_test::lifecycle_row<fir_t>("fir_complex_33", make_fir_complex, fir_destroy, fir_reset, fir_state_bytes,
                                  fir_get_state, fir_set_state, feed_fir),
    qn_test::lifecycle_row<fir_t>(
        "fir_single_tap", [] { const float h = 0.75f; return fir_create_real(&h, 1); }, fir_destroy, fir_reset,
        fir_state_bytes, fir_get_state, fir_set_state, feed_fir),
};

INSTANTIATE_TEST_SUITE_P(Primitives, BlockLifecycle, ::testing::ValuesIn(kRows), qn_test::row_name);

}  // namespace

