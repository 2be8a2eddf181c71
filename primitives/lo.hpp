// Oscillator rules shared with the down-converter, which steps its own
// oscillator inline in its control variants.
#pragma once

#include <cstdint>

#include "quenra/quenra.h"

namespace qn {

// Normalised frequency (any value) to a phase step: taken modulo 1, with NaN
// and infinities giving 0 and a fraction that rounds up to 1.0 giving
// 0xFFFFFFFF.
std::uint32_t lo_freq_to_step(double norm_freq) noexcept;

// One oscillator output at phase p: (cos, sin) from the top 16 bits.
inline cf32 lo_sample(std::uint32_t p) noexcept {
  const std::uint32_t k = p >> 16;
  return cf32{lo_sin_lut[(k + 16384u) & 0xFFFFu], lo_sin_lut[k]};
}

// Fills lo_sin_lut once per process; safe under concurrent first use.
void lo_ensure_table() noexcept;

}  // namespace qn
