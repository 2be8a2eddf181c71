// The machine's streaming limit over the same buffer sizes as the blocks: a
// read-only pass and a copy. Blocks are reported as a fraction of these.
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

const qnb::Registrar reg([] {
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
