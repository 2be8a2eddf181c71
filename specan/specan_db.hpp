// The analyser's display conversion, power to dB, as a kernel table. The
// reference calls the C library's log10f per bin; the AVX-512 row computes
// the same values sixteen at a time by replaying that log10f's own
// operation sequence, and does so only where the replay was verified.
#pragma once

#include <cstddef>

#include "core/kernel_variants.hpp"

namespace qn {

// out[i] = log10f(g * p[i] + 1e-20f) * 10.0f + o for i < n, each operation
// rounded separately.
using SpecanDbKernel = void (*)(const float *p, std::size_t n, float g, float o, float *out);

void specan_db_scalar(const float *p, std::size_t n, float g, float o, float *out);
// Calls the reference unless log10f_replica_applies().
void specan_db_avx512(const float *p, std::size_t n, float g, float o, float *out);

KernelVariants<SpecanDbKernel> specan_db_variants() noexcept;
SpecanDbKernel specan_db_kernel(SimdLevel level) noexcept;

// y[i] = log10f(x[i]) for i < n, as glibc 2.36's log10f computes it when its
// logf is the FMA build (the one its loader picks on CPUs with FMA and
// AVX2): the same float reduction, the same double-precision table, fused
// operations and final rounding. Zeros, negatives, subnormals, infinities
// and NaN are handed to the C library's log10f itself. Needs AVX-512F; the
// values equal log10f's only where log10f_replica_applies().
void log10f_replica_avx512(const float *x, float *y, std::size_t n) noexcept;

// True when the running C library is glibc 2.36, the CPU makes its loader
// choose the FMA build of logf, the CPU has AVX-512, and the replica agreed
// with log10f on a few thousand awkward inputs. Decided once per process
// (the first call runs the check; thread-safe).
bool log10f_replica_applies() noexcept;

}  // namespace qn
