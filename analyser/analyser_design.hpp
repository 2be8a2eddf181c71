// Design of an analyser from its configuration: decimation, segment and
// transform lengths, windows, half-band taps, display buckets. Pure
// functions; create() turns a plan into a record.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quenra/quenra.h"

namespace qn {

constexpr std::size_t kAnalyserMaxStages = 24;
// What the chain adds to the display stays below this, relative to a tone's
// own level: every half-band holds it (with kStopMarginDb to spare, for the
// float arithmetic) over all that folds near the display, and no window
// skirt wraps or aliases into the display above it.
constexpr double kChainFloorDb = 140.0;
constexpr double kStopMarginDb = 3.0;

struct AnalyserPlan {
  const char *error = nullptr;  // why the configuration is refused, or null
  double span = 0.0;            // Hz
  double rbw = 0.0;             // requested, Hz
  double overlap = 0.0;         // requested fraction
  std::size_t stages = 0;       // K half-band stages
  std::size_t decimation = 1;   // 2^K
  double fs_out = 0.0;          // Hz
  std::size_t segment = 0;      // N
  std::size_t nfft = 0;
  std::size_t hop_out = 0;      // hop at fs_out
  double enbw_bins = 0.0;       // of the N-point window
  double bin_hz = 0.0;          // fs_out / nfft
  double span_bins = 0.0;       // span / bin_hz
  std::size_t points = 0;
  std::int64_t left_bin = 0;    // bin of the display's left edge, relative to the mixing frequency
  double guard = 0.0;           // Hz beyond each display edge kept flat and alias-free
  double passband = 0.0;        // half-width every half-band keeps flat, Hz
  std::size_t pairs[kAnalyserMaxStages] = {};  // tap pairs per stage (taps 4 * pairs - 1)
  double beta[kAnalyserMaxStages] = {};        // Kaiser beta of each stage's taps
  std::uint64_t chain_memory = 0;              // input samples of the chain's filters
};

// The plan of cfg (error set when it is refused). Allocates nothing.
AnalyserPlan analyser_plan(const analyser_config_t &cfg) noexcept;

// Window sample i of an n-point periodic window, rounded to float.
float analyser_window_value(int kind, double beta, std::size_t i, std::size_t n) noexcept;
// Noise bandwidth of the n-point window in bins (of the float values).
double analyser_window_enbw(int kind, double beta, std::size_t n) noexcept;
double analyser_default_overlap(int kind) noexcept;
// How far (in bins of the window, fs / its length) the window's transform
// stays within 1 dB of the chain's floor (kChainFloorDb under its peak): a
// tone's skirt beyond this is below the floor wherever the tone reads.
double analyser_window_reach(int kind, double beta) noexcept;

// The taps of a half-band with `pairs` odd-offset pairs (Kaiser window of
// the given beta): outer pair first; centre 0.5, DC gain 1, zero at fs/2.
void analyser_halfband_taps(std::size_t pairs, double beta, float *taps, float *centre) noexcept;
// The largest |response| of those taps, as rounded to float, over
// [lo, 0.5] cycles per input sample (what folds within lo of DC).
double analyser_halfband_alias_peak(std::size_t pairs, double beta, double lo) noexcept;

}  // namespace qn
