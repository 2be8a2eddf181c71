#include "core/cpu.hpp"

#include <atomic>

namespace qn {
namespace {
std::atomic<int> g_cap{static_cast<int>(kTopSimdLevel)};

SimdLevel detect() noexcept {
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return SimdLevel::kAvx2;
  return SimdLevel::kSse2;
#else
  return SimdLevel::kScalar;
#endif
}
}  // namespace

SimdLevel simd_level() noexcept {
  static const SimdLevel detected = detect();
  int cap = g_cap.load(std::memory_order_relaxed);
  return static_cast<int>(detected) < cap ? detected : static_cast<SimdLevel>(cap);
}

namespace testing {
void force_simd_level(SimdLevel cap) noexcept {
  g_cap.store(static_cast<int>(cap), std::memory_order_relaxed);
}
}  // namespace testing

}  // namespace qn
