// Down-converter mixing loops. Every variant computes, per sample,
//   y.re = x.re * lo.re - x.im * lo.im,  y.im = x.re * lo.im + x.im * lo.re
// with each product rounded separately (no contraction), so all variants are
// bit-identical to the scalar reference.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/kernel_variants.hpp"
#include "quenra/quenra.h"

namespace qn {

// buf[i] = in[i] * buf[i] for i < n; buf holds the oscillator values.
using DdcMixKernel = void (*)(const cf32 *in, cf32 *buf, std::size_t n);
// out[i] = in[i] * oscillator(phase + i * step) for i < n; returns the phase
// after n steps, phase + n * step (mod 2^32).
using DdcOscMixKernel = std::uint32_t (*)(const cf32 *in, cf32 *out, std::size_t n, std::uint32_t phase,
                                          std::uint32_t step);

void ddc_mix_scalar(const cf32 *in, cf32 *buf, std::size_t n);
void ddc_mix_sse2(const cf32 *in, cf32 *buf, std::size_t n);
std::uint32_t ddc_osc_mix_scalar(const cf32 *in, cf32 *out, std::size_t n, std::uint32_t phase,
                                 std::uint32_t step);
std::uint32_t ddc_osc_mix_sse2(const cf32 *in, cf32 *out, std::size_t n, std::uint32_t phase,
                               std::uint32_t step);
std::uint32_t ddc_osc_mix_avx2(const cf32 *in, cf32 *out, std::size_t n, std::uint32_t phase,
                               std::uint32_t step);
std::uint32_t ddc_osc_mix_avx512(const cf32 *in, cf32 *out, std::size_t n, std::uint32_t phase,
                                 std::uint32_t step);
void ddc_mix_neon(const cf32 *in, cf32 *buf, std::size_t n);
std::uint32_t ddc_osc_mix_neon(const cf32 *in, cf32 *out, std::size_t n, std::uint32_t phase,
                               std::uint32_t step);

KernelVariants<DdcMixKernel> ddc_mix_variants() noexcept;
KernelVariants<DdcOscMixKernel> ddc_osc_mix_variants() noexcept;
DdcMixKernel ddc_mix_kernel(SimdLevel level) noexcept;
DdcOscMixKernel ddc_osc_mix_kernel(SimdLevel level) noexcept;

}  // namespace qn
