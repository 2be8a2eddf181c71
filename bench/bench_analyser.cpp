// The measurement-grade analyser against the design's analyser core and the
// liquid-dsp pipeline a user would build (NCO, multi-stage resampler,
// spectrogram), all at the same span and resolution bandwidth.
#include "bench/liquid_spectrum.hpp"

#include <fftw3.h>

#include <cmath>
#include <vector>

#include "analyser/analyser_design.hpp"
#include "analyser/analyser_fft.hpp"
#include "bench/harness.hpp"
#include "bench/pffft_peer.hpp"

namespace {

constexpr double kFs = qnb::kSweepFs;

// The sweep's offsets reach +-900 kHz; a display must stay inside the input
// band, so each offset is scaled into the centres this span allows.
double centre_for(double offset, double span) { return offset * (0.5 * kFs - 0.5 * span) / 900e3; }

// Floating-point operations per input sample the plan asks for at the
// least: the mix in double (12), each half-band stage's outputs (6 per tap
// pair and complex output, less the first sum, plus the centre tap's 4),
// and per frame the window (2 per segment sample), the transform
// (5 n log2 n, the usual count) and each displayed bin's power and level
// (4 + 16). The bench's arithmetic limit divided by this is the plan's
// arithmetic bound on the sample rate.
double plan_flops_per_sample(const analyser_config_t &c) {
  const qn::AnalyserPlan p = qn::analyser_plan(c);
  double per_sample = 12.0, rate = 1.0;
  for (std::size_t s = 0; s < p.stages; ++s) {
    rate *= 0.5;
    per_sample += rate * (6.0 * static_cast<double>(p.pairs[s]) + 2.0);
  }
  const double n = static_cast<double>(p.nfft);
  const double per_frame = 2.0 * static_cast<double>(p.segment) + 5.0 * n * std::log2(n) +
                           20.0 * std::ceil(p.span_bins + 1.0);
  return per_sample + per_frame / static_cast<double>(p.hop_out * p.decimation);
}

// The analyser's rows at a span and rbw (the default window, or Kaiser beta
// 20: the chain alone), and its peers' at the same settings.
void add_rows(double span, double rbw, const std::string &op, bool kaiser20 = false) {
  qnb::add_sweep("quenra", op, [span, rbw, kaiser20](benchmark::State &st, std::size_t n, double off) {
    analyser_config_t c;
    analyser_config_init(&c, kFs);
    c.span = span;
    c.rbw = rbw;
    if (kaiser20) c.window = ANALYSER_KAISER, c.kaiser_beta = 20.0;
    c.centre = centre_for(off, span);
    analyser_t *a = analyser_create(&c);
    if (!a) {
      st.SkipWithError(analyser_config_check(&c) ? analyser_config_check(&c) : "analyser_create refused");
      return;
    }
    const std::size_t cap = analyser_execute_max_out(a, n) + 1;
    std::vector<float> frames(cap * analyser_points(a));
    qnb::DramInput in;
    qnb::timed(st, n, [&] { analyser_execute(a, in.next(n), n, frames.data(), nullptr, cap); });
    st.counters["flops"] = plan_flops_per_sample(c);
    analyser_destroy(a);
  });
  if (kaiser20) return;
  // The design's core at the same settings (Kaiser window trimmed to the rbw).
  qnb::add_sweep("specan", op, [span, rbw](benchmark::State &st, std::size_t n, double off) {
    specan_t *s = specan_create(kFs, span, rbw, 0.0, centre_for(off, span), 0.0, 1.0, 0, WINDOW_KAISER, 1);
    if (!s) {
      st.SkipWithError("specan_create refused");
      return;
    }
    std::vector<float> frame(specan_execute_max_out(s));
    qnb::DramInput in;
    qnb::timed(st, n, [&] { specan_execute(s, in.next(n), n, frame.data(), frame.size()); });
    specan_destroy(s);
  });
  // NCO, msresamp to 1.28 span (60 dB stopband, liquid's default), spgram
  // with a Kaiser window of fs_out / rbw points (a power of two) at 2/3
  // overlap, one spectrum per call.
  qnb::add_sweep("liquid", op, [span, rbw](benchmark::State &st, std::size_t n, double off) {
    qnb::liquid_spectrum(st, n, kFs, std::fmin(kFs, 1.28 * span), rbw, centre_for(off, span), 3);
  });
}

// The analyser's own transform (the row this CPU's level picks, split
// planes) against PFFFT's ordered transform and FFTW's measured plan
// (interleaved, its fastest form) at every power of two the analyser's
// lengths reach.
void add_transform_rows() {
  for (std::size_t n = 256; n <= 65536; n *= 2) {
    benchmark::RegisterBenchmark(qnb::bench_name("quenra", "analyser transform", n).c_str(),
                                 [n](benchmark::State &st) {
                                   qn::AnalyserFftPlan plan;
                                   qn::analyser_fft_plan(plan, n);
                                   const auto fft = qn::choose_kernel(qn::analyser_fft_variants(), qn::simd_level());
                                   qnb::Array<cf32> x(n);
                                   qnb::fill_noise(x.data(), n, 10);
                                   std::vector<float> pl[6];
                                   for (auto &v : pl) v.resize(n);
                                   for (std::size_t i = 0; i < n; ++i) pl[0][i] = x[i].re, pl[1][i] = x[i].im;
                                   qnb::timed(st, n, [&] {
                                     fft(plan, pl[0].data(), pl[1].data(), pl[2].data(), pl[3].data(), pl[4].data(),
                                         pl[5].data());
                                   });
                                 })
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(qnb::bench_name("pffft", "analyser transform", n).c_str(),
                                 [n](benchmark::State &st) { qnb::time_pffft_forward(st, n); })
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(qnb::bench_name("fftw", "analyser transform", n).c_str(),
                                 [n](benchmark::State &st) {
                                   auto *x = static_cast<fftwf_complex *>(fftwf_malloc(n * sizeof(fftwf_complex)));
                                   auto *y = static_cast<fftwf_complex *>(fftwf_malloc(n * sizeof(fftwf_complex)));
                                   fftwf_plan plan =
                                       fftwf_plan_dft_1d(static_cast<int>(n), x, y, FFTW_FORWARD, FFTW_MEASURE);
                                   qnb::fill_noise(reinterpret_cast<cf32 *>(x), n, 10);  // planning overwrites
                                   qnb::timed(st, n, [&] { fftwf_execute(plan); });
                                   fftwf_destroy_plan(plan);
                                   fftwf_free(x);
                                   fftwf_free(y);
                                 })
        ->Unit(benchmark::kMicrosecond);
  }
}

const qnb::Registrar reg([] {
  add_transform_rows();
  add_rows(200e3, 1e3, "analyser span200k rbw1k");
  add_rows(1e6, 1e3, "analyser span1M rbw1k");
  add_rows(200e3, 100.0, "analyser span200k rbw100");
  add_rows(200e3, 1e3, "analyser kaiser20 span200k rbw1k", true);
  add_rows(12.5e3, 25.0, "analyser kaiser20 span12.5k rbw25", true);
  add_rows(kFs, 1e3, "analyser full band rbw1k");  // no decimation: the mix writes the transform's input
});

}  // namespace
