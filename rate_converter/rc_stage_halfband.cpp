// Half-band stage: one decimate-by-2 filter with the fixed 19-tap table.
#include <cmath>
#include <cstdio>

#include "rate_converter/rc_plan.hpp"
#include "rate_converter/rc_stage.hpp"
#include "stages/halfband_table.hpp"

namespace qn {
namespace {

constexpr double kPi = 3.141592653589793;

hbdecim_t *hb(void *self) { return static_cast<hbdecim_t *>(self); }
const hbdecim_t *hb(const void *self) { return static_cast<const hbdecim_t *>(self); }

// The handle itself is the stage's self pointer, with no record around it; a null result leaves
// the RcStage slot empty.
void *create(const RcStageSpec &) { return hbdecim_create(kHalfbandTaps, QN_HB_FIR); }

void destroy(void *self) { hbdecim_destroy(hb(self)); }

std::size_t execute(void *self, const cf32 *in, std::size_t n, cf32 *out, std::size_t cap) {
  return hbdecim_execute(hb(self), in, n, out, cap);
}

// Shares the filter state with execute, so block and one-sample calls can be mixed.
std::size_t push(void *self, cf32 x, cf32 *out, std::size_t cap) { return hbdecim_execute(hb(self), &x, 1, out, cap); }

void reset(void *self) { hbdecim_reset(hb(self)); }

double dc_gain(const void *self) { return hbdecim_dc_gain(hb(self)); }

template <class Archive>
void blob(void *self, Archive &ar) {
  ar.child(hb(self), hbdecim_state_bytes, hbdecim_get_state, hbdecim_set_state);
}

int label(const void *, int, char *buf, std::size_t size) { return std::snprintf(buf, size, "HalfbandDecimator"); }

bool clipped(const void *) { return false; }

double rate_out(const void *, double rate_in) { return rate_in / kHalfbandDecimation; }

// Odd length n: the centre tap 0.5 and 0.5 * v[i] at offsets +-(n - 2 - 2i).
double response(const void *, double f, double rate_in) {
  // Radians per input sample, since the filter acts before the rate drops.
  const double w = 2.0 * kPi * f / rate_in;
  const std::size_t half = kHalfbandTaps / 2;
  double h = 0.5;
  // With 19 taps, half is 9 and the offsets run 17, 15, ... 1. Each mirrored pair adds 2 * 0.5 * v
  // * cos, hence no factor here. At f = rate_in / 4 every cosine of an odd offset vanishes,
  // leaving 0.5.
  for (std::size_t i = 0; i < half; ++i) {
    const double offset = static_cast<double>(kHalfbandTaps - 2 - 2 * i);
    h += static_cast<double>(QN_HB_FIR[i]) * std::cos(w * offset);
  }
  return std::fabs(h);
}

}  // namespace

// A namespace-scope const is internal by default; extern lets rc_stage.cpp link to it. Entries are
// positional and must follow RcStageOps' field order.
extern const RcStageOps kRcHalfbandStage = {
    RC_STAGE_HALFBAND, create,       destroy,      execute, push,    reset,    dc_gain, blob<Sizer>,
    blob<Writer>,      blob<Reader>, label,        clipped, rate_out, response,
};

}  // namespace qn
