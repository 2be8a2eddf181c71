// FFT, trace averager and PSD estimator configurations.
#pragma once

#include <cmath>
#include <vector>

#include "registry/block_row.hpp"

namespace qn_test {
namespace spectral_rows {

// Each input sample becomes one whole trace (or segment), so any chunking
// of the input feeds the same frames.
inline std::vector<float> feed_trace(acc_trace_t *t, const std::vector<cf32> &x) {
  // Must equal the length given to acc_trace_create in the trace5 helper below, since each call
  // hands over one full trace.
  constexpr std::size_t kLen = 5;
  std::vector<float> out;
  for (const auto &s : x) {
    float trace[kLen];
    // Spreads one sample over five different bins: re = 2 and im = 1 give 3, 5, 7, 9, 11. A mix-up
    // between bins would therefore show in the result.
    for (std::size_t i = 0; i < kLen; ++i) trace[i] = s.re * static_cast<float>(i + 1) + s.im;
    acc_trace_accumulate(t, trace, kLen);
    float v[kLen];
    // Reads the trace back after each accumulation, so the result records every intermediate state
    // and not just the last.
    const std::size_t m = acc_trace_value(t, kLen, v, kLen);
    out.insert(out.end(), v, v + m);
  }
  return out;
}

// Accumulates one segment per sample and reads the spectrum after each. The segment length of 12
// has to agree with the psd12 helper, which creates the estimators.
inline std::vector<float> feed_psd(psd_t *p, const std::vector<cf32> &x) {
  constexpr std::size_t kSeg = 12;
  std::vector<float> out;
  // Sized from the estimator's own limit and reused; m says how much of it is fresh.
  std::vector<float> read(psd_power_twosided_max_out(p));
  for (const auto &s : x) {
    cf32 seg[kSeg];
    // Adds a slope to the sample so the segment is not constant. For a sample of {1, 0}, element 2
    // is {0.9, 0.06}.
    for (std::size_t j = 0; j < kSeg; ++j) seg[j] = cf32{s.re - 0.05f * j, s.im + 0.03f * j};
    psd_accumulate(p, seg, kSeg);
    const std::size_t m = psd_power_twosided(p, read.size(), read.data(), read.size());
    out.insert(out.end(), read.begin(), read.begin() + m);
  }
  return out;
}

// Traces cut from the samples' components.
inline void stream_acc_trace(acc_trace_t *t, const cf32 *x, std::size_t n) {
  // Views the samples as interleaved re, im floats, which relies on cf32 being two floats without
  // padding.
  const float *v = &x[0].re;
  // Only whole traces of 64 floats are used. With n = 100 there are 200 floats, so traces start at
  // 0, 64 and 128, and the last 8 floats are left out.
  for (std::size_t at = 0; at + 64 <= 2 * n; at += 64) acc_trace_accumulate(t, v + at, 64);
  float out[64];
  acc_trace_value(t, 64, out, 64);
}

// Then every measurement over the (restored) trace.
inline void stream_psd(psd_t *p, const cf32 *x, std::size_t n) {
  // The first half goes in as complex samples and the rest as reals, two for each sample. For n =
  // 101 that is 50 complex samples, then 102 reals.
  psd_accumulate(p, x, n / 2);
  psd_accumulate_real(p, &x[n / 2].re, 2 * (n - n / 2));
  // Each array-producing call overwrites this buffer. The values are discarded, so only the calls
  // themselves matter here.
  float out[128];
  psd_power_twosided(p, 128, out, 128);
  psd_power_onesided(p, 128, out, 128);
  psd_psd_db(p, 128, out, 128);
  psd_psd_dbhz(p, 128, out, 128);
  // The edges are out of order, include a huge magnitude and repeat 0.0, so the band calls meet
  // unusual limits along with ordinary ones.
  const double edges[] = {-100.0, 100.0, 400.0, -1e300, 0.0, 0.0};
  psd_band_power(p, edges, 6, out, 128);
  psd_total_band_power(p, edges, 6);
  psd_occupied_bw(p, 0.99);
  psd_noise_floor(p);
  psd_snr(p, -50.0, 50.0);
  psd_sfdr(p, -150.0f);
}

// Copies the first n values into a vector; n = 0 gives an empty one, which is how a driver reports
// that nothing was produced.
inline std::vector<float> floats(const float *v, std::size_t n) { return std::vector<float>(v, v + n); }

// Out-of-place with room for the whole frame: the path without the one-time
// scratch (whose failure ends the process, checked on its own).
inline std::vector<float> use_fft(fft_t *f) {
  const auto &x = alloc_input();
  // Holds a frame for either row that uses this driver, with 1024 or 1000 points.
  std::vector<cf32> y(1024);
  return flatten(y.data(), fft_execute_cf32(f, x.data(), x.size(), y.data(), y.size()));
}

// The plan operations have no result: when pocketfft cannot get its
// temporary memory they fill the output with NaN, which counts as "nothing
// produced" here.
inline std::vector<float> plan_output(const std::vector<cf32> &y) {
  // A single NaN in either component discards the whole output, because a partly valid transform
  // is no result.
  for (const auto &v : y)
    if (std::isnan(v.re) || std::isnan(v.im)) return {};
  return flatten(y.data(), y.size());
}

// Transforms in place, so it works on a copy: alloc_input is shared and must stay unchanged for
// other users. The 1024 samples match the length of the plan_1d row.
inline std::vector<float> use_plan_1d(pocketfft_plan_t *p) {
  std::vector<cf32> y(alloc_input().begin(), alloc_input().begin() + 1024);
  pocketfft_execute_1d_cf32(p, y.data(), y.data());
  return plan_output(y);
}

// The execute call receives no length, so the buffer must match the plan: 48 * 64 = 3072 samples
// for the plan_2d_pffft row.
inline std::vector<float> use_plan_2d(pocketfft_plan_t *p) {
  std::vector<cf32> y(alloc_input().begin(), alloc_input().begin() + 48 * 64);
  pocketfft_execute_2d_cf32(p, y.data(), y.data());
  return plan_output(y);
}

// Separate from use_plan_2d because the size is fixed in the driver. Here 56 * 64 = 3584 samples
// are needed, and alloc_input must supply at least that many.
inline std::vector<float> use_plan_2d_56(pocketfft_plan_t *p) {
  std::vector<cf32> y(alloc_input().begin(), alloc_input().begin() + 56 * 64);
  pocketfft_execute_2d_cf32(p, y.data(), y.data());
  return plan_output(y);
}

// Takes two traces from consecutive floats, 0 to 99 and 100 to 199, which are the components of
// the first 100 samples. Using different data for the two gives the hold and averaging modes
// something to combine.
inline std::vector<float> use_acc_trace(acc_trace_t *t) {
  const float *v = &alloc_input()[0].re;
  acc_trace_accumulate(t, v, 100);
  acc_trace_accumulate(t, v + 100, 100);
  float out[100];
  return floats(out, acc_trace_value(t, 100, out, 100));
}

// Accumulates the whole input in one call, then asks for the estimator's output limit to size the
// buffer.
inline std::vector<float> use_psd(psd_t *p) {
  const auto &x = alloc_input();
  psd_accumulate(p, x.data(), x.size());
  std::vector<float> out(psd_psd_db_max_out(p));
  return floats(out.data(), psd_psd_db(p, out.size(), out.data(), out.size()));
}

// Leaves only the window open, so the Hann and Kaiser rows differ in nothing else.
inline psd_t *make_psd_400(unsigned window) { return psd_create(400, window, 2, 0, 0, 1e6, 6.0f, 1.0, 0.1); }

// The 128 samples are twice the length of 64 used by the row with this driver.
inline std::vector<unsigned char> refused_feed_psd(psd_t *p, unsigned seed) {
  const auto x = lcg_noise(128, seed);
  psd_accumulate(p, x.data(), x.size());
  std::vector<float> y(psd_power_twosided_max_out(p));
  return raw_bytes(y, psd_power_twosided(p, y.size(), y.data(), y.size()));
}

}  // namespace spectral_rows

inline std::vector<BlockRow> spectral_blocks() {
  using namespace spectral_rows;
  auto trace = [](const char *name, std::function<acc_trace_t *()> make) {
    return row<acc_trace_t>(name, std::move(make), acc_trace_destroy)
        .blob(acc_trace_reset, acc_trace_state_bytes, acc_trace_get_state, acc_trace_set_state);
  };
  // The factory runs after this helper has returned, so it captures mode and alpha by value;
  // references would dangle. The helper trace is also copied in, as the shared part of the row.
  auto trace5 = [trace](const char *name, unsigned mode, double alpha) {
    return trace(name, [mode, alpha] { return acc_trace_create(5, mode, alpha); }).lifecycle(feed_trace);
  };
  auto psd = [](const char *name, std::function<psd_t *()> make) {
    return row<psd_t>(name, std::move(make), psd_destroy).blob(psd_reset, psd_state_bytes, psd_get_state,
                                                               psd_set_state);
  };
  // Follows the same pattern as trace5. The 12 passed to psd_create is the segment length that
  // feed_psd fills.
  auto psd12 = [psd](const char *name, unsigned window, unsigned mode, double alpha) {
    return psd(name, [window, mode, alpha] { return psd_create(12, window, 2, 0, mode, 1e3, 6.0f, 1.0, alpha); })
        .lifecycle(feed_psd);
  };
  return {
      trace5("acc_trace_mean", ACC_TRACE_MEAN, 0.0),
      trace5("acc_trace_exp", ACC_TRACE_EXP, 0.3),
      trace5("acc_trace_max_hold", ACC_TRACE_MAX_HOLD, 0.0),
      trace5("acc_trace_min_hold", ACC_TRACE_MIN_HOLD, 0.0),
      trace("acc_trace", [] { return acc_trace_create(64, ACC_TRACE_MEAN, 0.1); }).fuzz(stream_acc_trace),
      trace("acc_trace_max_hold_100", [] { return acc_trace_create(100, ACC_TRACE_MAX_HOLD, 0.0); })
          .alloc(use_acc_trace),
      trace("acc_trace_exp_100", [] { return acc_trace_create(100, ACC_TRACE_EXP, 0.5); }).alloc(),
      psd12("psd_hann_mean", WINDOW_HANN, ACC_TRACE_MEAN, 0.0),
      psd12("psd_kaiser_exp", WINDOW_KAISER, ACC_TRACE_EXP, 0.2),
      psd("psd", [] { return psd_create(48, WINDOW_KAISER, 2, 0, 0, 1000.0, 5.0f, 1.0, 0.1); }).fuzz(stream_psd),
      psd("psd_kaiser", [] { return make_psd_400(WINDOW_KAISER); }).alloc(use_psd),
      psd("psd_hann_64_exp", [] { return psd_create(64, WINDOW_HANN, 2, 0, ACC_TRACE_EXP, 1e3, 0, 1, 0.5); })
          .refused(refused_feed_psd),
      psd("psd_hann", [] { return make_psd_400(WINDOW_HANN); }).alloc(use_psd),
      row<fft_t>("fft_pffft", [] { return fft_create(1024, -1); }, fft_destroy).alloc(use_fft, true, 1e-5),
      row<fft_t>("fft_pocketfft", [] { return fft_create(1000, 1); }, fft_destroy).alloc(use_fft),
      row<fft_t>("fft_24", [] { return fft_create(24, -1); }, fft_destroy).alloc(),
      row<pocketfft_plan_t>("plan_2d_12x16", [] { return pocketfft_plan_2d(12, 16, 1); }, pocketfft_destroy_plan)
          .alloc(),
      row<pocketfft_plan_t>("plan_1d", [] { return pocketfft_plan_1d(1024, -1); }, pocketfft_destroy_plan)
          .alloc(use_plan_1d, true, 1e-5),
      row<pocketfft_plan_t>("plan_2d_pffft", [] { return pocketfft_plan_2d(48, 64, -1); }, pocketfft_destroy_plan)
          .alloc(use_plan_2d, true, 1e-5),
      row<pocketfft_plan_t>("plan_2d_pocketfft", [] { return pocketfft_plan_2d(56, 64, 1); },
                            pocketfft_destroy_plan)
          .alloc(use_plan_2d_56),
  };
}

}  // namespace qn_test
