// CIC stage: the decimator and, when the plan asks for it, its droop
// compensation FIR at the decimated rate.
#include <cmath>
#include <cstdio>

#include "core/alloc.hpp"
#include "rate_converter/rc_plan.hpp"
#include "rate_converter/rc_stage.hpp"
#include "stages/cic.hpp"

namespace qn {
namespace {

constexpr double kPi = 3.141592653589793;

struct CicStage {
  Handle<cic_t, cic_destroy> cic;
  Handle<fir_t, fir_destroy> comp;  // null without compensation
  unsigned factor = 0;
  float comp_taps[kRcCompTaps] = {};  // the compensator's own taps, for its response
};

CicStage *st(void *self) { return static_cast<CicStage *>(self); }
const CicStage *st(const void *self) { return static_cast<const CicStage *>(self); }

void *create(const RcStageSpec &params) {
  auto rec = make_record<CicStage>();
  if (!rec) return nullptr;
  rec->factor = static_cast<unsigned>(params.factor);
  rec->cic.reset(cic_create(rec->factor));
  if (!rec->cic) return nullptr;
  if (params.comp) {
    double taps[kRcCompTaps];
    ciccompmf(taps, kCicOrder, rec->factor, kRcCompTaps);
    for (int i = 0; i < kRcCompTaps; ++i) rec->comp_taps[i] = static_cast<float>(taps[i]);
    rec->comp.reset(fir_create_real(rec->comp_taps, kRcCompTaps));
    if (!rec->comp) return nullptr;
    // Grow the filter's work buffer for one sample now, so that the
    // one-sample path never allocates; the history is cleared again.
    const cf32 zero{0.0f, 0.0f};
    cf32 out;
    if (fir_execute(rec->comp.get(), &zero, 1, &out) != 1) return nullptr;
    fir_reset(rec->comp.get());
  }
  return rec.release();
}

void destroy(void *self) {
  if (!self) return;
  // The decimator goes first, then its compensation FIR, then the record.
  st(self)->cic.reset();
  st(self)->comp.reset();
  destroy_record(st(self));
}

std::size_t execute(void *self, const cf32 *in, std::size_t n, cf32 *out, std::size_t cap) {
  CicStage &s = *st(self);
  if (!s.comp) return cic_decimate(s.cic.get(), in, n, out, cap);
  // The filter may have to grow its work buffer; if that fails the
  // decimator is put back as it was, so that the failed call changes
  // nothing and loses no samples.
  const CicSnapshot before = cic_snapshot(s.cic.get());
  const std::size_t m = cic_decimate(s.cic.get(), in, n, out, cap);
  // The filter copies its input into its work buffer first, so it may run
  // in place.
  if (m == 0 || fir_execute(s.comp.get(), out, m, out) == m) return m;
  cic_restore(s.cic.get(), before);
  return 0;
}

std::size_t push(void *self, cf32 x, cf32 *out, std::size_t cap) {
  CicStage &s = *st(self);
  const std::size_t wrote = cic_decimate(s.cic.get(), &x, 1, out, cap);
  if (wrote && s.comp) fir_execute(s.comp.get(), out, 1, out);
  return wrote;
}

void reset(void *self) {
  cic_reset(st(self)->cic.get());
  if (st(self)->comp) fir_reset(st(self)->comp.get());
}

double dc_gain(const void *self) {
  double f = cic_dc_gain(st(self)->cic.get());
  if (st(self)->comp) f *= fir_dc_gain(st(self)->comp.get());
  return f;
}

template <class Archive>
void blob(void *self, Archive &ar) {
  const CicStage &s = *st(self);
  ar.child(s.cic.get(), cic_state_bytes, cic_get_state, cic_set_state);
  if (s.comp) ar.child(s.comp.get(), fir_state_bytes, fir_get_state, fir_set_state);
}

int label(const void *self, int, char *buf, std::size_t size) {
  const CicStage &s = *st(self);
  return std::snprintf(buf, size, s.comp ? "CIC(%d)+FIR" : "CIC(%d)", static_cast<int>(s.factor));
}

bool clipped(const void *self) { return cic_clipped(st(self)->cic.get()); }

double rate_out(const void *self, double rate_in) { return rate_in / st(self)->factor; }

double cic_gain(double f, double rate_in, unsigned factor) {
  const double x = kPi * f / rate_in;
  const double den = factor * std::sin(x);
  const double h = std::fabs(den) < 1e-300 ? 1.0 : std::sin(x * factor) / den;
  return std::pow(std::fabs(h), kCicOrder);
}

// The compensator runs after the decimator, at rate_out.
double comp_gain(const float *taps, double f, double rate_out) {
  const double w = 2.0 * kPi * f / rate_out;
  double h = 0.0;
  for (int k = 0; k < kRcCompTaps; ++k) {
    const double centred = static_cast<double>(k) - (kRcCompTaps - 1) / 2.0;
    h += static_cast<double>(taps[k]) * std::cos(w * centred);
  }
  return std::fabs(h);
}

double response(const void *self, double f, double rate_in) {
  const CicStage &s = *st(self);
  const double g = cic_gain(f, rate_in, s.factor);
  return s.comp ? g * comp_gain(s.comp_taps, f, rate_in / s.factor) : g;
}

}  // namespace

extern const RcStageOps kRcCicStage = {
    RC_STAGE_CIC, create,       destroy, execute, push,    reset,    dc_gain, blob<Sizer>,
    blob<Writer>, blob<Reader>, label,   clipped, rate_out, response,
};

}  // namespace qn
