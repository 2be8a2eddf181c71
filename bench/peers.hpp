// liquid-dsp with std::complex<float> samples (included first so that
// liquid.h picks the C++ complex type), and casts from cf32 arrays.
#pragma once

#include <complex>

#include <liquid/liquid.h>

#include "quenra/quenra.h"

namespace qnb {
inline liquid_float_complex *lq(cf32 *x) { return reinterpret_cast<liquid_float_complex *>(x); }
// liquid takes inputs through non-const pointers and only reads them.
inline liquid_float_complex *lq(const cf32 *x) { return lq(const_cast<cf32 *>(x)); }
}  // namespace qnb
