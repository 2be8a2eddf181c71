// What other blocks need to know about the polyphase resampler beyond its
// C interface: the standard bank's shape and design, and read access to a
// resampler's bank and phase step (for response and capacity computations).
#pragma once

#include <cstddef>
#include <cstdint>

#include "quenra/quenra.h"

namespace qn {

constexpr std::size_t kResampStdPhases = 4096;
constexpr std::size_t kResampStdTaps = 19;

// Writes the standard bank, row-major (bank[p * 19 + t]), into
// kResampStdPhases * kResampStdTaps floats. False when its design buffer
// cannot be allocated.
bool resamp_design_standard_bank(float *bank) noexcept;

// The resampler's own bank (num_phases * num_taps floats, row-major).
const float *resamp_bank(const resamp_t *r) noexcept;
// Phase step in 2^-32 input samples; 0 means one output per input.
std::uint32_t resamp_phase_step(const resamp_t *r) noexcept;
// The phase step a resampler of this rate takes, known before one is made.
std::uint32_t resamp_phase_step_for(double rate) noexcept;
// Fractional part (2^-32 input samples) of the controlled form's output
// spacing at rate + ctrl = v.
std::uint32_t resamp_ctrl_frac_for(double v) noexcept;
// resamp_state_bytes of a resampler with num_taps taps per row, known before
// one is made; SIZE_MAX when it overflows.
std::size_t resamp_state_bytes_for(std::size_t num_taps) noexcept;

}  // namespace qn
