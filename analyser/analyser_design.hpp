// Design of an analyser from its configuration: decimation, segment and
// transform lengths, windows, half-band taps, display buckets. Pure
// functions; create() turns a plan into a record.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quenra/quenra.h"

namespace qn {

constexpr std::size_t kAnalyserMaxStages = 24;
constexpr double kHalfbandStopDb = 140.0;  // designed; >= 130 dB is what the display needs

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
  double passband = 0.0;        // half-width every half-band keeps flat, Hz
  std::size_t pairs[kAnalyserMaxStages] = {};  // tap pairs per stage (taps 4 * pairs - 1)
  std::uint64_t chain_memory = 0;              // input samples of the chain's filters
};

// The plan of cfg (error set when it is refused). Allocates nothing.
AnalyserPlan analyser_plan(const analyser_config_t &cfg) noexcept;

// Window sample i of an n-point periodic window, rounded to float.
float analyser_window_value(int kind, double beta, std::size_t i, std::size_t n) noexcept;
// Noise bandwidth of the n-point window in bins (of the float values).
double analyser_window_enbw(int kind, double beta, std::size_t n) noexcept;
double analyser_default_overlap(int kind) noexcept;

// The taps of a half-band with `pairs` odd-offset pairs (Kaiser design for
// kHalfbandStopDb): outer pair first; DC gain 1.
void analyser_halfband_taps(std::size_t pairs, float *taps, float *centre) noexcept;

}  // namespace qn
