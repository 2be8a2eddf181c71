#include "core/cpu.hpp"

#include <atomic>

#if defined(__x86_64__)
#include <cpuid.h>
#elif defined(__aarch64__) && defined(__linux__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

namespace qn {
namespace {
std::atomic<int> g_cap{static_cast<int>(kTopSimdLevel)};

#if defined(__x86_64__)
// XCR0 as the operating system set it; only meaningful when OSXSAVE is on.
unsigned long long read_xcr0() noexcept {
  unsigned eax = 0, edx = 0;
  __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
  return (static_cast<unsigned long long>(edx) << 32) | eax;
}

// The CPU's own answer (CPUID) and the operating system's (XCR0): a kernel
// using YMM or ZMM registers faults, or corrupts another thread's registers,
// when the CPU has the instructions but the OS does not save the state.
SimdLevel detect() noexcept {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return SimdLevel::kSse2;
  const bool osxsave = (c & bit_OSXSAVE) != 0, avx = (c & bit_AVX) != 0;
  if (!osxsave || !avx) return SimdLevel::kSse2;
  const unsigned long long xcr0 = read_xcr0();
  constexpr unsigned long long kXmmYmm = 0x6, kOpmaskZmm = 0xE0;
  if ((xcr0 & kXmmYmm) != kXmmYmm) return SimdLevel::kSse2;
  if (__get_cpuid_max(0, nullptr) < 7) return SimdLevel::kSse2;
  __cpuid_count(7, 0, a, b, c, d);
  if ((b & bit_AVX2) == 0) return SimdLevel::kSse2;
  constexpr unsigned kAvx512Subsets = bit_AVX512F | bit_AVX512BW | bit_AVX512DQ | bit_AVX512VL;
  if ((b & kAvx512Subsets) == kAvx512Subsets && (xcr0 & kOpmaskZmm) == kOpmaskZmm) return SimdLevel::kAvx512;
  return SimdLevel::kAvx2;
}
#elif defined(__aarch64__)
// Advanced SIMD is part of every ARMv8-A core; the kernel still reports it
// (HWCAP_ASIMD), and a system that says otherwise gets the references.
SimdLevel detect() noexcept {
#if defined(__linux__)
  return (getauxval(AT_HWCAP) & HWCAP_ASIMD) != 0 ? SimdLevel::kNeon : SimdLevel::kScalar;
#else
  return SimdLevel::kNeon;
#endif
}
#else
SimdLevel detect() noexcept { return SimdLevel::kScalar; }
#endif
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
