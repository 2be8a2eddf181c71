// The kernels vectorised for NEON (same loops as the scalar reference; the
// build keeps GCC from contracting them into fused multiply-adds).
#include "analyser/analyser_kernels.hpp"
#include "analyser/analyser_kernels_body.hpp"

namespace qn {
namespace detail {
const AnalyserKernels kAnalyserNeon{
    mix_body, mix_split_body, halfband_body, halfband_split_tiled<halfband_body>,
    db_body, window_body, power_body, power_db_body,
    window_split_body, power_split_body, power_db_split_body};
}
}  // namespace qn
