// The analyser's decimation chain as a magnitude response over the display
// bins, so that a host can correct a frame's levels for the chain's droop
// (a single CIC stage loses about 9 dB at the display edges). The core is
// only read: the response comes from the converter its down-converter was
// built with, rebuilt here from the same rate (the plan depends on the rate
// alone), whose stages each give their own response.

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "core/alloc.hpp"
#include "quenra/quenra.h"
#include "rate_converter/rate_converter.hpp"
#include "specan/specan.hpp"

namespace {

constexpr double kFloorGain = 1e-10;  // -200 dB, the library's lowest level

}  // namespace

extern "C" {

QN_API size_t specan_response_db(const specan_t *s, float *out, size_t out_cap) {
  if (s == nullptr || out == nullptr || out_cap == 0) return 0;
  qn::Handle<RateConverter, RateConverter_destroy> rc(RateConverter_create(0, s->fs_out / s->fs));
  if (!rc) return 0;
  const std::size_t count = std::min(out_cap, s->display_size);
  const double bin_hz = s->fs_out / static_cast<double>(s->nfft);
  const double half = static_cast<double>((s->display_size - 1) / 2);
  for (std::size_t i = 0; i < count; ++i) {
    const double f = (static_cast<double>(i) - half) * bin_hz;
    const double gain = std::max(qn::rc_chain_gain(*rc, s->fs, f), kFloorGain);
    out[i] = static_cast<float>(20.0 * std::log10(gain));
  }
  return count;
}

}  // extern "C"
