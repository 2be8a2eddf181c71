// Scalar reference kernels (built without vectorisation) and the chooser.
#include "analyser/analyser_kernels.hpp"

#include <atomic>

#include "analyser/analyser_kernels_body.hpp"

namespace qn {
namespace detail {
const AnalyserKernels kAnalyserScalar{"scalar", SimdLevel::kScalar, false,
                                mix_body, mix_split_body, halfband_body, halfband_split_tiled<halfband_body>,
                                db_body, window_body, power_body, power_db_body};
}

namespace {
std::atomic<bool> g_allow_avx512{true};

const AnalyserKernels *const kVariants[] = {&detail::kAnalyserScalar, &detail::kAnalyserSse2,
                                            &detail::kAnalyserAvx2, &detail::kAnalyserAvx512};
}

float analyser_db(float p) noexcept { return db_one(p); }

std::size_t analyser_kernel_count() noexcept { return sizeof kVariants / sizeof kVariants[0]; }

const AnalyserKernels &analyser_kernel(std::size_t i) noexcept { return *kVariants[i]; }

bool analyser_cpu_avx512() noexcept {
#if defined(__x86_64__)
  static const bool have = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
           __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl");
  }();
  return have;
#else
  return false;
#endif
}

bool analyser_kernel_runnable(const AnalyserKernels &k) noexcept {
  if (static_cast<int>(k.level) > static_cast<int>(simd_level())) return false;
  return !k.avx512 || (analyser_cpu_avx512() && g_allow_avx512.load(std::memory_order_relaxed));
}

namespace testing {
void analyser_allow_avx512(bool allow) noexcept { g_allow_avx512.store(allow, std::memory_order_relaxed); }
}  // namespace testing

const AnalyserKernels &analyser_kernels_choose() noexcept {
  const AnalyserKernels *best = kVariants[0];
  for (const AnalyserKernels *k : kVariants)
    if (analyser_kernel_runnable(*k)) best = k;
  return *best;
}

}  // namespace qn
