// The analyser's record. Internal: the C interface is in quenra.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "analyser/analyser_design.hpp"
#include "analyser/analyser_fft.hpp"
#include "analyser/analyser_kernels.hpp"
#include "core/alloc.hpp"
#include "core/buffer.hpp"
#include "quenra/quenra.h"

namespace qn {

// Input samples per piece of work: bounds every work buffer.
constexpr std::size_t kAnalyserChunk = 4096;
// The oscillator re-anchors its double-precision phase every this many
// absolute samples (a power of two).
constexpr std::size_t kLoGrid = 1024;

struct HalfbandStage {
  std::size_t pairs = 0;   // odd-offset tap pairs
  std::size_t hist = 0;    // 2 * pairs - 1 samples of history per phase
  Buffer<float> taps;      // pairs, outermost first
  float centre = 0.0f;     // the centre tap
  Buffer<cf32> even, odd;  // history, then this piece's inputs of each phase
};

}  // namespace qn

struct analyser_t;

namespace qn {
// analyser_execute_power's work (arguments checked), and each written frame
// added to sum when it is not NULL (analyser_power_sum_t).
std::size_t analyser_run(analyser_t &a, const cf32 *in, std::size_t n_in, float *out, double *power,
                         std::uint8_t *flags, std::size_t max_frames, analyser_power_sum_t *sum) noexcept;
// The samples analyser_run takes as its next piece of n_in (at most
// kAnalyserChunk, up to the next frame's end): input cut there runs piece
// for piece as it would in one call.
std::size_t analyser_next_piece(const analyser_t &a, std::size_t n_in) noexcept;
}  // namespace qn

struct analyser_t {
  // Configuration.
  double fs = 0.0, span = 0.0, fs_out = 0.0;  // Hz
  double centre0 = 0.0;                       // centre given at create, Hz
  double rbw = 0.0;                           // realised noise bandwidth, Hz
  double bin_hz = 0.0;                        // fs_out / nfft
  double span_bins = 0.0;                     // span / bin_hz
  double ref_dbm = 0.0;                       // dB
  int detector = 0, trace = 0, unit = 0;
  std::uint64_t averages = 1;
  std::int64_t start = 0;                     // absolute index of the first input
  std::size_t stages = 0, decimation = 1;
  std::size_t segment = 0, nfft = 0, hop_out = 0, points = 0;
  std::uint64_t memory = 0;                   // input samples before a frame's segment
  std::uint64_t delay = 0;                    // chain group delay, input samples
  std::int64_t left_bin = 0;                  // bin of the display's left edge
  std::int64_t bin_first = 0;                 // bin of power[0]
  std::size_t bins = 0;                       // bins the detectors read
  bool one_bin_per_point = false;             // point i is bin i: no detector work
  double power_scale = 0.0;                   // 1 / (sum of window)^2
  qn::HalfbandStage stage[qn::kAnalyserMaxStages];
  qn::Buffer<float> window;                   // segment values
  qn::Buffer<double> cal_freq, cal_gain;      // copied table
  std::size_t cal_len = 0;
  qn::Buffer<std::uint32_t> bucket_lo, bucket_hi, sample_bin;  // per point, into power[]
  const qn::AnalyserKernels *kernels = nullptr;
  // Power-of-two lengths run the analyser's own transform on split planes,
  // the others the spectral folder's plan on interleaved samples.
  qn::AnalyserFftKernel fft = nullptr;
  qn::AnalyserFftPlan fft_plan;
  qn::Handle<pocketfft_plan_t, pocketfft_destroy_plan> plan;

  // Follows the centre (retune).
  double centre = 0.0;                        // display centre, Hz
  std::uint64_t phase_inc = 0;                // oscillator step, 2^64 = one turn
  qn::Buffer<cf64> lo_table;                  // exp(i * phase_inc * k), k < kLoGrid
  qn::Buffer<float> point_db;                 // unit and calibration offset per point, dB

  // Work buffers (allocated at create, sized for one piece).
  qn::Buffer<cf32> mixed, pass_a;
  qn::Buffer<cf32> iq_tile;                   // raw input converted, one piece at a time
  qn::Buffer<cf32> fft_in, fft_out;           // the spectral plan's
  qn::Buffer<float> plane[6];                 // own transform: input re, im, then two work pairs
  const float *out_re = nullptr, *out_im = nullptr;  // the pair that holds X
  qn::Buffer<double> power, detected;
  mutable qn::Buffer<float> db_scratch;       // points: levels on their way to dB

  // Streaming state.
  std::uint64_t position = 0;     // absolute index of the next input sample
  std::int64_t valid_from = 0;    // frames start their history at or after this index
  std::uint64_t next_frame = 0;   // global index of the next frame
  std::int64_t last_bad = -1;     // absolute index of the latest non-finite input, -1 none
  std::uint64_t nonfinite = 0;    // non-finite inputs replaced so far
  std::uint64_t trace_count = 0;  // frames folded into the trace
  qn::Buffer<cf32> ring;          // segment decimated samples, index j at j % segment
  qn::Buffer<double> trace_acc;   // points: power, or dB for the log average
};
