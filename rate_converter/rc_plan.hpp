// Ratio planner of the rate converter: a pure function of (rate, flavour,
// use_comp) that picks the chain of stages.
#pragma once

namespace qn {

// Taps of a CIC stage's droop compensator, whether it runs as the stage's
// own FIR or is folded into the matched bank.
constexpr int kRcCompTaps = 7;

struct RcStageSpec {
  int kind = 0;      // RC_STAGE_*
  int factor = 0;    // CIC decimation factor
  double rate = 0.0; // resampler ratio (outputs per input)
  int comp = 0;      // the CIC stage gets its own compensation FIR
};

struct RcPlan {
  RcStageSpec specs[3];
  int count = 0;
};

// Cheap integer stages take as much of the decimation as they can; the
// resampler sees only the leftover, which stays close to 1. The matched
// flavour always ends in a resampler and never gives a CIC its own FIR (its
// compensator lives in the bank).
RcPlan rc_plan(double rate, bool matched, int use_comp) noexcept;

}  // namespace qn
