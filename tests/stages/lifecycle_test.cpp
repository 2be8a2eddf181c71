/*
 * Runs one shared set of lifecycle tests over the resampler, half-band, CIC and real-to-complex
 * decimator blocks. A table row ties together a factory, the block's destroy, reset and state
 * functions, and a feed function that pushes samples through it. The feed functions give four
 * different execute calls one shape: complex samples in, flat floats out, so the tests can compare
 * outputs without knowing the block. A feed keeps nothing between calls, so whatever carries over
 * from one chunk to the next lives in the block.
 */
#include "common/lifecycle.hpp"

#include <vector>

#include "stages/halfband_table.hpp"
#include "tests/stages/stage_helpers.hpp"

namespace {

using qn_test::flatten;

// The capacity of three outputs per input plus eight leaves slack above 1.37, the highest rate fed
// through here. y.size() is read as the capacity before resize cuts y to the count returned.
std::vector<float> feed_resamp(resamp_t *r, const std::vector<cf32> &x) {
  std::vector<cf32> y(x.size() * 3 + 8);
  y.resize(resamp_execute(r, x.data(), x.size(), y.data(), y.size()));
  return flatten(y);
}

// A rate offset that depends on the sample only, so chunking cannot change it.
std::vector<float> feed_resamp_ctrl(resamp_t *r, const std::vector<cf32> &x) {
  std::vector<double> ctrl;
  for (const auto &s : x) ctrl.push_back(0.1 * s.re);
  // Rate 1.05 plus a tenth of the sample passes two outputs per input only for a real part above
  // 9.5, so this capacity is ample for small samples.
  std::vector<cf32> y(x.size() * 2 + 8);
  y.resize(resamp_execute_ctrl(r, x.data(), ctrl.data(), x.size(), y.data(), y.size()));
  return flatten(y);
}

std::vector<float> feed_hb(hbdecim_t *h, const std::vector<cf32> &x) {
  // The extra slot is for a sample held over from the previous call: three inputs after a held one
  // complete two pairs, while 3 / 2 is 1.
  std::vector<cf32> y(x.size() / 2 + 1);
  y.resize(hbdecim_execute(h, x.data(), x.size(), y.data(), y.size()));
  return flatten(y);
}

std::vector<float> feed_cic(cic_t *c, const std::vector<cf32> &x) {
  // A single input can complete a group begun in earlier calls, so the bound is one output per
  // input and not x.size() / R.
  std::vector<cf32> y(x.size());
  y.resize(cic_decimate(c, x.data(), x.size(), y.data(), y.size()));
  return flatten(y);
}

// The real stream is the components of x in order.
std::vector<float> feed_r2c(hbdecim_r2c_t *h, const std::vector<cf32> &x) {
  const std::vector<float> real = flatten(x);
  std::vector<cf32> y(real.size() / 2 + 1);
  y.resize(hbdecim_r2c_execute(h, real.data(), real.size(), y.data(), y.size()));
  return flatten(y);
}

// The fixed seed makes a given n yield the same coefficients each time, so blocks built by
// separate factory calls are comparable.
std::vector<float> taps(std::size_t n) {
  std::vector<float> v;
  for (const auto &t : qn_test::noise(n, 77)) v.push_back(t.re);
  return v;
}

// The factories capture nothing and build a new, identically configured block per call.
// Coefficients passed as taps(n).data() or a local array live only until the create call has
// returned.
const qn_test::LifecycleRow kRows[] = {
    qn_test::lifecycle_row<resamp_t>("resamp_direct", [] { return resamp_create(1.37); }, resamp_destroy,
                                     resamp_reset, resamp_state_bytes, resamp_get_state, resamp_set_state,
                                     feed_resamp),
    qn_test::lifecycle_row<resamp_t>("resamp_transposed", [] { return resamp_create(0.37); }, resamp_destroy,
                                     resamp_reset, resamp_state_bytes, resamp_get_state, resamp_set_state,
                                     feed_resamp),
    qn_test::lifecycle_row<resamp_t>("resamp_controlled", [] { return resamp_create(1.05); }, resamp_destroy,
                                     resamp_reset, resamp_state_bytes, resamp_get_state, resamp_set_state,
                                     feed_resamp_ctrl),
    qn_test::lifecycle_row<resamp_t>(
        "resamp_custom_single_tap",
        [] {
          const float bank[2] = {0.5f, -1.0f};
          return resamp_create_custom(2, 1, bank, 0.6);
        },
        resamp_destroy, resamp_reset, resamp_state_bytes, resamp_get_state, resamp_set_state, feed_resamp),
    qn_test::lifecycle_row<hbdecim_t>("hbdecim_19", [] { return hbdecim_create(qn::kHalfbandTaps, QN_HB_FIR); },
                                      hbdecim_destroy, hbdecim_reset, hbdecim_state_bytes, hbdecim_get_state,
                                      hbdecim_set_state, feed_hb),
    qn_test::lifecycle_row<hbdecim_t>("hbdecim_even_8", [] { return hbdecim_create(8, taps(8).data()); },
                                      hbdecim_destroy, hbdecim_reset, hbdecim_state_bytes, hbdecim_get_state,
                                      hbdecim_set_state, feed_hb),
    qn_test::lifecycle_row<cic_t>("cic_8", [] { return cic_create(8); }, cic_destroy, cic_reset, cic_state_bytes,
                                  cic_get_state, cic_set_state, feed_cic),
    qn_test::lifecycle_row<cic_t>("cic_2048", [] { return cic_create(2048); }, cic_destroy, cic_reset,
                                  cic_state_bytes, cic_get_state, cic_set_state, feed_cic, 8),
    qn_test::lifecycle_row<hbdecim_r2c_t>("hbdecim_r2c_11", [] { return hbdecim_r2c_create(11, taps(11).data()); },
                                          hbdecim_r2c_destroy, hbdecim_r2c_reset, hbdecim_r2c_state_bytes,
                                          hbdecim_r2c_get_state, hbdecim_r2c_set_state, feed_r2c),
    qn_test::lifecycle_row<hbdecim_r2c_t>("hbdecim_r2c_even_8", [] { return hbdecim_r2c_create(8, taps(8).data()); },
                                          hbdecim_r2c_destroy, hbdecim_r2c_reset, hbdecim_r2c_state_bytes,
                                          hbdecim_r2c_get_state, hbdecim_r2c_set_state, feed_r2c),
};

// The suffix from row_name must be unique per row and hold only characters that gtest accepts in
// test names.
INSTANTIATE_TEST_SUITE_P(Stages, BlockLifecycle, ::testing::ValuesIn(kRows), qn_test::row_name);

}  // namespace
