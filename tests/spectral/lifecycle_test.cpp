#include "common/lifecycle.hpp"

#include <vector>

namespace {

// Each input sample becomes one whole trace (or segment), so any chunking
// of the input feeds the same frames.
std::vector<float> feed_trace(acc_trace_t *t, const std::vector<cf32> &x) {
  constexpr std::size_t kLen = 5;
  std::vector<float> out;
  for (const auto &s : x) {
    float trace[kLen];
    for (std::size_t i = 0; i < kLen; ++i) trace[i] = s.re * static_cast<float>(i + 1) + s.im;
    acc_trace_accumulate(t, trace, kLen);
    float v[kLen];
    const std::size_t m = acc_trace_value(t, kLen, v, kLen);
    out.insert(out.end(), v, v + m);
  }
  return out;
}

std::vector<float> feed_psd(psd_t *p, const std::vector<cf32> &x) {
  constexpr std::size_t kSeg = 12;
  std::vector<float> out;
  std::vector<float> read(psd_power_twosided_max_out(p));
  for (const auto &s : x) {
    cf32 seg[kSeg];
    for (std::size_t j = 0; j < kSeg; ++j) seg[j] = cf32{s.re - 0.05f * j, s.im + 0.03f * j};
    psd_accumulate(p, seg, kSeg);
    const std::size_t m = psd_power_twosided(p, read.size(), read.data(), read.size());
    out.insert(out.end(), read.begin(), read.begin() + m);
  }
  return out;
}

qn_test::LifecycleRow trace_row(const char *name, unsigned mode, double alpha) {
  return qn_test::lifecycle_row<acc_trace_t>(
      name, [mode, alpha] { return acc_trace_create(5, mode, alpha); }, acc_trace_destroy, acc_trace_reset,
      acc_trace_state_bytes, acc_trace_get_state, acc_trace_set_state, feed_trace);
}

qn_test::LifecycleRow psd_row(const char *name, unsigned window, unsigned mode, double alpha) {
  return qn_test::lifecycle_row<psd_t>(
      name, [window, mode, alpha] { return psd_create(12, window, 2, 0, mode, 1e3, 6.0f, 1.0, alpha); },
      psd_destroy, psd_reset, psd_state_bytes, psd_get_state, psd_set_state, feed_psd);
}

const qn_test::LifecycleRow kRows[] = {
    trace_row("acc_trace_mean", ACC_TRACE_MEAN, 0.0),
    trace_row("acc_trace_exp", ACC_TRACE_EXP, 0.3),
    trace_row("acc_trace_max_hold", ACC_TRACE_MAX_HOLD, 0.0),
    trace_row("acc_trace_min_hold", ACC_TRACE_MIN_HOLD, 0.0),
    psd_row("psd_hann_mean", WINDOW_HANN, ACC_TRACE_MEAN, 0.0),
    psd_row("psd_kaiser_exp", WINDOW_KAISER, ACC_TRACE_EXP, 0.2),
};

INSTANTIATE_TEST_SUITE_P(Spectral, BlockLifecycle, ::testing::ValuesIn(kRows), qn_test::row_name);

}  // namespace
