// Resampler, half-band, CIC and real-to-complex half-band configurations.
#pragma once

#include <vector>

#include "registry/block_row.hpp"
#include "stages/halfband_table.hpp"

namespace qn_test {
namespace stages_rows {

// Builds the rows for the stages that change the sample rate: resampler, half-band, CIC and the
// real-to-complex half-band. The make functions prepare custom coefficients, and the other helpers
// drive a live stage in the way one kind of check needs. stages_blocks has a small lambda for each
// stage type that binds its destroy and state calls, after which each row adds drivers. State is
// left in the stage between calls, including samples still waiting for a partner, so output
// buffers are sized with some slack.
inline std::vector<float> feed_resamp(resamp_t *r, const std::vector<cf32> &x) {
  // The rows using this driver run at rates up to 1.37, so three slots per input are ample, and
  // the extra 8 cover very short chunks.
  std::vector<cf32> y(x.size() * 3 + 8);
  y.resize(resamp_execute(r, x.data(), x.size(), y.data(), y.size()));
  return flatten(y);
}

// A rate offset that depends on the sample only, so chunking cannot change it.
inline std::vector<float> feed_resamp_ctrl(resamp_t *r, const std::vector<cf32> &x) {
  std::vector<double> ctrl;
  // One control value per input: a sample with re = 0.5 gets an offset of 0.05. Deriving it from a
  // position in the chunk would make the result depend on the split.
  for (const auto &s : x) ctrl.push_back(0.1 * s.re);
  std::vector<cf32> y(x.size() * 2 + 8);
  y.resize(resamp_execute_ctrl(r, x.data(), ctrl.data(), x.size(), y.data(), y.size()));
  return flatten(y);
}

// Two inputs make one output, and a sample may be pending from an earlier call. With 7 new samples
// and one pending there are 4 outputs, which is why the size is x.size() / 2 + 1.
inline std::vector<float> feed_hb(hbdecim_t *h, const std::vector<cf32> &x) {
  std::vector<cf32> y(x.size() / 2 + 1);
  y.resize(hbdecim_execute(h, x.data(), x.size(), y.data(), y.size()));
  return flatten(y);
}

// Decimation by 8 or 2048 gives far fewer outputs than inputs. A chunk that completes no output
// shrinks y to empty, which is valid.
inline std::vector<float> feed_cic(cic_t *c, const std::vector<cf32> &x) {
  std::vector<cf32> y(x.size());
  y.resize(cic_decimate(c, x.data(), x.size(), y.data(), y.size()));
  return flatten(y);
}

// The real stream is the components of x in order.
inline std::vector<float> feed_r2c(hbdecim_r2c_t *h, const std::vector<cf32> &x) {
  // n samples become 2n reals, so the stage makes about n outputs; the extra slot below allows for
  // one that was pending.
  const std::vector<float> real = flatten(x);
  std::vector<cf32> y(real.size() / 2 + 1);
  y.resize(hbdecim_r2c_execute(h, real.data(), real.size(), y.data(), y.size()));
  return flatten(y);
}

// Returns a vector by value. The rows pass taps(8).data() directly to a create call, which works
// because the temporary lives until that full expression ends.
inline std::vector<float> taps(std::size_t n) {
  std::vector<float> v;
  for (const auto &t : noise(n, 77)) v.push_back(t.re);
  return v;
}

// A small custom bank (32 phases x 7 taps) keeps each fuzz run cheap; the
// blob shape depends only on the taps.
inline resamp_t *make_resamp_32x7() {
  float bank[32 * 7];
  // The value depends on i % 7 only, so the 32 phases share the same seven taps. They rise by
  // 0.001 from 1/7 and sum to about 1.021.
  for (int i = 0; i < 32 * 7; ++i) bank[i] = 1.0f / 7.0f + 0.001f * static_cast<float>(i % 7);
  return resamp_create_custom(32, 7, bank, 0.7);
}
// Covers the plain, controlled and output-driven calls on one stream. The last part takes the
// remainder of the division: n = 100 gives 33, 33 and 34.
inline void stream_resamp(resamp_t *r, const cf32 *x, std::size_t n) {
  const std::size_t a = n / 3, b = n / 3;
  resamp_execute(r, x, a, stream_scratch(), kStreamScratch);  // transposed form at 0.7
  std::vector<double> ctrl(b, 0.05);
  resamp_execute_ctrl(r, x + a, ctrl.data(), b, stream_scratch(), kStreamScratch);
  const std::size_t rest = n - a - b;
  std::size_t outs = rest;  // as many outputs as the remaining inputs allow
  while (outs && resamp_interp_inputs_needed(r, outs) > rest) outs /= 2;
  // This call is told how many outputs to make but not how many inputs exist. The halving above
  // keeps it from reading past the end of x; if even one output needs too much, outs falls to
  // zero.
  resamp_interp_fill(r, x + a + b, stream_scratch(), outs);
}

// The taps run from -0.05 to 0.13 in steps of 0.01, giving an asymmetric set with both signs.
inline hbdecim_t *make_hbdecim_ramp_19() {
  float v[19];
  for (int i = 0; i < 19; ++i) v[i] = 0.01f * static_cast<float>(i) - 0.05f;
  return hbdecim_create(19, v);
}
// Splits the stream at an odd position, so the second call has to pair its first sample with one
// kept from the first. For n = 9 the calls get 1 and 8 samples, and for n = 0 both get none.
inline void stream_hbdecim(hbdecim_t *h, const cf32 *x, std::size_t n) {
  const std::size_t first = n ? 1 : 0;  // a lone sample waits for its partner
  hbdecim_execute(h, x, first, stream_scratch(), kStreamScratch);
  hbdecim_execute(h, x + first, n - first, stream_scratch(), kStreamScratch);
}

// The input is scaled up so that some samples clip.
inline void stream_cic(cic_t *c, const cf32 *x, std::size_t n) {
  // Works on a copy because the input is const. Only re is scaled below, so the two components run
  // at different levels.
  std::vector<cf32> big(x, x + n);
  for (auto &s : big) s.re *= 2.5f;
  cic_decimate(c, big.data(), n, stream_scratch(), kStreamScratch);
}

// The taps fall off as 0.6, 0.3, 0.2 and so on, down to about 0.055.
inline hbdecim_r2c_t *make_hbdecim_r2c_harmonic_11() {
  float h[11];
  for (int i = 0; i < 11; ++i) h[i] = 0.6f / static_cast<float>(i + 1);
  return hbdecim_r2c_create(11, h);
}
// The samples' components as reals; odd, so one stays pending.
inline void stream_hbdecim_r2c(hbdecim_r2c_t *h, const cf32 *x, std::size_t n) {
  // The test for n is needed because 2 * n - 1 would wrap to a huge unsigned count at zero. For n
  // = 4 the call gets 7 reals.
  if (n) hbdecim_r2c_execute(h, &x[0].re, 2 * n - 1, stream_scratch(), kStreamScratch);
}

// Four slots per input are more than enough for the 0.7 and 1.5 rows that use it.
inline std::vector<float> use_resamp(resamp_t *r) {
  const auto &x = alloc_input();
  std::vector<cf32> y(4 * x.size());
  return flatten(y.data(), resamp_execute(r, x.data(), x.size(), y.data(), y.size()));
}

// All 64 * 9 = 576 coefficients are equal, so every phase gives the same weights.
inline resamp_t *make_resamp_flat_64x9() {
  std::vector<float> bank(64 * 9, 0.1f);
  return resamp_create_custom(64, 9, bank.data(), 1.5);
}

// The output is about half the input, so a buffer of the input's length cannot run short.
inline std::vector<float> use_hbdecim(hbdecim_t *h) {
  const auto &x = alloc_input();
  std::vector<cf32> y(x.size());
  return flatten(y.data(), hbdecim_execute(h, x.data(), x.size(), y.data(), y.size()));
}

// Seven values are listed and the other twelve are zero by the language rules, while the stage is
// still created with 19 taps.
inline hbdecim_t *make_hbdecim_short_19() {
  const float v[19] = {0.1f, -0.2f, 0.3f, 0.6f, 0.3f, -0.2f, 0.1f};
  return hbdecim_create(19, v);
}

inline std::vector<float> use_cic(cic_t *c) {
  const auto &x = alloc_input();
  std::vector<cf32> y(x.size());
  return flatten(y.data(), cic_decimate(c, x.data(), x.size(), y.data(), y.size()));
}

// Reads the samples as 2 * x.size() interleaved reals. Two reals make one complex output, so
// x.size() slots match the result.
inline std::vector<float> use_hbdecim_r2c(hbdecim_r2c_t *h) {
  const auto &x = alloc_input();
  std::vector<cf32> y(x.size());
  return flatten(y.data(), hbdecim_r2c_execute(h, &x[0].re, 2 * x.size(), y.data(), y.size()));
}

// Only five of the eleven taps are listed; the remaining six are zero.
inline hbdecim_r2c_t *make_hbdecim_r2c_short_11() {
  const float h[11] = {0.6f, -0.2f, 0.1f, -0.05f, 0.02f};
  return hbdecim_r2c_create(11, h);
}

}  // namespace stages_rows

inline std::vector<BlockRow> stages_blocks() {
  using namespace stages_rows;
  auto resamp = [](const char *name, std::function<resamp_t *()> make) {
    return row<resamp_t>(name, std::move(make), resamp_destroy)
        .blob(resamp_reset, resamp_state_bytes, resamp_get_state, resamp_set_state);
  };
  auto hb = [](const char *name, std::function<hbdecim_t *()> make) {
    return row<hbdecim_t>(name, std::move(make), hbdecim_destroy)
        .blob(hbdecim_reset, hbdecim_state_bytes, hbdecim_get_state, hbdecim_set_state);
  };
  // Takes the decimation factor instead of a factory, since that is all a CIC row varies. The
  // factor is captured by value because creation happens after the lambda returns.
  auto cic = [](const char *name, unsigned factor) {
    return row<cic_t>(name, [factor] { return cic_create(factor); }, cic_destroy)
        .blob(cic_reset, cic_state_bytes, cic_get_state, cic_set_state);
  };
  auto r2c = [](const char *name, std::function<hbdecim_r2c_t *()> make) {
    return row<hbdecim_r2c_t>(name, std::move(make), hbdecim_r2c_destroy)
        .blob(hbdecim_r2c_reset, hbdecim_r2c_state_bytes, hbdecim_r2c_get_state, hbdecim_r2c_set_state);
  };
  return {
      resamp("resamp_direct", [] { return resamp_create(1.37); }).lifecycle(feed_resamp),
      resamp("resamp_transposed", [] { return resamp_create(0.37); }).lifecycle(feed_resamp),
      resamp("resamp_controlled", [] { return resamp_create(1.05); }).lifecycle(feed_resamp_ctrl),
      resamp("resamp_custom_single_tap",
             [] {
               // Two phases of one tap each, the smallest layout per phase, with a sign change
               // between them.
               const float bank[2] = {0.5f, -1.0f};
               return resamp_create_custom(2, 1, bank, 0.6);
             })
          .lifecycle(feed_resamp),
      resamp("resamp", make_resamp_32x7).fuzz(stream_resamp),
      resamp("resamp_standard_bank", [] { return resamp_create(0.7); }).alloc(use_resamp),
      resamp("resamp_custom_bank", make_resamp_flat_64x9).alloc(use_resamp),
      resamp("resamp_1_5", [] { return resamp_create(1.5); }).alloc().needs_allocations(5),
      resamp("resamp_custom_16x7",
             [] {
               // The size has to be phases times taps, 16 * 7 = 112, to agree with the dimensions
               // passed below.
               const std::vector<float> bank(16 * 7, 0.1f);
               return resamp_create_custom(16, 7, bank.data(), 0.7);
             })
          .alloc()
          .needs_allocations(5),
      hb("hbdecim_19", [] { return hbdecim_create(qn::kHalfbandTaps, QN_HB_FIR); })
          .lifecycle(feed_hb)
          .alloc()
          .needs_allocations(3),
      hb("hbdecim_even_8", [] { return hbdecim_create(8, taps(8).data()); }).lifecycle(feed_hb),
      hb("hbdecim", make_hbdecim_ramp_19).fuzz(stream_hbdecim),
      hb("hbdecim_19_short", make_hbdecim_short_19).alloc(use_hbdecim),
      cic("cic_8", 8).lifecycle(feed_cic).alloc().needs_allocations(1),
      cic("cic_2048", 2048).lifecycle(feed_cic, 8),
      cic("cic", 8).fuzz(stream_cic),
      cic("cic_16", 16).alloc(use_cic),
      r2c("hbdecim_r2c_11", [] { return hbdecim_r2c_create(11, taps(11).data()); }).lifecycle(feed_r2c),
      r2c("hbdecim_r2c_even_8", [] { return hbdecim_r2c_create(8, taps(8).data()); }).lifecycle(feed_r2c),
      r2c("hbdecim_r2c", make_hbdecim_r2c_harmonic_11).fuzz(stream_hbdecim_r2c),
      r2c("hbdecim_r2c_11_short", make_hbdecim_r2c_short_11).alloc(use_hbdecim_r2c),
      r2c("hbdecim_r2c_11_flat",
          [] {
            const std::vector<float> h(11, 0.1f);
            return hbdecim_r2c_create(11, h.data());
          })
          .alloc()
          .needs_allocations(3),
  };
}

}  // namespace qn_test
