// Scalar reference kernels (built without vectorisation), the rows' table
// and the chooser.
#include "analyser/analyser_kernels.hpp"

#include "analyser/analyser_kernels_body.hpp"

namespace qn {
namespace detail {
const AnalyserKernels kAnalyserScalar{
    mix_body, mix_split_body, halfband_body, halfband_split_tiled<halfband_body>,
    db_body, window_body, power_body, power_db_body,
    window_split_body, power_split_body, power_db_split_body};
}

namespace {
// Keep rows in ascending level order: the chooser takes the last row the level reaches, so on
// x86-64 kAvx2 gets the third row. Other architectures than these two keep the scalar row alone.
constexpr KernelVariant<const AnalyserKernels *> kRows[] = {
    {SimdLevel::kScalar, "scalar", &detail::kAnalyserScalar},
#if defined(__x86_64__)
    {SimdLevel::kSse2, "sse2", &detail::kAnalyserSse2},
    {SimdLevel::kAvx2, "avx2", &detail::kAnalyserAvx2},
    {SimdLevel::kAvx512, "avx512", &detail::kAnalyserAvx512},
#endif
#if defined(__aarch64__)
    {SimdLevel::kNeon, "neon", &detail::kAnalyserNeon},
#endif
};
}  // namespace

// A power of zero is clamped to 1e-20 and so gives -200 dB, not minus infinity.
float analyser_db(float p) noexcept { return db_one(p); }

KernelVariants<const AnalyserKernels *> analyser_kernel_variants() noexcept { return kRows; }

const AnalyserKernels &analyser_kernels_choose(SimdLevel level) noexcept {
  // The scalar row is compiled in unconditionally, so even the lowest level has a row to
  // dereference.
  return *choose_kernel(analyser_kernel_variants(), level);
}

}  // namespace qn
