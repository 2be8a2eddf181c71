// Rate converter: create, destroy, rebuild on a new ratio, inspection.
#include "rate_converter/rate_converter.hpp"

#include <cstdio>

#include "core/state_blob.hpp"
#include "rate_converter/rc_matched.hpp"

namespace qn {
namespace {

// Fills the last slot with a resampler built on a bank designed from rc's pulse settings. A failed
// design leaves rc's bank fields as they were; a failed resampler creation comes after they have
// been overwritten.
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
  slot = RcStage(&kRcResamplerStage,
                 resamp_create_custom(bank.phases, bank.ntaps, bank.taps.data(), plan.specs[plan.count - 1].rate));
  return static_cast<bool>(slot);
}

bool build_stage(RateConverter &rc, RcStage &slot, const RcPlan &plan, int i) {
  const RcStageSpec &stage = plan.specs[i];
  // Only the last stage carries the pulse: in a matched plan of three, stages 0 and 1 are ordinary
  // and stage 2 gets the designed bank, so a plan ending in another kind cannot be built.
  if (i == plan.count - 1 && rc_matched(rc)) {
    if (stage.kind != RC_STAGE_RESAMPLER) return false;
    return build_matched_resampler(rc, slot, plan);
  }
  slot = rc_make_stage(stage);
  return static_cast<bool>(slot);
}

}  // namespace

void rc_clear_stages(RateConverter &rc) noexcept {
  // Walks the whole array, not num_stages entries: during a build the count is still 0, and a
  // failure halfway must also clear the slots already filled.
  for (auto &slot : rc.stages) slot.clear();
  rc.num_stages = 0;
  rc.scratch_a = Buffer<cf32>();
  rc.scratch_b = Buffer<cf32>();
  rc.scratch_cap = 0;
}

// All or nothing: on false the chain is empty. Slots past plan.count are not touched, so the old
// chain must be cleared before a rebuild, as RateConverter_set_rate does.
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

// Drops the old AGC before checking anything, so a false return leaves the converter without one.
// The negated test also refuses NaN settings.
bool rc_make_agc(RateConverter &rc) noexcept {
  rc.agc.reset();
  if (!(rc.agc_loop_gain > 0.0 && rc.agc_alpha > 0.0 && rc.agc_alpha <= 1.0 && rc.bank_sps > 0.0)) return false;
  // agc_create takes a gain per sample. With agc_loop_gain 0.02 and bank_sps 4 it gets 0.005, so
  // each 8-sample update moves the gain 8 * 4 * 0.005 = 0.16 dB per dB of error.
  rc.agc.reset(agc_create(rc.agc_ref_db, rc.agc_loop_gain / rc.bank_sps, rc.agc_alpha));
  if (!rc.agc) return false;
  // Inside the converter the gain is recomputed once every 8 samples; the
  // level detector still runs on every sample.
  rc.agc->update_period = 8;
  if (RateConverter_state_bytes(&rc) > kBlobMaxBytes) {
    rc.agc.reset();
    return false;
  }
  // A refused attachment does not fail the call: with a 23-character prefix the level probe's name
  // no longer fits its 32 bytes, and the new AGC runs without publishing.
  if (rc.tlm) agc_set_telemetry(rc.agc.get(), rc.tlm, rc.tlm_prefix, rc.tlm_decim);
  return true;
}

}  // namespace qn

namespace {

// Takes ownership and hands it to the caller only once the stages are built. Rate, shape and
// use_comp must be set before, since the plan is made from them.
RateConverter *rc_finish(qn::Record<RateConverter> rc) {
  const qn::RcPlan plan = qn::rc_plan(rc->rate, qn::rc_matched(*rc), rc->use_comp);
  if (!qn::rc_build_stages(*rc, plan)) return nullptr;
  return rc.release();
}

int label(const RateConverter *rc, int index, char *buf, std::size_t size) {
  return rc->stages[index].label(qn::rc_stage_shape(*rc, index), buf, size);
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
  // Written as negated ranges so that a NaN beta or sps is refused as well.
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

// A refused rate changes nothing. After a failed build the new rate is stored but the chain is
// empty, which a caller can see only from a stage count of 0.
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
  label(rc, index, buf, size);
  return 1;
}

// The text lasts until the same thread's next call, which overwrites it, so two labels cannot be
// held at once without copying.
QN_API const char *RateConverter_stages_value(const RateConverter *rc, size_t index) {
  // Per thread, so readers in different threads do not overwrite each other.
  static thread_local char text[64];
  if (!rc || index >= static_cast<std::size_t>(rc->num_stages)) return nullptr;
  label(rc, static_cast<int>(index), text, sizeof text);
  return text;
}

QN_API uint64_t RateConverter_num_bank_shape(const RateConverter *rc) {
  if (!rc) return 0;
  const qn::RcStage *last = qn::rc_last(*rc);
  return last && qn::rc_stage_resampler(*last) ? 2 : 0;
}

QN_API uint64_t RateConverter_bank_shape_value(const RateConverter *rc, size_t index) {
  if (!rc) return 0;
  const qn::RcStage *last = qn::rc_last(*rc);
  const resamp_t *bank = last ? qn::rc_stage_resampler(*last) : nullptr;
  if (!bank) return 0;
  // Index 0 gives the phases and any other index the taps; the range comes from
  // RateConverter_num_bank_shape.
  return index == 0 ? resamp_get_num_phases(bank) : resamp_get_num_taps(bank);
}

// Clearing the stages leaves this value alone, so after a failed rebuild it still describes the
// last bank designed.
QN_API double RateConverter_get_bank_sps(const RateConverter *rc) { return rc ? rc->bank_sps : 0.0; }

QN_API int RateConverter_get_narrow_pulse(const RateConverter *rc) { return rc && rc->narrow_pulse ? 1 : 0; }

// Product of the stages' DC gains, without the AGC's: 0.5 and 2 give 1. An empty chain also gives
// 1, a null handle 0.
QN_API double RateConverter_gain(const RateConverter *rc) {
  if (!rc) return 0.0;
  double g = 1.0;
  for (int i = 0; i < rc->num_stages; ++i) g *= rc->stages[i].dc_gain();
  return g;
}

}  // extern "C"
