// Rate converter: create, destroy, rebuild on a new ratio, inspection.
#include "rate_converter/rate_converter.hpp"

#include <cstdio>

#include "core/state_blob.hpp"
#include "rate_converter/rc_matched.hpp"
#include "stages/cic.hpp"
#include "stages/halfband_table.hpp"

namespace qn {
namespace {

bool build_cic(RcStage &slot, const RcStageSpec &stage) {
  auto rec = make_record<RcCicStage>();
  if (!rec) return false;
  rec->factor = stage.factor;
  rec->comp_flag = stage.comp;
  rec->cic.reset(cic_create(static_cast<unsigned>(stage.factor)));
  if (!rec->cic) return false;
  if (stage.comp) {
    double taps[kRcCompTaps];
    ciccompmf(taps, qn::kCicOrder, static_cast<unsigned>(stage.factor), kRcCompTaps);
    float taps_f[kRcCompTaps];
    for (int i = 0; i < kRcCompTaps; ++i) taps_f[i] = static_cast<float>(taps[i]);
    rec->comp.reset(fir_create_real(taps_f, kRcCompTaps));
    if (!rec->comp) return false;
    // Grow the filter's work buffer for one sample now, so that the
    // one-sample path never allocates; the history is cleared again.
    const cf32 zero{0.0f, 0.0f};
    cf32 out;
    if (fir_execute(rec->comp.get(), &zero, 1, &out) != 1) return false;
    fir_reset(rec->comp.get());
  }
  slot.cic = std::move(rec);
  return true;
}

bool build_matched_resampler(RateConverter &rc, RcStage &slot, const RcPlan &plan) {
  RcPulse pulse;
  pulse.shape = static_cast<unsigned>(rc.shape);
  pulse.span = rc.span;
  pulse.phases = rc.phases;
  pulse.beta = rc.beta;
  pulse.sps = rc.sps;
  pulse.use_comp = rc.use_comp;
  RcBank bank;
  if (!rc_design_bank(plan, pulse, &bank)) return false;
  // Only a matched build writes these, as soon as its bank is designed.
  rc.bank_sps = bank.sps_in;
  rc.bank_energy = bank.energy;
  rc.agc_ref_db = bank.agc_ref_db;
  // The resampler keeps its own copy; the design buffer goes with `bank`.
  slot.rs.reset(resamp_create_custom(bank.phases, bank.ntaps, bank.taps.data(), plan.specs[plan.count - 1].rate));
  return slot.rs != nullptr;
}

bool build_stage(RateConverter &rc, RcStage &slot, const RcPlan &plan, int i) {
  const RcStageSpec &stage = plan.specs[i];
  slot.kind = stage.kind;
  if (i == plan.count - 1 && rc_matched(rc)) {
    if (stage.kind != RC_STAGE_RESAMPLER) return false;
    return build_matched_resampler(rc, slot, plan);
  }
  switch (stage.kind) {
    case RC_STAGE_HALFBAND:
      slot.hb.reset(hbdecim_create(qn::kHalfbandTaps, QN_HB_FIR));
      return slot.hb != nullptr;
    case RC_STAGE_CIC:
      return build_cic(slot, stage);
    case RC_STAGE_RESAMPLER:
      slot.rs.reset(resamp_create(stage.rate));
      return slot.rs != nullptr;
    default:
      return false;
  }
}

void clear_slot(RcStage &slot) {
  // A CIC stage goes as its decimator, then its compensation FIR, then the record.
  if (slot.cic) {
    slot.cic->cic.reset();
    slot.cic->comp.reset();
  }
  slot.cic.reset();
  slot.hb.reset();
  slot.rs.reset();
  slot.kind = -1;
}

}  // namespace

void rc_clear_stages(RateConverter &rc) noexcept {
  for (auto &slot : rc.stages) clear_slot(slot);
  rc.num_stages = 0;
  rc.scratch_a = Buffer<cf32>();
  rc.scratch_b = Buffer<cf32>();
  rc.scratch_cap = 0;
}

bool rc_build_stages(RateConverter &rc, const RcPlan &plan) noexcept {
  rc.num_stages = 0;
  for (int i = 0; i < plan.count; ++i) {
    if (!build_stage(rc, rc.stages[i], plan, i)) {
      rc_clear_stages(rc);
      return false;
    }
  }
  rc.num_stages = plan.count;
  // A chain whose blob could not state its own length is refused.
  if (RateConverter_state_bytes(&rc) > kBlobMaxBytes) {
    rc_clear_stages(rc);
    return false;
  }
  return true;
}

bool rc_make_agc(RateConverter &rc) noexcept {
  rc.agc.reset();
  if (!(rc.agc_loop_gain > 0.0 && rc.agc_alpha > 0.0 && rc.agc_alpha <= 1.0 && rc.bank_sps > 0.0)) return false;
  rc.agc.reset(agc_create(rc.agc_ref_db, rc.agc_loop_gain / rc.bank_sps, rc.agc_alpha));
  if (!rc.agc) return false;
  // Inside the converter the gain is recomputed once every 8 samples; the
  // level detector still runs on every sample.
  rc.agc->update_period = 8;
  if (RateConverter_state_bytes(&rc) > kBlobMaxBytes) {
    rc.agc.reset();
    return false;
  }
  if (rc.tlm) agc_set_telemetry(rc.agc.get(), rc.tlm, rc.tlm_prefix, rc.tlm_decim);
  return true;
}

}  // namespace qn

namespace {

RateConverter *rc_finish(qn::Record<RateConverter> rc) {
  const qn::RcPlan plan = qn::rc_plan(rc->rate, qn::rc_matched(*rc), rc->use_comp);
  if (!qn::rc_build_stages(*rc, plan)) return nullptr;
  return rc.release();
}

int label(const RateConverter *rc, std::size_t index, char *buf, std::size_t size) {
  const qn::RcStage &s = rc->stages[index];
  switch (s.kind) {
    case RC_STAGE_HALFBAND:
      return std::snprintf(buf, size, "HalfbandDecimator");
    case RC_STAGE_CIC:
      return std::snprintf(buf, size, s.cic->comp_flag ? "CIC(%d)+FIR" : "CIC(%d)", s.cic->factor);
    case RC_STAGE_RESAMPLER: {
      const bool last = index + 1 == static_cast<std::size_t>(rc->num_stages);
      const char *fmt = "Resampler(%g)";
      if (last && rc->shape == RC_SHAPE_RRC) fmt = "Resampler(%g,rrc)";
      if (last && rc->shape == RC_SHAPE_IANDD) fmt = "Resampler(%g,iandd)";
      return std::snprintf(buf, size, fmt, resamp_get_rate(s.rs.get()));
    }
    default:
      return std::snprintf(buf, size, "Unknown");
  }
}

}  // namespace

extern "C" {

QN_API RateConverter *RateConverter_create(int use_comp, double rate) {
  if (!qn::rc_rate_ok(rate)) return nullptr;
  auto rc = qn::make_record<RateConverter>();
  if (!rc) return nullptr;
  rc->rate = rate;
  rc->use_comp = use_comp;
  rc->shape = RC_SHAPE_NONE;
  return rc_finish(std::move(rc));
}

QN_API RateConverter *RateConverter_create_matched(int use_comp, unsigned shape, uint64_t span, uint64_t phases,
                                                   double rate, double beta, double sps) {
  if (!qn::rc_rate_ok(rate) || !(beta >= 0.0 && beta <= 1.0) || span == 0 || !(sps > 0.0)) return nullptr;
  // Above 2^32 rows the resampler's row shift would go negative.
  if (phases < 2 || !qn::is_power_of_two(phases) || phases > (std::uint64_t{1} << 32)) return nullptr;
  if (shape > RC_SHAPE_RRC) return nullptr;
  auto rc = qn::make_record<RateConverter>();
  if (!rc) return nullptr;
  rc->use_comp = use_comp;
  rc->shape = static_cast<int>(shape);
  rc->span = span;
  rc->phases = phases;
  rc->rate = rate;
  rc->beta = beta;
  rc->sps = sps;
  rc->narrow_pulse = shape == RC_SHAPE_IANDD && sps < 4.0;
  return rc_finish(std::move(rc));
}

QN_API void RateConverter_destroy(RateConverter *rc) {
  if (!rc) return;
  qn::rc_clear_stages(*rc);
  rc->agc.reset();
  qn::destroy_record(rc);
}

QN_API void RateConverter_set_rate(RateConverter *rc, double rate) {
  if (!rc || !qn::rc_rate_ok(rate)) return;
  const qn::RcPlan plan = qn::rc_plan(rate, qn::rc_matched(*rc), rc->use_comp);
  qn::rc_clear_stages(*rc);
  rc->rate = rate;
  if (!qn::rc_build_stages(*rc, plan)) return;  // empty; any AGC stays as it was
  // The AGC's reference follows the new bank; its gain state starts afresh.
  if (rc->agc) qn::rc_make_agc(*rc);
}

QN_API double RateConverter_get_rate(const RateConverter *rc) { return rc ? rc->rate : 0.0; }

QN_API int64_t RateConverter_num_stages(const RateConverter *rc) { return rc ? rc->num_stages : 0; }

QN_API int RateConverter_stage_label(const RateConverter *rc, int index, char *buf, size_t size) {
  if (!rc || (!buf && size) || index < 0 || index >= rc->num_stages) return 0;
  label(rc, static_cast<std::size_t>(index), buf, size);
  return 1;
}

QN_API const char *RateConverter_stages_value(const RateConverter *rc, size_t index) {
  // Per thread, so readers in different threads do not overwrite each other.
  static thread_local char text[64];
  if (!rc || index >= static_cast<std::size_t>(rc->num_stages)) return nullptr;
  label(rc, index, text, sizeof text);
  return text;
}

QN_API uint64_t RateConverter_num_bank_shape(const RateConverter *rc) {
  if (!rc) return 0;
  const qn::RcStage *last = qn::rc_last(*rc);
  return last && last->kind == RC_STAGE_RESAMPLER ? 2 : 0;
}

QN_API uint64_t RateConverter_bank_shape_value(const RateConverter *rc, size_t index) {
  if (!rc) return 0;
  const qn::RcStage *last = qn::rc_last(*rc);
  if (!last || last->kind != RC_STAGE_RESAMPLER) return 0;
  return index == 0 ? resamp_get_num_phases(last->rs.get()) : resamp_get_num_taps(last->rs.get());
}

QN_API double RateConverter_get_bank_sps(const RateConverter *rc) { return rc ? rc->bank_sps : 0.0; }

QN_API int RateConverter_get_narrow_pulse(const RateConverter *rc) { return rc && rc->narrow_pulse ? 1 : 0; }

QN_API double RateConverter_gain(const RateConverter *rc) {
  if (!rc) return 0.0;
  double g = 1.0;
  for (int i = 0; i < rc->num_stages; ++i) {
    const qn::RcStage &s = rc->stages[i];
    switch (s.kind) {
      case RC_STAGE_HALFBAND:
        g *= hbdecim_dc_gain(s.hb.get());
        break;
      case RC_STAGE_CIC:
      {
        double f = cic_dc_gain(s.cic->cic.get());
        if (s.cic->comp) f *= fir_dc_gain(s.cic->comp.get());
        g *= f;
        break;
      }
      case RC_STAGE_RESAMPLER:
        g *= resamp_dc_gain(s.rs.get());
        break;
      default:
        break;
    }
  }
  return g;
}

}  // extern "C"
