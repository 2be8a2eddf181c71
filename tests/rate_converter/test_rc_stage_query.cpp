// The chain asked stage by stage: kinds, rates and each stage's own
// response, against closed forms and the chain's DC gain.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "rc_test_util.hpp"

namespace {

using rc_test::RcPtr;

struct QueryCase {
  const char *name;
  int use_comp;
  double rate;
  std::vector<int> kinds;
};

const QueryCase kQueryCases[] = {
    {"cic8", 0, 0.125, {RC_STAGE_CIC}},
    {"cic8_fir", 1, 0.125, {RC_STAGE_CIC}},
    {"two_halfbands", 0, 0.25, {RC_STAGE_HALFBAND, RC_STAGE_HALFBAND}},
    {"cic8_resampler", 0, 0.1, {RC_STAGE_CIC, RC_STAGE_RESAMPLER}},
    {"resampler", 0, 0.64, {RC_STAGE_RESAMPLER}},
    {"unity", 0, 1.0, {RC_STAGE_RESAMPLER}},
    {"interpolating", 0, 1.5, {RC_STAGE_RESAMPLER}},
};

class StageQuery : public ::testing::TestWithParam<QueryCase> {};

TEST_P(StageQuery, KindsRatesAndDcResponseMatchTheChain) {
  const QueryCase &c = GetParam();
  RcPtr rc(RateConverter_create(c.use_comp, c.rate));
  ASSERT_TRUE(rc);
  ASSERT_EQ(RateConverter_num_stages(rc.get()), static_cast<std::int64_t>(c.kinds.size()));
  const double fs = 2.4e6;
  double rate = fs, dc = 1.0;
  for (int i = 0; i < static_cast<int>(c.kinds.size()); ++i) {
    EXPECT_EQ(RateConverter_stage_kind(rc.get(), i), c.kinds[static_cast<std::size_t>(i)]);
    const double zero = 0.0;
    double g = -1.0;
    ASSERT_EQ(RateConverter_stage_response(rc.get(), i, rate, &zero, 1, &g), 1u);
    dc *= g;
    rate = RateConverter_stage_rate_out(rc.get(), i, rate);
  }
  EXPECT_NEAR(rate, fs * c.rate, 1e-9 * fs);
  // Each stage's response at DC is the magnitude of its DC gain; a
  // resampler's DC gain is its row 0 sum, its response the mean over rows,
  // which differ by about 3.5e-4 for the standard bank.
  EXPECT_NEAR(dc, std::fabs(RateConverter_gain(rc.get())), 1e-3);
}

INSTANTIATE_TEST_SUITE_P(Plans, StageQuery, ::testing::ValuesIn(kQueryCases),
                         [](const ::testing::TestParamInfo<QueryCase> &p) { return std::string(p.param.name); });

// |sin(pi f R / fs) / (R sin(pi f / fs))|^4, and with compensation the
// 7-tap FIR's zero-phase response at the decimated rate.
TEST(StageQuery, CicResponseIsTheClosedForm) {
  const double fs = 1.0, pi = std::acos(-1.0);
  for (int use_comp : {0, 1}) {
    RcPtr rc(RateConverter_create(use_comp, 0.125));
    ASSERT_TRUE(rc);
    double taps[7];
    ciccompmf(taps, 4, 8, 7);
    const std::vector<double> f = {0.01, 0.04, 0.0625, 0.2, -0.3};
    std::vector<double> g(f.size());
    ASSERT_EQ(RateConverter_stage_response(rc.get(), 0, fs, f.data(), f.size(), g.data()), f.size());
    for (std::size_t k = 0; k < f.size(); ++k) {
      double want = std::pow(std::fabs(std::sin(pi * f[k] * 8) / (8 * std::sin(pi * f[k]))), 4);
      if (use_comp) {
        double h = 0.0;
        for (int t = 0; t < 7; ++t) h += static_cast<float>(taps[t]) * std::cos(2 * pi * f[k] * 8 * (t - 3));
        want *= std::fabs(h);
      }
      EXPECT_NEAR(g[k], want, 1e-12) << "use_comp " << use_comp << " f " << f[k];
    }
  }
}

TEST(StageQuery, NullAndOutOfRangeAnswerNothing) {
  RcPtr rc(RateConverter_create(0, 0.125));
  ASSERT_TRUE(rc);
  const double f = 0.1;
  double g = 42.0;
  for (int index : {-1, 1}) {
    EXPECT_EQ(RateConverter_stage_kind(rc.get(), index), -1);
    EXPECT_EQ(RateConverter_stage_rate_out(rc.get(), index, 1.0), 0.0);
    EXPECT_EQ(RateConverter_stage_response(rc.get(), index, 1.0, &f, 1, &g), 0u);
  }
  EXPECT_EQ(RateConverter_stage_kind(nullptr, 0), -1);
  EXPECT_EQ(RateConverter_stage_rate_out(nullptr, 0, 1.0), 0.0);
  EXPECT_EQ(RateConverter_stage_response(nullptr, 0, 1.0, &f, 1, &g), 0u);
  EXPECT_EQ(RateConverter_stage_response(rc.get(), 0, 1.0, nullptr, 1, &g), 0u);
  EXPECT_EQ(RateConverter_stage_response(rc.get(), 0, 1.0, &f, 1, nullptr), 0u);
  EXPECT_EQ(g, 42.0);
}

}  // namespace
