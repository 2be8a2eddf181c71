// The machine's limits: streaming over the same buffer sizes as the blocks
// (a read-only pass and a copy, cache-resident), a read pass walking the
// DRAM-resident input the analyser rows read, and the arithmetic limit
// (fused multiply-adds on every lane, flops per second). Blocks are
// reported as a fraction of these.
#include <immintrin.h>

#include "bench/harness.hpp"

namespace {

// Sum of every 32-byte word, four independent chains so that the loads, not
// the additions, set the pace.
__attribute__((target("avx2"))) float read_pass(const cf32 *x, std::size_t n) {
  const float *p = reinterpret_cast<const float *>(x);
  const std::size_t floats = 2 * n;
  __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
  std::size_t i = 0;
  for (; i + 32 <= floats; i += 32) {
    a0 = _mm256_add_ps(a0, _mm256_load_ps(p + i));
    a1 = _mm256_add_ps(a1, _mm256_load_ps(p + i + 8));
    a2 = _mm256_add_ps(a2, _mm256_load_ps(p + i + 16));
    a3 = _mm256_add_ps(a3, _mm256_load_ps(p + i + 24));
  }
  float lanes[8];
  _mm256_storeu_ps(lanes, _mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)));
  float s = 0.0f;
  for (float v : lanes) s += v;
  for (; i < floats; ++i) s += p[i];
  return s;
}

// Floating-point operations per second at the widest FMA this CPU has:
// twelve independent chains, so that throughput, not latency, sets the pace.
// Returns the flops done.
__attribute__((target("avx512f,fma"))) double fma_pass_avx512(std::size_t rounds, float *sink) {
  __m512 acc[12];
  for (int c = 0; c < 12; ++c) acc[c] = _mm512_set1_ps(static_cast<float>(c) * 1e-3f);
  const __m512 m = _mm512_set1_ps(0.999999f), a = _mm512_set1_ps(1e-7f);
  for (std::size_t r = 0; r < rounds; ++r)
    for (int c = 0; c < 12; ++c) acc[c] = _mm512_fmadd_ps(acc[c], m, a);
  float lanes[16];
  __m512 s = acc[0];
  for (int c = 1; c < 12; ++c) s = _mm512_add_ps(s, acc[c]);
  _mm512_storeu_ps(lanes, s);
  *sink = lanes[0];
  return static_cast<double>(rounds) * 12 * 16 * 2;
}

__attribute__((target("avx2,fma"))) double fma_pass_avx2(std::size_t rounds, float *sink) {
  __m256 acc[12];
  for (int c = 0; c < 12; ++c) acc[c] = _mm256_set1_ps(static_cast<float>(c) * 1e-3f);
  const __m256 m = _mm256_set1_ps(0.999999f), a = _mm256_set1_ps(1e-7f);
  for (std::size_t r = 0; r < rounds; ++r)
    for (int c = 0; c < 12; ++c) acc[c] = _mm256_fmadd_ps(acc[c], m, a);
  float lanes[8];
  __m256 s = acc[0];
  for (int c = 1; c < 12; ++c) s = _mm256_add_ps(s, acc[c]);
  _mm256_storeu_ps(lanes, s);
  *sink = lanes[0];
  return static_cast<double>(rounds) * 12 * 8 * 2;
}

const qnb::Registrar reg([] {
  qnb::add_sizes("limit", "read dram", [](benchmark::State &st, std::size_t n) {
    qnb::DramInput in;
    qnb::timed(st, n, [&] { benchmark::DoNotOptimize(read_pass(in.next(n), n)); });
  });
  // Items are flops; the report reads the rate as flops per second.
  benchmark::RegisterBenchmark(qnb::bench_name("limit", "arith flops", 1).c_str(), [](benchmark::State &st) {
    const bool wide = __builtin_cpu_supports("avx512f");
    constexpr std::size_t kRounds = 4096;
    float sink = 0.0f;
    double flops = 0.0;
    for (auto _ : st) {
      flops = wide ? fma_pass_avx512(kRounds, &sink) : fma_pass_avx2(kRounds, &sink);
      benchmark::DoNotOptimize(sink);
    }
    st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations()) * static_cast<std::int64_t>(flops));
  })->Unit(benchmark::kMicrosecond);
  qnb::add_sizes("limit", "read", [](benchmark::State &st, std::size_t n) {
    qnb::Array<cf32> x(n);
    qnb::fill_noise(x.data(), n, 1);
    qnb::timed(st, n, [&] { benchmark::DoNotOptimize(read_pass(x.data(), n)); });
  });
  qnb::add_sizes("limit", "copy", [](benchmark::State &st, std::size_t n) {
    qnb::Array<cf32> x(n), y(n);
    qnb::fill_noise(x.data(), n, 1);
    qnb::timed(st, n, [&] {
      std::memcpy(y.data(), x.data(), n * sizeof(cf32));
      benchmark::DoNotOptimize(y.data());
    });
  });
});

}  // namespace
