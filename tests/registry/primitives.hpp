// Oscillator and FIR filter configurations.
#pragma once

#include <vector>

#include "registry/block_row.hpp"

namespace qn_test {
namespace primitives_rows {

// Builds the rows for the oscillator and the FIR filter, two blocks that give one output per
// sample. The make functions prepare fixed tap sets, and the feed, stream and use functions drive
// a block that already exists. primitives_blocks joins a factory, a destroy function and usually
// the state-blob calls into a row, then chains the drivers on it. Drivers leave the block's state
// advanced, so repeated calls continue one stream.
inline std::vector<float> feed_fir(fir_t *f, const std::vector<cf32> &x) {
  std::vector<cf32> y(x.size());
  // With one output per input, a short count means the call did not finish. It is reported here
  // because flattening y would otherwise mix unwritten elements into the result.
  row_check(fir_execute(f, x.data(), x.size(), y.data()) == x.size(), "fir_execute wrote fewer outputs than inputs");
  return flatten(y);
}

// The oscillator has no input: one output per input sample.
inline std::vector<float> feed_lo(lo_t *lo, const std::vector<cf32> &x) {
  // Only the length of x matters: it sets how many oscillator steps to take, so splitting the
  // input splits the steps in the same way.
  std::vector<cf32> y(x.size());
  lo_steps(lo, x.size(), y.data(), y.size());
  return flatten(y);
}

// The samples are ignored and only n is used. The second part has n - n / 2 steps, which picks up
// the odd one: n = 7 gives 3 plain steps and 4 with a control value of -0.01.
inline void stream_lo(lo_t *lo, const cf32 *, std::size_t n) {
  lo_steps(lo, n / 2, stream_scratch(), kStreamScratch);
  std::vector<double> ctrl(n - n / 2, -0.01);
  lo_steps_ctrl(lo, ctrl.data(), ctrl.size(), stream_scratch(), kStreamScratch);
}

// Keeps the real part of each noise value, since fir_create_real takes plain floats. The fixed
// seed keeps the taps the same for each instance.
inline fir_t *make_fir_real_19() {
  const auto taps = noise(19, 42);
  std::vector<float> h;
  for (const auto &t : taps) h.push_back(t.re);
  return fir_create_real(h.data(), h.size());
}

inline fir_t *make_fir_complex_33() {
  const auto taps = noise(33, 43);
  return fir_create(taps.data(), taps.size());
}

// The taps rise from 0.05 to 0.95 in steps of 0.05, so they are not symmetric.
inline fir_t *make_fir_ramp_19() {
  float h[19];
  for (int j = 0; j < 19; ++j) h[j] = 0.05f * static_cast<float>(j + 1);
  return fir_create_real(h, 19);
}

// fir_execute is given no output capacity, so n must not exceed what the scratch buffer holds.
inline void stream_fir(fir_t *f, const cf32 *x, std::size_t n) { fir_execute(f, x, n, stream_scratch()); }

inline std::vector<float> use_fir(fir_t *f) {
  const auto &x = alloc_input();
  std::vector<cf32> y(x.size());
  return flatten(y.data(), fir_execute(f, x.data(), x.size(), y.data()));
}

inline fir_t *make_fir_real_7() {
  const float h[7] = {1, 2, 3, 4, 5, 6, 7};
  return fir_create_real(h, 7);
}

inline fir_t *make_fir_complex_33_seed3() {
  const auto h = noise(33, 3);
  return fir_create(h.data(), h.size());
}

}  // namespace primitives_rows

inline std::vector<BlockRow> primitives_blocks() {
  using namespace primitives_rows;
  return {
      row<lo_t>("lo", [] { return lo_create(0.0123); }, lo_destroy)
          .blob(lo_reset, lo_state_bytes, lo_get_state, lo_set_state)
          .lifecycle(feed_lo)
          .alloc()
          .fuzz(stream_lo),
      row<fir_t>("fir_real_19", make_fir_real_19, fir_destroy)
          .blob(fir_reset, fir_state_bytes, fir_get_state, fir_set_state)
          .lifecycle(feed_fir),
      row<fir_t>("fir_complex_33", make_fir_complex_33, fir_destroy)
          .blob(fir_reset, fir_state_bytes, fir_get_state, fir_set_state)
          .lifecycle(feed_fir),
      row<fir_t>("fir_single_tap", [] { const float h = 0.75f; return fir_create_real(&h, 1); }, fir_destroy)
          .blob(fir_reset, fir_state_bytes, fir_get_state, fir_set_state)
          .lifecycle(feed_fir),
      row<fir_t>("fir", make_fir_ramp_19, fir_destroy)
          .blob(fir_reset, fir_state_bytes, fir_get_state, fir_set_state)
          .fuzz(stream_fir),
      row<fir_t>("fir_real", make_fir_real_7, fir_destroy).alloc(use_fir).needs_allocations(3),
      row<fir_t>("fir_complex", make_fir_complex_33_seed3, fir_destroy).alloc(use_fir),
  };
}

}  // namespace qn_test
