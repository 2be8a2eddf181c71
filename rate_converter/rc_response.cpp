// The chain's frequency response, from the stages' own responses: the one
// model that the analyser's level correction in C and the calibration in
// Python both ask.
#include "rate_converter/rate_converter.hpp"

namespace qn {

double rc_chain_gain(const RateConverter &rc, double fs, double f) noexcept {
  double gain = 1.0;
  double rate_in = fs;
  for (int i = 0; i < rc.num_stages; ++i) {
    gain *= rc.stages[i].response(f, rate_in);
    rate_in = rc.stages[i].rate_out(rate_in);
  }
  return gain;
}

}  // namespace qn

namespace {

bool stage_ok(const RateConverter *rc, int index) { return rc && index >= 0 && index < rc->num_stages; }

}  // namespace

extern "C" {

QN_API int RateConverter_stage_kind(const RateConverter *rc, int index) {
  return stage_ok(rc, index) ? rc->stages[index].kind() : -1;
}

QN_API double RateConverter_stage_rate_out(const RateConverter *rc, int index, double rate_in) {
  return stage_ok(rc, index) ? rc->stages[index].rate_out(rate_in) : 0.0;
}

QN_API size_t RateConverter_stage_response(const RateConverter *rc, int index, double rate_in, const double *freq,
                                           size_t n, double *gain) {
  if (!stage_ok(rc, index) || !freq || !gain) return 0;
  const qn::RcStage &s = rc->stages[index];
  for (std::size_t i = 0; i < n; ++i) gain[i] = s.response(freq[i], rate_in);
  return n;
}

}  // extern "C"
