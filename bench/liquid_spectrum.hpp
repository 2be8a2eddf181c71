// The spectrum pipeline a liquid-dsp user would build for a span and
// resolution bandwidth: NCO down to the centre, multi-stage resampler to
// fs_out, spectrogram of fs_out / rbw points (rounded up to a power of two)
// with a hop of nfft / hop_divisor, one spectrum per call, over the
// DRAM-resident input. The analysers' benchmarks compare against it.
#pragma once

#include "bench/peers.hpp"

#include <cmath>
#include <vector>

#include "bench/harness.hpp"

namespace qnb {

inline void liquid_spectrum(benchmark::State &st, std::size_t n, double fs, double fs_out, double rbw, double centre,
                            unsigned hop_divisor) {
  unsigned nfft = 1;
  while (nfft < fs_out / rbw) nfft <<= 1;
  nco_crcf nco = nco_crcf_create(LIQUID_NCO);
  nco_crcf_set_frequency(nco, static_cast<float>(2.0 * M_PI * centre / fs));
  msresamp_crcf q = msresamp_crcf_create(static_cast<float>(fs_out / fs), 60.0f);
  spgramcf sg = spgramcf_create(nfft, LIQUID_WINDOW_KAISER, nfft, nfft / hop_divisor);
  DramInput in;
  Array<cf32> mixed(n), y(static_cast<std::size_t>(n * fs_out / fs) + 64);
  std::vector<float> psd(nfft);
  unsigned ny = 0;
  timed(st, n, [&] {
    nco_crcf_mix_block_down(nco, lq(in.next(n)), lq(mixed.data()), static_cast<unsigned>(n));
    msresamp_crcf_execute(q, lq(mixed.data()), static_cast<unsigned>(n), lq(y.data()), &ny);
    spgramcf_write(sg, lq(y.data()), ny);
    spgramcf_get_psd(sg, psd.data());
    spgramcf_clear(sg);
  });
  spgramcf_destroy(sg);
  msresamp_crcf_destroy(q);
  nco_crcf_destroy(nco);
}

}  // namespace qnb
