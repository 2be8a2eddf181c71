// What the rate converter needs of the CIC decimator beyond its C interface.
#pragma once

#include "quenra/quenra.h"
#include "stages/cic_kernels.hpp"

namespace qn {

constexpr unsigned kCicMinFactor = 2;
constexpr unsigned kCicMaxFactor = 2048;

unsigned cic_factor(const cic_t *c) noexcept;
// Sticky: set once any input component was out of range (or NaN) since
// create or reset.
bool cic_clipped(const cic_t *c) noexcept;

}  // namespace qn
