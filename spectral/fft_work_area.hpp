// Transforms that take pocketfft's temporaries from a work area made with
// the plan, so that executing allocates nothing.
#pragma once

#include <cstddef>

#include "spectral/cfft_plain.h"

namespace qn {

// Bytes of work area that any transform of length n needs; SIZE_MAX when
// that cannot be represented.
std::size_t cfft_work_bytes(std::size_t n) noexcept;

// As cfft_forward / cfft_backward with factor 1, temporaries from work.
int cfft_run_with(cfft_plan plan, double c[], bool forward, void *work, std::size_t work_bytes) noexcept;

}  // namespace qn
