// Built with -mavx2: quantisation eight floats (four samples) at a time; the
// integrators stay two u64 lanes per register as in the SSE2 kernel.
#include <immintrin.h>

#include "stages/cic_kernels.hpp"

namespace qn {
namespace {

constexpr float kTopInRange = 1.99993896484375f;  // 32767 / 16384
constexpr float kOutputStep = 6.103515625e-05f;   // 2^-14

// Lanes: each __m128i holds one stage for both components, (in-phase,
// quadrature) as two u64, so the four integrators are four registers and the
// chain I1 -> I4 costs four vector adds per sample.
struct Lanes {
  __m128i I[kCicOrder];
  __m128i D[kCicOrder];
};

__m128i pair(std::uint64_t i, std::uint64_t q) {
  return _mm_set_epi64x(static_cast<long long>(q), static_cast<long long>(i));
}

void unpair(__m128i v, std::uint64_t &i, std::uint64_t &q) {
  alignas(16) std::uint64_t t[2];
  _mm_store_si128(reinterpret_cast<__m128i *>(t), v);
  i = t[0];
  q = t[1];
}

}  // namespace

// Four samples per step once the phase is a multiple of 4 below R (R >= 4 is
// then a multiple of 4 too, so a step never straddles an output); R = 2 goes
// to the SSE2 kernel.
std::size_t cic_decimate_avx2(CicRegs &s, std::uint32_t R, std::uint32_t shift, const cf32 *in, std::size_t n_in,
                              cf32 *out, std::size_t out_cap, bool &clip) {
  if (R < 4) return cic_decimate_sse2(s, R, shift, in, n_in, out, out_cap, clip);
  Lanes L;
  for (unsigned k = 0; k < kCicOrder; ++k) {
    L.I[k] = pair(s.integ_i[k], s.integ_q[k]);
    L.D[k] = pair(s.comb_i[k], s.comb_q[k]);
  }
  const __m128i zero = _mm_setzero_si128(), mask16 = _mm_set1_epi64x(0xFFFF);
  const __m128i offset = _mm_set1_epi32(32768), full = _mm_set1_epi32(65535);
  const __m128 top = _mm_set1_ps(kTopInRange), bottom = _mm_set1_ps(-2.0f), unit = _mm_set1_ps(16384.0f);
  const __m128 step = _mm_set1_ps(kOutputStep);
  const __m128i count = _mm_cvtsi32_si128(static_cast<int>(shift));
  std::uint32_t phase = s.phase;
  std::size_t m = 0;
  __m128 bad = _mm_setzero_ps();

  auto quantise = [&](__m128 x) {
    const __m128 hi = _mm_cmpgt_ps(x, top), lo = _mm_cmplt_ps(x, bottom), nan = _mm_cmpunord_ps(x, x);
    const __m128 any = _mm_or_ps(_mm_or_ps(hi, lo), nan);
    __m128i q = _mm_add_epi32(_mm_cvttps_epi32(_mm_mul_ps(x, unit)), offset);
    q = _mm_andnot_si128(_mm_castps_si128(any), q);
    q = _mm_or_si128(q, _mm_and_si128(_mm_castps_si128(hi), full));
    q = _mm_or_si128(q, _mm_and_si128(_mm_castps_si128(nan), offset));
    bad = _mm_or_ps(bad, any);
    return q;
  };
  const __m256 top8 = _mm256_set1_ps(kTopInRange), bottom8 = _mm256_set1_ps(-2.0f), unit8 = _mm256_set1_ps(16384.0f);
  const __m256i offset8 = _mm256_set1_epi32(32768), full8 = _mm256_set1_epi32(65535);
  __m256 bad8 = _mm256_setzero_ps();
  auto quantise8 = [&](__m256 x) {
    const __m256 hi = _mm256_cmp_ps(x, top8, _CMP_GT_OQ), lo = _mm256_cmp_ps(x, bottom8, _CMP_LT_OQ);
    const __m256 nan = _mm256_cmp_ps(x, x, _CMP_UNORD_Q);
    const __m256 any = _mm256_or_ps(_mm256_or_ps(hi, lo), nan);
    __m256i q = _mm256_add_epi32(_mm256_cvttps_epi32(_mm256_mul_ps(x, unit8)), offset8);
    q = _mm256_andnot_si256(_mm256_castps_si256(any), q);
    q = _mm256_or_si256(q, _mm256_and_si256(_mm256_castps_si256(hi), full8));
    q = _mm256_or_si256(q, _mm256_and_si256(_mm256_castps_si256(nan), offset8));
    bad8 = _mm256_or_ps(bad8, any);
    return q;
  };
  auto integrate = [&](__m128i q) {
    L.I[0] = _mm_add_epi64(L.I[0], q);
    L.I[1] = _mm_add_epi64(L.I[1], L.I[0]);
    L.I[2] = _mm_add_epi64(L.I[2], L.I[1]);
    L.I[3] = _mm_add_epi64(L.I[3], L.I[2]);
  };
  auto emit = [&] {
    __m128i x = L.I[kCicOrder - 1];
    for (unsigned k = 0; k < kCicOrder; ++k) {
      const __m128i y = _mm_sub_epi64(x, L.D[k]);
      L.D[k] = x;
      x = y;
    }
    if (m == out_cap) return;  // dropped; the combs have advanced
    const __m128i code = _mm_and_si128(_mm_srl_epi64(x, count), mask16);
    const __m128i centred = _mm_sub_epi32(_mm_shuffle_epi32(code, 0x08), offset);  // dwords 0, 2
    _mm_storel_pi(reinterpret_cast<__m64 *>(out + m), _mm_mul_ps(_mm_cvtepi32_ps(centred), step));
    ++m;
  };
  auto single = [&](const cf32 *x) {
    const __m128i q = quantise(_mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double *>(x))));
    integrate(_mm_unpacklo_epi32(q, zero));
    if (++phase >= R) {  // >=: a restored phase may lie past R
      phase = 0;
      emit();
    }
  };

  std::size_t i = 0;
  // Single steps until the phase is a multiple of 4 below R, so steps of four
  // land on outputs.
  while (i < n_in && ((phase & 3u) || phase >= R)) single(in + i++);
  for (; i + 4 <= n_in; i += 4) {
    const __m256i q = quantise8(_mm256_loadu_ps(reinterpret_cast<const float *>(in + i)));
    const __m128i q01 = _mm256_castsi256_si128(q), q23 = _mm256_extracti128_si256(q, 1);
    integrate(_mm_unpacklo_epi32(q01, zero));
    integrate(_mm_unpackhi_epi32(q01, zero));
    integrate(_mm_unpacklo_epi32(q23, zero));
    integrate(_mm_unpackhi_epi32(q23, zero));
    phase += 4;
    if (phase == R) {
      phase = 0;
      emit();
    }
  }
  for (; i + 2 <= n_in; i += 2) {
    const __m128i q = quantise(_mm_loadu_ps(reinterpret_cast<const float *>(in + i)));
    integrate(_mm_unpacklo_epi32(q, zero));
    integrate(_mm_unpackhi_epi32(q, zero));
    phase += 2;
    if (phase == R) {
      phase = 0;
      emit();
    }
  }
  if (i < n_in) single(in + i);

  for (unsigned k = 0; k < kCicOrder; ++k) {
    unpair(L.I[k], s.integ_i[k], s.integ_q[k]);
    unpair(L.D[k], s.comb_i[k], s.comb_q[k]);
  }
  s.phase = phase;
  if (_mm_movemask_ps(bad) || _mm256_movemask_ps(bad8)) clip = true;
  return m;
}

}  // namespace qn
