// Run-time choice of SIMD kernels. Blocks ask once, at create, and keep the
// chosen function pointer (see core/kernel_variants.hpp); tests cap the level
// to exercise each variant.
#pragma once

namespace qn {

// Levels order within one architecture; a build holds the rows of its own
// architecture only (x86-64: SSE2 to AVX-512; aarch64: NEON), so a level of
// the other one never picks a row. AVX2 means AVX2 alone: no kernel
// contracts into FMA (results stay bit-exact), so FMA support is not asked
// for. AVX-512 means the F, BW, DQ and VL subsets with the operating system
// saving the opmask and ZMM registers. NEON is aarch64's Advanced SIMD
// (always present there), used without its fused multiply-add.
enum class SimdLevel : int { kScalar = 0, kSse2 = 1, kAvx2 = 2, kAvx512 = 3, kNeon = 4 };

// The highest level any kernel of this architecture is written for.
#if defined(__aarch64__)
constexpr SimdLevel kTopSimdLevel = SimdLevel::kNeon;
#else
constexpr SimdLevel kTopSimdLevel = SimdLevel::kAvx512;
#endif

// The best level this CPU supports, capped by force_simd_level.
SimdLevel simd_level() noexcept;

namespace testing {
// Caps simd_level() for blocks created afterwards; kTopSimdLevel lifts the cap.
void force_simd_level(SimdLevel cap) noexcept;
}  // namespace testing

}  // namespace qn
