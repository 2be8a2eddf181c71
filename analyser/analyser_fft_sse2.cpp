// The transform for SSE2: four butterflies per pass. Strides of four and
// more broadcast each group's twiddles; the stride-1 stage transposes its
// four legs into place. Every lane computes the reference's expression
// (butterfly4v).
#include <emmintrin.h>

#include "analyser/analyser_fft.hpp"
#include "analyser/analyser_fft_body.hpp"

// Legs<register type>: the register type's aliasing attribute does not
// matter for a value held in a struct.
#pragma GCC diagnostic ignored "-Wignored-attributes"

namespace {

Legs<__m128> load_legs(const float *xr, const float *xi, std::size_t j, std::size_t quarter) {
  Legs<__m128> x;
  for (std::size_t k = 0; k < 4; ++k) {
    x.r[k] = _mm_loadu_ps(xr + j + k * quarter);
    x.i[k] = _mm_loadu_ps(xi + j + k * quarter);
  }
  return x;
}

// Lane l of the four legs to floats 4 l .. 4 l + 3 of the 16 at y.
inline void store_interleaved4(const __m128 (&v)[4], float *y) {
  __m128 a = v[0], b = v[1], c = v[2], d = v[3];
  _MM_TRANSPOSE4_PS(a, b, c, d);
  _mm_storeu_ps(y, a);
  _mm_storeu_ps(y + 4, b);
  _mm_storeu_ps(y + 8, c);
  _mm_storeu_ps(y + 12, d);
}

void narrow1_sse2(std::size_t n, const float *tw, const float *xr, const float *xi, float *yr, float *yi) {
  const std::size_t quarter = n / 4;
  if (quarter < 4) return stage4_narrow<1>(n, tw, xr, xi, yr, yi);
  for (std::size_t p = 0; p < quarter; p += 4) {
    __m128 w[6];
    for (std::size_t k = 0; k < 6; ++k) w[k] = _mm_loadu_ps(tw + k * quarter + p);
    const Legs<__m128> y = butterfly4v(load_legs(xr, xi, p, quarter), w);
    store_interleaved4(y.r, yr + 4 * p);
    store_interleaved4(y.i, yi + 4 * p);
  }
}

void wide_sse2(std::size_t n, std::size_t s, const float *tw, const float *xr, const float *xi, float *yr,
               float *yi) {
  const std::size_t quarter = n / 4, n0 = quarter / s;
  for (std::size_t p = 0; p < n0; ++p) {
    __m128 w[6];
    for (std::size_t k = 0; k < 6; ++k) w[k] = _mm_set1_ps(tw[k * n0 + p]);
    float *orr = yr + 4 * s * p, *oi = yi + 4 * s * p;
    for (std::size_t q = 0; q < s; q += 4) {
      const Legs<__m128> y = butterfly4v(load_legs(xr, xi, s * p + q, quarter), w);
      for (std::size_t r = 0; r < 4; ++r) {
        _mm_storeu_ps(orr + q + r * s, y.r[r]);
        _mm_storeu_ps(oi + q + r * s, y.i[r]);
      }
    }
  }
}

void narrow4_sse2(std::size_t n, const float *tw, const float *xr, const float *xi, float *yr, float *yi) {
  wide_sse2(n, 4, tw, xr, xi, yr, yi);
}

}  // namespace

namespace qn {

void analyser_fft_sse2(const AnalyserFftPlan &plan, const float *xr, const float *xi, float *ar, float *ai,
                       float *br, float *bi) {
  fft_body<narrow1_sse2, narrow4_sse2, wide_sse2>(plan, xr, xi, ar, ai, br, bi);
}

}  // namespace qn
