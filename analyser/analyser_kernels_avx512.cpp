// The kernels for AVX-512 (F, DQ): the AVX2 kernels' lanes twice as wide.
// Each lane computes the scalar reference's expression in its order; addsub
// has no 512-bit form, so the even lanes take a masked subtraction instead
// (the same single rounding).
#include <immintrin.h>

#include "analyser/analyser_kernels.hpp"
#include "analyser/analyser_kernels_body.hpp"

namespace {

// Four complex doubles per register (re, im, ...).
inline __m512d cmul_pd(__m512d a, __m512d b) {
  const __m512d a_re = _mm512_movedup_pd(a);         // ar ar
  const __m512d a_im = _mm512_permute_pd(a, 0xFF);   // ai ai
  const __m512d b_sw = _mm512_permute_pd(b, 0x55);   // bi br
  const __m512d p = _mm512_mul_pd(a_re, b), q = _mm512_mul_pd(a_im, b_sw);
  return _mm512_mask_sub_pd(_mm512_add_pd(p, q), 0x55, p, q);
}

// Eight mixed samples as sixteen floats.
inline __m512 mix8(const float *xf, const double *tf, __m512d anchor) {
  const __m512 xv = _mm512_loadu_ps(xf);
  const __m512d x0 = _mm512_cvtps_pd(_mm512_castps512_ps256(xv));
  const __m512d x1 = _mm512_cvtps_pd(_mm512_extractf32x8_ps(xv, 1));
  const __m512d lo0 = cmul_pd(anchor, _mm512_loadu_pd(tf));
  const __m512d lo1 = cmul_pd(anchor, _mm512_loadu_pd(tf + 8));
  const __m256 y0 = _mm512_cvtpd_ps(cmul_pd(x0, lo0));
  const __m256 y1 = _mm512_cvtpd_ps(cmul_pd(x1, lo1));
  return _mm512_insertf32x8(_mm512_castps256_ps512(y0), y1, 1);
}

void mix_avx512(const cf32 *x, std::size_t n, const cf64 *table, double ar, double ai, cf32 *y) {
  const float *xf = reinterpret_cast<const float *>(x);
  const double *tf = reinterpret_cast<const double *>(table);
  float *yf = reinterpret_cast<float *>(y);
  const __m512d anchor = _mm512_setr_pd(ar, ai, ar, ai, ar, ai, ar, ai);
  const std::size_t whole = n / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) _mm512_storeu_ps(yf + 2 * i, mix8(xf + 2 * i, tf + 2 * i, anchor));
  mix_body(x + whole, n - whole, table + whole, ar, ai, y + whole);
}

void mix_split_avx512(const cf32 *x, std::size_t n, const cf64 *table, double ar, double ai, cf32 *even,
                      cf32 *odd) {
  const float *xf = reinterpret_cast<const float *>(x);
  const double *tf = reinterpret_cast<const double *>(table);
  const __m512d anchor = _mm512_setr_pd(ar, ai, ar, ai, ar, ai, ar, ai);
  // Samples as 64-bit lanes: even ones to the low half, odd ones to the high.
  const __m512i order = _mm512_setr_epi64(0, 2, 4, 6, 1, 3, 5, 7);
  const std::size_t whole = n / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    const __m512i v = _mm512_permutexvar_epi64(order, _mm512_castps_si512(mix8(xf + 2 * i, tf + 2 * i, anchor)));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(even + i / 2), _mm512_castsi512_si256(v));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(odd + i / 2), _mm512_extracti64x4_epi64(v, 1));
  }
  mix_split_body(x + whole, n - whole, table + whole, ar, ai, even + whole / 2, odd + whole / 2);
}

// Thirty-two outputs per pass: four registers of eight outputs (re, im)
// whose accumulators stay put while the taps sweep them.
void halfband_avx512(const float *taps, std::size_t pairs, float centre, const cf32 *a, const cf32 *b,
                     std::size_t hist, std::size_t count, cf32 *out) {
  const float *af = reinterpret_cast<const float *>(a);
  const float *bf = reinterpret_cast<const float *>(b);
  float *of = reinterpret_cast<float *>(out);
  const std::size_t whole = count / 32 * 32;
  const __m512 c = _mm512_set1_ps(centre);
  for (std::size_t t0 = 0; t0 < whole; t0 += 32) {
    const std::size_t newest = hist + t0;
    const float *lo = bf + 2 * (newest + 1 - 2 * pairs);
    const float *hi = bf + 2 * newest;
    __m512 g = _mm512_set1_ps(taps[0]);
    __m512 r0 = _mm512_mul_ps(g, _mm512_add_ps(_mm512_loadu_ps(lo), _mm512_loadu_ps(hi)));
    __m512 r1 = _mm512_mul_ps(g, _mm512_add_ps(_mm512_loadu_ps(lo + 16), _mm512_loadu_ps(hi + 16)));
    __m512 r2 = _mm512_mul_ps(g, _mm512_add_ps(_mm512_loadu_ps(lo + 32), _mm512_loadu_ps(hi + 32)));
    __m512 r3 = _mm512_mul_ps(g, _mm512_add_ps(_mm512_loadu_ps(lo + 48), _mm512_loadu_ps(hi + 48)));
    for (std::size_t k = 1; k < pairs; ++k) {
      g = _mm512_set1_ps(taps[k]);
      const float *l = lo + 2 * k, *h = hi - 2 * k;
      r0 = _mm512_add_ps(r0, _mm512_mul_ps(g, _mm512_add_ps(_mm512_loadu_ps(l), _mm512_loadu_ps(h))));
      r1 = _mm512_add_ps(r1, _mm512_mul_ps(g, _mm512_add_ps(_mm512_loadu_ps(l + 16), _mm512_loadu_ps(h + 16))));
      r2 = _mm512_add_ps(r2, _mm512_mul_ps(g, _mm512_add_ps(_mm512_loadu_ps(l + 32), _mm512_loadu_ps(h + 32))));
      r3 = _mm512_add_ps(r3, _mm512_mul_ps(g, _mm512_add_ps(_mm512_loadu_ps(l + 48), _mm512_loadu_ps(h + 48))));
    }
    const float *cp = af + 2 * (newest + 1 - pairs);
    float *o = of + 2 * t0;
    _mm512_storeu_ps(o, _mm512_add_ps(r0, _mm512_mul_ps(c, _mm512_loadu_ps(cp))));
    _mm512_storeu_ps(o + 16, _mm512_add_ps(r1, _mm512_mul_ps(c, _mm512_loadu_ps(cp + 16))));
    _mm512_storeu_ps(o + 32, _mm512_add_ps(r2, _mm512_mul_ps(c, _mm512_loadu_ps(cp + 32))));
    _mm512_storeu_ps(o + 48, _mm512_add_ps(r3, _mm512_mul_ps(c, _mm512_loadu_ps(cp + 48))));
  }
  // The last outputs: the shared loop (vectorised here too), arrays moved up by `whole`.
  halfband_body(taps, pairs, centre, a + whole, b + whole, hist, count - whole, out + whole);
}

}  // namespace

namespace qn {
namespace detail {
const AnalyserKernels kAnalyserAvx512{"avx512", SimdLevel::kAvx512, mix_avx512, mix_split_avx512, halfband_avx512,
                                      db_body};
}
}  // namespace qn
