// The kernels vectorised for SSE2 (same loops as the scalar reference).
#include "analyser/analyser_kernels.hpp"
#include "analyser/analyser_kernels_body.hpp"

namespace qn {
namespace detail {
const AnalyserKernels kAnalyserSse2{
    mix_body, mix_split_body, halfband_body, halfband_split_tiled<halfband_body>,
    db_body, window_body, power_body, power_db_body,
    window_split_body, power_split_body, power_db_split_body};
}
}  // namespace qn
