// Matched-filter bank of the rate converter's final resampler: a symbol pulse
// (integrate-and-dump or root raised cosine) sampled at P sub-sample delays,
// optionally convolved with the CIC droop compensator, and normalised.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/buffer.hpp"
#include "rate_converter/rc_plan.hpp"

namespace qn {

struct RcPulse {
  unsigned shape = 0;       // RC_SHAPE_IANDD or RC_SHAPE_RRC
  std::uint64_t span = 0;   // RRC half-length in symbols
  std::uint64_t phases = 0; // rows of the bank, a power of two
  double beta = 0.0;        // RRC roll-off, 0 .. 1
  double sps = 0.0;         // samples per symbol at the converter output
  int use_comp = 0;         // fold the CIC compensator into the bank
};

struct RcBank {
  Buffer<float> taps;        // phases x ntaps, row after row
  std::size_t phases = 0;
  std::size_t ntaps = 0;     // taps per row
  double sps_in = 0.0;       // samples per symbol at the bank input
  double energy = 0.0;       // normaliser S
  double agc_ref_db = 0.0;   // 10 log10(S / sps_in)
};

// Designs the bank for the plan's final (resampler) stage. False when the
// shape cannot be represented (non-finite tap count, sizes that overflow, a
// resampler whose state blob would not fit) or memory runs out.
bool rc_design_bank(const RcPlan &plan, const RcPulse &pulse, RcBank *bank) noexcept;

}  // namespace qn
