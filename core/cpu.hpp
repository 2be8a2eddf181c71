// Run-time choice of SIMD kernels. Blocks ask once, at create, and keep the
// chosen function pointer (see core/kernel_variants.hpp); tests cap the level
// to exercise each variant.
#pragma once

namespace qn {

// AVX2 means AVX2 alone: no kernel contracts into FMA (results stay
// bit-exact), so FMA support is not asked for. AVX-512 means the F, BW, DQ
// and VL subsets with the operating system saving the opmask and ZMM
// registers.
enum class SimdLevel : int { kScalar = 0, kSse2 = 1, kAvx2 = 2, kAvx512 = 3 };

// The highest level any kernel is written for.
constexpr SimdLevel kTopSimdLevel = SimdLevel::kAvx512;

// The best level this CPU supports, capped by force_simd_level.
SimdLevel simd_level() noexcept;

namespace testing {
// Caps simd_level() for blocks created afterwards; kTopSimdLevel lifts the cap.
void force_simd_level(SimdLevel cap) noexcept;
}  // namespace testing

}  // namespace qn
