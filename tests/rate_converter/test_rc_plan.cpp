// The ratio planner: every listed ratio gives its listed chain, in both
// flavours, including the power-of-two and leftover tolerances.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "quenra/quenra.h"
#include "rate_converter/rc_plan.hpp"

namespace {

// Fields that do not apply to a stage's kind are written as 0 in the table and not compared, so a
// half-band entry checks only that the kind and the position are right.
struct ExpectedStage {
  int kind;
  int factor;   // CIC only
  double rate;  // resampler only
  int comp;     // CIC only
};

constexpr int HB = RC_STAGE_HALFBAND, CIC = RC_STAGE_CIC, RS = RC_STAGE_RESAMPLER;

// use_comp is the caller's request, not the expected result: the matched CIC rows ask for
// compensation and still expect comp 0 on the CIC stage.
struct PlanCase {
  const char *name;
  double rate;
  bool matched;
  int use_comp;
  std::vector<ExpectedStage> expect;
};

// A ratio whose d = 1/rate is within 1e-6 of 8 but not within 1e-9 in log2.
const double kNear8 = 1.0 / (8.0 * (1.0 + 5e-7));
// Within 1e-9 in log2 of 1/4, but not exactly 1/4.
const double kNearQuarter = 0.25 * (1.0 + 1e-10);

// A worked row: 1/12 has log2(12) = 3.58, so the CIC takes 16 rather than 8, and the resampler
// must then interpolate by 16/12 = 1.33. For 1/10, log2(10) = 3.32 gives 8 and a leftover of 0.8.
// 1/5000 would round to 4096 but stops at 2048, leaving 2048/5000 = 0.4096.
const PlanCase kPlanCases[] = {
    {"half", 0.5, false, 1, {{HB, 0, 0, 0}}},
    {"quarter", 0.25, false, 1, {{HB, 0, 0, 0}, {HB, 0, 0, 0}}},
    {"eighth_comp", 0.125, false, 1, {{CIC, 8, 0, 1}}},
    {"eighth_nocomp", 0.125, false, 0, {{CIC, 8, 0, 0}}},
    {"cic2048", 1.0 / 2048, false, 1, {{CIC, 2048, 0, 1}}},
    {"cic2048_then_half", 1.0 / 4096, false, 1, {{CIC, 2048, 0, 1}, {RS, 0, 0.5, 0}}},
    {"tenth", 0.1, false, 0, {{CIC, 8, 0, 0}, {RS, 0, 8 * 0.1, 0}}},
    {"twelfth_interpolates", 1.0 / 12, false, 0, {{CIC, 16, 0, 0}, {RS, 0, 16 * (1.0 / 12), 0}}},
    {"five_thousandth", 1.0 / 5000, false, 0, {{CIC, 2048, 0, 0}, {RS, 0, 2048 * (1.0 / 5000), 0}}},
    {"third", 1.0 / 3, false, 1, {{RS, 0, 1.0 / 3, 0}}},
    {"point_six", 0.6, false, 1, {{RS, 0, 0.6, 0}}},
    {"one", 1.0, false, 1, {{RS, 0, 1.0, 0}}},
    {"two_and_half", 2.5, false, 1, {{RS, 0, 2.5, 0}}},
    {"near8_no_resampler", kNear8, false, 1, {{CIC, 8, 0, 1}}},
    {"near_quarter", kNearQuarter, false, 1, {{HB, 0, 0, 0}, {HB, 0, 0, 0}, {RS, 0, 4 * kNearQuarter, 0}}},
    {"matched_half", 0.5, true, 1, {{HB, 0, 0, 0}, {RS, 0, 1.0, 0}}},
    {"matched_eighth_no_fir", 0.125, true, 1, {{CIC, 8, 0, 0}, {RS, 0, 1.0, 0}}},
    {"matched_tenth", 0.1, true, 1, {{CIC, 8, 0, 0}, {RS, 0, 8 * 0.1, 0}}},
    {"matched_near8_keeps_resampler", kNear8, true, 1, {{CIC, 8, 0, 0}, {RS, 0, 8 * kNear8, 0}}},
    {"matched_quarter", 0.25, true, 0, {{HB, 0, 0, 0}, {HB, 0, 0, 0}, {RS, 0, 1.0, 0}}},
    {"matched_one", 1.0, true, 1, {{RS, 0, 1.0, 0}}},
    {"matched_three", 3.0, true, 1, {{RS, 0, 3.0, 0}}},
};

class Planner : public ::testing::TestWithParam<PlanCase> {};

TEST_P(Planner, GivesTheListedChain) {
  const PlanCase &c = GetParam();
  const qn::RcPlan p = qn::rc_plan(c.rate, c.matched, c.use_comp);
  // This has to be an ASSERT: the loop below indexes the expected list by p.count, so a longer
  // plan would read past its end.
  ASSERT_EQ(p.count, static_cast<int>(c.expect.size()));
  for (int i = 0; i < p.count; ++i) {
    const ExpectedStage &e = c.expect[static_cast<std::size_t>(i)];
    const qn::RcStageSpec &s = p.specs[i];
    EXPECT_EQ(s.kind, e.kind) << "stage " << i;
    if (e.kind == CIC) {
      EXPECT_EQ(s.factor, e.factor) << "stage " << i;
      EXPECT_EQ(s.comp, e.comp) << "stage " << i;
    }
    if (e.kind == RS) {
      // Comparing doubles with == holds here because the factors are powers of two, and scaling by
      // one does not round.
      EXPECT_EQ(s.rate, e.rate) << "stage " << i;  // exact: factor * rate
    }
  }
}

// GoogleTest needs these names to be unique and made of letters, digits and underscores, so a new
// row's name must be too.
INSTANTIATE_TEST_SUITE_P(RateConverter, Planner, ::testing::ValuesIn(kPlanCases),
                         [](const ::testing::TestParamInfo<PlanCase> &i) { return std::string(i.param.name); });

// Here log2 is exactly 16, so only the cap can bring the CIC down to 2048. The resampler is left
// with 2048/65536 = 1/32.
TEST(Planner, PowerOfTwoBeyond2048CapsTheCic) {
  const qn::RcPlan p = qn::rc_plan(1.0 / 65536, false, 0);
  ASSERT_EQ(p.count, 2);
  EXPECT_EQ(p.specs[0].factor, 2048);
  EXPECT_EQ(p.specs[1].rate, 2048.0 / 65536);
}

}  // namespace
