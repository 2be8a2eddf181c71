// Down-converter: the oscillator plus the library's mixing kernel (against
// VOLK's rotator and liquid's NCO), and whole ddc_execute calls.
#include "bench/peers.hpp"

#include "bench/harness.hpp"
#include "ddc/ddc_kernels.hpp"

namespace {

constexpr double kFreq = 0.0123456789;  // cycles per sample (the two-pass row)

const qnb::Registrar reg([] {
  // What ddc_execute does before the rate converter: the oscillator values
  // and the mix in one pass (the comparison with VOLK's rotator).
  qnb::add_sweep("quenra", "lo_steps+mix", [](benchmark::State &st, std::size_t n, double off) {
    lo_t *lo = lo_create(off / qnb::kSweepFs);
    const qn::DdcOscMixKernel osc_mix = qn::ddc_osc_mix_kernel(qn::simd_level());
    qnb::DramInput in;
    qnb::Array<cf32> y(n);
    qnb::timed(st, n, [&] { lo->phase = osc_mix(in.next(n), y.data(), n, lo->phase, lo->phase_inc); });
    lo_destroy(lo);
  });
  // The same in two passes: lo_steps into the buffer, then the mix in place.
  qnb::add_sizes("quenra", "lo_steps then mix (two passes)", [](benchmark::State &st, std::size_t n) {
    lo_t *lo = lo_create(kFreq);
    const qn::DdcMixKernel mix = qn::ddc_mix_kernel(qn::simd_level());
    qnb::Array<cf32> x(n), y(n);
    qnb::fill_noise(x.data(), n, 3);
    qnb::timed(st, n, [&] {
      lo_steps(lo, n, y.data(), n);
      mix(x.data(), y.data(), n);
    });
    lo_destroy(lo);
  });

  // Down-conversion and decimation by 8 (one CIC stage), as the analyser runs it.
  qnb::add_sweep("quenra", "ddc_execute 0.125", [](benchmark::State &st, std::size_t n, double off) {
    ddc_t *d = ddc_create(off / qnb::kSweepFs, 0.125);
    qnb::DramInput in;
    qnb::Array<cf32> y(n);
    qnb::timed(st, n, [&] { ddc_execute(d, in.next(n), n, y.data(), n); });
    ddc_destroy(d);
  });
  qnb::add_sweep("liquid", "ddc_execute 0.125", [](benchmark::State &st, std::size_t n, double off) {
    nco_crcf nco = nco_crcf_create(LIQUID_NCO);
    nco_crcf_set_frequency(nco, static_cast<float>(2.0 * M_PI * off / qnb::kSweepFs));
    msresamp_crcf q = msresamp_crcf_create(0.125f, 60.0f);
    qnb::DramInput in;
    qnb::Array<cf32> mixed(n), y(n / 8 + 64);
    unsigned ny = 0;
    qnb::timed(st, n, [&] {
      nco_crcf_mix_block_down(nco, qnb::lq(in.next(n)),
                              qnb::lq(mixed.data()), static_cast<unsigned>(n));
      msresamp_crcf_execute(q, qnb::lq(mixed.data()), static_cast<unsigned>(n), qnb::lq(y.data()), &ny);
    });
    msresamp_crcf_destroy(q);
    nco_crcf_destroy(nco);
  });
});

}  // namespace
