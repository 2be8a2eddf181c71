// Built with -mavx512f (no contraction): the fused operations below are the
// explicit ones of the replayed code, every other product and sum is rounded
// on its own.
#include <immintrin.h>

#include <cmath>
#include <cstdint>

#include "specan/log10f_replica.hpp"
#include "specan/specan_db.hpp"

namespace qn {

namespace {
using namespace log10f_consts;

// logf of eight reduced arguments (bits rx, table index j, exponent e).
inline __m256 logf8(__m256i rx, __m256i j, __m256i e, __m512d invc_lo, __m512d invc_hi, __m512d logc_lo,
                    __m512d logc_hi, __m256i tmp_mask) {
  const __m512i j64 = _mm512_cvtepu32_epi64(j);
  // The low three bits of j pick the lane and bit 3 picks the register, so j = 10 reads
  // invc_hi[2], which is kInvc[10].
  const __m512d invc = _mm512_permutex2var_pd(invc_lo, j64, invc_hi);
  const __m512d logc = _mm512_permutex2var_pd(logc_lo, j64, logc_hi);
  // Taking tmp's exponent bits away leaves z near 1: rx = 0x3f000000 (0.5) has tmp_mask 0xff800000
  // and e = -1, and iz becomes 0x3f800000, so z = 1.0.
  const __m256i iz = _mm256_sub_epi32(rx, tmp_mask);
  const __m512d z = _mm512_cvtps_pd(_mm256_castsi256_ps(iz));
  const __m512d r = _mm512_fmadd_pd(z, invc, _mm512_set1_pd(-1.0));
  const __m512d y0 = _mm512_fmadd_pd(_mm512_cvtepi32_pd(e), _mm512_set1_pd(kLn2), logc);
  __m512d p = _mm512_fmadd_pd(r, _mm512_set1_pd(kA1), _mm512_set1_pd(kA2));
  const __m512d r2 = _mm512_mul_pd(r, r);
  const __m512d s = _mm512_add_pd(r, y0);
  p = _mm512_fmadd_pd(r2, _mm512_set1_pd(kA0), p);
  return _mm512_cvtpd_ps(_mm512_fmadd_pd(r2, p, s));
}

// log10f of the lanes of x in `live`; lanes that are not positive normal
// numbers go to the C library one by one.
inline __m512 log10f16(__m512 x, __mmask16 live) {
  const __m512i hx = _mm512_castps_si512(x);
  // One unsigned compare sorts out every special case: zero and subnormals wrap to large values,
  // while infinity, NaN and negatives land at or above 0x7f000000.
  const __mmask16 normal = _mm512_mask_cmplt_epu32_mask(live, _mm512_sub_epi32(hx, _mm512_set1_epi32(0x00800000)),
                                                        _mm512_set1_epi32(0x7f000000));
  const __m512i k = _mm512_sub_epi32(_mm512_srli_epi32(hx, 23), _mm512_set1_epi32(127));
  // neg is 1 for x below 1, which puts rx in [0.5, 1) and raises the exponent by one to match:
  // 0.25 has k = -2 and becomes rx = 0.5 with y = -1, while 0.75 stays as it is with y = 0.
  const __m512i neg = _mm512_srli_epi32(k, 31);
  const __m512i rx = _mm512_or_si512(_mm512_and_si512(hx, _mm512_set1_epi32(0x007fffff)),
                                     _mm512_slli_epi32(_mm512_sub_epi32(_mm512_set1_epi32(127), neg), 23));
  const __m512 y = _mm512_cvtepi32_ps(_mm512_add_epi32(k, neg));

  const __m512i tmp = _mm512_sub_epi32(rx, _mm512_set1_epi32(0x3f330000));
  const __m512i j = _mm512_and_si512(_mm512_srli_epi32(tmp, 19), _mm512_set1_epi32(15));
  // The shift must be arithmetic, since rx below 0x3f330000 makes tmp negative and has to give e =
  // -1.
  const __m512i e = _mm512_srai_epi32(tmp, 23);
  const __m512i top = _mm512_and_si512(tmp, _mm512_set1_epi32(static_cast<int>(0xff800000u)));
  // These aligned loads fault unless both tables start on a 64-byte boundary.
  const __m512d invc_lo = _mm512_load_pd(kInvc), invc_hi = _mm512_load_pd(kInvc + 8);
  const __m512d logc_lo = _mm512_load_pd(kLogc), logc_hi = _mm512_load_pd(kLogc + 8);
  const __m256 l0 = logf8(_mm512_castsi512_si256(rx), _mm512_castsi512_si256(j), _mm512_castsi512_si256(e), invc_lo,
                          invc_hi, logc_lo, logc_hi, _mm512_castsi512_si256(top));
  const __m256 l1 = logf8(_mm512_extracti64x4_epi64(rx, 1), _mm512_extracti64x4_epi64(j, 1),
                          _mm512_extracti64x4_epi64(e, 1), invc_lo, invc_hi, logc_lo, logc_hi,
                          _mm512_extracti64x4_epi64(top, 1));
  // Joined as double lanes because inserting eight floats at once needs AVX-512DQ, beyond the
  // AVX-512F this is built for.
  __m512 l = _mm512_castpd_ps(
      _mm512_insertf64x4(_mm512_castps_pd(_mm512_castps256_ps512(l0)), _mm256_castps_pd(l1), 1));
  l = _mm512_mask_blend_ps(_mm512_cmpeq_epi32_mask(rx, _mm512_set1_epi32(0x3f800000)), l, _mm512_setzero_ps());

  const __m512 t = _mm512_add_ps(_mm512_mul_ps(l, _mm512_set1_ps(kIvln10)), _mm512_mul_ps(y, _mm512_set1_ps(kLog10_2lo)));
  __m512 out = _mm512_add_ps(t, _mm512_mul_ps(y, _mm512_set1_ps(kLog10_2hi)));

  // normal is clear in dead lanes too, so masking with live keeps padding out of the library
  // calls.
  const __mmask16 other = static_cast<__mmask16>(live & ~normal);
  if (other) {
    alignas(64) float xs[16], ys[16];
    _mm512_store_ps(xs, x);
    _mm512_store_ps(ys, out);
    for (unsigned b = 0; b < 16; ++b)
      if (other & (1u << b)) ys[b] = log10f(xs[b]);
    out = _mm512_load_ps(ys);
  }
  return out;
}

inline __mmask16 first_lanes(std::size_t count) {
  // The clamp matters because shifting by 32 or more is undefined; a count of 5 gives 0x1F.
  return count >= 16 ? static_cast<__mmask16>(0xFFFF) : static_cast<__mmask16>((1u << count) - 1u);
}

}  // namespace

// Must not consult log10f_replica_applies(): spot_check() calls this while that answer is still
// being decided, and asking again would re-enter the static's initialisation.
void log10f_replica_avx512(const float *x, float *y, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; i += 16) {
    // With n = 20 the second pass has mask 0x000F; masked-off lanes are neither read nor written,
    // so the arrays need no padding.
    const __mmask16 live = first_lanes(n - i);
    _mm512_mask_storeu_ps(y + i, live, log10f16(_mm512_maskz_loadu_ps(live, x + i), live));
  }
}

void specan_db_avx512(const float *p, std::size_t n, float g, float o, float *out) {
  if (!log10f_replica_applies()) {
    specan_db_scalar(p, n, g, o, out);
    return;
  }
  const __m512 g16 = _mm512_set1_ps(g), o16 = _mm512_set1_ps(o);
  const __m512 floor16 = _mm512_set1_ps(1e-20f), ten16 = _mm512_set1_ps(10.0f);
  for (std::size_t i = 0; i < n; i += 16) {
    const __mmask16 live = first_lanes(n - i);
    // Adding the floor after scaling turns zero power into 1e-20, a normal float that stays on the
    // vector path and gives about -200 dB before o.
    const __m512 v = _mm512_add_ps(_mm512_mul_ps(g16, _mm512_maskz_loadu_ps(live, p + i)), floor16);
    _mm512_mask_storeu_ps(out + i, live, _mm512_add_ps(_mm512_mul_ps(log10f16(v, live), ten16), o16));
  }
}

}  // namespace qn
