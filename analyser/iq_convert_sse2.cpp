// The conversion vectorised for SSE2 (the scalar reference's loops).
#include "analyser/iq_convert.hpp"
#include "analyser/iq_convert_body.hpp"

namespace qn {
namespace detail {
const IqConvertKernels kIqSse2 = kIqBodyRow;
}
}  // namespace qn
