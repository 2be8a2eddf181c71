// Spectrum analyser core against the liquid-dsp pipeline a user would build
// for the same span and resolution: NCO, multi-stage resampler, spectrogram.
#include "bench/liquid_spectrum.hpp"

#include <cmath>
#include <vector>

#include "bench/harness.hpp"

namespace {

constexpr double kFs = qnb::kSweepFs, kSpan = 200e3;

// Centres at the sweep offsets, input from DRAM.
void add_specan(double span, double rbw, const std::string &op) {
  qnb::add_sweep("quenra", op, [span, rbw](benchmark::State &st, std::size_t n, double centre) {
    specan_t *s = specan_create(kFs, span, rbw, 0.0, centre, 0.0, 1.0, 0, WINDOW_KAISER, 1);
    if (!s) {
      st.SkipWithError("specan_create refused");
      return;
    }
    std::vector<float> frame(specan_execute_max_out(s));
    qnb::DramInput in;
    qnb::timed(st, n, [&] { specan_execute(s, in.next(n), n, frame.data(), frame.size()); });
    specan_destroy(s);
  });
  // Decimation to 1.28 span (256 kHz for span 200 kHz), then an FFT of fs_out / rbw points (rounded
  // up to a power of two), one spectrum per call as the analyser gives.
  qnb::add_sweep("liquid", op, [span, rbw](benchmark::State &st, std::size_t n, double centre) {
    qnb::liquid_spectrum(st, n, kFs, 1.28 * span, rbw, centre, 1);
  });
}

const qnb::Registrar reg([] {
  add_specan(kSpan, 500.0, "specan_execute rbw500");
  add_specan(kSpan, 300.0, "specan_execute rbw300");
  add_specan(1e6, 2000.0, "specan_execute span1M rbw2k");
});

}  // namespace
