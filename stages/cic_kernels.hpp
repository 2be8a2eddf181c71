// CIC decimator inner loops. All arithmetic is exact (unsigned 64-bit with
// wrap-around), and the quantisation and output scaling are exact too, so
// every variant is bit-identical to the scalar reference.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/kernel_variants.hpp"
#include "quenra/quenra.h"

namespace qn {

constexpr unsigned kCicOrder = 4;  // integrator/comb pairs

// The streaming state a kernel advances.
struct CicRegs {
  std::uint64_t integ_i[kCicOrder] = {};  // in-phase integrators, mod 2^64
  std::uint64_t integ_q[kCicOrder] = {};  // quadrature integrators
  std::uint64_t comb_i[kCicOrder] = {};   // in-phase comb delays (previous comb inputs)
  std::uint64_t comb_q[kCicOrder] = {};   // quadrature comb delays
  std::uint32_t phase = 0;                // inputs since the last output
};

// Consumes all n_in inputs; writes at most out_cap outputs (later ones are
// dropped, the combs still advance) and returns the count; sets clip when a
// component was out of range or NaN. in and out may be the same array.
using CicKernel = std::size_t (*)(CicRegs &s, std::uint32_t R, std::uint32_t shift, const cf32 *in,
                                  std::size_t n_in, cf32 *out, std::size_t out_cap, bool &clip);

std::size_t cic_decimate_scalar(CicRegs &s, std::uint32_t R, std::uint32_t shift, const cf32 *in, std::size_t n_in,
                                cf32 *out, std::size_t out_cap, bool &clip);
std::size_t cic_decimate_sse2(CicRegs &s, std::uint32_t R, std::uint32_t shift, const cf32 *in, std::size_t n_in,
                              cf32 *out, std::size_t out_cap, bool &clip);
std::size_t cic_decimate_neon(CicRegs &s, std::uint32_t R, std::uint32_t shift, const cf32 *in, std::size_t n_in,
                              cf32 *out, std::size_t out_cap, bool &clip);

std::size_t cic_decimate_avx2(CicRegs &s, std::uint32_t R, std::uint32_t shift, const cf32 *in, std::size_t n_in,
                              cf32 *out, std::size_t out_cap, bool &clip);

std::size_t cic_decimate_avx512(CicRegs &s, std::uint32_t R, std::uint32_t shift, const cf32 *in, std::size_t n_in,
                                cf32 *out, std::size_t out_cap, bool &clip);

KernelVariants<CicKernel> cic_variants() noexcept;
CicKernel cic_kernel(SimdLevel level) noexcept;

}  // namespace qn
