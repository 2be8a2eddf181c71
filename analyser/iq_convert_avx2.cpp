// The conversion vectorised for AVX2 (the scalar reference's loops).
#include "analyser/iq_convert.hpp"
#include "analyser/iq_convert_body.hpp"

namespace qn {
namespace detail {
const IqConvertKernels kIqAvx2 = kIqBodyRow;
}
}  // namespace qn
