// Built with -mavx512f -mavx512bw -mavx512dq -mavx512vl (no contraction):
// products and sums stay separately rounded.
#include <immintrin.h>

#include <cstdint>

#include "ddc/ddc_kernels.hpp"
#include "primitives/lo.hpp"

namespace qn {

namespace {

// Mixes eight samples with their oscillator (cos, sin) pairs. AVX-512 has
// no addsub: the sum everywhere, then the difference in the real lanes, so
// each lane is the same single rounded operation as the scalar reference
// (a negated product added would flip the sign of a NaN it passes through).
inline __m512 mix8(const cf32 *in, __m512 lo) {
  const __m512 x = _mm512_loadu_ps(reinterpret_cast<const float *>(in));
  const __m512 p = _mm512_mul_ps(_mm512_moveldup_ps(x), lo);
  const __m512 q = _mm512_mul_ps(_mm512_movehdup_ps(x), _mm512_permute_ps(lo, 0xB1));
  return _mm512_mask_sub_ps(_mm512_add_ps(p, q), static_cast<__mmask16>(0x5555), p, q);
}

// lo_pair_slot for sixteen phases at once.
inline __m512i pair_slots(__m512i phase) {
  const __m512i k = _mm512_srli_epi32(phase, 16);
  return _mm512_add_epi32(k, _mm512_slli_epi32(_mm512_srli_epi32(k, 9), 3));
}

// How far ahead the input is fetched: the stream usually comes from DRAM
// and the hardware prefetcher alone leaves the loop waiting for it. 2 KiB
// suited a Xeon with AVX-512 (+10 % at the median offset); on a Zen 5 core
// 4 KiB gave another 10-15 % on the mix (interleaved runs, 8 KiB no better),
// so the larger distance is kept.
constexpr std::uintptr_t kInputAheadBytes = 4096;

inline void prefetch_input(const cf32 *at) {
  // An address past the end is fine for a prefetch; integer arithmetic
  // keeps it from being an out-of-range pointer.
  const std::uintptr_t a = reinterpret_cast<std::uintptr_t>(at) + kInputAheadBytes;
  _mm_prefetch(reinterpret_cast<const char *>(a), _MM_HINT_T0);
  _mm_prefetch(reinterpret_cast<const char *>(a + 64), _MM_HINT_T0);
}

}  // namespace

// Sixteen samples per iteration; the sixteen phases step as one vector
// (integer adds, exact mod 2^32) and the pairs come by two 8-lane gathers,
// which measured faster here than sixteen 8-byte loads merged by shuffles
// (the merges compete with the mix for the shuffle port).
std::uint32_t ddc_osc_mix_avx512(const cf32 *in, cf32 *out, std::size_t n, std::uint32_t phase,
                                 std::uint32_t step) {
  const __m512i lanes = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  __m512i ph = _mm512_add_epi32(_mm512_set1_epi32(static_cast<int>(phase)),
                                _mm512_mullo_epi32(lanes, _mm512_set1_epi32(static_cast<int>(step))));
  const __m512i step16 = _mm512_set1_epi32(static_cast<int>(16u * step));
  const double *base = reinterpret_cast<const double *>(lo_pair_lut);
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    prefetch_input(in + i);
    const __m512i slot = pair_slots(ph);
    const __m512d lo0 = _mm512_i32gather_pd(_mm512_castsi512_si256(slot), base, 8);
    const __m512d lo1 = _mm512_i32gather_pd(_mm512_extracti64x4_epi64(slot, 1), base, 8);
    _mm512_storeu_ps(reinterpret_cast<float *>(out + i), mix8(in + i, _mm512_castpd_ps(lo0)));
    _mm512_storeu_ps(reinterpret_cast<float *>(out + i + 8), mix8(in + i + 8, _mm512_castpd_ps(lo1)));
    ph = _mm512_add_epi32(ph, step16);
  }
  return ddc_osc_mix_scalar(in + i, out + i, n - i, phase + static_cast<std::uint32_t>(i) * step, step);
}

}  // namespace qn
