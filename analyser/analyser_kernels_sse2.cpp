// The kernels vectorised for SSE2 (same loops as the scalar reference).
#include "analyser/analyser_kernels.hpp"
#include "analyser/analyser_kernels_body.hpp"

namespace qn {
namespace detail {
const AnalyserKernels kAnalyserSse2{"sse2", SimdLevel::kSse2, mix_body, halfband_body, db_body};
}
}  // namespace qn
