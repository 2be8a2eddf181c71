// Built with -mavx512f -mavx512dq (no contraction): every product and sum
// is rounded on its own, as in PFFFT's SSE code.
//
// Layout in the passes: PFFFT keeps a complex vector as two 4-float
// vectors (real parts, then imaginary parts); one 512-bit register holds
// two of them, [re_a | im_a | re_b | im_b] in its four 128-bit lanes, so the
// sums and differences of PFFFT's butterflies apply to both parts at once.
// In the final step, each register holds one role (say r1) of four blocks.
#include <immintrin.h>

#include "spectral/psd_pffft.hpp"

namespace qn {
namespace {

constexpr __mmask16 kRe = 0x0F0F;  // lanes of the real parts
constexpr __mmask16 kIm = 0xF0F0;

// [re_a | im_a | re_b | im_b] -> [im_a | re_a | im_b | re_b]
inline __m512 swap_parts(__m512 x) { return _mm512_shuffle_f32x4(x, x, _MM_SHUFFLE(2, 3, 0, 1)); }

// PFFFT's VCPLXMUL(ar, ai, br, bi) on both complex vectors of x:
// ar * br - ai * bi and ai * br + ar * bi.
inline __m512 cmul(__m512 x, __m512 wr, __m512 wi) {
  const __m512 p = _mm512_mul_ps(x, wr);
  const __m512 q = _mm512_mul_ps(swap_parts(x), wi);
  return _mm512_mask_sub_ps(_mm512_add_ps(p, q), kRe, p, q);
}

// The radix-4 butterfly of passf4_ps before its twiddles: ch0 = t2 + t3 and
// c2 = t1 + t4, c3 = t2 - t3, c4 = t1 - t4, with t4 = fsign * (im3 - im1,
// re1 - re3).
struct Butterfly4 {
  __m512 c0, c2, c3, c4;
};
inline Butterfly4 butterfly4(__m512 x0, __m512 x1, __m512 x2, __m512 x3, __m512 fsign) {
  const __m512 t1 = _mm512_sub_ps(x0, x2), t2 = _mm512_add_ps(x0, x2);
  const __m512 d = _mm512_mask_sub_ps(_mm512_sub_ps(x1, x3), kIm, x3, x1);  // re1 - re3 | im3 - im1
  const __m512 t4 = _mm512_mul_ps(swap_parts(d), fsign);
  const __m512 t3 = _mm512_add_ps(x1, x3);
  return {_mm512_add_ps(t2, t3), _mm512_add_ps(t1, t4), _mm512_sub_ps(t2, t3), _mm512_sub_ps(t1, t4)};
}

// Floats per PFFFT vector.
constexpr std::size_t kV = 4;

void pass4(const PsdPffft::Pass &ps, const float *tw, const float *in, float *out) {
  const std::size_t ido = ps.ido, l1ido = ps.l1 * ido;
  const __m512 fsign = _mm512_set1_ps(-1.0f);
  if (ido == 2) {
    // Two k at a time: their vector pairs are 8 vectors apart in cc and
    // adjacent in ch.
    for (std::size_t k = 0; k < ps.l1; k += 2) {
      const float *cc = in + k * 4 * ido * kV;
      float *ch = out + k * ido * kV;
      __m512 x[4];
      for (int m = 0; m < 4; ++m) {
        const __m256d lo = _mm256_castps_pd(_mm256_loadu_ps(cc + m * ido * kV));
        const __m256d hi = _mm256_castps_pd(_mm256_loadu_ps(cc + (4 * ido + m * ido) * kV));
        x[m] = _mm512_castpd_ps(_mm512_insertf64x4(_mm512_castpd256_pd512(lo), hi, 1));
      }
      const Butterfly4 b = butterfly4(x[0], x[1], x[2], x[3], fsign);
      _mm512_storeu_ps(ch, b.c0);
      _mm512_storeu_ps(ch + l1ido * kV, b.c2);
      _mm512_storeu_ps(ch + 2 * l1ido * kV, b.c3);
      _mm512_storeu_ps(ch + 3 * l1ido * kV, b.c4);
    }
    return;
  }
  for (std::size_t k = 0; k < ps.l1; ++k) {
    const float *cc = in + k * 4 * ido * kV;
    float *ch = out + k * ido * kV;
    const float *w = tw;
    for (std::size_t i = 0; i < ido; i += 4, w += 6 * 16) {
      const Butterfly4 b = butterfly4(_mm512_loadu_ps(cc + i * kV), _mm512_loadu_ps(cc + (i + ido) * kV),
                                      _mm512_loadu_ps(cc + (i + 2 * ido) * kV),
                                      _mm512_loadu_ps(cc + (i + 3 * ido) * kV), fsign);
      _mm512_storeu_ps(ch + i * kV, b.c0);
      _mm512_storeu_ps(ch + (i + l1ido) * kV, cmul(b.c2, _mm512_loadu_ps(w), _mm512_loadu_ps(w + 16)));
      _mm512_storeu_ps(ch + (i + 2 * l1ido) * kV, cmul(b.c3, _mm512_loadu_ps(w + 32), _mm512_loadu_ps(w + 48)));
      _mm512_storeu_ps(ch + (i + 3 * l1ido) * kV, cmul(b.c4, _mm512_loadu_ps(w + 64), _mm512_loadu_ps(w + 80)));
    }
  }
}

// passf2_ps with ido > 2: ch[i] = x0 + x1, ch[i + l1 ido] = (x0 - x1) w.
void pass2(const PsdPffft::Pass &ps, const float *tw, const float *in, float *out) {
  const std::size_t ido = ps.ido, l1ido = ps.l1 * ido;
  for (std::size_t k = 0; k < ps.l1; ++k) {
    const float *cc = in + k * 2 * ido * kV;
    float *ch = out + k * ido * kV;
    const float *w = tw;
    for (std::size_t i = 0; i < ido; i += 4, w += 2 * 16) {
      const __m512 x0 = _mm512_loadu_ps(cc + i * kV), x1 = _mm512_loadu_ps(cc + (i + ido) * kV);
      _mm512_storeu_ps(ch + i * kV, _mm512_add_ps(x0, x1));
      _mm512_storeu_ps(ch + (i + l1ido) * kV, cmul(_mm512_sub_ps(x0, x1), _mm512_loadu_ps(w), _mm512_loadu_ps(w + 16)));
    }
  }
}

// 4x4 transpose of 128-bit lanes: out[r] lane b = in[b] lane r.
inline void transpose_lanes(const __m512 in[4], __m512 out[4]) {
  const __m512 t0 = _mm512_shuffle_f32x4(in[0], in[1], 0x44), t1 = _mm512_shuffle_f32x4(in[0], in[1], 0xEE);
  const __m512 t2 = _mm512_shuffle_f32x4(in[2], in[3], 0x44), t3 = _mm512_shuffle_f32x4(in[2], in[3], 0xEE);
  out[0] = _mm512_shuffle_f32x4(t0, t2, 0x88);
  out[1] = _mm512_shuffle_f32x4(t0, t2, 0xDD);
  out[2] = _mm512_shuffle_f32x4(t1, t3, 0x88);
  out[3] = _mm512_shuffle_f32x4(t1, t3, 0xDD);
}

// _MM_TRANSPOSE4_PS in every 128-bit lane.
inline void transpose4(__m512 &x0, __m512 &x1, __m512 &x2, __m512 &x3) {
  const __m512 t0 = _mm512_unpacklo_ps(x0, x1), t1 = _mm512_unpacklo_ps(x2, x3);
  const __m512 t2 = _mm512_unpackhi_ps(x0, x1), t3 = _mm512_unpackhi_ps(x2, x3);
  x0 = _mm512_castpd_ps(_mm512_unpacklo_pd(_mm512_castps_pd(t0), _mm512_castps_pd(t1)));
  x1 = _mm512_castpd_ps(_mm512_unpackhi_pd(_mm512_castps_pd(t0), _mm512_castps_pd(t1)));
  x2 = _mm512_castpd_ps(_mm512_unpacklo_pd(_mm512_castps_pd(t2), _mm512_castps_pd(t3)));
  x3 = _mm512_castpd_ps(_mm512_unpackhi_pd(_mm512_castps_pd(t2), _mm512_castps_pd(t3)));
}

// VCPLXMUL on separate real and imaginary registers.
inline void cmul_split(__m512 &ar, __m512 &ai, __m512 br, __m512 bi) {
  const __m512 tmp = _mm512_mul_ps(ar, bi);
  ar = _mm512_sub_ps(_mm512_mul_ps(ar, br), _mm512_mul_ps(ai, bi));
  ai = _mm512_add_ps(_mm512_mul_ps(ai, br), tmp);
}

// pffft_cplx_finalize for four blocks at a time, then each output vector
// pair's power re * re + im * im straight to its DC-centred bins: block k's
// pair m holds bins 4 (k + m nfft / 16) on, so four blocks fill sixteen
// adjacent bins.
void finalize_power(const PsdPffft &t, const float *in, float *p) {
  const std::size_t nfft = t.nfft, quarter = nfft / 16, h = nfft / 2, mask = nfft - 1;
  const float *e = t.e4.data();
  for (std::size_t g = 0; g < quarter / 4; ++g, e += 6 * 16) {
    const float *blk = in + g * 4 * 8 * kV;
    __m512 lo[4], hi[4], a[4], b[4];
    for (int j = 0; j < 4; ++j) {
      lo[j] = _mm512_loadu_ps(blk + j * 8 * kV);
      hi[j] = _mm512_loadu_ps(blk + j * 8 * kV + 16);
    }
    transpose_lanes(lo, a);  // r0 i0 r1 i1
    transpose_lanes(hi, b);  // r2 i2 r3 i3
    __m512 r0 = a[0], i0 = a[1], r1 = a[2], i1 = a[3], r2 = b[0], i2 = b[1], r3 = b[2], i3 = b[3];
    transpose4(r0, r1, r2, r3);
    transpose4(i0, i1, i2, i3);
    cmul_split(r1, i1, _mm512_loadu_ps(e), _mm512_loadu_ps(e + 16));
    cmul_split(r2, i2, _mm512_loadu_ps(e + 32), _mm512_loadu_ps(e + 48));
    cmul_split(r3, i3, _mm512_loadu_ps(e + 64), _mm512_loadu_ps(e + 80));
    const __m512 sr0 = _mm512_add_ps(r0, r2), dr0 = _mm512_sub_ps(r0, r2);
    const __m512 sr1 = _mm512_add_ps(r1, r3), dr1 = _mm512_sub_ps(r1, r3);
    const __m512 si0 = _mm512_add_ps(i0, i2), di0 = _mm512_sub_ps(i0, i2);
    const __m512 si1 = _mm512_add_ps(i1, i3), di1 = _mm512_sub_ps(i1, i3);
    const __m512 re[4] = {_mm512_add_ps(sr0, sr1), _mm512_add_ps(dr0, di1), _mm512_sub_ps(sr0, sr1),
                          _mm512_sub_ps(dr0, di1)};
    const __m512 im[4] = {_mm512_add_ps(si0, si1), _mm512_sub_ps(di0, dr1), _mm512_sub_ps(si0, si1),
                          _mm512_add_ps(di0, dr1)};
    for (std::size_t m = 0; m < 4; ++m) {
      const __m512 pw = _mm512_add_ps(_mm512_mul_ps(re[m], re[m]), _mm512_mul_ps(im[m], im[m]));
      _mm512_storeu_ps(p + ((16 * g + 4 * m * quarter + h) & mask), pw);
    }
  }
}

// The segment times the window into PFFFT's split order: sample j's real
// part at 8 (j / 4) + j % 4, its imaginary part four floats later. True
// when the segment holds a NaN.
bool window_split(const cf32 *x, const float *w, std::size_t n, float *s) {
  const __m512i pairs = _mm512_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7);
  const __m512i split = _mm512_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7, 8, 10, 12, 14, 9, 11, 13, 15);
  __mmask16 nan = 0;
  std::size_t j = 0;
  for (; j + 8 <= n; j += 8) {
    const __m512 c = _mm512_permutexvar_ps(pairs, _mm512_castps256_ps512(_mm256_loadu_ps(w + j)));
    const __m512 xv = _mm512_loadu_ps(reinterpret_cast<const float *>(x + j));
    nan |= _mm512_cmp_ps_mask(xv, xv, _CMP_UNORD_Q);
    _mm512_storeu_ps(s + 2 * j, _mm512_permutexvar_ps(split, _mm512_mul_ps(xv, c)));
  }
  bool seen = nan != 0;
  for (; j < n; ++j) {
    seen = seen || x[j].re != x[j].re || x[j].im != x[j].im;
    s[8 * (j / 4) + j % 4] = x[j].re * w[j];
    s[8 * (j / 4) + 4 + j % 4] = x[j].im * w[j];
  }
  return seen;
}

}  // namespace

bool psd_pffft_power_avx512(PsdPffft &t, const cf32 *x, const float *w, std::size_t seg_len, float *work_a,
                            float *work_b, float *p) noexcept {
  if (window_split(x, w, seg_len, t.split.data())) return false;
  const float *in = t.split.data();
  float *bufs[2] = {work_a, work_b};
  for (int i = 0; i < t.num_passes; ++i) {
    const PsdPffft::Pass &ps = t.passes[i];
    float *out = bufs[i % 2];
    if (ps.radix == 4)
      pass4(ps, t.twiddles.data() + ps.tw, in, out);
    else
      pass2(ps, t.twiddles.data() + ps.tw, in, out);
    in = out;
  }
  finalize_power(t, in, p);
  return true;
}

}  // namespace qn
