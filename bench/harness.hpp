// Shared pieces of the benchmark: aligned test signals, the naming scheme the
// report reads, and a timing loop that also counts heap allocations.
//
// Names are "<impl>:<op>@<n>": impl is "quenra" or a peer ("liquid", "volk",
// "fftw", "pffft", ...) or "limit" for the machine's streaming limit; op names
// the operation and its configuration; n is the block size in input samples.
#pragma once

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "quenra/quenra.h"

namespace qnb {

extern long g_allocations;  // heap allocations by library code so far

inline constexpr std::size_t kBlockSizes[] = {4096, 65536};

// 64-byte aligned, zeroed array of T; freed with the object.
template <class T>
class Array {
 public:
  explicit Array(std::size_t n) : n_(n) {
    void *p = nullptr;
    if (posix_memalign(&p, 64, (n ? n : 1) * sizeof(T)) != 0) std::abort();
    std::memset(p, 0, (n ? n : 1) * sizeof(T));
    p_ = static_cast<T *>(p);
  }
  ~Array() { std::free(p_); }
  Array(const Array &) = delete;
  Array &operator=(const Array &) = delete;
  T *data() { return p_; }
  const T *data() const { return p_; }
  T &operator[](std::size_t i) { return p_[i]; }
  std::size_t size() const { return n_; }

 private:
  T *p_ = nullptr;
  std::size_t n_ = 0;
};

// Deterministic complex noise in [-0.5, 0.5) (xorshift), the same for every run.
inline void fill_noise(cf32 *x, std::size_t n, std::uint32_t seed) {
  std::uint32_t s = seed * 2654435761u + 1u;
  auto next = [&s] {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return static_cast<float>(s >> 8) * (1.0f / 16777216.0f) - 0.5f;
  };
  for (std::size_t i = 0; i < n; ++i) x[i] = cf32{next(), next()};
}

inline std::string bench_name(const char *impl, const std::string &op, std::size_t n) {
  return std::string(impl) + ":" + op + "@" + std::to_string(n);
}

// Runs body() once untimed (first-call growth is not steady state), then
// times it. items = samples counted per call (input samples unless the op
// says otherwise); allocs = heap allocations per call in steady state.
template <class Body>
void timed(benchmark::State &st, std::size_t items, Body &&body) {
  body();
  const long before = g_allocations;
  for (auto _ : st) {
    body();
    benchmark::ClobberMemory();
  }
  const long after = g_allocations;
  st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations()) * static_cast<std::int64_t>(items));
  st.counters["allocs"] =
      benchmark::Counter(static_cast<double>(after - before), benchmark::Counter::kAvgIterations);
}

// Registers fn(state, n) for every block size under impl:op@n.
template <class Fn>
void add_sizes(const char *impl, const std::string &op, Fn fn) {
  for (std::size_t n : kBlockSizes)
    benchmark::RegisterBenchmark(bench_name(impl, op, n).c_str(), [fn, n](benchmark::State &st) { fn(st, n); })
        ->Unit(benchmark::kMicrosecond);
}

// Tuning offsets in Hz at fs = 2.048 MHz for the rows whose speed depends on
// the oscillator step: 20 drawn uniformly in (-900, 900) kHz with a fixed
// seed, then the power-of-two offsets (8 to 128 kHz), whose steps put table
// lookups 2^k entries apart.
inline constexpr double kSweepFs = 2.048e6;
inline const std::vector<double> &sweep_offsets_hz() {
  static const std::vector<double> offsets = [] {
    std::vector<double> v;
    std::uint64_t s = 0x9E3779B97F4A7C15ull;
    for (int i = 0; i < 20; ++i) {
      s ^= s << 13;
      s ^= s >> 7;
      s ^= s << 17;
      const double u = static_cast<double>(s >> 11) * 0x1p-53;  // [0, 1)
      v.push_back(std::round((u * 2.0 - 1.0) * 900e3));
    }
    for (double k : {8e3, 16e3, 32e3, 64e3, 128e3}) v.push_back(k);
    return v;
  }();
  return offsets;
}

// One input larger than the caches (1 GiB of noise, made once), shared by
// the sweep rows: successive calls walk through it, so samples come from
// DRAM as they do from a long recording.
class DramInput {
 public:
  static constexpr std::size_t kSamples = std::size_t{1} << 27;
  static const cf32 *data() {
    static Array<cf32> *x = [] {
      auto *a = new Array<cf32>(kSamples);
      fill_noise(a->data(), kSamples, 21);
      return a;
    }();
    return x->data();
  }
  // The next n input samples (n divides kSamples for the block sizes used).
  const cf32 *next(std::size_t n) {
    const cf32 *p = data() + pos_;
    pos_ = (pos_ + n) % kSamples;
    return p;
  }

 private:
  std::size_t pos_ = 0;
};

// Registers fn(state, n, offset_hz) for every block size and sweep offset
// under impl:op@n#offset; the report gives the median and the minimum over
// the offsets.
template <class Fn>
void add_sweep(const char *impl, const std::string &op, Fn fn) {
  for (std::size_t n : kBlockSizes)
    for (double off : sweep_offsets_hz())
      benchmark::RegisterBenchmark((bench_name(impl, op, n) + "#" + std::to_string(static_cast<long>(off))).c_str(),
                                   [fn, n, off](benchmark::State &st) { fn(st, n, off); })
          ->Unit(benchmark::kMicrosecond);
}

// Static registration from each benchmark file.
struct Registrar {
  template <class F>
  explicit Registrar(F f) {
    f();
  }
};

}  // namespace qnb
