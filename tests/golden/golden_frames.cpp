// The golden frames: outputs, frames and state blobs of a table of
// configurations, written to one file so that builds for different
// architectures can be compared byte for byte (make test-arm runs the x86-64
// build and the aarch64 build under qemu and compares their files).
//
//   golden_frames FILE   every block registry row (each column that yields
//                        output, then its blob; the feed again on input with
//                        infinities and NaNs) and the analysers' table
//                        below; an index of the entries (name, bytes, FNV-1a)
//                        on stdout names the ones that differ
//   golden_frames log10f [STRIDE]
//                        the display analyser's log10f (specan_log10f) and
//                        its dB conversion (the CPU's row) over every
//                        STRIDE-th float bit pattern (default 1: all 2^32),
//                        one digest of each per 2^24 patterns
//   golden_frames libm   the C library's double functions the designs call
//                        on a fixed sample of 2^22 arguments each, one
//                        digest per function (lgamma and hypot, which differ
//                        between x86-64 and aarch64, have own versions)
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "common/signals.hpp"
#include "core/cpu.hpp"
#include "quenra/quenra.h"
#include "registry/all.hpp"
#include "specan/specan_db.hpp"

namespace {

std::uint64_t fnv1a(const void *p, std::size_t n, std::uint64_t h = 1469598103934665603ull) {
  const auto *b = static_cast<const unsigned char *>(p);
  for (std::size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ull;
  return h;
}

struct Golden {
  std::FILE *file;
  void add(const std::string &name, const void *p, std::size_t bytes) {
    const std::uint32_t len = static_cast<std::uint32_t>(name.size());
    const std::uint64_t n = bytes;
    std::fwrite(&len, sizeof len, 1, file);
    std::fwrite(name.data(), 1, len, file);
    std::fwrite(&n, sizeof n, 1, file);
    if (bytes) std::fwrite(p, 1, bytes, file);
    std::printf("%-64s %10zu %016llx\n", name.c_str(), bytes, static_cast<unsigned long long>(fnv1a(p, bytes)));
  }
  template <class T>
  void add(const std::string &name, const std::vector<T> &v) {
    add(name, v.data(), v.size() * sizeof(T));
  }
};

void add_blob(Golden &g, const qn_test::BlockRow &r, void *h, const std::string &what) {
  if (!r.state_bytes) return;
  std::vector<unsigned char> blob(r.state_bytes(h));
  r.get_state(h, blob.data());
  g.add(r.name + "/" + what + "/blob", blob);
}

// Each row: a fresh block per column, its output, then its state blob.
void registry_rows(Golden &g) {
  const std::vector<cf32> input = qn_test::noise(20000, 11);
  for (const qn_test::BlockRow &r : qn_test::all_blocks()) {
    if (r.feed) {
      void *h = r.make();
      const std::vector<cf32> x(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(
                                                                 std::min(input.size(), 4000 * r.chunk_scale)));
      g.add(r.name + "/feed", r.feed(h, x));
      add_blob(g, r, h, "feed");
      r.destroy(h);
    }
    if (r.use) {
      void *h = r.make();
      if (h) {
        g.add(r.name + "/use", r.use(h));
        add_blob(g, r, h, "use");
        r.destroy(h);
      }
    }
    if (r.refused_feed) {
      void *h = r.make();
      g.add(r.name + "/refused_feed", r.refused_feed(h, 3));
      add_blob(g, r, h, "refused_feed");
      r.destroy(h);
    }
    if (r.stream) {
      void *h = r.make();
      r.stream(h, input.data(), qn_test::kMaxStream);
      add_blob(g, r, h, "stream");
      r.destroy(h);
    }
    if (!r.feed && !r.use && !r.refused_feed && !r.stream) {
      void *h = r.make();
      if (h) {
        add_blob(g, r, h, "created");
        r.destroy(h);
      }
    }
  }
}

// Each row with a feed once more on input holding infinities and NaNs of
// both signs, with every NaN of the outputs written as one pattern: an
// invalid operation's NaN (inf - inf) has its sign bit set on x86-64 and
// clear on aarch64, so only where the NaNs are, and every other value,
// compare.
void nonfinite_rows(Golden &g) {
  std::vector<cf32> input = qn_test::noise(6000, 17);
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  const float specials[] = {inf, -inf, nan, -nan, 3e38f, -3e38f};
  for (std::size_t i = 0, k = 0; i < input.size(); i += 997, ++k) {
    input[i].re = specials[k % 6];
    input[i + 1].im = specials[(k + 3) % 6];
  }
  for (const qn_test::BlockRow &r : qn_test::all_blocks()) {
    if (!r.feed) continue;
    void *h = r.make();
    std::vector<float> out = r.feed(h, input);
    for (float &v : out)
      if (std::isnan(v)) v = std::numeric_limits<float>::quiet_NaN();
    g.add(r.name + "/nonfinite_feed", out);
    r.destroy(h);
  }
}

// A tone 20 dB above noise, off the bin grid, plus a weaker one.
std::vector<cf32> scene(std::size_t n) {
  std::vector<cf32> x = qn_test::noise(n, 29);
  const auto a = qn_test::tone(n, 0.0123456), b = qn_test::tone(n, -0.2718, 0.01);
  for (std::size_t i = 0; i < n; ++i) {
    x[i].re = 0.1f * x[i].re + a[i].re + b[i].re;
    x[i].im = 0.1f * x[i].im + a[i].im + b[i].im;
  }
  return x;
}

struct AnalyserCase {
  const char *name;
  double span, centre, rbw;
  int window, detector, trace, unit;
  std::size_t points;
};

// The measurement-grade analyser: decimating and whole-band spans, every
// window, detector and trace, power-of-two and other transform lengths.
constexpr AnalyserCase kAnalyserCases[] = {
    {"analyser/whole_band_bh_peak", 0, 0, 0, ANALYSER_BLACKMAN_HARRIS, ANALYSER_PEAK, ANALYSER_WRITE, ANALYSER_DBFS, 0},
    {"analyser/span100k_hann_rms_avg", 100e3, 7e3, 2e3, ANALYSER_HANN, ANALYSER_RMS, ANALYSER_POWER_AVERAGE,
     ANALYSER_DBFS_HZ, 0},
    {"analyser/span250k_flattop_sample_log", 250e3, -100e3, 5e3, ANALYSER_FLATTOP, ANALYSER_SAMPLE,
     ANALYSER_LOG_AVERAGE, ANALYSER_DBM, 401},
    {"analyser/span30k_kaiser_negpeak_min", 30e3, 1e3, 300, ANALYSER_KAISER, ANALYSER_NEGPEAK, ANALYSER_MIN_HOLD,
     ANALYSER_DBM_HZ, 0},
    {"analyser/span600k_gauss_average_max", 600e3, 0, 3e3, ANALYSER_GAUSSIAN, ANALYSER_AVERAGE, ANALYSER_MAX_HOLD,
     ANALYSER_DBFS, 1001},
    {"analyser/span12k_rect_peak", 12e3, -3e3, 100, ANALYSER_RECT, ANALYSER_PEAK, ANALYSER_WRITE, ANALYSER_DBFS, 0},
    {"analyser/whole_band_fine_rbw_hann", 0, 0, 333, ANALYSER_HANN, ANALYSER_PEAK, ANALYSER_POWER_AVERAGE,
     ANALYSER_DBFS, 0},
};

analyser_t *make_analyser(const AnalyserCase &c) {
  analyser_config_t cfg;
  analyser_config_init(&cfg, 1.024e6);
  cfg.span = c.span;
  cfg.centre = c.centre;
  cfg.rbw = c.rbw;
  cfg.window = c.window;
  cfg.detector = c.detector;
  cfg.trace = c.trace;
  cfg.unit = c.unit;
  cfg.points = c.points;
  cfg.averages = 4;
  cfg.ref_dbm = -13.5;
  return analyser_create(&cfg);
}

void analyser_cases(Golden &g) {
  const std::vector<cf32> x = scene(300000);
  for (const AnalyserCase &c : kAnalyserCases) {
    analyser_t *a = make_analyser(c);
    if (!a) {
      std::fprintf(stderr, "golden_frames: %s not created\n", c.name);
      std::exit(1);
    }
    const std::size_t points = analyser_points(a);
    std::vector<float> out(analyser_execute_max_out(a, x.size()) * points);
    std::vector<std::uint8_t> flags(out.size() / points);
    const std::size_t k = analyser_execute(a, x.data(), x.size(), out.data(), flags.data(), flags.size());
    out.resize(k * points);
    flags.resize(k);
    g.add(std::string(c.name) + "/frames", out);
    g.add(std::string(c.name) + "/flags", flags);
    std::vector<unsigned char> blob(analyser_state_bytes(a));
    analyser_get_state(a, blob.data());
    g.add(std::string(c.name) + "/blob", blob);
    analyser_destroy(a);
  }
  // Raw IQ of each component type, with the power sums.
  struct Raw {
    const char *name;
    int format;
    float centre, mult;
  };
  constexpr Raw kRaw[] = {{"cu8", IQ_CU8, 127.5f, 1.0f / 128}, {"cs8", IQ_CS8, 0.0f, 1.0f / 128},
                          {"cs16", IQ_CS16, 0.0f, 1.0f / 32768}};
  for (const Raw &r : kRaw) {
    const std::size_t n = 200000;
    std::vector<unsigned char> raw(n * iq_sample_bytes(r.format));
    std::uint32_t s = 12345;
    for (auto &b : raw) b = static_cast<unsigned char>((s = s * 1664525u + 1013904223u) >> 24);
    analyser_t *a = make_analyser(kAnalyserCases[1]);
    const std::size_t points = analyser_points(a);
    std::vector<float> out(analyser_execute_max_out(a, n) * points);
    std::vector<double> sum(points);
    analyser_power_sum_t ps{sum.data(), nullptr, 0, 0};
    const std::size_t k = analyser_execute_iq(a, raw.data(), n, r.format, r.centre, r.mult, out.data(), nullptr,
                                              out.size() / points, &ps);
    out.resize(k * points);
    g.add(std::string("analyser/iq_") + r.name + "/frames", out);
    g.add(std::string("analyser/iq_") + r.name + "/sum", sum);
    analyser_destroy(a);
  }
}

struct SpecanCase {
  const char *name;
  double fs, span, rbw, src_center, center;
  int window;
  unsigned navg;
};

// The display analyser: PFFFT's power-of-two lengths and pocketfft's others,
// each window.
constexpr SpecanCase kSpecanCases[] = {
    {"specan/fs1024k_span200k_kaiser", 1.024e6, 200e3, 2e3, 0, 7e3, WINDOW_KAISER, 2},
    {"specan/fs3072k_span200k_hann", 3.072e6, 200e3, 1e3, 1e5, 9e4, WINDOW_HANN, 1},
    {"specan/fs1000k_span1000k_bh", 1.0e6, 1.0e6, 500, 0, 0, WINDOW_BLACKMAN_HARRIS, 3},
    {"specan/fs2400k_span48k_hann", 2.4e6, 48e3, 100, 0, -5e5, WINDOW_HANN, 2},
};

void specan_cases(Golden &g) {
  const std::vector<cf32> x = scene(400000);
  for (const SpecanCase &c : kSpecanCases) {
    specan_t *s = specan_create(c.fs, c.span, c.rbw, c.src_center, c.center, 1.0, 1.0, 0, c.window, c.navg);
    if (!s) {
      std::fprintf(stderr, "golden_frames: %s not created\n", c.name);
      std::exit(1);
    }
    std::vector<float> frames, frame(specan_execute_max_out(s));
    for (std::size_t i = 0; i < x.size(); i += 4096) {
      const std::size_t k = specan_execute(s, x.data() + i, std::min<std::size_t>(4096, x.size() - i),
                                           frame.data(), frame.size());
      frames.insert(frames.end(), frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(k));
    }
    g.add(std::string(c.name) + "/frames", frames);
    std::vector<unsigned char> blob(specan_state_bytes(s));
    specan_get_state(s, blob.data());
    g.add(std::string(c.name) + "/blob", blob);
    specan_destroy(s);
  }
}

// Digests of the dB conversion's log10f over every stride-th bit pattern,
// one per 2^24 patterns, and of the conversion itself (the kernel the CPU
// gets, gain 1, offset -1.25 dB) with those patterns as powers.
int log10f_digests(std::uint32_t stride) {
  constexpr unsigned kParts = 256;
  std::vector<std::uint64_t> digest(kParts), db_digest(kParts);
  const qn::SpecanDbKernel db = qn::specan_db_kernel(qn::simd_level());
  float (*volatile fn)(float) = [](float x) { return qn::specan_log10f(x); };
  const unsigned threads = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      float (*const f)(float) = fn;
      std::vector<float> x, y, d;
      for (unsigned part = t; part < kParts; part += threads) {
        const std::uint64_t first = std::uint64_t{part} << 24, end = first + (1u << 24);
        x.clear();
        for (std::uint64_t b = (first + stride - 1) / stride * stride; b < end; b += stride) {
          const std::uint32_t bits = static_cast<std::uint32_t>(b);
          float v;
          std::memcpy(&v, &bits, sizeof v);
          x.push_back(v);
        }
        y.resize(x.size());
        d.resize(x.size());
        for (std::size_t i = 0; i < x.size(); ++i) y[i] = f(x[i]);
        db(x.data(), x.size(), 1.0f, -1.25f, d.data());
        digest[part] = fnv1a(y.data(), y.size() * sizeof(float));
        db_digest[part] = fnv1a(d.data(), d.size() * sizeof(float));
      }
    });
  for (auto &th : pool) th.join();
  for (unsigned part = 0; part < kParts; ++part)
    std::printf("log10f %08x %016llx  dB %016llx\n", part << 24, static_cast<unsigned long long>(digest[part]),
                static_cast<unsigned long long>(db_digest[part]));
  return 0;
}

// Arguments spread over the ranges the designs use: uniform in [-a, a] for
// several magnitudes a, from an integer generator (the same on every
// machine).
std::vector<double> sample_args(std::size_t n, double lo, double hi) {
  std::vector<double> x(n);
  std::uint64_t s = 88172645463325252ull;
  for (std::size_t i = 0; i < n; ++i) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    const double u = static_cast<double>(s >> 11) * (1.0 / 9007199254740992.0);
    // Four in five uniform in [lo, hi]; one in five with a random exponent.
    if (i % 5) {
      x[i] = lo + (hi - lo) * u;
    } else {
      x[i] = std::ldexp(u, static_cast<int>(s % 40) - 30) * (hi > 0 ? hi : 1.0);
    }
  }
  return x;
}

int libm_digests() {
  constexpr std::size_t kCount = std::size_t{1} << 22;
  struct Fn1 {
    const char *name;
    double (*f)(double);
    double lo, hi;
  };
  const Fn1 fns[] = {
      {"sin", [](double v) { return std::sin(v); }, -700.0, 700.0},
      {"cos", [](double v) { return std::cos(v); }, -700.0, 700.0},
      {"exp", [](double v) { return std::exp(v); }, -700.0, 700.0},
      {"expm1", [](double v) { return std::expm1(v); }, -40.0, 40.0},
      {"log", [](double v) { return std::log(v); }, 0.0, 1e6},
      {"log10", [](double v) { return std::log10(v); }, 0.0, 1e6},
      {"log1p", [](double v) { return std::log1p(v); }, -0.999, 1e3},
      {"pow10", [](double v) { return std::pow(10.0, v); }, -30.0, 30.0},
      {"pow_half", [](double v) { return std::pow(v, 0.5 + 1.0 / 3); }, 0.0, 1e4},
  };
  for (const Fn1 &fn : fns) {
    const auto x = sample_args(kCount, fn.lo, fn.hi);
    std::vector<double> y(kCount);
    for (std::size_t i = 0; i < kCount; ++i) y[i] = fn.f(x[i]);
    std::printf("libm %-8s %016llx\n", fn.name, static_cast<unsigned long long>(fnv1a(y.data(), y.size() * 8)));
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  if (what == "log10f" && argc <= 3) {
    const unsigned long stride = argc == 3 ? std::strtoul(argv[2], nullptr, 10) : 1;
    if (stride >= 1 && stride < (1ul << 24)) return log10f_digests(static_cast<std::uint32_t>(stride));
  }
  if (argc != 2 || what == "log10f") {
    std::fprintf(stderr, "usage: golden_frames FILE | log10f [STRIDE] | libm\n");
    return 2;
  }
  if (what == "libm") return libm_digests();
  Golden g{std::fopen(argv[1], "wb")};
  if (!g.file) {
    std::perror(argv[1]);
    return 1;
  }
  registry_rows(g);
  nonfinite_rows(g);
  analyser_cases(g);
  specan_cases(g);
  return std::fclose(g.file) == 0 ? 0 : 1;
}
