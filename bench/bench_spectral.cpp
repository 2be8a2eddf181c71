// FFT front end against bare PFFFT and FFTW (single precision, measured
// plan); PSD accumulation against liquid-dsp's spectrogram.
#include "bench/peers.hpp"

#include <fftw3.h>

#include "bench/harness.hpp"
#include "bench/pffft_peer.hpp"

namespace {

// Powers of two, which PFFFT's complex transform accepts; it rejects lengths that are not
// multiples of 16 or have prime factors above 5.
constexpr std::size_t kFftSizes[] = {256, 1024, 4096, 65536};

template <class Fn>
void add_fft(const char *impl, Fn fn) {
  // Google Benchmark runs these bodies after registration has returned, so fn and n are captured
  // by value; a reference to the loop variable would dangle.
  for (std::size_t n : kFftSizes)
    benchmark::RegisterBenchmark(qnb::bench_name(impl, "fft_execute_cf32", n).c_str(),
                                 [fn, n](benchmark::State &st) { fn(st, n); })
        ->Unit(benchmark::kMicrosecond);
}

const qnb::Registrar reg([] {
  add_fft("quenra", [](benchmark::State &st, std::size_t n) {
    fft_t *f = fft_create(n, -1);
    qnb::Array<cf32> x(n), y(n);
    qnb::fill_noise(x.data(), n, 10);
    qnb::timed(st, n, [&] { fft_execute_cf32(f, x.data(), n, y.data(), n); });
    fft_destroy(f);
  });
  add_fft("pffft", qnb::time_pffft_forward);
  add_fft("fftw", [](benchmark::State &st, std::size_t n) {
    // fftwf_malloc aligns the arrays so that the plan may use SIMD code.
    auto *x = static_cast<fftwf_complex *>(fftwf_malloc(n * sizeof(fftwf_complex)));
    auto *y = static_cast<fftwf_complex *>(fftwf_malloc(n * sizeof(fftwf_complex)));
    // The plan is tied to x and y, so fftwf_execute needs no buffer arguments and both must
    // outlive it.
    fftwf_plan plan = fftwf_plan_dft_1d(static_cast<int>(n), x, y, FFTW_FORWARD, FFTW_MEASURE);
    // Seed 10 gives the same input as the other two FFT rows.
    qnb::fill_noise(reinterpret_cast<cf32 *>(x), n, 10);  // after planning, which overwrites
    qnb::timed(st, n, [&] { fftwf_execute(plan); });
    fftwf_destroy_plan(plan);
    fftwf_free(x);
    fftwf_free(y);
  });

  // Welch-style accumulation of 1024-point Hann segments.
  qnb::add_sizes("quenra", "psd_accumulate 1024 hann", [](benchmark::State &st, std::size_t n) {
    psd_t *p = psd_create(1024, WINDOW_HANN, 1, 0, 0, 1.0, 0.0f, 1.0, 0.0);
    qnb::Array<cf32> x(n);
    qnb::fill_noise(x.data(), n, 11);
    qnb::timed(st, n, [&] { psd_accumulate(p, x.data(), n); });
    psd_destroy(p);
  });
  qnb::add_sizes("liquid", "psd_accumulate 1024 hann", [](benchmark::State &st, std::size_t n) {
    // Window length and hop are both 1024, so segments do not overlap: a 4096-sample call
    // completes 4 transforms, a 65536-sample call 64.
    spgramcf q = spgramcf_create(1024, LIQUID_WINDOW_HANN, 1024, 1024);
    qnb::Array<cf32> x(n);
    qnb::fill_noise(x.data(), n, 11);
    qnb::timed(st, n, [&] { spgramcf_write(q, qnb::lq(x.data()), static_cast<unsigned>(n)); });
    spgramcf_destroy(q);
  });
});

}  // namespace
