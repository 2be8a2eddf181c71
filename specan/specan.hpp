// The spectrum analyser core's record. The Python binding reads its fields
// directly (sizes, rates, the realised resolution bandwidth).
#pragma once

#include <cstddef>

#include "core/alloc.hpp"
#include "core/buffer.hpp"
#include "quenra/quenra.h"
#include "specan/specan_db.hpp"

struct specan_t {
  qn::Handle<ddc_t, ddc_destroy> ddc;  // mixes center to DC, decimates to fs_out
  qn::Handle<psd_t, psd_destroy> psd;  // segments of n, transform length nfft
  qn::Buffer<cf32> scratch;            // one call's down-converter output; grows only
  qn::Buffer<cf32> pending;            // decimated samples waiting for a frame; grows only
  std::size_t pending_len = 0;         // samples held in pending, < block between calls
  qn::Buffer<float> power_buf;         // nfft: last frame's two-sided power, DC at index n
  double fs = 0.0;                     // input sample rate, Hz
  double src_center = 0.0;             // frequency at DC in the input, Hz
  double center = 0.0;                 // display centre, Hz
  double span = 0.0;                   // requested display span, Hz
  double offset_db = 0.0;              // added to every display value, dB
  double fs_out = 0.0;                 // decimated rate, Hz
  double beta = 0.0;                   // Kaiser beta realising rbw (0: no widening)
  std::size_t n = 0;                   // segment length, a power of two >= 2
  std::size_t nfft = 0;                // 2 * n
  std::size_t navg = 0;                // segments averaged per frame, >= 1
  std::size_t block = 0;               // n * navg: decimated samples per frame
  std::size_t display_size = 0;        // 2 * half + 1 bins per frame
  std::size_t crop_start = 0;          // power_buf index of the first display bin
  float power_scale = 0.0f;            // 1 / full_scale^2 in single precision
  qn::SpecanDbKernel db = nullptr;     // power to display dB, chosen at create
};

namespace qn {
// The bandwidth the window realises, Hz: the window's noise bandwidth in
// segment bins times fs_out / n.
double specan_realised_rbw(const specan_t *s) noexcept;
}  // namespace qn
