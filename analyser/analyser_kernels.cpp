// Scalar reference kernels (built without vectorisation) and the chooser.
#include "analyser/analyser_kernels.hpp"

#include "analyser/analyser_kernels_body.hpp"

namespace qn {
namespace detail {
const AnalyserKernels kAnalyserScalar{"scalar", SimdLevel::kScalar, mix_body, halfband_body, db_body};
}

namespace {
// Order matters: the chooser keeps the last entry that fits, so levels must rise and the scalar
// reference must stay first.
const AnalyserKernels *const kVariants[] = {&detail::kAnalyserScalar, &detail::kAnalyserSse2,
                                            &detail::kAnalyserAvx2};
}

// Shares db_one with db_body, so one formula serves single values and blocks.
float analyser_db(float p) noexcept { return db_one(p); }

std::size_t analyser_kernel_count() noexcept { return sizeof kVariants / sizeof kVariants[0]; }

// Unchecked: i must be below analyser_kernel_count().
const AnalyserKernels &analyser_kernel(std::size_t i) noexcept { return *kVariants[i]; }

const AnalyserKernels &analyser_kernels_choose() noexcept {
  const SimdLevel have = simd_level();
  const AnalyserKernels *best = kVariants[0];
  // With have at kSse2, best moves from scalar to sse2 and the avx2 entry is passed over.
  for (const AnalyserKernels *k : kVariants)
    if (static_cast<int>(k->level) <= static_cast<int>(have)) best = k;
  return *best;
}

}  // namespace qn
