// The transform's stages vectorised for SSE2 (the scalar reference's loops).
#include "analyser/analyser_fft.hpp"
#include "analyser/analyser_fft_body.hpp"

namespace qn {

void analyser_fft_sse2(const AnalyserFftPlan &plan, const float *xr, const float *xi, float *ar, float *ai,
                     float *br, float *bi) {
  fft_body(plan, xr, xi, ar, ai, br, bi);
}

}  // namespace qn
