// Built with -mavx2 (no FMA): products and sums stay separately rounded.
#include <immintrin.h>

#include <cstring>

#include "stages/resamp_kernels.hpp"

namespace qn {

// Lanes: acc holds (r0, i0, r1, i1 | r2, i2, r3, i3), the four partial sums
// of the reference order, each fed one tap per pass. Folding the halves gives
// (r0+r2, i0+i2, r1+r3, i1+i3); folding again gives (s0+s2)+(s1+s3).
namespace {
inline cf32 dot_avx2(const cf32 *x, const float *h, std::size_t T) {
  __m256 acc = _mm256_setzero_ps();
  std::size_t t = 0;
  for (; t + 4 <= T; t += 4) {
    const __m128 h4 = _mm_loadu_ps(h + t);
    const __m256 taps = _mm256_set_m128(_mm_unpackhi_ps(h4, h4), _mm_unpacklo_ps(h4, h4));
    const __m256 xs = _mm256_loadu_ps(reinterpret_cast<const float *>(x + t));
    acc = _mm256_add_ps(acc, _mm256_mul_ps(xs, taps));
  }
  const __m128 halves = _mm_add_ps(_mm256_castps256_ps128(acc), _mm256_extractf128_ps(acc, 1));
  const __m128 sum = _mm_add_ps(halves, _mm_movehl_ps(halves, halves));
  float lanes[4];
  _mm_storeu_ps(lanes, sum);
  float re = lanes[0], im = lanes[1];
  for (; t < T; ++t) {
    re += x[t].re * h[t];
    im += x[t].im * h[t];
  }
  return cf32{re, im};
}
}  // namespace

cf32 resamp_dot_avx2(const cf32 *x, const float *h, std::size_t T) {
  if (T < 4) return resamp_dot_scalar(x, h, T);
  return dot_avx2(x, h, T);
}

// The run loop with the dot product inlined: one call per run, not per output.
std::size_t resamp_run_avx2(const ResampRun &run, std::uint32_t &phase, std::size_t P, std::size_t &k, cf32 *out,
                            std::size_t cap) {
  const std::size_t T = run.num_taps;
  if (T < 4) return resamp_run_scalar(run, phase, P, k, out, cap);
  const std::uint32_t bits = run.phase_bits, step = run.phase_step;
  std::uint32_t p = phase;
  std::size_t pushed = k, j = 0;
  for (;;) {
    const std::size_t row = bits ? static_cast<std::size_t>(p >> (32 - bits)) : 0;
    out[j++] = dot_avx2(run.end - pushed, run.bank + row * T, T);
    const std::uint32_t next = p + step;
    if (next <= p) ++pushed;
    p = next;
    if (j == cap || pushed == P) break;
  }
  phase = p;
  k = pushed;
  return j;
}

namespace {

// Lanes: the T partial outputs and T - 1 carries live in registers for the
// whole call, four complex entries per __m256 (entry k in register k / 4).
// Lanes past the last carry hold -0, so that acc[T - 1] + carry[T - 1] is
// exactly acc[T - 1] (x + -0 == x for every x), which turns the carry shift
// into one add and a shift of every register by one entry.
template <int G>
std::size_t decim_registers(const ResampDecim &d, const cf32 *in, std::size_t n_in, cf32 *out,
                            std::size_t out_cap) {
  const std::size_t T = d.num_taps;
  alignas(32) float buf[8 * G];
  __m256 acc[G], carry[G], keep[G];
  std::memset(buf, 0, sizeof buf);
  std::memcpy(buf, d.acc, T * sizeof(cf32));
  for (int g = 0; g < G; ++g) acc[g] = _mm256_load_ps(buf + 8 * g);
  for (int j = 0; j < 8 * G; ++j) buf[j] = -0.0f;
  std::memcpy(buf, d.carry, (T - 1) * sizeof(cf32));
  for (int g = 0; g < G; ++g) carry[g] = _mm256_load_ps(buf + 8 * g);
  for (int g = 0; g < G; ++g) {
    alignas(32) std::int32_t lanes[8];
    for (int j = 0; j < 8; ++j) lanes[j] = (8 * g + j) < static_cast<int>(2 * (T - 1)) ? -1 : 0;
    keep[g] = _mm256_castsi256_ps(_mm256_load_si256(reinterpret_cast<const __m256i *>(lanes)));
  }
  // Register g takes taps row[T - 1 - k], k = 4g .. 4g + 3: four floats from
  // row + T - 4 - 4g, reversed and duplicated into (re, im) pairs. A short
  // last group reads its r < 4 taps from row + 0 under a mask; its spare
  // lanes take the masked-off zero.
  const std::size_t tail = T - 4 * (G - 1);  // taps in the last group, 1 .. 4
  const __m256i full_order = _mm256_setr_epi32(3, 3, 2, 2, 1, 1, 0, 0);
  alignas(32) std::int32_t tail_order_lanes[8], tail_mask_lanes[4];
  for (int j = 0; j < 4; ++j) {
    const int src = j < static_cast<int>(tail) ? static_cast<int>(tail) - 1 - j : 3;
    tail_order_lanes[2 * j] = tail_order_lanes[2 * j + 1] = src;
    tail_mask_lanes[j] = j < static_cast<int>(tail) ? -1 : 0;
  }
  const __m256i tail_order = _mm256_load_si256(reinterpret_cast<const __m256i *>(tail_order_lanes));
  const __m128i tail_mask = _mm_loadu_si128(reinterpret_cast<const __m128i *>(tail_mask_lanes));
  const __m256 gain = _mm256_set1_ps(d.gain), neg_zero = _mm256_set1_ps(-0.0f);
  const std::uint32_t step = d.phase_step, bits = d.phase_bits;
  std::uint32_t phase = *d.phase_acc;
  std::size_t m = 0;
  for (std::size_t i = 0; i < n_in; ++i) {
    const __m256 x = _mm256_mul_ps(_mm256_castpd_ps(_mm256_broadcast_sd(reinterpret_cast<const double *>(in + i))), gain);
    const float *row = d.bank + (bits ? static_cast<std::size_t>(phase >> (32 - bits)) : 0) * T;
    for (int g = 0; g + 1 < G; ++g) {
      const __m256 taps = _mm256_permutevar8x32_ps(_mm256_castps128_ps256(_mm_loadu_ps(row + T - 4 - 4 * g)), full_order);
      acc[g] = _mm256_add_ps(acc[g], _mm256_mul_ps(x, taps));
    }
    const __m256 last = tail == 4 ? _mm256_permutevar8x32_ps(_mm256_castps128_ps256(_mm_loadu_ps(row)), full_order)
                                  : _mm256_permutevar8x32_ps(_mm256_castps128_ps256(_mm_maskload_ps(row, tail_mask)),
                                                             tail_order);
    acc[G - 1] = _mm256_add_ps(acc[G - 1], _mm256_mul_ps(x, last));
    const std::uint32_t next = phase + step;
    if (next <= phase) {
      __m256 sum[G + 1];
      for (int g = 0; g < G; ++g) sum[g] = _mm256_add_ps(acc[g], carry[g]);
      sum[G] = neg_zero;
      _mm_storel_pi(reinterpret_cast<__m64 *>(out + m), _mm256_castps256_ps128(sum[0]));
      ++m;
      for (int g = 0; g < G; ++g) {
        // entries 1..3 of sum[g], then entry 0 of sum[g + 1]
        const __m256 across = _mm256_permute2f128_ps(sum[g], sum[g + 1], 0x21);
        const __m256 shifted =
            _mm256_castpd_ps(_mm256_shuffle_pd(_mm256_castps_pd(sum[g]), _mm256_castps_pd(across), 0x5));
        carry[g] = _mm256_blendv_ps(neg_zero, shifted, keep[g]);
        acc[g] = _mm256_setzero_ps();
      }
    }
    phase = next;
    if (m == out_cap) break;
  }
  for (int g = 0; g < G; ++g) _mm256_store_ps(buf + 8 * g, acc[g]);
  std::memcpy(d.acc, buf, T * sizeof(cf32));
  for (int g = 0; g < G; ++g) _mm256_store_ps(buf + 8 * g, carry[g]);
  std::memcpy(d.carry, buf, (T - 1) * sizeof(cf32));
  *d.phase_acc = phase;
  return m;
}

}  // namespace

std::size_t resamp_decim_avx2(const ResampDecim &d, const cf32 *in, std::size_t n_in, cf32 *out,
                              std::size_t out_cap) {
  if (n_in == 0 || out_cap == 0) return 0;
  switch ((d.num_taps + 3) / 4) {
    case 1: return d.num_taps >= 2 ? decim_registers<1>(d, in, n_in, out, out_cap) : resamp_decim_scalar(d, in, n_in, out, out_cap);
    case 2: return decim_registers<2>(d, in, n_in, out, out_cap);
    case 3: return decim_registers<3>(d, in, n_in, out, out_cap);
    case 4: return decim_registers<4>(d, in, n_in, out, out_cap);
    case 5: return decim_registers<5>(d, in, n_in, out, out_cap);
    case 6: return decim_registers<6>(d, in, n_in, out, out_cap);
    case 7: return decim_registers<7>(d, in, n_in, out, out_cap);
    case 8: return decim_registers<8>(d, in, n_in, out, out_cap);
    default: return resamp_decim_scalar(d, in, n_in, out, out_cap);  // too many registers
  }
}

}  // namespace qn
