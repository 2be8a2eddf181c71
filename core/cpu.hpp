// Run-time choice of SIMD kernels. Blocks ask once, at create, and keep the
// chosen function pointer; tests force each level to compare it with the
// scalar reference.
#pragma once

namespace qn {

enum class SimdLevel : int { kScalar = 0, kSse2 = 1, kAvx2 = 2, kAvx512 = 3 };

// The best level this CPU supports, capped by force_simd_level.
SimdLevel simd_level() noexcept;

namespace testing {
// Caps simd_level() for blocks created afterwards; kAvx512 lifts the cap.
void force_simd_level(SimdLevel cap) noexcept;
}  // namespace testing

}  // namespace qn
