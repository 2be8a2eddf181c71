// The kernels vectorised for AVX2 (same loops as the scalar reference).
#include "analyser/analyser_kernels.hpp"
#include "analyser/analyser_kernels_body.hpp"

namespace qn {
namespace detail {
const AnalyserKernels kAnalyserAvx2{"avx2", SimdLevel::kAvx2, mix_body, halfband_body};
}
}  // namespace qn
