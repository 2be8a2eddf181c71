// The detected SIMD level against the compiler runtime's own CPU model
// (which also asks the operating system which registers it saves), and the
// test cap.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/cpu.hpp"

namespace {

qn::SimdLevel runtime_level() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl"))
    return qn::SimdLevel::kAvx512;
  if (__builtin_cpu_supports("avx2")) return qn::SimdLevel::kAvx2;
  return qn::SimdLevel::kSse2;
#elif defined(__aarch64__)
  // Advanced SIMD is mandatory in ARMv8-A, and Linux reports it everywhere.
  return qn::SimdLevel::kNeon;
#else
  return qn::SimdLevel::kScalar;
#endif
}

TEST(SimdLevel, MatchesTheCompilerRuntime) {
  qn::testing::force_simd_level(qn::kTopSimdLevel);
  EXPECT_EQ(static_cast<int>(qn::simd_level()), static_cast<int>(runtime_level()));
}

TEST(SimdLevel, CapHoldsEveryLevelAndLifts) {
  const qn::SimdLevel detected = qn::simd_level();
  for (int level = 0; level <= static_cast<int>(qn::kTopSimdLevel); ++level) {
    qn::testing::force_simd_level(static_cast<qn::SimdLevel>(level));
    EXPECT_EQ(static_cast<int>(qn::simd_level()), std::min(level, static_cast<int>(detected)));
  }
  qn::testing::force_simd_level(qn::kTopSimdLevel);
  EXPECT_EQ(qn::simd_level(), detected);
}

}  // namespace
