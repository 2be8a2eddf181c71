// Measurement-grade analyser configurations.
#pragma once

#include <cstdint>
#include <vector>

#include "registry/block_row.hpp"

namespace qn_test {
namespace analyser_rows {

// The capacity handed to analyser_execute counts frames, while the buffer counts floats, so the
// code multiplies by analyser_points to size the buffer and divides by it for the call. The return
// value is also in frames: k frames leave k * analyser_points(a) floats, and the final resize
// drops the unused tail so that runs can be compared by length as well as by value.
inline std::vector<float> feed_analyser(analyser_t *a, const std::vector<cf32> &x) {
  std::vector<float> out(analyser_execute_max_out(a, x.size()) * analyser_points(a));
  const size_t k = analyser_execute(a, x.data(), x.size(), out.data(), nullptr, out.size() / analyser_points(a));
  out.resize(k * analyser_points(a));
  return out;
}

// The config is initialised before any field is assigned, so the fields not set here keep the init
// values. The averages count is set whichever trace the row asks for.
inline analyser_t *make_lifecycle(double span, double centre, double rbw, int trace, int64_t start) {
  analyser_config_t c;
  analyser_config_init(&c, 1.024e6);
  c.span = span;
  c.centre = centre;
  c.rbw = rbw;
  c.trace = trace;
  c.averages = 3;
  c.start = start;
  return analyser_create(&c);
}

// Decimation by 8, max hold.
inline analyser_t *make_fuzz() {
  analyser_config_t c;
  analyser_config_init(&c, 1.024e6);
  // At 1.024 MHz, decimating by 8 leaves 128 kHz, which still holds this 100 kHz span.
  c.span = 100e3;
  c.rbw = 4e3;
  c.trace = ANALYSER_MAX_HOLD;
  return analyser_create(&c);
}
inline void stream_analyser(analyser_t *a, const cf32 *x, std::size_t n) {
  float out[4 * 512];
  // The division rounds down so that whole frames fit the fixed array: at 600 points, 2048 / 600
  // gives 3 frames, or 1800 floats.
  const std::size_t frames = sizeof out / sizeof out[0] / analyser_points(a);
  analyser_execute(a, x, n / 2, out, nullptr, frames);
  // Retuning between the two halves makes the second call run on an analyser that has already
  // taken input, not on a fresh one.
  analyser_retune(a, -20e3);
  analyser_execute(a, x + n / 2, n - n / 2, out, nullptr, frames);
}

inline std::vector<float> use_analyser(analyser_t *a) {
  const auto &x = alloc_input();
  // One frame beyond the stated maximum keeps the buffer from being empty when that maximum is 0.
  std::vector<float> out((analyser_execute_max_out(a, x.size()) + 1) * analyser_points(a));
  const std::size_t got =
      analyser_execute(a, x.data(), x.size(), out.data(), nullptr, out.size() / analyser_points(a));
  // Only the frames produced are copied, so a call that returns 0 yields the empty vector that the
  // alloc column reads as no output.
  return std::vector<float>(out.data(), out.data() + got * analyser_points(a));
}

inline analyser_t *make_alloc(double span, int window) {
  analyser_config_t c;
  analyser_config_init(&c, 1.024e6);
  c.span = span;
  // Tying rbw to span keeps their ratio at 100 in each row: 1 kHz for a 100 kHz span, 10.24 kHz
  // for 1.024 MHz.
  c.rbw = span / 100;
  c.window = window;
  c.trace = ANALYSER_MAX_HOLD;
  return analyser_create(&c);
}

// The detector takes frames of powers: each input sample makes one frame of
// kCfarBins powers, (re + j im / 4)^2 for bin j, so chunks of any length are
// whole frames and a noise input gives a noise plane.
constexpr std::size_t kCfarBins = 12;

inline std::vector<double> cfar_frames(const cf32 *x, std::size_t n) {
  std::vector<double> p(n * kCfarBins);
  for (std::size_t f = 0; f < n; ++f)
    for (std::size_t j = 0; j < kCfarBins; ++j) {
      // For a sample of 1 + 2j, bin 0 gets 1, bin 2 gets (1 + 1)^2 = 4 and bin 4 gets (1 + 2)^2 =
      // 9.
      const double v = x[f].re + 0.25 * static_cast<double>(j) * x[f].im;
      p[f * kCfarBins + j] = v * v;
    }
  return p;
}

// Each frame that became testable: its hits, then its noise estimates.
inline std::vector<float> feed_cfar(cfar_t *c, const std::vector<cf32> &x) {
  const auto p = cfar_frames(x.data(), x.size());
  // Frames held back by earlier calls can come out in this one, so the room is the new frames plus
  // the pending ones. It must be read before cfar_execute changes the pending count.
  const std::size_t cap = x.size() + cfar_pending(c);
  std::vector<std::uint8_t> hits(cap * kCfarBins);
  std::vector<double> noise(cap * kCfarBins);
  const std::size_t k = cfar_execute(c, p.data(), x.size(), hits.data(), noise.data(), cap);
  std::vector<float> out;
  for (std::size_t f = 0; f < k; ++f) {
    // Each frame adds 2 * kCfarBins = 24 floats, so a difference in either the hits or the noise
    // shows up in the comparison.
    out.insert(out.end(), hits.begin() + static_cast<std::ptrdiff_t>(f * kCfarBins),
               hits.begin() + static_cast<std::ptrdiff_t>((f + 1) * kCfarBins));
    out.insert(out.end(), noise.begin() + static_cast<std::ptrdiff_t>(f * kCfarBins),
               noise.begin() + static_cast<std::ptrdiff_t>((f + 1) * kCfarBins));
  }
  return out;
}

inline cfar_t *make_cfar(int method, double pfa) {
  cfar_config_t c;
  cfar_config_init(&c, kCfarBins);
  c.method = method;
  c.pfa = pfa;
  c.guard_bins = 1;
  c.train_bins = 3;
  return cfar_create(&c);
}

inline void stream_cfar(cfar_t *c, const cf32 *x, std::size_t n) {
  const auto p = cfar_frames(x, n);
  std::vector<std::uint8_t> hits(3 * kCfarBins);
  cfar_execute(c, p.data(), n / 2, hits.data(), nullptr, 3);
  // The flush sits mid-stream, so the execute after it has to carry on from a flushed detector.
  cfar_flush(c, hits.data(), nullptr, 3);
  // The offset is in powers, not frames: with n = 5 the first call takes 2 frames and this one
  // starts at power 24 with the remaining 3.
  cfar_execute(c, p.data() + n / 2 * kCfarBins, n - n / 2, hits.data(), nullptr, 3);
}

inline std::vector<float> use_cfar(cfar_t *c) {
  const auto &x = alloc_input();
  return feed_cfar(c, x);
}

// Zero span: every output's power, as floats.
inline std::vector<float> feed_zero_span(zero_span_t *z, const std::vector<cf32> &x) {
  std::vector<double> p(zero_span_execute_max_out(z, x.size()));
  // The call runs with the full-size buffer before resize cuts it to the count returned, because
  // the argument is evaluated first.
  p.resize(zero_span_execute(z, x.data(), x.size(), p.data(), p.size()));
  return std::vector<float>(p.begin(), p.end());
}

inline zero_span_t *make_zero_span(double freq, std::size_t decimation, std::int64_t start) {
  zero_span_config_t c;
  zero_span_config_init(&c, 1.024e6);
  c.freq = freq;
  c.channel_bw = 100e3;
  c.stopband_db = 90.0;
  c.decimation = decimation;
  c.start = start;
  return zero_span_create(&c);
}

inline void stream_zero_span(zero_span_t *z, const cf32 *x, std::size_t n) {
  // The outputs are discarded, so both calls reuse the same 64 slots and pass 64 as their limit.
  double p[64];
  zero_span_execute(z, x, n / 2, p, 64);
  zero_span_execute(z, x + n / 2, n - n / 2, p, 64);
}

inline std::vector<float> use_zero_span(zero_span_t *z) { return feed_zero_span(z, alloc_input()); }

}  // namespace analyser_rows

inline std::vector<BlockRow> analyser_blocks() {
  using namespace analyser_rows;
  // blob returns a reference to the temporary row, but the lambda's deduced return type is a plain
  // Row, so the caller gets a copy. Returning by reference would leave it dangling.
  auto analyser = [](const char *name, std::function<analyser_t *()> make) {
    return row<analyser_t>(name, std::move(make), analyser_destroy)
        .blob(analyser_reset, analyser_state_bytes, analyser_get_state, analyser_set_state);
  };
  auto cfar = [](const char *name, std::function<cfar_t *()> make) {
    return row<cfar_t>(name, std::move(make), cfar_destroy)
        .blob(cfar_reset, cfar_state_bytes, cfar_get_state, cfar_set_state);
  };
  auto zero_span = [](const char *name, std::function<zero_span_t *()> make) {
    return row<zero_span_t>(name, std::move(make), zero_span_destroy)
        .blob(zero_span_reset, zero_span_state_bytes, zero_span_get_state, zero_span_set_state);
  };
  // Each entry fills one suite column, so a block appears under several names, and the suites'
  // selections pick it up by the column that is set.
  return {
      analyser("analyser_halfbands_maxhold", [] { return make_lifecycle(100e3, 7e3, 4e3, ANALYSER_MAX_HOLD, 0); })
          .lifecycle(feed_analyser),
      analyser("analyser_whole_band_average_odd_start",
               [] { return make_lifecycle(0.0, 0.0, 10e3, ANALYSER_POWER_AVERAGE, 3); })
          .lifecycle(feed_analyser),
      analyser("analyser", make_fuzz).fuzz(stream_analyser),
      // A PFFFT setup that fails falls back to pocketfft: same frames to rounding.
      analyser("analyser_halfbands", [] { return make_alloc(100e3, ANALYSER_KAISER); })
          .alloc(use_analyser, true, 1e-5),
      analyser("analyser_whole_band", [] { return make_alloc(1.024e6, ANALYSER_HANN); })
          .alloc(use_analyser, true, 1e-5),
      cfar("cfar_cell_average", [] { return make_cfar(CFAR_CELL_AVERAGE, 1e-2); }).lifecycle(feed_cfar),
      cfar("cfar_ordered_statistic", [] { return make_cfar(CFAR_ORDERED_STATISTIC, 1e-2); }).lifecycle(feed_cfar),
      cfar("cfar", [] { return make_cfar(CFAR_CELL_AVERAGE, 1e-3); }).fuzz(stream_cfar),
      cfar("cfar_alloc_cell_average", [] { return make_cfar(CFAR_CELL_AVERAGE, 1e-4); }).alloc(use_cfar),
      cfar("cfar_alloc_ordered_statistic", [] { return make_cfar(CFAR_ORDERED_STATISTIC, 1e-4); }).alloc(use_cfar),
      zero_span("zero_span_decimating", [] { return make_zero_span(123.4e3, 0, 0); }).lifecycle(feed_zero_span),
      zero_span("zero_span_every_sample_odd_start", [] { return make_zero_span(-50e3, 1, 7); })
          .lifecycle(feed_zero_span),
      zero_span("zero_span", [] { return make_zero_span(10e3, 0, 0); }).fuzz(stream_zero_span),
      zero_span("zero_span_alloc", [] { return make_zero_span(10e3, 0, 0); }).alloc(use_zero_span),
  };
}

}  // namespace qn_test
