// Built with -mavx512f -mavx512bw -mavx512dq -mavx512vl (no contraction):
// products and sums stay separately rounded.
#include <immintrin.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <utility>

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

// The direct form sixteen outputs at a time, one output per lane, re and im
// in separate registers. Each lane keeps the reference order: four partial
// sums over the taps t = 0..3 (mod 4) of the first 4 floor(T/4) taps, then
// (s0 + s2) + (s1 + s3), then the remaining taps in increasing t.
// Lanes: the 16 rows are transposed four taps at a time (each row's four
// floats broadcast into its 128-bit lane, then a 4 x 4 transpose inside the
// lanes). The windows of 16 consecutive outputs start at most 15 samples
// apart (a push per output at most), so the input span they cover is split
// into re and im planes once and each tap's 16 samples are one two-register
// permute of it.
namespace {

constexpr std::size_t kRunLanes = 16;
constexpr std::size_t kRunMaxTaps = 32;  // the span then fits three planes

struct RunGroup {
  std::size_t row_off[kRunLanes];  // row * T per lane
  alignas(64) std::int32_t behind[kRunLanes];  // pushes of the last lane minus this lane's
};

inline __m512 plane(const __m512 *z, std::size_t g, __m512i pick) {
  return _mm512_permutex2var_ps(z[2 * g], pick, z[2 * g + 1]);
}

// Sixteen outputs whose windows start at base + behind[j] (the last lane's
// window at base), into out[0..15]. T is a constant of each instance, so the
// tap loops unroll and every register stays a register.
template <std::size_t T>
void run_group(const RunGroup &grp, const cf32 *base, std::size_t span, const float *bank, cf32 *out) {
  // Three planes of 16 samples cover span <= 15 + 32 samples.
  __m512 z[6];
#pragma GCC unroll 6
  for (std::size_t i = 0; i < 6; ++i) {
    const std::size_t first = 16 * i, valid = 2 * span > first ? 2 * span - first : 0;
    const __mmask16 m = valid >= 16 ? static_cast<__mmask16>(0xFFFF) : static_cast<__mmask16>((1u << valid) - 1u);
    z[i] = _mm512_maskz_loadu_ps(m, reinterpret_cast<const float *>(base) + first);
  }
  const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
  const __m512i odd = _mm512_add_epi32(even, _mm512_set1_epi32(1));
  const __m512 re[3] = {plane(z, 0, even), plane(z, 1, even), plane(z, 2, even)};
  const __m512 im[3] = {plane(z, 0, odd), plane(z, 1, odd), plane(z, 2, odd)};
  const __m512i behind = _mm512_load_si512(grp.behind);

  const std::size_t paired = T & ~std::size_t{3};  // taps in the four partial sums
  const __m512 zero = _mm512_setzero_ps();
  __m512 ar[4] = {zero, zero, zero, zero}, ai[4] = {zero, zero, zero, zero};
  __m512 sr = zero, si = zero;
#pragma GCC unroll 8
  for (std::size_t c = 0; 4 * c < T; ++c) {
    const std::size_t first = 4 * c, here = T - first < 4 ? T - first : 4;
    const __mmask8 m4 = static_cast<__mmask8>((1u << here) - 1u);
    __m512 rows[4];
#pragma GCC unroll 4
    for (std::size_t i = 0; i < 4; ++i) {
      __m512 v = zero;
#pragma GCC unroll 4
      for (std::size_t L = 0; L < 4; ++L) {
        const float *src = bank + grp.row_off[4 * L + i] + first;
        const __m128 q = here == 4 ? _mm_loadu_ps(src) : _mm_maskz_loadu_ps(m4, src);
        v = _mm512_mask_broadcast_f32x4(v, static_cast<__mmask16>(0xFu << (4 * L)), q);
      }
      rows[i] = v;
    }
    const __m512 t0 = _mm512_unpacklo_ps(rows[0], rows[1]), t1 = _mm512_unpacklo_ps(rows[2], rows[3]);
    const __m512 t2 = _mm512_unpackhi_ps(rows[0], rows[1]), t3 = _mm512_unpackhi_ps(rows[2], rows[3]);
    const __m512 h[4] = {
        _mm512_castpd_ps(_mm512_unpacklo_pd(_mm512_castps_pd(t0), _mm512_castps_pd(t1))),
        _mm512_castpd_ps(_mm512_unpackhi_pd(_mm512_castps_pd(t0), _mm512_castps_pd(t1))),
        _mm512_castpd_ps(_mm512_unpacklo_pd(_mm512_castps_pd(t2), _mm512_castps_pd(t3))),
        _mm512_castpd_ps(_mm512_unpackhi_pd(_mm512_castps_pd(t2), _mm512_castps_pd(t3)))};
    if (first == paired) {
      sr = _mm512_add_ps(_mm512_add_ps(ar[0], ar[2]), _mm512_add_ps(ar[1], ar[3]));
      si = _mm512_add_ps(_mm512_add_ps(ai[0], ai[2]), _mm512_add_ps(ai[1], ai[3]));
    }
#pragma GCC unroll 4
    for (std::size_t u = 0; u < here; ++u) {
      const std::size_t t = first + u, q = t >> 4;
      const __m512i idx = _mm512_add_epi32(behind, _mm512_set1_epi32(static_cast<int>(t - 16 * q)));
      const __m512 xr = _mm512_permutex2var_ps(re[q], idx, re[q + 1]);
      const __m512 xi = _mm512_permutex2var_ps(im[q], idx, im[q + 1]);
      if (t < paired) {
        ar[u] = _mm512_add_ps(ar[u], _mm512_mul_ps(xr, h[u]));
        ai[u] = _mm512_add_ps(ai[u], _mm512_mul_ps(xi, h[u]));
      } else {
        sr = _mm512_add_ps(sr, _mm512_mul_ps(xr, h[u]));
        si = _mm512_add_ps(si, _mm512_mul_ps(xi, h[u]));
      }
    }
  }
  if (paired == T) {
    sr = _mm512_add_ps(_mm512_add_ps(ar[0], ar[2]), _mm512_add_ps(ar[1], ar[3]));
    si = _mm512_add_ps(_mm512_add_ps(ai[0], ai[2]), _mm512_add_ps(ai[1], ai[3]));
  }
  const __m512i lo = _mm512_setr_epi32(0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
  const __m512i hi = _mm512_add_epi32(lo, _mm512_set1_epi32(8));
  float *o = reinterpret_cast<float *>(out);
  _mm512_storeu_ps(o, _mm512_permutex2var_ps(sr, lo, si));
  _mm512_storeu_ps(o + 16, _mm512_permutex2var_ps(sr, hi, si));
}

using RunGroupFn = void (*)(const RunGroup &, const cf32 *, std::size_t, const float *, cf32 *);

template <std::size_t... I>
constexpr std::array<RunGroupFn, sizeof...(I)> run_groups(std::index_sequence<I...>) {
  return {run_group<I + 4>...};
}
constexpr auto kRunGroups = run_groups(std::make_index_sequence<kRunMaxTaps - 3>());  // T = 4 .. kRunMaxTaps

}  // namespace

std::size_t resamp_run_avx512(const ResampRun &run, std::uint32_t &phase, std::size_t P, std::size_t &k, cf32 *out,
                              std::size_t cap) {
  const std::size_t T = run.num_taps;
  if (T < 4 || T > kRunMaxTaps) return resamp_run_avx2(run, phase, P, k, out, cap);
  // In 64 bits a zero step is a whole input per output: the carries out of
  // the low 32 bits count the pushes, the low bits are the phase.
  const std::uint64_t S = run.phase_step ? run.phase_step : std::uint64_t{1} << 32;
  const std::uint32_t shift = 32 - run.phase_bits;
  std::uint64_t p = phase;
  std::size_t pushed = k, j = 0;
  const RunGroupFn group = kRunGroups[T - 4];
  RunGroup grp;
  for (;;) {
    // A whole group: no stop before its last output.
    const std::uint64_t q15 = p + 15 * S;
    if (cap - j < kRunLanes || pushed + (q15 >> 32) >= P) break;
    std::uint64_t q = p;
    std::uint32_t ahead[kRunLanes];
    for (std::size_t l = 0; l < kRunLanes; ++l, q += S) {
      grp.row_off[l] = static_cast<std::size_t>((q & 0xFFFFFFFFu) >> shift) * T;
      ahead[l] = static_cast<std::uint32_t>(q >> 32);
    }
    for (std::size_t l = 0; l < kRunLanes; ++l) grp.behind[l] = static_cast<std::int32_t>(ahead[15] - ahead[l]);
    group(grp, run.end - (pushed + ahead[15]), grp.behind[0] + T, run.bank, out + j);
    j += kRunLanes;
    pushed += q >> 32;  // q = p + 16 S here
    p = q & 0xFFFFFFFFu;
    if (j == cap || pushed == P) {
      phase = static_cast<std::uint32_t>(p);
      k = pushed;
      return j;
    }
  }
  phase = static_cast<std::uint32_t>(p);
  k = pushed;
  return j + resamp_run_avx2(run, phase, P, k, out + j, cap - j);
}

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
