// The kernels for AVX2: the shared loops, and a half-band whose sixteen
// accumulators (eight outputs, re and im) stay in two registers while the
// taps sweep them; same operations in the same order as the scalar reference.
#include <immintrin.h>

#include "analyser/analyser_kernels.hpp"
#include "analyser/analyser_kernels_body.hpp"

namespace {

// Two complex doubles per register (re, im, re, im): the products pair up
// through addsub, which subtracts in the even lanes and adds in the odd ones,
// so each lane computes exactly the scalar reference's expression.
// Lanes of v whose exponent bits are all ones (non-finite floats).
inline __m256 nonfinite_ps(__m256 v) {
  const __m256 e = _mm256_castsi256_ps(_mm256_set1_epi32(0x7f800000));
  return _mm256_castsi256_ps(
      _mm256_cmpeq_epi32(_mm256_castps_si256(_mm256_and_ps(v, e)), _mm256_castps_si256(e)));
}

inline __m256d cmul_pd(__m256d a, __m256d b) {
  const __m256d a_re = _mm256_movedup_pd(a);         // ar ar
  const __m256d a_im = _mm256_permute_pd(a, 0xF);    // ai ai
  const __m256d b_sw = _mm256_permute_pd(b, 0x5);    // bi br
  return _mm256_addsub_pd(_mm256_mul_pd(a_re, b), _mm256_mul_pd(a_im, b_sw));
}

bool mix_avx2(const cf32 *x, std::size_t n, const cf64 *table, double ar, double ai, cf32 *y) {
  const float *xf = reinterpret_cast<const float *>(x);
  const double *tf = reinterpret_cast<const double *>(table);
  float *yf = reinterpret_cast<float *>(y);
  const __m256d anchor = _mm256_setr_pd(ar, ai, ar, ai);
  const std::size_t whole = n / 4 * 4;
  __m256 hit = _mm256_setzero_ps();
  for (std::size_t i = 0; i < whole; i += 4) {
    const __m256 xv = _mm256_loadu_ps(xf + 2 * i);  // four samples
    const __m256d x01 = _mm256_cvtps_pd(_mm256_castps256_ps128(xv));
    const __m256d x23 = _mm256_cvtps_pd(_mm256_extractf128_ps(xv, 1));
    // lo = anchor * table: the anchor's parts pair with the table's.
    const __m256d lo01 = cmul_pd(anchor, _mm256_loadu_pd(tf + 2 * i));
    const __m256d lo23 = cmul_pd(anchor, _mm256_loadu_pd(tf + 2 * i + 4));
    const __m128 y01 = _mm256_cvtpd_ps(cmul_pd(x01, lo01));
    const __m128 y23 = _mm256_cvtpd_ps(cmul_pd(x23, lo23));
    const __m256 v = _mm256_insertf128_ps(_mm256_castps128_ps256(y01), y23, 1);
    _mm256_storeu_ps(yf + 2 * i, v);
    hit = _mm256_or_ps(hit, nonfinite_ps(v));
  }
  const bool tail = mix_body(x + whole, n - whole, table + whole, ar, ai, y + whole);
  return tail || _mm256_movemask_ps(hit) != 0;
}

bool mix_split_avx2(const cf32 *x, std::size_t n, const cf64 *table, double ar, double ai, cf32 *even, cf32 *odd) {
  const float *xf = reinterpret_cast<const float *>(x);
  const double *tf = reinterpret_cast<const double *>(table);
  const __m256d anchor = _mm256_setr_pd(ar, ai, ar, ai);
  const std::size_t whole = n / 4 * 4;
  __m256d hit = _mm256_setzero_pd();
  for (std::size_t i = 0; i < whole; i += 4) {
    const __m256 xv = _mm256_loadu_ps(xf + 2 * i);
    const __m256d x01 = _mm256_cvtps_pd(_mm256_castps256_ps128(xv));
    const __m256d x23 = _mm256_cvtps_pd(_mm256_extractf128_ps(xv, 1));
    const __m256d lo01 = cmul_pd(anchor, _mm256_loadu_pd(tf + 2 * i));
    const __m256d lo23 = cmul_pd(anchor, _mm256_loadu_pd(tf + 2 * i + 4));
    // Samples as 64-bit lanes: 0 and 2 are even, 1 and 3 odd.
    const __m128d y01 = _mm_castps_pd(_mm256_cvtpd_ps(cmul_pd(x01, lo01)));
    const __m128d y23 = _mm_castps_pd(_mm256_cvtpd_ps(cmul_pd(x23, lo23)));
    _mm_storeu_pd(reinterpret_cast<double *>(even + i / 2), _mm_unpacklo_pd(y01, y23));
    _mm_storeu_pd(reinterpret_cast<double *>(odd + i / 2), _mm_unpackhi_pd(y01, y23));
    const __m256 v = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_castpd_ps(y01)), _mm_castpd_ps(y23), 1);
    hit = _mm256_or_pd(hit, _mm256_castps_pd(nonfinite_ps(v)));
  }
  const bool tail = mix_split_body(x + whole, n - whole, table + whole, ar, ai, even + whole / 2, odd + whole / 2);
  return tail || _mm256_movemask_pd(hit) != 0;
}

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
const AnalyserKernels kAnalyserAvx2{
    mix_avx2, mix_split_avx2, halfband_avx2, halfband_split_tiled<halfband_avx2>,
    db_body, window_body, power_body, power_db_body,
    window_split_body, power_split_body, power_db_split_body};
}
}  // namespace qn
