// The transform's plan, its scalar reference (built without vectorisation)
// and its variant table.
#include "analyser/analyser_fft.hpp"

#include <cmath>

#include "analyser/analyser_fft_body.hpp"

namespace qn {

namespace {

constexpr double kTwoPi = 6.283185307179586476925;
constexpr std::size_t kMaxLength = std::size_t{1} << 26;

constexpr KernelVariant<AnalyserFftKernel> kFft[] = {
    {SimdLevel::kScalar, "scalar", analyser_fft_scalar},
#if defined(__x86_64__)
    {SimdLevel::kSse2, "sse2", analyser_fft_sse2},
    {SimdLevel::kAvx2, "avx2", analyser_fft_avx2},
    {SimdLevel::kAvx512, "avx512", analyser_fft_avx512},
#endif
#if defined(__aarch64__)
    {SimdLevel::kNeon, "neon", analyser_fft_neon},
#endif
};

}  // namespace

// A power of two has a single set bit, so n & (n - 1) clears it to zero; the n >= 4 test also
// keeps out 0, which would pass that check.
bool analyser_fft_length(std::size_t n) noexcept { return n >= 4 && n <= kMaxLength && (n & (n - 1)) == 0; }

bool analyser_fft_plan(AnalyserFftPlan &plan, std::size_t n) noexcept {
  if (!analyser_fft_length(n)) return false;
  std::size_t stages = 0, floats = 0;
  // Sizes the table with the same loop bounds as the fill below, so the two must change together.
  // For n = 32, s = 1 adds 48 floats and s = 4 adds 12: 60 floats, two stages.
  for (std::size_t s = 1; 4 * s <= n; s *= 4, ++stages) floats += 6 * (n / (4 * s));
  if (!plan.twiddles.allocate(floats)) return false;
  float *tw = plan.twiddles.data();
  for (std::size_t s = 1; 4 * s <= n; s *= 4) {
    const std::size_t n0 = n / (4 * s);
    for (std::size_t p = 0; p < n0; ++p)
      for (std::size_t k = 1; k <= 3; ++k) {
        // The exponent reduced modulo n in integers, the angle in double.
        const std::size_t e = (k * p * s) % n;
        const double ang = -kTwoPi * static_cast<double>(e) / static_cast<double>(n);
        tw[(2 * k - 2) * n0 + p] = static_cast<float>(std::cos(ang));
        tw[(2 * k - 1) * n0 + p] = static_cast<float>(std::sin(ang));
      }
    tw += 6 * n0;
  }
  // Set only after the allocation succeeds, so a failed call leaves the plan's previous n and
  // stages in place.
  plan.n = n;
  plan.stages = stages;
  return true;
}

bool analyser_fft_in_a(const AnalyserFftPlan &plan) noexcept {
  // 4^stages falls short of n only when log2(n) is odd. With n = 32, 16 < 32 adds a radix-2 stage,
  // making three, so X ends in a; n = 16 has two and ends in b.
  const bool radix2 = (std::size_t{1} << (2 * plan.stages)) < plan.n;
  return (plan.stages + (radix2 ? 1 : 0)) % 2 == 1;
}

void analyser_fft_scalar(const AnalyserFftPlan &plan, const float *xr, const float *xi, float *ar, float *ai,
                         float *br, float *bi) {
  fft_body(plan, xr, xi, ar, ai, br, bi);
}

KernelVariants<AnalyserFftKernel> analyser_fft_variants() noexcept { return kFft; }

}  // namespace qn
