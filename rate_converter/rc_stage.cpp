// The stage kinds the converter's planner can ask for, and their lookup.
#include "rate_converter/rc_stage.hpp"

#include "rate_converter/rc_plan.hpp"

namespace qn {

extern const RcStageOps kRcHalfbandStage;
extern const RcStageOps kRcCicStage;

namespace {

const RcStageOps *const kRcStageKinds[] = {&kRcHalfbandStage, &kRcCicStage, &kRcResamplerStage};

}  // namespace

const RcStageOps *rc_stage_ops(int kind) noexcept {
  for (const RcStageOps *ops : kRcStageKinds)
    if (ops->kind == kind) return ops;
  return nullptr;
}

RcStage rc_make_stage(const RcStageSpec &params) noexcept {
  const RcStageOps *ops = rc_stage_ops(params.kind);
  if (!ops) return RcStage();
  return RcStage(ops, ops->create(params));
}

}  // namespace qn
