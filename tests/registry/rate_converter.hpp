// AGC and rate converter configurations.
#pragma once

#include <algorithm>
#include <vector>

#include "rate_converter/agc.hpp"
#include "registry/block_row.hpp"

namespace qn_test {
namespace rate_converter_rows {

// Sample mode as the rate converter drives it (gain update every 8 samples):
// its counter runs across calls, so any split of the stream gives the same output.
inline agc_t *make_agc_sample_mode() {
  // The period is written straight into the struct, after the null test, so a failed creation
  // reaches the caller as null instead of being dereferenced.
  agc_t *a = agc_create(-3.0, 0.01, 0.2);
  if (a) a->update_period = 8;
  return a;
}

// Steps the gain control one sample at a time, unlike stream_agc and use_agc, which pass a whole
// block to agc_steps.
inline std::vector<float> feed_agc(agc_t *a, const std::vector<cf32> &x) {
  std::vector<cf32> y(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) y[i] = agc_sample_step(a, x[i]);
  return flatten(y);
}

// agc_steps takes a single length for input and output, so the scratch buffer must have room for n
// samples.
inline void stream_agc(agc_t *a, const cf32 *x, std::size_t n) { agc_steps(a, x, stream_scratch(), n); }

// agc_steps gives no output count here, so the whole of y is flattened. Its size equals the input
// size, which keeps both buffers within bounds.
inline std::vector<float> use_agc(agc_t *a) {
  const auto &x = alloc_input();
  std::vector<cf32> y(x.size());
  agc_steps(a, x.data(), y.data(), y.size());
  return flatten(y.data(), y.size());
}

// The rate converter with room for everything a block can produce.
inline std::vector<float> feed_rc(RateConverter *rc, const std::vector<cf32> &x) {
  // The sum covers rates above one as well as short inputs. With 100 samples and a reported
  // maximum of 50 there are 100 + 300 = 400 slots, while the 2.5 row produces about 250.
  std::vector<cf32> y(std::max(x.size(), RateConverter_execute_max_out(rc)) + 3 * x.size());
  y.resize(RateConverter_execute(rc, x.data(), x.size(), y.data(), y.size()));
  return flatten(y);
}

// One sample at a time, with a small rate offset and the tap pair.
inline std::vector<float> feed_rc_push(RateConverter *rc, const std::vector<cf32> &x) {
  std::vector<float> out;
  for (const cf32 &s : x) {
    // The rows that use this driver run at rates 0.1 and 0.5, so four slots are plenty for one
    // pushed sample.
    cf32 y[4], tap{0, 0};
    // Cleared for each sample, so a tap reported by an earlier push cannot be counted again.
    int valid = 0;
    // n is zero for a push that completes no output, and the loop below then adds nothing.
    const std::size_t n = RateConverter_execute_ctrl_push_tap(rc, y, 4, &tap, &valid, s, 0.003);
    for (std::size_t i = 0; i < n; ++i) {
      out.push_back(y[i].re);
      out.push_back(y[i].im);
    }
    // The tap pair goes in after the outputs of the same push. The returned sequence therefore
    // depends on when a tap appears among the outputs as well as on its value.
    if (valid) {
      out.push_back(tap.re);
      out.push_back(tap.im);
    }
  }
  return out;
}

// Takes one stream through the three entry points without a reset between them. For n = 16 that is
// 8 samples as a block, 4 with a rate offset of 0.01 and 4 pushed singly with -0.01, so the offset
// changes sign while the state carries over.
inline void stream_rc(RateConverter *rc, const cf32 *x, std::size_t n) {
  RateConverter_execute(rc, x, n / 2, stream_scratch(), kStreamScratch);
  RateConverter_execute_ctrl(rc, x + n / 2, n / 4, stream_scratch(), kStreamScratch, 0.01);
  // These only receive what the push call reports; nothing reads them afterwards.
  cf32 tap;
  int valid;
  for (std::size_t i = n / 2 + n / 4; i < n; ++i)
    RateConverter_execute_ctrl_push_tap(rc, stream_scratch(), 8, &tap, &valid, x[i], -0.01);
}

// Sizes the buffer from the converter's own limit plus the input length, so it suits rows with
// different rates.
inline std::vector<float> use_rc(RateConverter *rc) {
  const auto &x = alloc_input();
  std::vector<cf32> y(RateConverter_execute_max_out(rc) + x.size());
  return flatten(y.data(), RateConverter_execute(rc, x.data(), x.size(), y.data(), y.size()));
}

// The row using this runs at 0.1 with an offset of 0.01, so twice the input length is well above
// what comes out.
inline std::vector<float> use_rc_ctrl(RateConverter *rc) {
  const auto &x = alloc_input();
  std::vector<cf32> y(2 * x.size());
  return flatten(y.data(), RateConverter_execute_ctrl(rc, x.data(), x.size(), y.data(), y.size(), 0.01));
}

// A matched converter with gain control; NULL when either fails.
inline RateConverter *make_matched_agc(unsigned shape, std::uint64_t phases, double rate, double alpha) {
  RateConverter *rc = RateConverter_create_matched(1, shape, 4, phases, rate, 0.35, 4.0);
  // A nonzero result means gain control could not be enabled. The converter already exists by then
  // and nobody else holds it, so it must be destroyed here or it would leak. Testing rc first
  // keeps a null converter away from RateConverter_enable_agc.
  if (rc && RateConverter_enable_agc(rc, 0.05, alpha) != 0) {
    RateConverter_destroy(rc);
    return nullptr;
  }
  return rc;
}

// Returns bytes where the other drivers return floats, which keeps differences that a float
// comparison hides, such as the sign of zero. The seed selects the noise, so the same seed on the
// same state repeats the same input.
inline std::vector<unsigned char> refused_feed_rc(RateConverter *rc, unsigned seed) {
  const auto x = lcg_noise(777, seed);
  std::vector<cf32> y(RateConverter_execute_max_out(rc));
  return raw_bytes(y, RateConverter_execute(rc, x.data(), x.size(), y.data(), y.size()));
}

}  // namespace rate_converter_rows

// The rate picks the case under test, and small differences count. 0.25 * (1.0 + 1e-10) is
// distinct from 0.25 in double precision, so rc_halfbands_resampler and rc_two_halfbands request
// different rates. A row may chain several drivers, as rc_matched does with fuzz and alloc.
inline std::vector<BlockRow> rate_converter_blocks() {
  using namespace rate_converter_rows;
  // Two helpers are needed because row is typed by the block: each binds the destroy and state
  // functions that belong to its own type.
  auto rc = [](const char *name, std::function<RateConverter *()> make) {
    return row<RateConverter>(name, std::move(make), RateConverter_destroy)
        .blob(RateConverter_reset, RateConverter_state_bytes, RateConverter_get_state, RateConverter_set_state);
  };
  auto agc = [](const char *name, std::function<agc_t *()> make) {
    return row<agc_t>(name, std::move(make), agc_destroy).blob(agc_reset, agc_state_bytes, agc_get_state,
                                                               agc_set_state);
  };
  return {
      agc("agc_sample_mode", make_agc_sample_mode).lifecycle(feed_agc),
      agc("agc", [] { return agc_create(-10.0, 0.01, 0.2); }).fuzz(stream_agc),
      agc("agc_block_mode", [] { return agc_create(-3.0, 0.01, 0.5); }).alloc(use_agc),
      // Plain [CIC(8)+FIR, resampler(0.8)] and matched [half-band, half-band,
      // RRC resampler] with gain control.
      rc("rc_plain", [] { return RateConverter_create(1, 0.1); }).fuzz(stream_rc),
      rc("rc_matched", [] { return make_matched_agc(RC_SHAPE_RRC, 32, 0.25, 0.3); }).fuzz(stream_rc).alloc(use_rc),
      rc("rc_cic8_fir", [] { return RateConverter_create(1, 0.125); }).lifecycle(feed_rc),
      rc("rc_halfbands_resampler", [] { return RateConverter_create(1, 0.25 * (1.0 + 1e-10)); })
          .lifecycle(feed_rc)
          .refused(refused_feed_rc),
      rc("rc_cic16_interpolating", [] { return RateConverter_create(0, 1.0 / 12); }).lifecycle(feed_rc),
      rc("rc_resampler_2_5", [] { return RateConverter_create(0, 2.5); }).lifecycle(feed_rc),
      rc("rc_plain_push", [] { return RateConverter_create(1, 0.1); }).lifecycle(feed_rc_push),
      rc("rc_matched_rrc_agc", [] { return make_matched_agc(RC_SHAPE_RRC, 16, 0.125, 0.25); }).lifecycle(feed_rc),
      rc("rc_matched_iandd_agc_push", [] { return make_matched_agc(RC_SHAPE_IANDD, 16, 0.5, 0.25); })
          .lifecycle(feed_rc_push),
      rc("rc_halfband", [] { return RateConverter_create(1, 0.5); }).alloc(use_rc),
      rc("rc_two_halfbands", [] { return RateConverter_create(1, 0.25); }).alloc(use_rc),
      rc("rc_cic_fir", [] { return RateConverter_create(1, 0.125); }).alloc(use_rc),
      rc("rc_cic_fir_resampler", [] { return RateConverter_create(1, 0.1); }).alloc(use_rc).refused(refused_feed_rc),
      rc("rc_cic_fir_resampler_ctrl", [] { return RateConverter_create(1, 0.1); }).alloc(use_rc_ctrl),
      rc("rc_cic_interpolating", [] { return RateConverter_create(0, 1.0 / 12); }).alloc(use_rc),
      rc("rc_resampler_up", [] { return RateConverter_create(1, 2.5); }).alloc(use_rc),
      rc("rc_matched_iandd_agc", [] { return make_matched_agc(RC_SHAPE_IANDD, 32, 0.125, 0.3); }).alloc(use_rc),
      rc("rc_matched_agc", [] { return make_matched_agc(RC_SHAPE_RRC, 16, 0.3, 0.25); }).refused(refused_feed_rc),
  };
}

}  // namespace qn_test
