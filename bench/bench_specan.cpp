// Spectrum analyser core against the liquid-dsp pipeline a user would build
// for the same span and resolution: NCO, multi-stage resampler, spectrogram.
#include "bench/peers.hpp"

#include <cmath>
#include <vector>

#include "bench/harness.hpp"

namespace {

constexpr double kFs = 2.048e6, kSpan = 200e3, kCenter = 50e3;

void add_specan(double rbw, const std::string &op) {
  qnb::add_sizes("quenra", op, [rbw](benchmark::State &st, std::size_t n) {
    specan_t *s = specan_create(kFs, kSpan, rbw, 0.0, kCenter, 0.0, 1.0, 0, WINDOW_KAISER, 1);
    if (!s) {
      st.SkipWithError("specan_create refused");
      return;
    }
    std::vector<float> frame(specan_execute_max_out(s));
    qnb::Array<cf32> x(n);
    qnb::fill_noise(x.data(), n, 13);
    qnb::timed(st, n, [&] { specan_execute(s, x.data(), n, frame.data(), frame.size()); });
    specan_destroy(s);
  });
  // Decimation by 8 to 256 kHz, then an FFT of fs_out / rbw points (rounded
  // up to a power of two), one spectrum per call as the analyser gives.
  qnb::add_sizes("liquid", op, [rbw](benchmark::State &st, std::size_t n) {
    const double fs_out = 256e3;
    unsigned nfft = 1;
    while (nfft < fs_out / rbw) nfft <<= 1;
    nco_crcf nco = nco_crcf_create(LIQUID_NCO);
    nco_crcf_set_frequency(nco, static_cast<float>(2.0 * M_PI * kCenter / kFs));
    msresamp_crcf q = msresamp_crcf_create(static_cast<float>(fs_out / kFs), 60.0f);
    spgramcf sg = spgramcf_create(nfft, LIQUID_WINDOW_KAISER, nfft, nfft);
    qnb::Array<cf32> x(n), mixed(n), y(n / 8 + 64);
    std::vector<float> psd(nfft);
    qnb::fill_noise(x.data(), n, 13);
    unsigned ny = 0;
    qnb::timed(st, n, [&] {
      nco_crcf_mix_block_down(nco, qnb::lq(x.data()), qnb::lq(mixed.data()), static_cast<unsigned>(n));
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
  add_specan(500.0, "specan_execute rbw500");
  add_specan(300.0, "specan_execute rbw300");
});

}  // namespace
