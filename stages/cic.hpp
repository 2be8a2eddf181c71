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

// Everything a decimate call changes (what the state blob holds), for a
// caller that must undo a call without a blob round trip.
struct CicSnapshot {
  CicRegs regs;
  std::uint8_t clipped = 0;
};
CicSnapshot cic_snapshot(const cic_t *c) noexcept;
void cic_restore(cic_t *c, const CicSnapshot &s) noexcept;

}  // namespace qn
