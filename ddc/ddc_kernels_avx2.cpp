// Built with -mavx2 (no FMA): products and sums stay separately rounded.
#include <immintrin.h>

#include "ddc/ddc_kernels.hpp"
#include "primitives/lo.hpp"

namespace qn {

namespace {

// Mixes four samples with their oscillator (cos, sin) pairs.
// Lanes of the result: (re0, im0, re1, im1 | re2, im2, re3, im3).
inline __m256 mix4(const cf32 *in, __m256 lo) {
  const __m256 x = _mm256_loadu_ps(reinterpret_cast<const float *>(in));
  const __m256 x_re = _mm256_moveldup_ps(x);
  const __m256 x_im = _mm256_movehdup_ps(x);
  const __m256 lo_swapped = _mm256_permute_ps(lo, 0xB1);
  // addsub: (x.re*lo.re - x.im*lo.im, x.re*lo.im + x.im*lo.re), scalar roundings.
  return _mm256_addsub_ps(_mm256_mul_ps(x_re, lo), _mm256_mul_ps(x_im, lo_swapped));
}

inline __m128i load_pair(std::uint32_t p) {
  return _mm_loadl_epi64(reinterpret_cast<const __m128i *>(lo_pair_lut + lo_pair_slot(p >> 16)));
}

}  // namespace

// Four samples per iteration. The (cos, sin) pairs come by plain 8-byte
// loads: on some cores gathers cost more than the separate loads.
std::uint32_t ddc_osc_mix_avx2(const cf32 *in, cf32 *out, std::size_t n, std::uint32_t phase,
                               std::uint32_t step) {
  std::size_t i = 0;
  const std::uint32_t step4 = 4 * step;
  for (; i + 8 <= n; i += 8) {
    // Two independent phase chains, four samples apart.
    const std::uint32_t p0 = phase, p1 = p0 + step, p2 = p1 + step, p3 = p2 + step;
    const std::uint32_t q0 = p0 + step4, q1 = p1 + step4, q2 = p2 + step4, q3 = p3 + step4;
    const __m128i lo01 = _mm_unpacklo_epi64(load_pair(p0), load_pair(p1));  // (c0, s0, c1, s1)
    const __m128i lo23 = _mm_unpacklo_epi64(load_pair(p2), load_pair(p3));  // (c2, s2, c3, s3)
    const __m128i lo45 = _mm_unpacklo_epi64(load_pair(q0), load_pair(q1));
    const __m128i lo67 = _mm_unpacklo_epi64(load_pair(q2), load_pair(q3));
    _mm256_storeu_ps(reinterpret_cast<float *>(out + i), mix4(in + i, _mm256_castsi256_ps(_mm256_set_m128i(lo23, lo01))));
    _mm256_storeu_ps(reinterpret_cast<float *>(out + i + 4),
                     mix4(in + i + 4, _mm256_castsi256_ps(_mm256_set_m128i(lo67, lo45))));
    phase = q3 + step;
  }
  return ddc_osc_mix_scalar(in + i, out + i, n - i, phase, step);
}

}  // namespace qn
