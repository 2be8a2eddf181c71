// Direct-form inner product of the resampler: y = sum_t x[t] * h[t] per
// component, in float32, in one fixed order: four partial sums over the taps
// t = 0, 1, 2, 3 (mod 4) of the first 4 floor(T/4) taps, combined as
// (s0 + s2) + (s1 + s3), then the remaining taps added in increasing t
// (for T <= 3 all taps in order). Every variant keeps that order exactly.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/kernel_variants.hpp"
#include "quenra/quenra.h"

namespace qn {

using ResampDotKernel = cf32 (*)(const cf32 *x, const float *h, std::size_t T);

cf32 resamp_dot_scalar(const cf32 *x, const float *h, std::size_t T);
cf32 resamp_dot_avx2(const cf32 *x, const float *h, std::size_t T);
cf32 resamp_dot_neon(const cf32 *x, const float *h, std::size_t T);

KernelVariants<ResampDotKernel> resamp_dot_variants() noexcept;
ResampDotKernel resamp_dot_kernel(SimdLevel level) noexcept;

// A run of direct-form outputs over a newest-first copy of the input: with k
// inputs pushed so far, the window is end - k, the row comes from the phase,
// and a wrap of phase + step (or a zero step) pushes the next input (++k).
// Stops after the output whose step brings k to P, or after cap outputs
// (cap >= 1); returns the outputs written.
struct ResampRun {
  const cf32 *end;           // the window before any push of this run
  const float *bank;         // P x T, row-major
  std::size_t num_taps;      // T
  std::uint32_t phase_bits;  // row = phase >> (32 - phase_bits), 0 when no bits
  std::uint32_t phase_step;
};

using ResampRunKernel = std::size_t (*)(const ResampRun &run, std::uint32_t &phase, std::size_t P, std::size_t &k,
                                        cf32 *out, std::size_t cap);

std::size_t resamp_run_scalar(const ResampRun &run, std::uint32_t &phase, std::size_t P, std::size_t &k, cf32 *out,
                              std::size_t cap);
std::size_t resamp_run_avx2(const ResampRun &run, std::uint32_t &phase, std::size_t P, std::size_t &k, cf32 *out,
                            std::size_t cap);
std::size_t resamp_run_avx512(const ResampRun &run, std::uint32_t &phase, std::size_t P, std::size_t &k, cf32 *out,
                              std::size_t cap);
std::size_t resamp_run_neon(const ResampRun &run, std::uint32_t &phase, std::size_t P, std::size_t &k, cf32 *out,
                            std::size_t cap);

KernelVariants<ResampRunKernel> resamp_run_variants() noexcept;
ResampRunKernel resamp_run_kernel(SimdLevel level) noexcept;

// The transposed (decimating) form's view of a resampler. Per input x:
// x *= g; acc[k] += x * row[T - 1 - k] for k < T (row from phase_acc); on a
// wrap of phase_acc + step (or a zero step) emit acc[0] + carry[0], shift
// carry[k - 1] = acc[k] + carry[k], carry[T - 2] = acc[T - 1], zero acc.
// Stops when the inputs are used up or out_cap outputs are written.
struct ResampDecim {
  const float *bank;        // P x T, row-major
  std::size_t num_taps;     // T
  std::uint32_t phase_bits; // row = phase_acc >> (32 - phase_bits), 0 when no bits
  std::uint32_t phase_step;
  float gain;               // the rate as float32
  std::uint32_t *phase_acc;
  cf32 *acc;                // T partial outputs
  cf32 *carry;              // T - 1 carried partial sums
};

using ResampDecimKernel = std::size_t (*)(const ResampDecim &d, const cf32 *in, std::size_t n_in, cf32 *out,
                                          std::size_t out_cap);

std::size_t resamp_decim_scalar(const ResampDecim &d, const cf32 *in, std::size_t n_in, cf32 *out,
                                std::size_t out_cap);
std::size_t resamp_decim_avx2(const ResampDecim &d, const cf32 *in, std::size_t n_in, cf32 *out,
                              std::size_t out_cap);
std::size_t resamp_decim_avx512(const ResampDecim &d, const cf32 *in, std::size_t n_in, cf32 *out,
                                std::size_t out_cap);
std::size_t resamp_decim_neon(const ResampDecim &d, const cf32 *in, std::size_t n_in, cf32 *out,
                              std::size_t out_cap);

KernelVariants<ResampDecimKernel> resamp_decim_variants() noexcept;
ResampDecimKernel resamp_decim_kernel(SimdLevel level) noexcept;

}  // namespace qn
