// Spectrum analyser core against the liquid-dsp pipeline a user would build
// for the same span and resolution: NCO, multi-stage resampler, spectrogram.
#include "bench/peers.hpp"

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
    const double fs_out = 1.28 * span;
    unsigned nfft = 1;
    while (nfft < fs_out / rbw) nfft <<= 1;
    nco_crcf nco = nco_crcf_create(LIQUID_NCO);
    nco_crcf_set_frequency(nco, static_cast<float>(2.0 * M_PI * centre / kFs));
    msresamp_crcf q = msresamp_crcf_create(static_cast<float>(fs_out / kFs), 60.0f);
    spgramcf sg = spgramcf_create(nfft, LIQUID_WINDOW_KAISER, nfft, nfft);
    qnb::DramInput in;
    qnb::Array<cf32> mixed(n), y(static_cast<std::size_t>(n * fs_out / kFs) + 64);
    std::vector<float> psd(nfft);
    unsigned ny = 0;
    qnb::timed(st, n, [&] {
      nco_crcf_mix_block_down(nco, qnb::lq(in.next(n)), qnb::lq(mixed.data()), static_cast<unsigned>(n));
      msresamp_crcf_execute(q, qnb::lq(mixed.data()), static_cast<unsigned>(n), qnb::lq(y.data()), &ny);
      spgramcf_write(sg, qnb::lq(y.data()), ny);
      spgramcf_get_psd(sg, psd.data());
      spgramcf_clear(sg);
    });
    spgramcf_destroy(sg);
    msresamp_crcf_destroy(q);
    nco_crcf_destroy(nco);
  });
}

const qnb::Registrar reg([] {
  add_specan(kSpan, 500.0, "specan_execute rbw500");
  add_specan(kSpan, 300.0, "specan_execute rbw300");
  add_specan(1e6, 2000.0, "specan_execute span1M rbw2k");
});

}  // namespace
