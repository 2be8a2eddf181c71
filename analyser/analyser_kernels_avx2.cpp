// The kernels for AVX2: the shared loops, and a half-band whose sixteen
// accumulators (eight outputs, re and im) stay in two registers while the
// taps sweep them; same operations in the same order as the scalar reference.
#include <immintrin.h>

#include "analyser/analyser_kernels.hpp"
#include "analyser/analyser_kernels_body.hpp"

namespace {

void halfband_avx2(const float *taps, std::size_t pairs, float centre, const cf32 *a, const cf32 *b,
                   std::size_t hist, std::size_t count, cf32 *out) {
  const float *af = reinterpret_cast<const float *>(a);
  const float *bf = reinterpret_cast<const float *>(b);
  float *of = reinterpret_cast<float *>(out);
  const std::size_t whole = count / 8 * 8;
  const __m256 c = _mm256_set1_ps(centre);
  for (std::size_t t0 = 0; t0 < whole; t0 += 8) {
    const std::size_t newest = hist + t0;
    const float *lo = bf + 2 * (newest + 1 - 2 * pairs);  // lanes: outputs t0..t0+3, then t0+4..t0+7 (re, im)
    const float *hi = bf + 2 * newest;
    __m256 g = _mm256_set1_ps(taps[0]);
    __m256 r0 = _mm256_mul_ps(g, _mm256_add_ps(_mm256_loadu_ps(lo), _mm256_loadu_ps(hi)));
    __m256 r1 = _mm256_mul_ps(g, _mm256_add_ps(_mm256_loadu_ps(lo + 8), _mm256_loadu_ps(hi + 8)));
    for (std::size_t k = 1; k < pairs; ++k) {
      g = _mm256_set1_ps(taps[k]);
      const float *l = lo + 2 * k, *h = hi - 2 * k;
      r0 = _mm256_add_ps(r0, _mm256_mul_ps(g, _mm256_add_ps(_mm256_loadu_ps(l), _mm256_loadu_ps(h))));
      r1 = _mm256_add_ps(r1, _mm256_mul_ps(g, _mm256_add_ps(_mm256_loadu_ps(l + 8), _mm256_loadu_ps(h + 8))));
    }
    const float *cp = af + 2 * (newest + 1 - pairs);
    _mm256_storeu_ps(of + 2 * t0, _mm256_add_ps(r0, _mm256_mul_ps(c, _mm256_loadu_ps(cp))));
    _mm256_storeu_ps(of + 2 * t0 + 8, _mm256_add_ps(r1, _mm256_mul_ps(c, _mm256_loadu_ps(cp + 8))));
  }
  // The last outputs: the shared loop, with the arrays moved up by `whole`.
  halfband_body(taps, pairs, centre, a + whole, b + whole, hist, count - whole, out + whole);
}

}  // namespace

namespace qn {
namespace detail {
const AnalyserKernels kAnalyserAvx2{"avx2", SimdLevel::kAvx2, mix_body, halfband_avx2, db_body};
}
}  // namespace qn
