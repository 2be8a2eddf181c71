/*
 * Multiplies complex samples by an oscillator, either values already waiting in the buffer or
 * values looked up from a 32-bit phase during the same pass. The second form returns the phase
 * after n steps, which the caller must store so that the next call continues the oscillator. SIMD
 * loops hand their leftover samples to the scalar kernels, and the tables at the end let a chooser
 * pick a kernel by SIMD level.
 */
#include "ddc/ddc_kernels.hpp"

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

#include "primitives/lo.hpp"

namespace qn {

namespace {
// Plain complex product without conjugation: (1+2i)(3+4i) gives ac 3, bd 8, ad 4, bc 6, so -5+10i.
inline cf32 mix_one(cf32 x, cf32 lo) noexcept {
  const float ac = x.re * lo.re, bd = x.im * lo.im, ad = x.re * lo.im, bc = x.im * lo.re;
  return cf32{ac - bd, ad + bc};
}
}  // namespace

// buf holds the oscillator values on entry and the mixed samples on return.
void ddc_mix_scalar(const cf32 *in, cf32 *buf, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) buf[i] = mix_one(in[i], buf[i]);
}

#if defined(__x86_64__)
// Lanes: one __m128 holds two samples (re0, im0, re1, im1).
// p = (x.re, x.re) * (lo.re, lo.im), q = (x.im, x.im) * (lo.im, lo.re); the
// real lanes come from p - q and the imaginary ones from p + q (a negated q
// would flip the sign of a NaN that the subtraction passes through).
namespace {
inline __m128 mix_pair(__m128 x, __m128 lo, __m128 re_lanes) {
  const __m128 x_re = _mm_shuffle_ps(x, x, _MM_SHUFFLE(2, 2, 0, 0));
  const __m128 x_im = _mm_shuffle_ps(x, x, _MM_SHUFFLE(3, 3, 1, 1));
  // Swaps re and im within each sample, so q holds bd in the real lanes and bc in the imaginary
  // ones.
  const __m128 lo_swapped = _mm_shuffle_ps(lo, lo, _MM_SHUFFLE(2, 3, 0, 1));
  const __m128 p = _mm_mul_ps(x_re, lo), q = _mm_mul_ps(x_im, lo_swapped);
  return _mm_or_ps(_mm_and_ps(re_lanes, _mm_sub_ps(p, q)), _mm_andnot_ps(re_lanes, _mm_add_ps(p, q)));
}
}  // namespace

void ddc_mix_sse2(const cf32 *in, cf32 *buf, std::size_t n) {
  // _mm_set_epi32 takes the highest lane first, so lanes 0 and 2, the real parts, are all ones.
  const __m128 re_lanes = _mm_castsi128_ps(_mm_set_epi32(0, -1, 0, -1));
  std::size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    const __m128 x = _mm_loadu_ps(reinterpret_cast<const float *>(in + i));
    const __m128 lo = _mm_loadu_ps(reinterpret_cast<const float *>(buf + i));
    _mm_storeu_ps(reinterpret_cast<float *>(buf + i), mix_pair(x, lo, re_lanes));
  }
  // With n = 5 the loop mixes samples 0 to 3 and this call mixes sample 4.
  if (i < n) ddc_mix_scalar(in + i, buf + i, n - i);
}

// Two samples per step: their two (cos, sin) pairs by 8-byte loads, then
// the pair mix above.
std::uint32_t ddc_osc_mix_sse2(const cf32 *in, cf32 *out, std::size_t n, std::uint32_t phase,
                               std::uint32_t step) {
  const __m128 re_lanes = _mm_castsi128_ps(_mm_set_epi32(0, -1, 0, -1));
  std::size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    const std::uint32_t p0 = phase, p1 = phase + step;
    const __m128i pair0 = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(lo_pair_lut + lo_pair_slot(p0 >> 16)));
    const __m128i pair1 = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(lo_pair_lut + lo_pair_slot(p1 >> 16)));
    // pair0 goes to the low half, matching the order of the samples in x.
    const __m128 lo = _mm_castsi128_ps(_mm_unpacklo_epi64(pair0, pair1));
    const __m128 x = _mm_loadu_ps(reinterpret_cast<const float *>(in + i));
    _mm_storeu_ps(reinterpret_cast<float *>(out + i), mix_pair(x, lo, re_lanes));
    phase = p1 + step;
  }
  // phase already belongs to sample i here; with nothing left the scalar kernel returns it
  // unchanged.
  return ddc_osc_mix_scalar(in + i, out + i, n - i, phase, step);
}
#endif

std::uint32_t ddc_osc_mix_scalar(const cf32 *in, cf32 *out, std::size_t n, std::uint32_t phase,
                                 std::uint32_t step) {
  // Unsigned addition wraps modulo 2^32, so the phase runs on without a range check.
  for (std::size_t i = 0; i < n; ++i, phase += step) out[i] = mix_one(in[i], lo_sample(phase));
  return phase;
}

namespace {

// On x86-64 the AVX2 and AVX-512 levels also get the sse2 row, the last one they reach.
constexpr KernelVariant<DdcMixKernel> kDdcMix[] = {
    {SimdLevel::kScalar, "scalar", ddc_mix_scalar},
#if defined(__x86_64__)
    {SimdLevel::kSse2, "sse2", ddc_mix_sse2},
#endif
#if defined(__aarch64__)
    {SimdLevel::kNeon, "neon", ddc_mix_neon},
#endif
};

// Rows must stay in rising level order: with avx2 after avx512, an AVX-512 level would choose
// avx2.
constexpr KernelVariant<DdcOscMixKernel> kDdcOscMix[] = {
    {SimdLevel::kScalar, "scalar", ddc_osc_mix_scalar},
#if defined(__x86_64__)
    {SimdLevel::kSse2, "sse2", ddc_osc_mix_sse2},
    {SimdLevel::kAvx2, "avx2", ddc_osc_mix_avx2},
    {SimdLevel::kAvx512, "avx512", ddc_osc_mix_avx512},
#endif
#if defined(__aarch64__)
    {SimdLevel::kNeon, "neon", ddc_osc_mix_neon},
#endif
};

}  // namespace

KernelVariants<DdcMixKernel> ddc_mix_variants() noexcept { return kDdcMix; }
KernelVariants<DdcOscMixKernel> ddc_osc_mix_variants() noexcept { return kDdcOscMix; }
DdcMixKernel ddc_mix_kernel(SimdLevel level) noexcept { return choose_kernel(ddc_mix_variants(), level); }
DdcOscMixKernel ddc_osc_mix_kernel(SimdLevel level) noexcept { return choose_kernel(ddc_osc_mix_variants(), level); }

}  // namespace qn
