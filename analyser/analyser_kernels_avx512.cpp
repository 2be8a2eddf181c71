// The kernels for AVX-512 (F, DQ). Each lane computes the scalar
// reference's expression in its order.
#include <immintrin.h>

#include <type_traits>
#include <utility>

#include "analyser/analyser_kernels.hpp"
#include "analyser/analyser_kernels_body.hpp"

namespace {

// Lanes of v holding a NaN or an infinity.
inline __mmask16 nonfinite_mask(__m512 v) { return _mm512_fpclass_ps_mask(v, 0x01 | 0x08 | 0x10 | 0x80); }

// The mix is the first pass over input that usually comes from DRAM: the
// hardware prefetcher alone leaves the loop waiting on it, so each pass asks
// for the line this far ahead (a prefetch past the end of the input is
// harmless; it never faults).
constexpr std::size_t kMixPrefetchBytes = 4096;
inline void prefetch_input(const float *xf) {
  _mm_prefetch(reinterpret_cast<const char *>(xf) + kMixPrefetchBytes, _MM_HINT_T0);
}

// Eight mixed samples as sixteen floats in the order `out` picks from
// (re 0..7, im 0..7). The products run on split parts (re and im in
// separate registers), so only the layout changes need shuffles; each part
// is the scalar reference's expression: lo = anchor * table, y = x * lo.
inline __m512 mix8(const float *xf, const double *tf, __m512d ar, __m512d ai, __m512i out) {
  const __m512i split_x = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15);
  const __m512i even_pd = _mm512_setr_epi64(0, 2, 4, 6, 8, 10, 12, 14);
  const __m512i odd_pd = _mm512_setr_epi64(1, 3, 5, 7, 9, 11, 13, 15);
  const __m512 xs = _mm512_permutexvar_ps(split_x, _mm512_loadu_ps(xf));  // xr 0..7, xi 0..7
  const __m512d xr = _mm512_cvtps_pd(_mm512_castps512_ps256(xs));
  const __m512d xi = _mm512_cvtps_pd(_mm512_extractf32x8_ps(xs, 1));
  const __m512d t0 = _mm512_loadu_pd(tf), t1 = _mm512_loadu_pd(tf + 8);
  const __m512d tr = _mm512_permutex2var_pd(t0, even_pd, t1), ti = _mm512_permutex2var_pd(t0, odd_pd, t1);
  const __m512d lr = _mm512_sub_pd(_mm512_mul_pd(ar, tr), _mm512_mul_pd(ai, ti));
  const __m512d li = _mm512_add_pd(_mm512_mul_pd(ar, ti), _mm512_mul_pd(ai, tr));
  const __m256 yr = _mm512_cvtpd_ps(_mm512_sub_pd(_mm512_mul_pd(xr, lr), _mm512_mul_pd(xi, li)));
  const __m256 yi = _mm512_cvtpd_ps(_mm512_add_pd(_mm512_mul_pd(xr, li), _mm512_mul_pd(xi, lr)));
  return _mm512_permutex2var_ps(_mm512_castps256_ps512(yr), out, _mm512_castps256_ps512(yi));
}

bool mix_avx512(const cf32 *x, std::size_t n, const cf64 *table, double ar, double ai, cf32 *y) {
  const float *xf = reinterpret_cast<const float *>(x);
  const double *tf = reinterpret_cast<const double *>(table);
  float *yf = reinterpret_cast<float *>(y);
  const __m512d are = _mm512_set1_pd(ar), aim = _mm512_set1_pd(ai);
  // Interleaved: re k at 2k, im k at 2k + 1 (index 16 + k picks im k).
  const __m512i inter = _mm512_setr_epi32(0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
  const std::size_t whole = n / 8 * 8;
  __mmask16 hit = 0;
  for (std::size_t i = 0; i < whole; i += 8) {
    prefetch_input(xf + 2 * i);
    const __m512 v = mix8(xf + 2 * i, tf + 2 * i, are, aim, inter);
    _mm512_storeu_ps(yf + 2 * i, v);
    hit |= nonfinite_mask(v);
  }
  const bool tail = mix_body(x + whole, n - whole, table + whole, ar, ai, y + whole);
  return tail || hit != 0;
}

bool mix_split_avx512(const cf32 *x, std::size_t n, const cf64 *table, double ar, double ai, cf32 *even,
                      cf32 *odd) {
  const float *xf = reinterpret_cast<const float *>(x);
  const double *tf = reinterpret_cast<const double *>(table);
  const __m512d are = _mm512_set1_pd(ar), aim = _mm512_set1_pd(ai);
  // Even samples (0, 2, 4, 6) interleaved in the low half, odd ones in the high.
  const __m512i split = _mm512_setr_epi32(0, 16, 2, 18, 4, 20, 6, 22, 1, 17, 3, 19, 5, 21, 7, 23);
  const std::size_t whole = n / 8 * 8;
  __mmask16 hit = 0;
  for (std::size_t i = 0; i < whole; i += 8) {
    prefetch_input(xf + 2 * i);
    const __m512 v = mix8(xf + 2 * i, tf + 2 * i, are, aim, split);
    _mm256_storeu_ps(reinterpret_cast<float *>(even + i / 2), _mm512_castps512_ps256(v));
    _mm256_storeu_ps(reinterpret_cast<float *>(odd + i / 2), _mm512_extractf32x8_ps(v, 1));
    hit |= nonfinite_mask(v);
  }
  const bool tail = mix_split_body(x + whole, n - whole, table + whole, ar, ai, even + whole / 2, odd + whole / 2);
  return tail || hit != 0;
}

// The 16 floats starting S floats into block a (and running on into b):
// an in-register shift, so that a sliding window costs no load.
template <int S>
inline __m512 window_at(__m512 a, __m512 b) {
  if constexpr (S == 0) {
    return a;
  } else {
    return _mm512_castsi512_ps(_mm512_alignr_epi32(_mm512_castps_si512(b), _mm512_castps_si512(a), S));
  }
}

template <std::size_t... J, class F>
inline void unroll(std::index_sequence<J...>, F &&f) {
  (f(std::integral_constant<int, J>{}), ...);
}

// Thirty-two outputs per pass: four registers of eight outputs (re, im)
// whose accumulators stay put while the taps sweep them, then eight per
// pass, then the rest. store(t0, m, v, len) takes outputs t0 + 8m ..
// t0 + 8m + len - 1 (len <= 8) from v.
//
// Tap k reads the windows lo + 2k and hi - 2k, one sample further each
// tap; as loads, nearly every one straddles two cache lines and the loads
// set the pace. The lo side goes in groups of eight taps (sixteen floats,
// one register of shift): each group loads five blocks and takes its
// windows by in-register shifts; the hi side stays loads (measured: shifts
// on both sides leave the shuffle unit the bottleneck). Every float read
// lies inside the samples the pass covers, and every output is still the
// scalar sum in tap order.
template <class Store>
void halfband_passes(const float *taps, std::size_t pairs, float centre, const cf32 *a, const cf32 *b,
                            std::size_t hist, std::size_t count, Store &&store) {
  const std::size_t whole = count / 32 * 32;
  const float *af = reinterpret_cast<const float *>(a);
  const float *bf = reinterpret_cast<const float *>(b);
  const __m512 c = _mm512_set1_ps(centre);
  for (std::size_t t0 = 0; t0 < whole; t0 += 32) {
    const std::size_t newest = hist + t0;
    const float *lo = bf + 2 * (newest + 1 - 2 * pairs);
    const float *hi = bf + 2 * newest;
    // Group g: L[m] = lo + 16 (g + m), m = 0..4; tap 8g + j takes register
    // m from L[m], L[m + 1] at shift 2j.
    // L[4] is the next group's L[3]; in the last group it holds only the
    // floats the shifts reach (2j for its last tap j), a masked load, so
    // nothing past the pass's samples is read.
    auto fifth = [&](std::size_t g) {
      if (8 * (g + 1) < pairs) return _mm512_loadu_ps(lo + 16 * (g + 4));
      const std::size_t last = pairs - 1 - 8 * g;
      return _mm512_maskz_loadu_ps(static_cast<__mmask16>((1u << (2 * last)) - 1), lo + 16 * (g + 4));
    };
    __m512 L[5];
    for (int m = 0; m < 4; ++m) L[m] = _mm512_loadu_ps(lo + 16 * m);
    L[4] = fifth(0);
    __m512 r[4];
    for (std::size_t g = 0; 8 * g < pairs; ++g) {
      unroll(std::make_index_sequence<8>{}, [&](auto jc) {
        constexpr int j = decltype(jc)::value;
        const std::size_t k = 8 * g + j;
        if (k >= pairs) return;
        const __m512 gk = _mm512_set1_ps(taps[k]);
        for (int m = 0; m < 4; ++m) {
          const __m512 l = window_at<2 * j>(L[m], L[m + 1]);
          const __m512 p = _mm512_mul_ps(gk, _mm512_add_ps(l, _mm512_loadu_ps(hi - 2 * k + 16 * m)));
          r[m] = k == 0 ? p : _mm512_add_ps(r[m], p);
        }
      });
      if (8 * (g + 1) >= pairs) break;
      for (int m = 0; m < 4; ++m) L[m] = L[m + 1];
      L[4] = fifth(g + 1);
    }
    const float *cp = af + 2 * (newest + 1 - pairs);
    store(t0, 0, _mm512_add_ps(r[0], _mm512_mul_ps(c, _mm512_loadu_ps(cp))), 8);
    store(t0, 1, _mm512_add_ps(r[1], _mm512_mul_ps(c, _mm512_loadu_ps(cp + 16))), 8);
    store(t0, 2, _mm512_add_ps(r[2], _mm512_mul_ps(c, _mm512_loadu_ps(cp + 32))), 8);
    store(t0, 3, _mm512_add_ps(r[3], _mm512_mul_ps(c, _mm512_loadu_ps(cp + 48))), 8);
  }
  // Then eight outputs (one register) per pass, and the last few in one
  // more with masked loads and stores: the lanes past the end read nothing
  // and are not written.
  for (std::size_t t0 = whole; t0 < count; t0 += 8) {
    const std::size_t len = count - t0 < 8 ? count - t0 : 8;
    const __mmask16 lanes = static_cast<__mmask16>((1u << (2 * len)) - 1);
    const std::size_t newest = hist + t0;
    const float *lo = bf + 2 * (newest + 1 - 2 * pairs);
    const float *hi = bf + 2 * newest;
    __m512 r0 = _mm512_mul_ps(_mm512_set1_ps(taps[0]), _mm512_add_ps(_mm512_maskz_loadu_ps(lanes, lo),
                                                                     _mm512_maskz_loadu_ps(lanes, hi)));
    for (std::size_t k = 1; k < pairs; ++k)
      r0 = _mm512_add_ps(r0, _mm512_mul_ps(_mm512_set1_ps(taps[k]),
                                           _mm512_add_ps(_mm512_maskz_loadu_ps(lanes, lo + 2 * k),
                                                         _mm512_maskz_loadu_ps(lanes, hi - 2 * k))));
    const float *cp = af + 2 * (newest + 1 - pairs);
    store(t0, 0, _mm512_add_ps(r0, _mm512_mul_ps(c, _mm512_maskz_loadu_ps(lanes, cp))), len);
  }
}

void halfband_avx512(const float *taps, std::size_t pairs, float centre, const cf32 *a, const cf32 *b,
                     std::size_t hist, std::size_t count, cf32 *out) {
  float *of = reinterpret_cast<float *>(out);
  auto store = [of](std::size_t t0, std::size_t m, __m512 v, std::size_t len) {
    _mm512_mask_storeu_ps(of + 2 * (t0 + 8 * m), static_cast<__mmask16>((1u << (2 * len)) - 1), v);
  };
  halfband_passes(taps, pairs, centre, a, b, hist, count, store);
}

void halfband_split_avx512(const float *taps, std::size_t pairs, float centre, const cf32 *a, const cf32 *b,
                           std::size_t hist, std::size_t count, cf32 *even, cf32 *odd) {
  float *ef = reinterpret_cast<float *>(even), *odf = reinterpret_cast<float *>(odd);
  // Even outputs (0, 2, 4, 6) of a register to its low half, odd ones to the high.
  const __m512i split = _mm512_setr_epi32(0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15);
  auto store = [&](std::size_t t0, std::size_t m, __m512 v, std::size_t len) {
    const __m512 w = _mm512_permutexvar_ps(split, v);
    const std::size_t at = (t0 + 8 * m) / 2;  // t0 + 8m is even
    const __mmask8 e = static_cast<__mmask8>((1u << (2 * ((len + 1) / 2))) - 1);
    const __mmask8 o = static_cast<__mmask8>((1u << (2 * (len / 2))) - 1);
    _mm256_mask_storeu_ps(ef + 2 * at, e, _mm512_castps512_ps256(w));
    _mm256_mask_storeu_ps(odf + 2 * at, o, _mm512_extractf32x8_ps(w, 1));
  };
  halfband_passes(taps, pairs, centre, a, b, hist, count, store);
}

// db_one on sixteen lanes, the same integer and float steps in the same
// order.
inline __m512 db16(__m512 p) {
  const __m512i bits = _mm512_max_epi32(_mm512_castps_si512(p), _mm512_set1_epi32(0x1E3CE508));
  __m512i e = _mm512_sub_epi32(_mm512_srai_epi32(bits, 23), _mm512_set1_epi32(127));
  __m512i mbits = _mm512_or_si512(_mm512_and_si512(bits, _mm512_set1_epi32(0x007FFFFF)),
                                  _mm512_set1_epi32(0x3F800000));
  const __mmask16 big = _mm512_cmpgt_epi32_mask(mbits, _mm512_set1_epi32(0x3FB504F3));
  mbits = _mm512_mask_sub_epi32(mbits, big, mbits, _mm512_set1_epi32(1 << 23));
  e = _mm512_mask_add_epi32(e, big, e, _mm512_set1_epi32(1));
  const __m512 m = _mm512_castsi512_ps(mbits), one = _mm512_set1_ps(1.0f);
  const __m512 sv = _mm512_div_ps(_mm512_sub_ps(m, one), _mm512_add_ps(m, one));
  const __m512 s2 = _mm512_mul_ps(sv, sv);
  __m512 series = _mm512_add_ps(_mm512_set1_ps(1.0f / 7), _mm512_mul_ps(s2, _mm512_set1_ps(1.0f / 9)));
  series = _mm512_add_ps(_mm512_set1_ps(1.0f / 5), _mm512_mul_ps(s2, series));
  series = _mm512_add_ps(_mm512_set1_ps(1.0f / 3), _mm512_mul_ps(s2, series));
  series = _mm512_mul_ps(s2, series);
  const __m512 log_m = _mm512_mul_ps(_mm512_mul_ps(_mm512_set1_ps(8.68588963807f), sv), _mm512_add_ps(one, series));
  return _mm512_add_ps(_mm512_mul_ps(_mm512_set1_ps(3.01029995664f), _mm512_cvtepi32_ps(e)), log_m);
}

// (re * re + im * im) * scale in double, rounded to float, on sixteen lanes.
inline __m512 power16(__m512 re, __m512 im, __m512d scale) {
  auto half = [&](__m256 r, __m256 i) {
    const __m512d rd = _mm512_cvtps_pd(r), id = _mm512_cvtps_pd(i);
    return _mm512_cvtpd_ps(_mm512_mul_pd(_mm512_add_pd(_mm512_mul_pd(rd, rd), _mm512_mul_pd(id, id)), scale));
  };
  const __m256 lo = half(_mm512_castps512_ps256(re), _mm512_castps512_ps256(im));
  const __m256 hi = half(_mm512_extractf32x8_ps(re, 1), _mm512_extractf32x8_ps(im, 1));
  return _mm512_insertf32x8(_mm512_castps256_ps512(lo), hi, 1);
}

// Four registers of bins per pass: the logarithm is one long dependent
// chain per register, and independent chains keep the units busy.
void power_db_split_avx512(const float *re, const float *im, std::size_t n, double scale, const float *off,
                           float *out) {
  const __m512d sc = _mm512_set1_pd(scale);
  constexpr std::size_t kRegs = 4;
  const std::size_t whole = n / (16 * kRegs) * (16 * kRegs);
  for (std::size_t i = 0; i < whole; i += 16 * kRegs) {
    __m512 p[kRegs];
    for (std::size_t r = 0; r < kRegs; ++r)
      p[r] = power16(_mm512_loadu_ps(re + i + 16 * r), _mm512_loadu_ps(im + i + 16 * r), sc);
    for (std::size_t r = 0; r < kRegs; ++r)
      _mm512_storeu_ps(out + i + 16 * r, _mm512_add_ps(db16(p[r]), _mm512_loadu_ps(off + i + 16 * r)));
  }
  power_db_split_body(re + whole, im + whole, n - whole, scale, off + whole, out + whole);
}

// The same on interleaved bins: each register's re and im parts split by
// one shuffle each.
void power_db_avx512(const cf32 *X, std::size_t n, double scale, const float *off, float *out) {
  const float *xf = reinterpret_cast<const float *>(X);
  const __m512d sc = _mm512_set1_pd(scale);
  const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
  const __m512i odd = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
  constexpr std::size_t kRegs = 4;
  const std::size_t whole = n / (16 * kRegs) * (16 * kRegs);
  for (std::size_t i = 0; i < whole; i += 16 * kRegs) {
    __m512 p[kRegs];
    for (std::size_t r = 0; r < kRegs; ++r) {
      const __m512 a = _mm512_loadu_ps(xf + 2 * (i + 16 * r)), b = _mm512_loadu_ps(xf + 2 * (i + 16 * r) + 16);
      p[r] = power16(_mm512_permutex2var_ps(a, even, b), _mm512_permutex2var_ps(a, odd, b), sc);
    }
    for (std::size_t r = 0; r < kRegs; ++r)
      _mm512_storeu_ps(out + i + 16 * r, _mm512_add_ps(db16(p[r]), _mm512_loadu_ps(off + i + 16 * r)));
  }
  power_db_body(X + whole, n - whole, scale, off + whole, out + whole);
}

void db_avx512(const float *p, const float *off, std::size_t n, float *out) {
  constexpr std::size_t kRegs = 4;
  const std::size_t whole = n / (16 * kRegs) * (16 * kRegs);
  for (std::size_t i = 0; i < whole; i += 16 * kRegs)
    for (std::size_t r = 0; r < kRegs; ++r)
      _mm512_storeu_ps(out + i + 16 * r,
                       _mm512_add_ps(db16(_mm512_loadu_ps(p + i + 16 * r)), _mm512_loadu_ps(off + i + 16 * r)));
  db_body(p + whole, off + whole, n - whole, out + whole);
}

}  // namespace

namespace qn {
namespace detail {
const AnalyserKernels kAnalyserAvx512{
    mix_avx512, mix_split_avx512, halfband_avx512, halfband_split_avx512,
    db_avx512, window_body, power_body, power_db_avx512,
    window_split_body, power_split_body, power_db_split_avx512};
}
}  // namespace qn
