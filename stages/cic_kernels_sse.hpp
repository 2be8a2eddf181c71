// The SSE-level steps both vector CIC kernels share. Included by the SSE2 file
// and by the AVX2 file, which are built with different target flags: so
// everything here has internal linkage, and neither file can end up calling the
// other's copy of a function compiled for a different instruction set.
#pragma once

#include <emmintrin.h>

#include "stages/cic_kernels.hpp"

namespace qn {
namespace {

constexpr float kTopInRange = 1.99993896484375f;  // 32767 / 16384
constexpr float kOutputStep = 6.103515625e-05f;   // 2^-14

inline __m128i pair(std::uint64_t i, std::uint64_t q) {
  return _mm_set_epi64x(static_cast<long long>(q), static_cast<long long>(i));
}

inline void unpair(__m128i v, std::uint64_t &i, std::uint64_t &q) {
  alignas(16) std::uint64_t t[2];
  _mm_store_si128(reinterpret_cast<__m128i *>(t), v);
  i = t[0];
  q = t[1];
}

// One decimate call's working state. Lanes: each of I and D holds one stage
// for both components, (in-phase, quadrature) as two u64, so the four
// integrators are four registers and the chain I1 -> I4 costs four vector adds
// per sample.
struct CicSseCore {
  __m128i I[kCicOrder];
  __m128i D[kCicOrder];
  const std::uint32_t R;
  cf32 *const out;
  const std::size_t out_cap;
  const __m128i zero = _mm_setzero_si128(), mask16 = _mm_set1_epi64x(0xFFFF);
  const __m128i offset = _mm_set1_epi32(32768), full = _mm_set1_epi32(65535);
  const __m128 top = _mm_set1_ps(kTopInRange), bottom = _mm_set1_ps(-2.0f), unit = _mm_set1_ps(16384.0f);
  const __m128 step = _mm_set1_ps(kOutputStep);
  const __m128i count;
  std::uint32_t phase;
  std::size_t m = 0;       // outputs written
  __m128 bad = _mm_setzero_ps();  // lanes that were out of range or NaN

  CicSseCore(const CicRegs &s, std::uint32_t decimation, std::uint32_t shift, cf32 *dst, std::size_t cap)
      : R(decimation), out(dst), out_cap(cap), count(_mm_cvtsi32_si128(static_cast<int>(shift))), phase(s.phase) {
    for (unsigned k = 0; k < kCicOrder; ++k) {
      I[k] = pair(s.integ_i[k], s.integ_q[k]);
      D[k] = pair(s.comb_i[k], s.comb_q[k]);
    }
  }

  // Four floats to int32 codes; out of range and NaN patched in by masks.
  __m128i quantise(__m128 x) {
    const __m128 hi = _mm_cmpgt_ps(x, top), lo = _mm_cmplt_ps(x, bottom), nan = _mm_cmpunord_ps(x, x);
    const __m128 any = _mm_or_ps(_mm_or_ps(hi, lo), nan);
    __m128i q = _mm_add_epi32(_mm_cvttps_epi32(_mm_mul_ps(x, unit)), offset);
    q = _mm_andnot_si128(_mm_castps_si128(any), q);
    q = _mm_or_si128(q, _mm_and_si128(_mm_castps_si128(hi), full));
    q = _mm_or_si128(q, _mm_and_si128(_mm_castps_si128(nan), offset));
    bad = _mm_or_ps(bad, any);
    return q;
  }

  // One sample's codes, widened to u64 lanes.
  void integrate(__m128i q) {
    I[0] = _mm_add_epi64(I[0], q);
    I[1] = _mm_add_epi64(I[1], I[0]);
    I[2] = _mm_add_epi64(I[2], I[1]);
    I[3] = _mm_add_epi64(I[3], I[2]);
  }

  // Two samples' codes (four int32), first sample first.
  void integrate_two(__m128i q) {
    integrate(_mm_unpacklo_epi32(q, zero));
    integrate(_mm_unpackhi_epi32(q, zero));
  }

  void emit() {
    __m128i x = I[kCicOrder - 1];
    for (unsigned k = 0; k < kCicOrder; ++k) {
      const __m128i y = _mm_sub_epi64(x, D[k]);
      D[k] = x;
      x = y;
    }
    if (m == out_cap) return;  // dropped; the combs have advanced
    const __m128i code = _mm_and_si128(_mm_srl_epi64(x, count), mask16);
    const __m128i centred = _mm_sub_epi32(_mm_shuffle_epi32(code, 0x08), offset);  // dwords 0, 2
    _mm_storel_pi(reinterpret_cast<__m64 *>(out + m), _mm_mul_ps(_mm_cvtepi32_ps(centred), step));
    ++m;
  }

  void single(const cf32 *x) {
    const __m128i q = quantise(_mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double *>(x))));
    integrate(_mm_unpacklo_epi32(q, zero));
    if (++phase >= R) {  // >=: a restored phase may lie past R
      phase = 0;
      emit();
    }
  }

  // After a step of n samples from a phase where no output falls inside it.
  void advance(std::uint32_t n) {
    phase += n;
    if (phase == R) {
      phase = 0;
      emit();
    }
  }

  // Two samples from an even phase below R (R even).
  void pair_step(const cf32 *x) {
    integrate_two(quantise(_mm_loadu_ps(reinterpret_cast<const float *>(x))));
    advance(2);
  }

  void store(CicRegs &s) const {
    for (unsigned k = 0; k < kCicOrder; ++k) {
      unpair(I[k], s.integ_i[k], s.integ_q[k]);
      unpair(D[k], s.comb_i[k], s.comb_q[k]);
    }
    s.phase = phase;
  }
};

}  // namespace
}  // namespace qn
