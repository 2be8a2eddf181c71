// The transform for AVX2: the wide stages are the scalar reference's loops
// vectorised by the compiler; the stages of stride 1 and 4 are written out,
// eight butterflies per pass, their outputs put in place by lane shuffles.
// Every lane computes the reference's expression (butterfly4v).
#include <immintrin.h>

#include "analyser/analyser_fft.hpp"
#include "analyser/analyser_fft_body.hpp"

// Legs<register type>: the register type's aliasing attribute does not
// matter for a value held in a struct.
#pragma GCC diagnostic ignored "-Wignored-attributes"

namespace {

// Lane l of the four legs to floats 4 l .. 4 l + 3 of the 32 at y.
inline void store_interleaved4(const __m256 (&v)[4], float *y) {
  const __m256 t0 = _mm256_unpacklo_ps(v[0], v[2]), t1 = _mm256_unpackhi_ps(v[0], v[2]);
  const __m256 t2 = _mm256_unpacklo_ps(v[1], v[3]), t3 = _mm256_unpackhi_ps(v[1], v[3]);
  // u_k's 128-bit half h holds lane 4 h + k of the legs.
  const __m256 u0 = _mm256_unpacklo_ps(t0, t2), u1 = _mm256_unpackhi_ps(t0, t2);
  const __m256 u2 = _mm256_unpacklo_ps(t1, t3), u3 = _mm256_unpackhi_ps(t1, t3);
  _mm256_storeu_ps(y, _mm256_permute2f128_ps(u0, u1, 0x20));
  _mm256_storeu_ps(y + 8, _mm256_permute2f128_ps(u2, u3, 0x20));
  _mm256_storeu_ps(y + 16, _mm256_permute2f128_ps(u0, u1, 0x31));
  _mm256_storeu_ps(y + 24, _mm256_permute2f128_ps(u2, u3, 0x31));
}

Legs<__m256> load_legs(const float *xr, const float *xi, std::size_t j, std::size_t quarter) {
  Legs<__m256> x;
  for (std::size_t k = 0; k < 4; ++k) {
    x.r[k] = _mm256_loadu_ps(xr + j + k * quarter);
    x.i[k] = _mm256_loadu_ps(xi + j + k * quarter);
  }
  return x;
}

// Stride 1: butterflies p .. p + 7 (twiddles contiguous), outputs 4 p + r.
void narrow1_avx2(std::size_t n, const float *tw, const float *xr, const float *xi, float *yr, float *yi) {
  const std::size_t quarter = n / 4;
  if (quarter < 8) return stage4_narrow<1>(n, tw, xr, xi, yr, yi);
  for (std::size_t p = 0; p < quarter; p += 8) {
    __m256 w[6];
    for (std::size_t k = 0; k < 6; ++k) w[k] = _mm256_loadu_ps(tw + k * quarter + p);
    const Legs<__m256> y = butterfly4v(load_legs(xr, xi, p, quarter), w);
    store_interleaved4(y.r, yr + 4 * p);
    store_interleaved4(y.i, yi + 4 * p);
  }
}

// Stride 4: butterflies j = 4 p + q for groups p and p + 1 per pass (each
// group's twiddle on its half); outputs 16 p + 4 r + q.
void narrow4_avx2(std::size_t n, const float *tw, const float *xr, const float *xi, float *yr, float *yi) {
  const std::size_t quarter = n / 4, n0 = quarter / 4;
  if (quarter < 8) return stage4_narrow<4>(n, tw, xr, xi, yr, yi);
  for (std::size_t p = 0; p < n0; p += 2) {
    __m256 w[6];
    for (std::size_t k = 0; k < 6; ++k)
      w[k] = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_set1_ps(tw[k * n0 + p])), _mm_set1_ps(tw[k * n0 + p + 1]),
                                  1);
    const Legs<__m256> y = butterfly4v(load_legs(xr, xi, 4 * p, quarter), w);
    for (int part = 0; part < 2; ++part) {
      const Legs<__m256> &v = y;
      const __m256 (&r)[4] = part == 0 ? v.r : v.i;
      float *o = (part == 0 ? yr : yi) + 16 * p;
      _mm256_storeu_ps(o, _mm256_permute2f128_ps(r[0], r[1], 0x20));
      _mm256_storeu_ps(o + 8, _mm256_permute2f128_ps(r[2], r[3], 0x20));
      _mm256_storeu_ps(o + 16, _mm256_permute2f128_ps(r[0], r[1], 0x31));
      _mm256_storeu_ps(o + 24, _mm256_permute2f128_ps(r[2], r[3], 0x31));
    }
  }
}

// Strides of a register or more: each group's twiddles broadcast, 8
// butterflies per pass.
void wide_avx2(std::size_t n, std::size_t s, const float *tw, const float *xr, const float *xi, float *yr,
                 float *yi) {
  if (s < 8) return stage4_wide(n, s, tw, xr, xi, yr, yi);
  const std::size_t quarter = n / 4, n0 = quarter / s;
  for (std::size_t p = 0; p < n0; ++p) {
    __m256 w[6];
    for (std::size_t k = 0; k < 6; ++k) w[k] = _mm256_set1_ps(tw[k * n0 + p]);
    float *orr = yr + 4 * s * p, *oi = yi + 4 * s * p;
    for (std::size_t q = 0; q < s; q += 8) {
      const Legs<__m256> y = butterfly4v(load_legs(xr, xi, s * p + q, quarter), w);
      for (std::size_t r = 0; r < 4; ++r) {
        _mm256_storeu_ps(orr + q + r * s, y.r[r]);
        _mm256_storeu_ps(oi + q + r * s, y.i[r]);
      }
    }
  }
}

}  // namespace

namespace qn {

void analyser_fft_avx2(const AnalyserFftPlan &plan, const float *xr, const float *xi, float *ar, float *ai,
                       float *br, float *bi) {
  fft_body<narrow1_avx2, narrow4_avx2, wide_avx2>(plan, xr, xi, ar, ai, br, bi);
}

}  // namespace qn
