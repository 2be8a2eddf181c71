// Raw IQ to cf32: one kernel per component type, each row of the table
// (core/kernel_variants.hpp) the same loops for one SIMD level, the scalar
// reference first. Every component is ((float)v - centre) * mult, two
// single-precision operations, so every row gives the reference's bits.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/kernel_variants.hpp"
#include "quenra/quenra.h"

namespace qn {

// n samples (2 n components) of in into out.
using IqConvertKernel = void (*)(const void *in, std::size_t n, float centre, float mult, cf32 *out);

struct IqConvertKernels {
  IqConvertKernel cf32_, cu8, cs8, cs16;
};

// Every row, the scalar reference first.
KernelVariants<const IqConvertKernels *> iq_convert_variants() noexcept;
// The last row the level reaches.
const IqConvertKernels &iq_convert_choose(SimdLevel level) noexcept;
// The row's kernel of a format (IQ_CF32 .. IQ_CS16); NULL for another.
IqConvertKernel iq_convert_kernel(const IqConvertKernels &row, int format) noexcept;
// Bytes of one sample and alignment of one component; 0 for an unknown format.
std::size_t iq_bytes(int format) noexcept;
std::size_t iq_align(int format) noexcept;

namespace detail {
extern const IqConvertKernels kIqScalar, kIqSse2, kIqAvx2, kIqAvx512, kIqNeon;
}

}  // namespace qn
