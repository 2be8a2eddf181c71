// Rate converter gain control and telemetry hooks.
#include <cstdio>

#include "rate_converter/rate_converter.hpp"

extern "C" {

QN_API int RateConverter_enable_agc(RateConverter *rc, double loop_gain, double alpha) {
  if (!rc || !qn::rc_matched(*rc)) return ERR_INVAL;
  if (!(loop_gain > 0.0 && alpha > 0.0 && alpha <= 1.0)) return ERR_INVAL;
  const double prev_loop_gain = rc->agc_loop_gain, prev_alpha = rc->agc_alpha;
  rc->agc_loop_gain = loop_gain;
  rc->agc_alpha = alpha;
  // Every successful call starts a fresh loop; from here the old AGC is gone.
  if (qn::rc_make_agc(*rc)) return 0;
  rc->agc_loop_gain = prev_loop_gain;
  rc->agc_alpha = prev_alpha;
  return ERR_INVAL;
}

QN_API double RateConverter_agc_ref_db(const RateConverter *rc) { return rc ? rc->agc_ref_db : 0.0; }

QN_API double RateConverter_agc_gain_db(const RateConverter *rc) {
  return rc && rc->agc ? agc_get_applied_gain_db(rc->agc.get()) : 0.0;
}

QN_API int RateConverter_set_telemetry(RateConverter *rc, qn_tlm_t *tlm, const char *prefix, int decim) {
  if (!rc) return ERR_INVAL;
  if (!tlm) {
    rc->tlm = nullptr;
    if (rc->agc) agc_set_telemetry(rc->agc.get(), nullptr, prefix, decim);
    return 0;
  }
  const char *p = prefix ? prefix : "agc";
  std::snprintf(rc->tlm_prefix, sizeof rc->tlm_prefix, "%s", p);
  rc->tlm_decim = decim;
  rc->tlm = tlm;
  // The AGC gets the caller's prefix itself; it bounds its own probe names.
  return rc->agc ? agc_set_telemetry(rc->agc.get(), tlm, p, decim) : 0;
}

QN_API int RateConverter_get_clipped(const RateConverter *rc) {
  if (!rc) return 0;
  for (int i = 0; i < rc->num_stages; ++i)
    if (rc->stages[i].clipped()) return 1;
  return 0;
}

}  // extern "C"
