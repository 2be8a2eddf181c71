// The PSD estimator's record. Composites that own an estimator (the spectrum
// analyser) read full_scale and enbw_bins directly.
#pragma once

#include <cstddef>

#include "core/alloc.hpp"
#include "core/buffer.hpp"
#include "quenra/quenra.h"
#include "spectral/psd_kernels.hpp"
#include "spectral/psd_pffft.hpp"

struct psd_t {
  qn::Handle<fft_t, fft_destroy> fft;                  // forward, length nfft
  qn::Handle<acc_trace_t, acc_trace_destroy> trace;    // length nfft
  qn::Buffer<float> window_coefs;                      // seg_len coefficients
  qn::Buffer<cf32> frame;       // windowed segment, zeros from seg_len to nfft - 1; the replay's work space
  qn::Buffer<cf32> spectrum;    // FFT of one frame (natural bin order, or PFFFT's own); the replay's too
  qn::Buffer<float> power;      // |X|^2 in DC-centred order; readouts copy the trace here
  qn::Buffer<float> db_scratch; // per-bin dBFS for the measurements
  double win_sum = 0.0;         // sum of the window coefficients
  double win_sum_sq = 0.0;      // sum of their squares
  double enbw_bins = 0.0;       // seg_len * win_sum_sq / win_sum^2, in segment bins
  std::size_t seg_len = 0;      // samples per segment, >= 2
  std::size_t nfft = 0;         // FFT length, a power of two >= 2
  double fs = 0.0;              // sample rate, Hz
  double full_scale = 0.0;      // amplitude that reads 0 dBFS
  qn::PsdWindowKernel window_kernel = nullptr;  // chosen at create
  qn::PsdPowerKernel power_kernel = nullptr;
  qn::PsdPowerPffftKernel power_pffft_kernel = nullptr;
  qn::PsdScaleKernel scale_kernel = nullptr;
  qn::PsdPffft replay;          // PFFFT's transform replayed with AVX-512 (replay.nfft 0: not used)
};

namespace qn {
// The trace averager's reset without clearing its values: for a caller that
// folds a whole trace next (the first fold overwrites every value) or else
// calls acc_trace_reset.
void acc_trace_restart(acc_trace_t *t) noexcept;
// Fills the window again (coefficients, sums and noise bandwidth exactly as
// psd_create does); false for a window psd_create would refuse.
bool psd_refill_window(psd_t *p, unsigned window, float kaiser_beta) noexcept;
// psd_reset then psd_accumulate, without clearing the average first when
// the new segments overwrite all of it anyway (the state is the same).
std::size_t psd_accumulate_fresh(psd_t *p, const cf32 *x, std::size_t n) noexcept;
// Copies the averaged trace into power; false when there is no result yet.
bool psd_load_trace(psd_t *p) noexcept;
// Fills db_scratch with the per-bin dBFS of the trace in power.
void psd_fill_db(psd_t *p) noexcept;
}  // namespace qn
