// The transform for AVX-512: the wide stages are the scalar reference's
// loops vectorised by the compiler; the stages of stride 1 and 4, whose
// groups are narrower than a register, are written out: sixteen butterflies
// per pass, their outputs put in place by lane shuffles. Every lane computes
// the reference's expression (butterfly4v).
#include <immintrin.h>

#include "analyser/analyser_fft.hpp"
#include "analyser/analyser_fft_body.hpp"

// Legs<register type>: the register type's aliasing attribute does not
// matter for a value held in a struct.
#pragma GCC diagnostic ignored "-Wignored-attributes"

namespace {

// Registers a, b, c, d hold four 128-bit groups each; returns them
// regrouped so that out[m] = (a.m, b.m, c.m, d.m).
inline void transpose_groups(__m512 a, __m512 b, __m512 c, __m512 d, __m512 (&out)[4]) {
  const __m512 ab_lo = _mm512_shuffle_f32x4(a, b, 0x44), cd_lo = _mm512_shuffle_f32x4(c, d, 0x44);
  const __m512 ab_hi = _mm512_shuffle_f32x4(a, b, 0xEE), cd_hi = _mm512_shuffle_f32x4(c, d, 0xEE);
  out[0] = _mm512_shuffle_f32x4(ab_lo, cd_lo, 0x88);
  out[1] = _mm512_shuffle_f32x4(ab_lo, cd_lo, 0xDD);
  out[2] = _mm512_shuffle_f32x4(ab_hi, cd_hi, 0x88);
  out[3] = _mm512_shuffle_f32x4(ab_hi, cd_hi, 0xDD);
}

// Lane l of the four legs to floats 4 l .. 4 l + 3 of the 64 at y.
inline void store_interleaved4(const __m512 (&v)[4], float *y) {
  const __m512 t0 = _mm512_unpacklo_ps(v[0], v[2]), t1 = _mm512_unpackhi_ps(v[0], v[2]);
  const __m512 t2 = _mm512_unpacklo_ps(v[1], v[3]), t3 = _mm512_unpackhi_ps(v[1], v[3]);
  // u_k's 128-bit group L holds lane 4 L + k of the legs.
  const __m512 u0 = _mm512_unpacklo_ps(t0, t2), u1 = _mm512_unpackhi_ps(t0, t2);
  const __m512 u2 = _mm512_unpacklo_ps(t1, t3), u3 = _mm512_unpackhi_ps(t1, t3);
  __m512 o[4];
  transpose_groups(u0, u1, u2, u3, o);
  for (int m = 0; m < 4; ++m) _mm512_storeu_ps(y + 16 * m, o[m]);
}

Legs<__m512> load_legs(const float *xr, const float *xi, std::size_t j, std::size_t quarter) {
  Legs<__m512> x;
  for (std::size_t k = 0; k < 4; ++k) {
    x.r[k] = _mm512_loadu_ps(xr + j + k * quarter);
    x.i[k] = _mm512_loadu_ps(xi + j + k * quarter);
  }
  return x;
}

// Stride 1: butterflies p .. p + 15 (twiddles contiguous), outputs 4 p + r.
void narrow1_avx512(std::size_t n, const float *tw, const float *xr, const float *xi, float *yr, float *yi) {
  const std::size_t quarter = n / 4;
  if (quarter < 16) return stage4_narrow<1>(n, tw, xr, xi, yr, yi);
  for (std::size_t p = 0; p < quarter; p += 16) {
    __m512 w[6];
    for (std::size_t k = 0; k < 6; ++k) w[k] = _mm512_loadu_ps(tw + k * quarter + p);
    const Legs<__m512> y = butterfly4v(load_legs(xr, xi, p, quarter), w);
    store_interleaved4(y.r, yr + 4 * p);
    store_interleaved4(y.i, yi + 4 * p);
  }
}

// Stride 4: butterflies j = 4 p + q, p .. p + 3 per pass (each group's
// twiddle on its four lanes); outputs 16 p + 4 r + q.
void narrow4_avx512(std::size_t n, const float *tw, const float *xr, const float *xi, float *yr, float *yi) {
  const std::size_t quarter = n / 4, n0 = quarter / 4;
  if (quarter < 16) return stage4_narrow<4>(n, tw, xr, xi, yr, yi);
  const __m512i rep = _mm512_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3);
  for (std::size_t p = 0; p < n0; p += 4) {
    __m512 w[6];
    for (std::size_t k = 0; k < 6; ++k)
      w[k] = _mm512_permutexvar_ps(rep, _mm512_castps128_ps512(_mm_loadu_ps(tw + k * n0 + p)));
    const Legs<__m512> y = butterfly4v(load_legs(xr, xi, 4 * p, quarter), w);
    __m512 o[4];
    transpose_groups(y.r[0], y.r[1], y.r[2], y.r[3], o);
    for (int m = 0; m < 4; ++m) _mm512_storeu_ps(yr + 16 * (p + m), o[m]);
    transpose_groups(y.i[0], y.i[1], y.i[2], y.i[3], o);
    for (int m = 0; m < 4; ++m) _mm512_storeu_ps(yi + 16 * (p + m), o[m]);
  }
}

// Strides of a register or more: each group's twiddles broadcast, 16
// butterflies per pass.
void wide_avx512(std::size_t n, std::size_t s, const float *tw, const float *xr, const float *xi, float *yr,
                 float *yi) {
  if (s < 16) return stage4_wide(n, s, tw, xr, xi, yr, yi);
  const std::size_t quarter = n / 4, n0 = quarter / s;
  for (std::size_t p = 0; p < n0; ++p) {
    __m512 w[6];
    for (std::size_t k = 0; k < 6; ++k) w[k] = _mm512_set1_ps(tw[k * n0 + p]);
    float *orr = yr + 4 * s * p, *oi = yi + 4 * s * p;
    for (std::size_t q = 0; q < s; q += 16) {
      const Legs<__m512> y = butterfly4v(load_legs(xr, xi, s * p + q, quarter), w);
      for (std::size_t r = 0; r < 4; ++r) {
        _mm512_storeu_ps(orr + q + r * s, y.r[r]);
        _mm512_storeu_ps(oi + q + r * s, y.i[r]);
      }
    }
  }
}

}  // namespace

namespace qn {

void analyser_fft_avx512(const AnalyserFftPlan &plan, const float *xr, const float *xi, float *ar, float *ai,
                         float *br, float *bi) {
  fft_body<narrow1_avx512, narrow4_avx512, wide_avx512>(plan, xr, xi, ar, ai, br, bi);
}

}  // namespace qn
