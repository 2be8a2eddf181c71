// Resampler, half-band and CIC decimators against liquid-dsp.
#include "bench/peers.hpp"

#include <vector>

#include "bench/harness.hpp"
#include "stages/halfband_table.hpp"

namespace {

// Direct form counts outputs (its cost is per output), the others inputs.
void add_resamp(double rate, const std::string &op, bool count_out) {
  qnb::add_sizes("quenra", op, [rate, count_out](benchmark::State &st, std::size_t n) {
    resamp_t *r = resamp_create(rate);
    const std::size_t cap = static_cast<std::size_t>(n * rate) + 8;
    qnb::Array<cf32> x(n), y(cap);
    qnb::fill_noise(x.data(), n, 4);
    std::size_t got = 0;
    qnb::timed(st, count_out ? static_cast<std::size_t>(n * rate) : n,
               [&] { got = resamp_execute(r, x.data(), n, y.data(), cap); });
    benchmark::DoNotOptimize(got);
    resamp_destroy(r);
  });
  // liquid's arbitrary-rate resampler with a comparable filter: 2 x 10 taps
  // per phase, 60 dB, a bank of 4096 phases (it interpolates between two).
  qnb::add_sizes("liquid", op, [rate, count_out](benchmark::State &st, std::size_t n) {
    resamp_crcf q = resamp_crcf_create(static_cast<float>(rate), 10, 0.45f, 60.0f, 4096);
    const std::size_t cap = static_cast<std::size_t>(n * rate) + 64;
    qnb::Array<cf32> x(n), y(cap);
    qnb::fill_noise(x.data(), n, 4);
    unsigned ny = 0;
    qnb::timed(st, count_out ? static_cast<std::size_t>(n * rate) : n,
               [&] { resamp_crcf_execute_block(q, qnb::lq(x.data()), static_cast<unsigned>(n), qnb::lq(y.data()), &ny); });
    resamp_crcf_destroy(q);
  });
}

const qnb::Registrar reg([] {
  add_resamp(1.7, "resamp_execute 1.7 direct (out)", true);
  add_resamp(0.7071, "resamp_execute 0.7071 transposed", false);

  qnb::add_sizes("quenra", "hbdecim_execute", [](benchmark::State &st, std::size_t n) {
    hbdecim_t *h = hbdecim_create(qn::kHalfbandTaps, QN_HB_FIR);
    qnb::Array<cf32> x(n), y(n / 2 + 1);
    qnb::fill_noise(x.data(), n, 5);
    qnb::timed(st, n, [&] { hbdecim_execute(h, x.data(), n, y.data(), n / 2 + 1); });
    hbdecim_destroy(h);
  });
  // liquid's half-band resampler, decimating: m = 9 gives 4m + 1 = 37 taps,
  // the length of the 35-tap filter above rounded up.
  qnb::add_sizes("liquid", "hbdecim_execute", [](benchmark::State &st, std::size_t n) {
    resamp2_crcf q = resamp2_crcf_create(9, 0.0f, 60.0f);
    qnb::Array<cf32> x(n), y(n / 2 + 1);
    qnb::fill_noise(x.data(), n, 5);
    qnb::timed(st, n, [&] {
      for (std::size_t i = 0; i + 1 < n; i += 2) resamp2_crcf_decim_execute(q, qnb::lq(x.data() + i), qnb::lq(y.data() + i / 2));
    });
    resamp2_crcf_destroy(q);
  });

  // liquid-dsp has no CIC; its counterpart for a decimation by R is its
  // multi-stage resampler at 1/R.
  for (unsigned R : {8u, 64u}) {
    const std::string op = "cic_decimate R" + std::to_string(R);
    qnb::add_sizes("quenra", op, [R](benchmark::State &st, std::size_t n) {
      cic_t *c = cic_create(R);
      qnb::Array<cf32> x(n), y(n / R + 1);
      qnb::fill_noise(x.data(), n, 6);
      qnb::timed(st, n, [&] { cic_decimate(c, x.data(), n, y.data(), n / R + 1); });
      cic_destroy(c);
    });
    qnb::add_sizes("liquid", op, [R](benchmark::State &st, std::size_t n) {
      msresamp_crcf q = msresamp_crcf_create(1.0f / static_cast<float>(R), 60.0f);
      qnb::Array<cf32> x(n), y(n / R + 64);
      qnb::fill_noise(x.data(), n, 6);
      unsigned ny = 0;
      qnb::timed(st, n, [&] { msresamp_crcf_execute(q, qnb::lq(x.data()), static_cast<unsigned>(n), qnb::lq(y.data()), &ny); });
      msresamp_crcf_destroy(q);
    });
  }
});

}  // namespace
