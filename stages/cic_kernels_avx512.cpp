// Built with -mavx512f -mavx512bw -mavx512dq -mavx512vl. The integrators
// advance eight samples at a time in closed form: from state (a0, a1, a2,
// a3) and codes q_1 .. q_8,
//   I0 = a0 + sum q_j
//   I1 = a1 + 8 a0 + sum (9 - j) q_j
//   I2 = a2 + 8 a1 + 36 a0 + sum C(10 - j, 2) q_j
//   I3 = a3 + 8 a2 + 36 a1 + 120 a0 + sum C(11 - j, 3) q_j
// which is the per-sample recursion unrolled; all of it is integer
// arithmetic modulo 2^64, so the registers (and every output) keep their
// exact values. The weighted sums of eight 16-bit codes stay below 2^25,
// so they are formed in 32-bit lanes: two blocks at a time by 16-bit
// multiply-adds of the codes less 32768 (which fit int16; the offset is
// added back to each sum), a last single block by 32-bit products. The
// loop is bound by the shuffle ports (the sums' reduction and the stage
// shifts), so the multiply-adds, which halve the reduction, pay.
#include <immintrin.h>

#include "stages/cic_kernels_sse.hpp"

namespace qn {

namespace {

// Sixteen floats (eight samples) to offset-binary codes, as the scalar
// quantiser: above range 65535, below range 0, NaN 32768.
inline __m512i quantise16(__m512 x, __mmask16 &bad) {
  const __mmask16 hi = _mm512_cmp_ps_mask(x, _mm512_set1_ps(kTopInRange), _CMP_GT_OQ);
  const __mmask16 lo = _mm512_cmp_ps_mask(x, _mm512_set1_ps(-2.0f), _CMP_LT_OQ);
  const __mmask16 nan = _mm512_cmp_ps_mask(x, x, _CMP_UNORD_Q);
  __m512i q = _mm512_add_epi32(_mm512_cvttps_epi32(_mm512_mul_ps(x, _mm512_set1_ps(16384.0f))),
                               _mm512_set1_epi32(32768));
  q = _mm512_mask_mov_epi32(q, hi, _mm512_set1_epi32(65535));
  q = _mm512_mask_mov_epi32(q, lo, _mm512_setzero_si512());
  q = _mm512_mask_mov_epi32(q, nan, _mm512_set1_epi32(32768));
  bad = static_cast<__mmask16>(bad | hi | lo | nan);
  return q;
}

// Lanes (re_j, im_j) for j = 0 .. 7 each carry sample j's weight.
inline __m512i weights(int w0, int w1, int w2, int w3, int w4, int w5, int w6, int w7) {
  return _mm512_setr_epi32(w0, w0, w1, w1, w2, w2, w3, w3, w4, w4, w5, w5, w6, w6, w7, w7);
}

// The four weighted sums of one block's codes, as u32
// (S0 re, S0 im, S1 re, S1 im, S2 re, S2 im, S3 re, S3 im).
inline __m256i block_sums(__m512i q, __m512i w1, __m512i w2, __m512i w3) {
  const __m512i p1 = _mm512_mullo_epi32(q, w1), p2 = _mm512_mullo_epi32(q, w2), p3 = _mm512_mullo_epi32(q, w3);
  // Halves added: 128-bit lanes (q, q, p1, p1) and (p2, p2, p3, p3), two samples each.
  const __m512i a = _mm512_add_epi32(_mm512_shuffle_i32x4(q, p1, 0x44), _mm512_shuffle_i32x4(q, p1, 0xEE));
  const __m512i b = _mm512_add_epi32(_mm512_shuffle_i32x4(p2, p3, 0x44), _mm512_shuffle_i32x4(p2, p3, 0xEE));
  // Quarters added: 128-bit lane k holds sum k over two sample slots.
  const __m512i c = _mm512_add_epi32(_mm512_shuffle_i32x4(a, b, 0x88), _mm512_shuffle_i32x4(a, b, 0xDD));
  // The two slots added: (re, im) in dwords 0, 1 of every 128-bit lane.
  const __m512i d = _mm512_add_epi32(c, _mm512_shuffle_epi32(c, _MM_PERM_BADC));
  return _mm512_castsi512_si256(
      _mm512_permutexvar_epi32(_mm512_setr_epi32(0, 1, 4, 5, 8, 9, 12, 13, 0, 0, 0, 0, 0, 0, 0, 0), d));
}

// Two blocks (sixteen samples) at once, their sums by 16-bit multiply-adds.
// Each block's floats are first ordered (re j, re j+1, im j, im j+1) per
// pair of samples, then quantised to signed codes q - 32768 (above range
// 32767, below -32768, NaN 0), packed to 16 bits with the other block's:
// 128-bit lane L holds samples 2L, 2L+1 of block a, then of block b.
inline __m512i signed_codes16(__m512 x, __mmask16 &bad) {
  x = _mm512_permute_ps(x, 0xD8);
  const __mmask16 hi = _mm512_cmp_ps_mask(x, _mm512_set1_ps(kTopInRange), _CMP_GT_OQ);
  const __mmask16 lo = _mm512_cmp_ps_mask(x, _mm512_set1_ps(-2.0f), _CMP_LT_OQ);
  const __mmask16 nan = _mm512_cmp_ps_mask(x, x, _CMP_UNORD_Q);
  __m512i q = _mm512_cvttps_epi32(_mm512_mul_ps(x, _mm512_set1_ps(16384.0f)));
  q = _mm512_mask_mov_epi32(q, hi, _mm512_set1_epi32(32767));
  q = _mm512_mask_mov_epi32(q, lo, _mm512_set1_epi32(-32768));
  q = _mm512_mask_mov_epi32(q, nan, _mm512_setzero_si512());
  bad = static_cast<__mmask16>(bad | hi | lo | nan);
  return q;
}

// 16-bit weights for the packed layout: lane L carries (w 2L, w 2L+1) four times.
inline __m512i pair_weights(int w0, int w1, int w2, int w3, int w4, int w5, int w6, int w7) {
  const int p0 = w0 | (w1 << 16), p1 = w2 | (w3 << 16), p2 = w4 | (w5 << 16), p3 = w6 | (w7 << 16);
  return _mm512_setr_epi32(p0, p0, p0, p0, p1, p1, p1, p1, p2, p2, p2, p2, p3, p3, p3, p3);
}

// The four sums of both blocks: dwords (S0 re, S0 im, S1 re, ..., S3 im) of
// block a, then the same of block b, each sum of unsigned codes (the
// offsets 32768 W added back: W = 8, 36, 120, 330 for S0 .. S3).
inline __m512i pair_sums(__m512i packed, __m512i v0, __m512i v1, __m512i v2, __m512i v3, __m512i offsets) {
  // Lane L of each: (a re, a im, b re, b im) over samples 2L, 2L+1.
  const __m512i p0 = _mm512_madd_epi16(packed, v0), p1 = _mm512_madd_epi16(packed, v1);
  const __m512i p2 = _mm512_madd_epi16(packed, v2), p3 = _mm512_madd_epi16(packed, v3);
  const __m512i a = _mm512_add_epi32(_mm512_shuffle_i32x4(p0, p1, 0x44), _mm512_shuffle_i32x4(p0, p1, 0xEE));
  const __m512i b = _mm512_add_epi32(_mm512_shuffle_i32x4(p2, p3, 0x44), _mm512_shuffle_i32x4(p2, p3, 0xEE));
  // Lane k: (Sk a re, Sk a im, Sk b re, Sk b im).
  const __m512i c = _mm512_add_epi32(_mm512_add_epi32(_mm512_shuffle_i32x4(a, b, 0x88), _mm512_shuffle_i32x4(a, b, 0xDD)), offsets);
  return _mm512_permutexvar_epi32(_mm512_setr_epi32(0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15), c);
}

// x * 36 and x * 120 by shifts (mod 2^64).
inline __m512i times36(__m512i x) { return _mm512_add_epi64(_mm512_slli_epi64(x, 5), _mm512_slli_epi64(x, 2)); }
inline __m512i times120(__m512i x) { return _mm512_sub_epi64(_mm512_slli_epi64(x, 7), _mm512_slli_epi64(x, 3)); }

}  // namespace

// R >= 8: blocks of eight samples from a phase that is a multiple of 8 below
// R (R is then a multiple of 8, so a block never straddles an output); the
// four integrators live in one register as (I0, I1, I2, I3) pairs. Smaller
// factors go to the AVX2 kernel.
std::size_t cic_decimate_avx512(CicRegs &s, std::uint32_t R, std::uint32_t shift, const cf32 *in, std::size_t n_in,
                                cf32 *out, std::size_t out_cap, bool &clip) {
  if (R < 8) return cic_decimate_avx2(s, R, shift, in, n_in, out, out_cap, clip);
  CicSseCore c(s, R, shift, out, out_cap);
  std::size_t i = 0;
  while (i < n_in && ((c.phase & 7u) || c.phase >= R)) c.single(in + i++);

  const __m512i w1 = weights(8, 7, 6, 5, 4, 3, 2, 1);
  const __m512i w2 = weights(36, 28, 21, 15, 10, 6, 3, 1);
  const __m512i w3 = weights(120, 84, 56, 35, 20, 10, 4, 1);
  const __m512i zero = _mm512_setzero_si512();
  __m512i z = _mm512_inserti64x4(
      _mm512_castsi256_si512(_mm256_inserti128_si256(_mm256_castsi128_si256(c.I[0]), c.I[1], 1)),
      _mm256_inserti128_si256(_mm256_castsi128_si256(c.I[2]), c.I[3], 1), 1);
  // The loop keeps the combs, the phase and the output count in registers.
  __m128i d0 = c.D[0], d1 = c.D[1], d2 = c.D[2], d3 = c.D[3];
  std::uint32_t phase = c.phase;
  std::size_t m = c.m;
  const __m128i count = c.count, mask16 = c.mask16, offset = c.offset;
  const __m128 step = c.step;
  __mmask16 bad = 0;
  // Comb outputs wait here, so that their scaling to floats runs four at a
  // time (the same shift, mask, offset and product per output).
  constexpr std::size_t kHeld = 32;
  alignas(64) __m128i held[kHeld];
  std::size_t count_held = 0;
  auto scale_held = [&] {
    cf32 *dst = out + (m - count_held);
    std::size_t k = 0;
    for (; k + 4 <= count_held; k += 4) {
      const __m512i code = _mm512_and_si512(_mm512_srl_epi64(_mm512_load_si512(held + k), count),
                                            _mm512_set1_epi64(0xFFFF));
      const __m256i centred = _mm256_sub_epi32(_mm512_cvtepi64_epi32(code), _mm256_set1_epi32(32768));
      _mm256_storeu_ps(reinterpret_cast<float *>(dst + k),
                       _mm256_mul_ps(_mm256_cvtepi32_ps(centred), _mm256_set1_ps(kOutputStep)));
    }
    for (; k < count_held; ++k) {
      const __m128i code = _mm_and_si128(_mm_srl_epi64(held[k], count), mask16);
      const __m128i centred = _mm_sub_epi32(_mm_shuffle_epi32(code, 0x08), offset);
      _mm_storel_pi(reinterpret_cast<__m64 *>(dst + k), _mm_mul_ps(_mm_cvtepi32_ps(centred), step));
    }
    count_held = 0;
  };
  // One block's sums (u64 lanes, block_sums' order) into the integrators,
  // and the combs when the block ends on an output.
  auto advance = [&](__m512i sums) {
    // Stage k gains 8, 36 and 120 times stages k-1, k-2 and k-3 of the old state.
    const __m512i s1 = _mm512_alignr_epi64(z, zero, 6), s2 = _mm512_alignr_epi64(z, zero, 4),
                  s3 = _mm512_alignr_epi64(z, zero, 2);
    const __m512i carried = _mm512_add_epi64(_mm512_add_epi64(_mm512_slli_epi64(s1, 3), times36(s2)), times120(s3));
    z = _mm512_add_epi64(_mm512_add_epi64(z, sums), carried);
    phase += 8;
    if (phase != R) return;
    phase = 0;
    // The combs, as CicSseCore::emit.
    const __m128i x = _mm512_extracti64x2_epi64(z, 3);
    const __m128i y0 = _mm_sub_epi64(x, d0), y1 = _mm_sub_epi64(y0, d1), y2 = _mm_sub_epi64(y1, d2);
    const __m128i y3 = _mm_sub_epi64(y2, d3);
    d0 = x;
    d1 = y0;
    d2 = y1;
    d3 = y2;
    if (m == out_cap) return;  // dropped; the combs have advanced
    held[count_held++] = y3;
    ++m;
    if (count_held == kHeld) scale_held();
  };
  const __m512i v0 = pair_weights(1, 1, 1, 1, 1, 1, 1, 1), v1 = pair_weights(8, 7, 6, 5, 4, 3, 2, 1);
  const __m512i v2 = pair_weights(36, 28, 21, 15, 10, 6, 3, 1), v3 = pair_weights(120, 84, 56, 35, 20, 10, 4, 1);
  const __m512i offsets = _mm512_setr_epi32(8 * 32768, 8 * 32768, 8 * 32768, 8 * 32768, 36 * 32768, 36 * 32768,
                                            36 * 32768, 36 * 32768, 120 * 32768, 120 * 32768, 120 * 32768,
                                            120 * 32768, 330 * 32768, 330 * 32768, 330 * 32768, 330 * 32768);
  for (; i + 16 <= n_in; i += 16) {
    const __m512i ca = signed_codes16(_mm512_loadu_ps(reinterpret_cast<const float *>(in + i)), bad);
    const __m512i cb = signed_codes16(_mm512_loadu_ps(reinterpret_cast<const float *>(in + i + 8)), bad);
    const __m512i sums = pair_sums(_mm512_packs_epi32(ca, cb), v0, v1, v2, v3, offsets);
    advance(_mm512_cvtepu32_epi64(_mm512_castsi512_si256(sums)));
    advance(_mm512_cvtepu32_epi64(_mm512_extracti64x4_epi64(sums, 1)));
  }
  for (; i + 8 <= n_in; i += 8)
    advance(_mm512_cvtepu32_epi64(
        block_sums(quantise16(_mm512_loadu_ps(reinterpret_cast<const float *>(in + i)), bad), w1, w2, w3)));
  scale_held();
  c.D[0] = d0;
  c.D[1] = d1;
  c.D[2] = d2;
  c.D[3] = d3;
  c.phase = phase;
  c.m = m;
  c.I[0] = _mm512_castsi512_si128(z);
  c.I[1] = _mm512_extracti64x2_epi64(z, 1);
  c.I[2] = _mm512_extracti64x2_epi64(z, 2);
  c.I[3] = _mm512_extracti64x2_epi64(z, 3);
  for (; i + 2 <= n_in; i += 2) c.pair_step(in + i);
  if (i < n_in) c.single(in + i);

  c.store(s);
  if (_mm_movemask_ps(c.bad) || bad) clip = true;
  return c.m;
}

}  // namespace qn
