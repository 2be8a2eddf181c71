// Built with -mavx512f -mavx512bw -mavx512dq -mavx512vl (no contraction):
// products and sums stay separately rounded.
#include <immintrin.h>

#include <cstring>

#include "stages/resamp_kernels.hpp"

namespace qn {

namespace {

// The AVX2 transposed form at twice the width: the T partial outputs and
// T - 1 carries live in registers for the whole call, eight complex entries
// per __m512 (entry k in register k / 8). Lanes past the last carry hold -0,
// so that acc[T - 1] + carry[T - 1] is exactly acc[T - 1] (x + -0 == x for
// every x): the carry shift is one add and one cross-register align.
template <int G>
std::size_t decim_registers(const ResampDecim &d, const cf32 *in, std::size_t n_in, cf32 *out,
                            std::size_t out_cap) {
  const std::size_t T = d.num_taps;
  alignas(64) float buf[16 * G];
  __m512 acc[G], carry[G];
  std::memset(buf, 0, sizeof buf);
  std::memcpy(buf, d.acc, T * sizeof(cf32));
  for (int g = 0; g < G; ++g) acc[g] = _mm512_load_ps(buf + 16 * g);
  for (int j = 0; j < 16 * G; ++j) buf[j] = -0.0f;
  std::memcpy(buf, d.carry, (T - 1) * sizeof(cf32));
  for (int g = 0; g < G; ++g) carry[g] = _mm512_load_ps(buf + 16 * g);
  __mmask16 keep[G];
  for (int g = 0; g < G; ++g) {
    unsigned bits = 0;
    for (int j = 0; j < 16; ++j)
      if (16 * g + j < static_cast<int>(2 * (T - 1))) bits |= 1u << j;
    keep[g] = static_cast<__mmask16>(bits);
  }
  // Register g takes taps row[T - 1 - k], k = 8g .. 8g + 7: eight floats
  // from row + T - 8 - 8g, reversed and duplicated into (re, im) pairs. A
  // short last group reads its r < 8 taps from row + 0 under a mask; its
  // spare lanes take the masked-off zero.
  const std::size_t tail = T - 8 * (G - 1);  // taps in the last group, 1 .. 8
  const __m512i full_order = _mm512_setr_epi32(7, 7, 6, 6, 5, 5, 4, 4, 3, 3, 2, 2, 1, 1, 0, 0);
  alignas(64) std::int32_t tail_order_lanes[16];
  for (int j = 0; j < 8; ++j) {
    const int src = j < static_cast<int>(tail) ? static_cast<int>(tail) - 1 - j : 7;
    tail_order_lanes[2 * j] = tail_order_lanes[2 * j + 1] = src;
  }
  const __m512i tail_order = _mm512_load_si512(tail_order_lanes);
  const __mmask8 tail_mask = static_cast<__mmask8>((1u << tail) - 1u);
  const __m512 gain = _mm512_set1_ps(d.gain), neg_zero = _mm512_set1_ps(-0.0f);
  const std::uint32_t step = d.phase_step, bits = d.phase_bits;
  std::uint32_t phase = *d.phase_acc;
  std::size_t m = 0;
  for (std::size_t i = 0; i < n_in; ++i) {
    double pair;
    std::memcpy(&pair, in + i, sizeof pair);
    const __m512 x = _mm512_mul_ps(_mm512_castpd_ps(_mm512_set1_pd(pair)), gain);
    const float *row = d.bank + (bits ? static_cast<std::size_t>(phase >> (32 - bits)) : 0) * T;
    for (int g = 0; g + 1 < G; ++g) {
      const __m512 taps = _mm512_permutexvar_ps(full_order, _mm512_castps256_ps512(_mm256_loadu_ps(row + T - 8 - 8 * g)));
      acc[g] = _mm512_add_ps(acc[g], _mm512_mul_ps(x, taps));
    }
    const __m512 last = _mm512_permutexvar_ps(tail_order, _mm512_castps256_ps512(_mm256_maskz_loadu_ps(tail_mask, row)));
    acc[G - 1] = _mm512_add_ps(acc[G - 1], _mm512_mul_ps(x, last));
    const std::uint32_t next = phase + step;
    if (next <= phase) {
      __m512 sum[G + 1];
      for (int g = 0; g < G; ++g) sum[g] = _mm512_add_ps(acc[g], carry[g]);
      sum[G] = neg_zero;
      _mm_storel_pi(reinterpret_cast<__m64 *>(out + m), _mm512_castps512_ps128(sum[0]));
      ++m;
      for (int g = 0; g < G; ++g) {
        // entries 1..7 of sum[g], then entry 0 of sum[g + 1]
        const __m512 shifted = _mm512_castsi512_ps(
            _mm512_alignr_epi64(_mm512_castps_si512(sum[g + 1]), _mm512_castps_si512(sum[g]), 1));
        carry[g] = _mm512_mask_mov_ps(neg_zero, keep[g], shifted);
        acc[g] = _mm512_setzero_ps();
      }
    }
    phase = next;
    if (m == out_cap) break;
  }
  for (int g = 0; g < G; ++g) _mm512_store_ps(buf + 16 * g, acc[g]);
  std::memcpy(d.acc, buf, T * sizeof(cf32));
  for (int g = 0; g < G; ++g) _mm512_store_ps(buf + 16 * g, carry[g]);
  std::memcpy(d.carry, buf, (T - 1) * sizeof(cf32));
  *d.phase_acc = phase;
  return m;
}

}  // namespace

std::size_t resamp_decim_avx512(const ResampDecim &d, const cf32 *in, std::size_t n_in, cf32 *out,
                                std::size_t out_cap) {
  if (n_in == 0 || out_cap == 0) return 0;
  if (d.num_taps < 2) return resamp_decim_scalar(d, in, n_in, out, out_cap);
  switch ((d.num_taps + 7) / 8) {
    case 1: return decim_registers<1>(d, in, n_in, out, out_cap);
    case 2: return decim_registers<2>(d, in, n_in, out, out_cap);
    case 3: return decim_registers<3>(d, in, n_in, out, out_cap);
    case 4: return decim_registers<4>(d, in, n_in, out, out_cap);
    case 5: return decim_registers<5>(d, in, n_in, out, out_cap);
    case 6: return decim_registers<6>(d, in, n_in, out, out_cap);
    case 7: return decim_registers<7>(d, in, n_in, out, out_cap);
    case 8: return decim_registers<8>(d, in, n_in, out, out_cap);
    default: return resamp_decim_avx2(d, in, n_in, out, out_cap);  // too many registers
  }
}

}  // namespace qn
