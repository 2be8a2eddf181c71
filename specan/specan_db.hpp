// The analyser's display conversion, power to dB, as a kernel table. The
// reference calls specan_log10f per bin (the C library's log10f on x86-64,
// its portable replica elsewhere); the AVX-512 row computes
// the same values sixteen at a time by replaying that log10f's own
// operation sequence, and does so only where the replay was verified.
#pragma once

#include <cstddef>

#include "core/kernel_variants.hpp"

namespace qn {

// out[i] = specan_log10f(g * p[i] + 1e-20f) * 10.0f + o for i < n, each
// operation rounded separately.
using SpecanDbKernel = void (*)(const float *p, std::size_t n, float g, float o, float *out);

void specan_db_scalar(const float *p, std::size_t n, float g, float o, float *out);
// Calls the reference unless log10f_replica_applies().
void specan_db_avx512(const float *p, std::size_t n, float g, float o, float *out);
// log10f_replica vectorised (aarch64, where the reference calls it).
void specan_db_neon(const float *p, std::size_t n, float g, float o, float *out);

// x86-64 glibc 2.36's log10f for every float in portable arithmetic: the
// same float reduction, double table and fused operations (std::fma, exact
// on every machine; nothing else contracts), subnormals scaled by 2^25 as
// it does, and its answers for zeros, negatives, infinities and NaN written
// out as bits.
float log10f_replica(float x) noexcept;

// The log10f of the dB conversion: the C library's on x86-64 (equal to the
// replica with glibc 2.36, tested for every float), the replica elsewhere,
// whose C libraries round differently (aarch64 glibc 2.36 differs for some
// inputs), so that frames are the same bits on every architecture.
float specan_log10f(float x) noexcept;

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
