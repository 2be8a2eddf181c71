// Long run of the spectrum analyser (make soak): at least 10^9 samples of a
// tone in weak noise, with retunes, and every few million samples a snapshot
// restored into a fresh core that then carries on. Every frame must be
// finite, show the tone at its bin with the level of a reference core that
// never retuned or restored, and keep the noise far below it; right after each
// restore the old and the new core must give bit-identical frames.
//
//   quenra_soak [samples]     (default 1e9)
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <vector>

#include "quenra/quenra.h"

namespace {

// fs = 2.048 MHz, span 200 kHz, RBW 500 Hz: decimation by 8 (one CIC stage),
// n = 512, nfft = 1024 (250 Hz bins), 801 display bins, rectangular window;
// four segments per frame, so a frame every 16384 inputs.
constexpr double kFs = 2.048e6, kSpan = 200e3, kRbw = 500.0;
constexpr std::uint64_t kNavg = 4;
constexpr double kToneHz = 50e3;   // on a bin for every centre below
constexpr float kToneAmp = 0.5f;   // -6.02 dBFS before the decimator's droop
constexpr float kNoiseAmp = 1e-3f; // about -60 dBFS
constexpr double kCentres[] = {0.0, 20e3, -30e3, 45e3, 12.5e3};
constexpr std::size_t kPeriod = 65536;  // the tone repeats exactly: 1600 cycles
constexpr std::uint64_t kRetuneEvery = 40'000'000, kRestoreEvery = 3'000'000;
constexpr std::size_t kChunks[] = {65536, 4096, 100003, 777, 32768};

specan_t *make_core(double centre) { return specan_create(kFs, kSpan, kRbw, 0.0, centre, 0.0, 1.0, 0, 1, kNavg); }

// One period of tone plus noise, repeated through a buffer long enough for
// any chunk starting anywhere within a period.
std::vector<cf32> make_signal() {
  std::vector<cf32> x(kPeriod + 100003 + 1);
  std::uint64_t s = 0x9E3779B97F4A7C15ull;
  auto noise = [&s] {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<float>(static_cast<std::int32_t>(s >> 32)) * (1.0f / 2147483648.0f) * kNoiseAmp;
  };
  std::vector<cf32> period(kPeriod);
  for (std::size_t k = 0; k < kPeriod; ++k) {
    const double ph = 2.0 * M_PI * kToneHz * static_cast<double>(k) / kFs;
    period[k] = cf32{kToneAmp * static_cast<float>(std::cos(ph)) + noise(),
                     kToneAmp * static_cast<float>(std::sin(ph)) + noise()};
  }
  for (std::size_t k = 0; k < x.size(); ++k) x[k] = period[k % kPeriod];
  return x;
}

struct Frames {
  std::uint64_t count = 0;
  double worst_level_error = 0;  // dB
  double worst_noise_margin = 1e9;  // dB between the tone and the frame's median
};

struct Reference {
  double level[5];  // dBFS of the tone bin, per centre
};

std::size_t tone_bin(double centre, std::size_t display) {
  const double bin_hz = kFs / 8 / 1024;
  return display / 2 + static_cast<std::size_t>(std::lround((kToneHz - centre) / bin_hz));
}

double median(std::vector<float> v) {
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

[[noreturn]] void fail(const char *what, std::uint64_t at) {
  std::fprintf(stderr, "soak: FAILED at sample %llu: %s\n", static_cast<unsigned long long>(at), what);
  std::exit(1);
}

}  // namespace

int main(int argc, char **argv) {
  const std::uint64_t total = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000'000ull;
  const std::vector<cf32> x = make_signal();

  // Reference levels: a fresh core per centre, third frame (filters settled).
  Reference ref{};
  std::size_t display = 0;
  for (std::size_t c = 0; c < std::size(kCentres); ++c) {
    specan_t *r = make_core(kCentres[c]);
    if (!r) fail("create", 0);
    display = specan_execute_max_out(r);
    std::vector<float> out(display);
    std::size_t frames = 0, at = 0;
    while (frames < 3) {
      if (specan_execute(r, x.data() + at % kPeriod, 65536, out.data(), display) == display) ++frames;
      at += 65536;
    }
    ref.level[c] = out[tone_bin(kCentres[c], display)];
    // The tone sits on a bin of a rectangular window: its level is the
    // amplitude less the CIC(8) droop at its offset from the centre.
    const double f = (kToneHz - kCentres[c]) / kFs;
    const double droop = std::pow(std::sin(M_PI * f * 8) / (8 * std::sin(M_PI * f)), 4);
    const double expect = 20 * std::log10(kToneAmp * droop);
    if (std::fabs(ref.level[c] - expect) > 0.1) {
      std::fprintf(stderr, "soak: reference %.3f dBFS, closed form %.3f dBFS at centre %.0f Hz\n", ref.level[c],
                   expect, kCentres[c]);
      fail("reference tone level", 0);
    }
    specan_destroy(r);
  }

  std::size_t centre = 0;
  specan_t *s = make_core(kCentres[0]);
  if (!s) fail("create", 0);
  std::vector<float> out(display), twin(display);
  std::vector<unsigned char> blob(specan_state_bytes(s));
  Frames fr;
  std::uint64_t done = 0, next_retune = kRetuneEvery, next_restore = kRestoreEvery, restores = 0, retunes = 0;
  std::size_t chunk_index = 0;
  bool frame_since_retune = false;
  while (done < total) {
    const std::size_t len = kChunks[chunk_index++ % std::size(kChunks)];
    const cf32 *in = x.data() + done % kPeriod;
    const std::size_t got = specan_execute(s, in, len, out.data(), display);
    if (got != 0 && got != display) fail("frame of the wrong size", done);
    if (got) {
      ++fr.count;
      for (float v : out)
        if (!std::isfinite(v)) fail("frame value not finite", done);
      const std::size_t peak = static_cast<std::size_t>(std::max_element(out.begin(), out.end()) - out.begin());
      if (peak != tone_bin(kCentres[centre], display)) fail("tone not at its bin", done);
      // The first frame after a retune may still hold a few samples of
      // filter history from the old centre.
      const double err = std::fabs(out[peak] - ref.level[centre]);
      if (frame_since_retune) fr.worst_level_error = std::max(fr.worst_level_error, err);
      if (err > (frame_since_retune ? 0.05 : 0.5)) fail("tone level off the reference", done);
      fr.worst_noise_margin = std::min(fr.worst_noise_margin, out[peak] - median(out));
      if (out[peak] - median(out) < 40.0) fail("noise too close to the tone", done);
      frame_since_retune = true;
    }
    done += len;

    if (done >= next_restore) {
      next_restore += kRestoreEvery;
      specan_get_state(s, blob.data());
      specan_t *t = make_core(kCentres[centre]);
      if (!t || specan_set_state(t, blob.data()) != 0) fail("restore refused", done);
      // Both go on identically from here: one chunk as the check.
      const cf32 *nxt = x.data() + done % kPeriod;
      const std::size_t a = specan_execute(s, nxt, 65536, out.data(), display);
      const std::size_t b = specan_execute(t, nxt, 65536, twin.data(), display);
      if (a != b || std::memcmp(out.data(), twin.data(), a * sizeof(float)) != 0)
        fail("restored core differs from the original", done);
      done += 65536;
      specan_destroy(s);
      s = t;
      ++restores;
    }
    if (done >= next_retune) {
      next_retune += kRetuneEvery;
      centre = (centre + 1) % std::size(kCentres);
      specan_retune(s, kCentres[centre]);
      frame_since_retune = false;
      ++retunes;
    }
  }
  specan_destroy(s);
  std::printf(
      "soak: %llu samples, %llu frames, %llu retunes, %llu snapshot restores; tone within %.4f dB of the "
      "reference, at least %.1f dB above the median bin\n",
      static_cast<unsigned long long>(done), static_cast<unsigned long long>(fr.count),
      static_cast<unsigned long long>(retunes), static_cast<unsigned long long>(restores), fr.worst_level_error,
      fr.worst_noise_margin);
  return 0;
}
