// The conversion vectorised for NEON (the scalar reference's loops).
#include "analyser/iq_convert.hpp"
#include "analyser/iq_convert_body.hpp"

namespace qn {
namespace detail {
const IqConvertKernels kIqNeon = kIqBodyRow;
}
}  // namespace qn
