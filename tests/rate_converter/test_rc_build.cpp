// Rate converter construction: labels of every listed plan, refused
// arguments, matched bank values, queries, rebuilds and allocation failures.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "rate_converter/rate_converter.hpp"
#include "rate_converter/rc_matched.hpp"
#include "rc_test_util.hpp"

namespace {

using rc_test::labels;
using rc_test::RcPtr;
using Labels = std::vector<std::string>;

// Checks what the rate converter builds and how it behaves when building is refused or fails.
// Tables pair a maker or a set of arguments with an expected result, and parameterised tests run
// one case per row through the create calls. The bank tests go round the converter and design the
// bank directly, so that tap values can be compared with formulas worked out here. Later tests
// rebuild live converters with set_rate and read their fields back. The allocation tests share a
// failure hook, armed just before the call under test and disarmed right after it.
const std::string HB = "HalfbandDecimator";
// Five parts in ten million below 1/8 is close enough to plan as a bare CIC(8), so the near8 row
// expects no trailing resampler.
const double kNear8 = 1.0 / (8.0 * (1.0 + 5e-7));
// One part in ten billion above 1/4 is not absorbed: the near_quarter row expects a resampler
// after two half-bands, with ratio 1.0000000001, which its label rounds to 1.
const double kNearQuarter = 0.25 * (1.0 + 1e-10);
const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

struct LabelCase {
  const char *name;
  RateConverter *(*make)();
  Labels expect;
};

RateConverter *matched(int use_comp, unsigned shape, double rate) {
  return RateConverter_create_matched(use_comp, shape, 4, 32, rate, 0.35, 2.0);
}

// The number in a resampler label is the rate left over after the earlier stages, in six
// significant digits. For 1/12 the CIC divides by 16, leaving 16/12 = 1.33333; for 1/5000 it stops
// at 2048, leaving 2048/5000 = 0.4096. Matched rows end in a shaped resampler even when the
// leftover is 1, since the bank holds the pulse, and their CIC label has no +FIR because the
// compensator is folded into the bank.
const LabelCase kLabelCases[] = {
    {"half", [] { return RateConverter_create(1, 0.5); }, {HB}},
    {"quarter", [] { return RateConverter_create(1, 0.25); }, {HB, HB}},
    {"eighth", [] { return RateConverter_create(1, 0.125); }, {"CIC(8)+FIR"}},
    {"eighth_nocomp", [] { return RateConverter_create(0, 0.125); }, {"CIC(8)"}},
    {"cic2048", [] { return RateConverter_create(1, 1.0 / 2048); }, {"CIC(2048)+FIR"}},
    {"cic2048_half", [] { return RateConverter_create(1, 1.0 / 4096); }, {"CIC(2048)+FIR", "Resampler(0.5)"}},
    {"tenth", [] { return RateConverter_create(1, 0.1); }, {"CIC(8)+FIR", "Resampler(0.8)"}},
    {"twelfth", [] { return RateConverter_create(1, 1.0 / 12); }, {"CIC(16)+FIR", "Resampler(1.33333)"}},
    {"five_thousandth", [] { return RateConverter_create(1, 1.0 / 5000); }, {"CIC(2048)+FIR", "Resampler(0.4096)"}},
    {"third", [] { return RateConverter_create(1, 1.0 / 3); }, {"Resampler(0.333333)"}},
    {"point_six", [] { return RateConverter_create(1, 0.6); }, {"Resampler(0.6)"}},
    {"one", [] { return RateConverter_create(1, 1.0); }, {"Resampler(1)"}},
    {"two_and_half", [] { return RateConverter_create(1, 2.5); }, {"Resampler(2.5)"}},
    {"near8", [] { return RateConverter_create(1, kNear8); }, {"CIC(8)+FIR"}},
    {"near_quarter", [] { return RateConverter_create(1, kNearQuarter); }, {HB, HB, "Resampler(1)"}},
    {"lowest_rate", [] { return RateConverter_create(0, 0x1p-43); }, {"CIC(2048)", "Resampler(2.32831e-10)"}},
    {"highest_rate", [] { return RateConverter_create(0, 0x1p32); }, {"Resampler(4.29497e+09)"}},
    {"matched_half_rrc", [] { return matched(1, RC_SHAPE_RRC, 0.5); }, {HB, "Resampler(1,rrc)"}},
    {"matched_half_iandd", [] { return matched(1, RC_SHAPE_IANDD, 0.5); }, {HB, "Resampler(1,iandd)"}},
    {"matched_eighth_rrc", [] { return matched(1, RC_SHAPE_RRC, 0.125); }, {"CIC(8)", "Resampler(1,rrc)"}},
    {"matched_eighth_iandd", [] { return matched(1, RC_SHAPE_IANDD, 0.125); }, {"CIC(8)", "Resampler(1,iandd)"}},
    {"matched_two", [] { return matched(0, RC_SHAPE_RRC, 2.0); }, {"Resampler(2,rrc)"}},
};

class Labelled : public ::testing::TestWithParam<LabelCase> {};

TEST_P(Labelled, ChainHasTheListedLabels) {
  RcPtr rc(GetParam().make());
  ASSERT_NE(rc, nullptr);
  EXPECT_EQ(labels(rc.get()), GetParam().expect);
}

INSTANTIATE_TEST_SUITE_P(RateConverter, Labelled, ::testing::ValuesIn(kLabelCases),
                         [](const ::testing::TestParamInfo<LabelCase> &i) { return std::string(i.param.name); });

// With size 4 the label CIC(2048)+FIR is cut to three characters and a terminator, and the byte
// after them must keep its filler. Truncation still returns 1; 0 is kept for a stage index out of
// range, which must leave the buffer untouched.
TEST(RateConverterLabels, SnprintfSemanticsAndRangeChecks) {
  RcPtr rc(RateConverter_create(1, 1.0 / 4096));
  char buf[8];
  std::memset(buf, 'x', sizeof buf);
  EXPECT_EQ(RateConverter_stage_label(rc.get(), 0, buf, 4), 1);
  EXPECT_STREQ(buf, "CIC");
  EXPECT_EQ(buf[4], 'x');
  EXPECT_EQ(RateConverter_stage_label(rc.get(), 1, nullptr, 0), 1);
  std::memset(buf, 'x', sizeof buf);
  EXPECT_EQ(RateConverter_stage_label(rc.get(), -1, buf, sizeof buf), 0);
  EXPECT_EQ(RateConverter_stage_label(rc.get(), 2, buf, sizeof buf), 0);
  EXPECT_EQ(buf[0], 'x');
  EXPECT_EQ(RateConverter_stages_value(rc.get(), 2), nullptr);
  // The largest index catches a bound check that narrows to a signed type, where it could turn
  // into -1.
  EXPECT_EQ(RateConverter_stages_value(rc.get(), SIZE_MAX), nullptr);
}

TEST(RateConverterLabels, StagesValueBufferBelongsToTheThread) {
  RcPtr a(RateConverter_create(1, 0.125)), b(RateConverter_create(1, 0.5));
  const char *mine = RateConverter_stages_value(a.get(), 0);
  const char *theirs = nullptr;
  std::string their_text;
  std::thread t([&] {
    theirs = RateConverter_stages_value(b.get(), 0);
    // Copy the text inside the thread: its buffer may be gone after the join, so later only the
    // address is compared.
    their_text = theirs;
  });
  t.join();
  EXPECT_NE(mine, theirs);
  EXPECT_STREQ(mine, "CIC(8)+FIR");
  EXPECT_EQ(their_text, HB);
}

// Each row changes one argument of a valid matched create.
struct MatchedArgs {
  const char *name;
  // The defaults form an accepted set: rate 0.5 is one half-band, leaving the bank at rate 1 with
  // 2 samples per symbol.
  int use_comp = 1;
  unsigned shape = RC_SHAPE_RRC;
  std::uint64_t span = 4;
  std::uint64_t phases = 32;
  double rate = 0.5;
  double beta = 0.35;
  // Samples per symbol at the output. The bank sees sps divided by its own leftover rate, so sps 4
  // at rate 0.1 gives 4 / 0.8 = 5 at its input.
  double sps = 2.0;
};

MatchedArgs with(const char *name, void (*edit)(MatchedArgs &)) {
  MatchedArgs a;
  a.name = name;
  edit(a);
  return a;
}

// Phases must be a power of two and at least 2, beta must lie in 0 to 1, and NaN is refused in
// beta, sps and rate. The size rows follow from the RRC tap count, 2 * span * sps_in + 2: in
// bank_size_wraps that is 2^62 + 2 taps, and multiplying by 2^32 phases exceeds 64 bits; in
// taps_beyond_u64 the tap count alone does.
const MatchedArgs kRefused[] = {
    with("shape_none", [](MatchedArgs &a) { a.shape = RC_SHAPE_NONE; }),
    with("shape_7", [](MatchedArgs &a) { a.shape = 7; }),
    with("phases_0", [](MatchedArgs &a) { a.phases = 0; }),
    with("phases_1", [](MatchedArgs &a) { a.phases = 1; }),
    with("phases_6", [](MatchedArgs &a) { a.phases = 6; }),
    with("span_0", [](MatchedArgs &a) { a.span = 0; }),
    with("span_0_iandd", [](MatchedArgs &a) { a.span = 0; a.shape = RC_SHAPE_IANDD; }),
    with("beta_1_5", [](MatchedArgs &a) { a.beta = 1.5; }),
    with("beta_negative", [](MatchedArgs &a) { a.beta = -0.1; }),
    with("beta_nan", [](MatchedArgs &a) { a.beta = kNaN; }),
    with("sps_0", [](MatchedArgs &a) { a.sps = 0; }),
    with("sps_nan", [](MatchedArgs &a) { a.sps = kNaN; }),
    with("rate_0", [](MatchedArgs &a) { a.rate = 0; }),
    with("rate_negative", [](MatchedArgs &a) { a.rate = -0.5; }),
    // Extremes that would otherwise wrap sizes or reach undefined conversions.
    with("phases_2_33", [](MatchedArgs &a) { a.phases = std::uint64_t{1} << 33; }),
    with("phases_2_62", [](MatchedArgs &a) { a.phases = std::uint64_t{1} << 62; }),
    with("taps_not_finite", [](MatchedArgs &a) { a.span = UINT64_MAX; a.sps = 5e-324; }),
    with("taps_beyond_u64", [](MatchedArgs &a) { a.span = UINT64_MAX; a.sps = 1.0; a.rate = 1.0; }),
    with("bank_size_wraps", [](MatchedArgs &a) { a.phases = std::uint64_t{1} << 32; a.span = std::uint64_t{1} << 60; a.rate = 1.0; }),
    with("blob_over_4GiB", [](MatchedArgs &a) { a.phases = 2; a.span = std::uint64_t{1} << 26; a.sps = 1.0; a.rate = 1.0; }),
    with("rate_inf", [](MatchedArgs &a) { a.rate = kInf; }),
    with("rate_nan", [](MatchedArgs &a) { a.rate = kNaN; }),
    with("rate_subnormal", [](MatchedArgs &a) { a.rate = 5e-324; }),
    with("rate_below_2_43", [](MatchedArgs &a) { a.rate = 0x1p-44; }),
    with("rate_2_48", [](MatchedArgs &a) { a.rate = 0x1p48; }),
};

class MatchedRefused : public ::testing::TestWithParam<MatchedArgs> {};

TEST_P(MatchedRefused, ReturnsNull) {
  const MatchedArgs &a = GetParam();
  RcPtr rc(RateConverter_create_matched(a.use_comp, a.shape, a.span, a.phases, a.rate, a.beta, a.sps));
  EXPECT_EQ(rc, nullptr);
}

INSTANTIATE_TEST_SUITE_P(RateConverter, MatchedRefused, ::testing::ValuesIn(kRefused),
                         [](const ::testing::TestParamInfo<MatchedArgs> &i) { return std::string(i.param.name); });

// The lowest_rate row lowers sps along with the rate to keep the bank small. After a CIC(2048) the
// leftover rate is 2^-32, so sps 2^-40 becomes 2^-8 at the bank input; the default sps of 2 would
// become 2^33 and ask for about 2^36 taps.
TEST(RateConverterCreate, MatchedEdgesAreAccepted) {
  const MatchedArgs ok[] = {
      with("beta_0", [](MatchedArgs &a) { a.beta = 0; }),
      with("beta_1", [](MatchedArgs &a) { a.beta = 1; }),
      with("phases_2", [](MatchedArgs &a) { a.phases = 2; }),
      with("iandd_span_1", [](MatchedArgs &a) { a.shape = RC_SHAPE_IANDD; a.span = 1; }),
      with("lowest_rate", [](MatchedArgs &a) { a.rate = 0x1p-43; a.sps = 0x1p-40; }),
  };
  for (const auto &a : ok) {
    RcPtr rc(RateConverter_create_matched(a.use_comp, a.shape, a.span, a.phases, a.rate, a.beta, a.sps));
    EXPECT_NE(rc, nullptr) << a.name;
  }
}

// Both ends of the accepted range, 2^-43 and 2^32, are covered by the label table; the refused
// values here include the next double above 2^32, so the upper limit is pinned exactly.
TEST(RateConverterCreate, PlainRefusesRatesOutsideTheRange) {
  const double bad[] = {0.0, -1.0, kNaN, kInf, -kInf, 5e-324, 0x1p-44, 0x1p48, std::nextafter(0x1p32, kInf)};
  for (double r : bad) {
    RcPtr rc(RateConverter_create(0, r));
    EXPECT_EQ(rc, nullptr) << r;
  }
}

// Rows of the matched bank, designed directly.
struct Designed {
  qn::RcBank bank;
  bool ok = false;
  // Taps are stored row by row, one row per phase, so row j starts at j * ntaps. j is not checked
  // and must be below the number of phases.
  std::vector<float> row(std::size_t j) const {
    const float *p = bank.taps.data() + j * bank.ntaps;
    return std::vector<float>(p, p + bank.ntaps);
  }
};

Designed design(double rate, int use_comp, unsigned shape, std::uint64_t span, std::uint64_t phases, double beta,
                double sps) {
  Designed d;
  qn::RcPulse pulse;
  pulse.shape = shape;
  pulse.span = span;
  pulse.phases = phases;
  pulse.beta = beta;
  pulse.sps = sps;
  pulse.use_comp = use_comp;
  d.ok = qn::rc_design_bank(qn::rc_plan(rate, true, use_comp), pulse, &d.bank);
  return d;
}

// Tap k of row 0 samples the pulse at 0.5 - k/4. The tap at -0.5 counts as inside and the one at
// 0.5 as outside, so four taps are non-zero. Their energy is 4, each becomes 1/4, and the
// reference is 10 log10(4/4) = 0 dB.
TEST(MatchedBank, IntegrateAndDumpAtFourSamplesPerSymbol) {
  const Designed d = design(1.0, 0, RC_SHAPE_IANDD, 1, 2, 0.0, 4.0);
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.bank.ntaps, 6u);
  EXPECT_EQ(d.bank.energy, 4.0);
  EXPECT_EQ(d.bank.agc_ref_db, 0.0);
  EXPECT_EQ(d.bank.sps_in, 4.0);
  // Row 0 at t = 0.5, 0.25, 0, -0.25, -0.5, -0.75; row 1 half an input later.
  EXPECT_EQ(d.row(0), (std::vector<float>{0, 0.25f, 0.25f, 0.25f, 0.25f, 0}));
  EXPECT_EQ(d.row(1), (std::vector<float>{0.25f, 0.25f, 0.25f, 0.25f, 0, 0}));
}

TEST(MatchedBank, CompensatorIsFoldedIntoEveryRow) {
  // CIC(8) then the bank at sps_in 4: 5 + 7 taps per row.
  const Designed d = design(0.125, 1, RC_SHAPE_IANDD, 1, 4, 0.0, 4.0);
  ASSERT_TRUE(d.ok);
  // Convolving 6 pulse taps with 7 compensator taps gives 6 + 7 - 1 = 12. The energy stays 4
  // because it counts the pulse alone.
  EXPECT_EQ(d.bank.ntaps, 12u);
  EXPECT_EQ(d.bank.energy, 4.0);
  double c[7];
  ciccompmf(c, 4, 8, 7);
  const double v[6] = {0, 1, 1, 1, 1, 0};
  const auto row = d.row(0);
  double sum = 0;
  for (std::size_t i = 0; i < 12; ++i) {
    double expect = 0;
    for (std::size_t k = 0; k < 6; ++k)
      if (i >= k && i - k < 7) expect += c[i - k] * v[k];
    EXPECT_NEAR(row[i], expect / 4.0, 1e-7) << i;
    sum += row[i];
  }
  EXPECT_NEAR(sum, 1.0, 1e-6);  // the compensator has unit DC gain
}

TEST(MatchedBank, RootRaisedCosineAtFourSamplesPerSymbol) {
  // Rate 0.25 and sps 4: two half-bands, then the bank at 1.0 with sps_in 4.
  const Designed d = design(0.25, 0, RC_SHAPE_RRC, 4, 8, 0.35, 4.0);
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.bank.ntaps, 34u);
  EXPECT_NEAR(d.bank.energy, 3.99893, 5e-6);
  EXPECT_NEAR(d.bank.agc_ref_db, -0.00116, 5e-6);
  // The centre tap (t = 0) takes the closed form 1 + beta (4/pi - 1).
  const float scale = static_cast<float>(1.0 / d.bank.energy);
  EXPECT_EQ(d.row(0)[16], static_cast<float>(1.0 + 0.27323954473516276 * 0.35) * scale);

  RcPtr rc(RateConverter_create_matched(0, RC_SHAPE_RRC, 4, 8, 0.25, 0.35, 4.0));
  ASSERT_NE(rc, nullptr);
  EXPECT_EQ(RateConverter_agc_ref_db(rc.get()), d.bank.agc_ref_db);
  EXPECT_EQ(RateConverter_get_bank_sps(rc.get()), 4.0);
  EXPECT_EQ(RateConverter_num_bank_shape(rc.get()), 2u);
  EXPECT_EQ(RateConverter_bank_shape_value(rc.get(), 0), 8u);
  EXPECT_EQ(RateConverter_bank_shape_value(rc.get(), 1), 34u);
}

// Recomputes the energy in double with a fixed order of operations, because the comparison is
// exact and a rearranged formula could change the last bit. 42 is 2 * 4 * 5 + 2, so k runs over
// the tap instants of row 0, from t = 4 down to -4.2.
TEST(MatchedBank, NormaliserSumsThePrototypeAtHalfMinusKOverSps) {
  // sps_in 5: k / 5 and k * (1/5) differ in the last bit for some k, and S
  // (hence the AGC reference) is defined on k / sps_in.
  const double beta = 0.35, sps_in = 5.0;
  const Designed d = design(1.0, 0, RC_SHAPE_RRC, 4, 2, beta, sps_in);
  ASSERT_TRUE(d.ok);
  ASSERT_EQ(d.bank.ntaps, 42u);
  double S = 0;
  for (int k = 0; k <= 41; ++k) {
    const double t = 4.0 - k / sps_in;  // never at |t| = 1/(4 beta)
    const double v = std::fabs(t) < 1e-9 ? 1.0 + 0.27323954473516276 * beta
                                         : (std::sin(M_PI * t * (1.0 - beta)) + 4.0 * beta * t * std::cos(M_PI * t * (1.0 + beta))) /
                                               (M_PI * t * (1.0 - 16.0 * beta * beta * t * t));
    S += v * v;
  }
  EXPECT_EQ(d.bank.energy, S);
  EXPECT_EQ(d.bank.agc_ref_db, 10.0 * std::log10(S / sps_in));
}

TEST(MatchedBank, RollOffSpecialCasesStayFinite) {
  // beta 0.25 puts taps exactly at |t| = 1/(4 beta) = 1 (k = 12 and 20).
  const Designed d = design(1.0, 0, RC_SHAPE_RRC, 4, 2, 0.25, 4.0);
  ASSERT_TRUE(d.ok);
  for (float v : d.row(0)) ASSERT_TRUE(std::isfinite(v));
  for (float v : d.row(1)) ASSERT_TRUE(std::isfinite(v));
  // a is pi / (4 beta), here pi, so the sine term nearly vanishes and the limit is about 0.1768 *
  // -0.3634 = -0.0642. The general formula has a zero divisor at this point.
  const double a = 0.7853981633974483 / 0.25;
  const double limit = (0.25 * 0.7071067811865475) * (1.6366197723675815 * std::sin(a) + 0.3633802276324186 * std::cos(a));
  const float scale = static_cast<float>(1.0 / d.bank.energy);
  EXPECT_EQ(d.row(0)[12], static_cast<float>(limit) * scale);
  EXPECT_EQ(d.row(0)[20], static_cast<float>(limit) * scale);

  // beta 0 is a plain sinc; the 1/(4 beta) case is skipped.
  const Designed s = design(1.0, 0, RC_SHAPE_RRC, 4, 2, 0.0, 4.0);
  ASSERT_TRUE(s.ok);
  const double t = 3.75;  // row 0, tap 1
  EXPECT_NEAR(s.row(0)[1], std::sin(M_PI * t) / (M_PI * t) / s.bank.energy, 1e-7);
}

// Of the banks here, only integrate-and-dump below 4 input samples per symbol is reported as
// narrow: 3.9 is, 4.0 is not, and the RRC bank at 2.0 is not either.
TEST(RateConverterQueries, NarrowPulseGainAndBankShape) {
  RcPtr narrow(RateConverter_create_matched(0, RC_SHAPE_IANDD, 1, 4, 1.0, 0, 3.9));
  RcPtr wide(RateConverter_create_matched(0, RC_SHAPE_IANDD, 1, 4, 1.0, 0, 4.0));
  RcPtr rrc(RateConverter_create_matched(0, RC_SHAPE_RRC, 4, 4, 1.0, 0.35, 2.0));
  RcPtr plain(RateConverter_create(0, 1.0));
  EXPECT_EQ(RateConverter_get_narrow_pulse(narrow.get()), 1);
  EXPECT_EQ(RateConverter_get_narrow_pulse(wide.get()), 0);
  EXPECT_EQ(RateConverter_get_narrow_pulse(rrc.get()), 0);
  EXPECT_EQ(RateConverter_get_narrow_pulse(plain.get()), 0);

  EXPECT_EQ(RateConverter_num_bank_shape(plain.get()), 2u);
  EXPECT_EQ(RateConverter_bank_shape_value(plain.get(), 0), 4096u);
  // An index past the second dimension is not refused; 7 reads the tap count, as index 1 does.
  EXPECT_EQ(RateConverter_bank_shape_value(plain.get(), 7), 19u);
  EXPECT_EQ(RateConverter_get_bank_sps(plain.get()), 0.0);
  EXPECT_EQ(RateConverter_agc_ref_db(plain.get()), 0.0);

  // A chain ending in a CIC has no bank: the shape reads 0, never another stage.
  RcPtr cic(RateConverter_create(1, 0.125));
  EXPECT_EQ(RateConverter_num_bank_shape(cic.get()), 0u);
  EXPECT_EQ(RateConverter_bank_shape_value(cic.get(), 0), 0u);
  EXPECT_EQ(RateConverter_bank_shape_value(cic.get(), 1), 0u);

  RcPtr hb(RateConverter_create(1, 0.5));
  EXPECT_NEAR(RateConverter_gain(hb.get()), 1.0002809, 1e-7);
  double comp[7];
  ciccompmf(comp, 4, 8, 7);
  double comp_sum = 0;
  for (double v : comp) comp_sum += static_cast<float>(v);
  EXPECT_DOUBLE_EQ(RateConverter_gain(cic.get()), comp_sum);
  EXPECT_EQ(RateConverter_gain(plain.get()), resamp_dc_gain(qn::rc_stage_resampler(plain->stages[0])));
}

// A refused rate must be rejected before anything is torn down, so rate and labels are read after
// each one. An accepted rate replaces the whole chain: 0.1 turns the half-band into CIC(8) and a
// resampler at 0.8.
TEST(RateConverterSetRate, RebuildsOrChangesNothing) {
  RcPtr rc(RateConverter_create(1, 0.5));
  const double bad[] = {0.0, -2.0, kNaN, kInf, 0x1p-44, 0x1p33};
  for (double r : bad) {
    RateConverter_set_rate(rc.get(), r);
    EXPECT_EQ(RateConverter_get_rate(rc.get()), 0.5) << r;
    EXPECT_EQ(labels(rc.get()), Labels{HB}) << r;
  }
  RateConverter_set_rate(rc.get(), 0.1);
  EXPECT_EQ(RateConverter_get_rate(rc.get()), 0.1);
  EXPECT_EQ(labels(rc.get()), (Labels{"CIC(8)+FIR", "Resampler(0.8)"}));

  // A matched converter keeps its flavour.
  RcPtr m(RateConverter_create_matched(1, RC_SHAPE_IANDD, 1, 4, 0.5, 0, 4.0));
  RateConverter_set_rate(m.get(), 0.125);
  EXPECT_EQ(labels(m.get()), (Labels{"CIC(8)", "Resampler(1,iandd)"}));
}

// When the first allocation fails, the old stages are already gone but the new rate is stored, so
// the converter has to work with an empty chain: gain 1, no bank, no output, and a state blob that
// still round-trips.
TEST(RateConverterSetRate, FailedRebuildLeavesAValidEmptyConverter) {
  rc_test::AllocationsRestored restore;
  RcPtr rc(RateConverter_create_matched(1, RC_SHAPE_RRC, 4, 8, 0.25, 0.35, 4.0));
  ASSERT_EQ(RateConverter_enable_agc(rc.get(), 0.01, 0.5), 0);
  qn::testing::fail_allocations_after(0);
  RateConverter_set_rate(rc.get(), 0.1);
  qn::testing::fail_allocations_after(-1);
  EXPECT_EQ(RateConverter_num_stages(rc.get()), 0);
  EXPECT_EQ(RateConverter_get_rate(rc.get()), 0.1);
  EXPECT_EQ(RateConverter_gain(rc.get()), 1.0);
  EXPECT_EQ(RateConverter_num_bank_shape(rc.get()), 0u);
  EXPECT_EQ(RateConverter_state_bytes(rc.get()), 16u + 120u);  // the AGC is kept
  std::vector<cf32> x(64, cf32{0.5f, 0.25f}), y(256);
  cf32 tap{7, 7};
  int valid = 5;
  EXPECT_EQ(RateConverter_execute(rc.get(), x.data(), x.size(), y.data(), y.size()), 0u);
  EXPECT_EQ(RateConverter_execute_ctrl(rc.get(), x.data(), x.size(), y.data(), y.size(), 0.1), 0u);
  EXPECT_EQ(RateConverter_execute_ctrl_push_tap(rc.get(), y.data(), y.size(), &tap, &valid, x[0], 0), 0u);
  EXPECT_EQ(valid, 0);
  RateConverter_reset(rc.get());
  std::vector<unsigned char> blob(RateConverter_state_bytes(rc.get()));
  RateConverter_get_state(rc.get(), blob.data());
  EXPECT_EQ(RateConverter_set_state(rc.get(), blob.data()), 0);

  // Asking for the rate already stored must still rebuild, and the pulse settings must have
  // survived the failure, or the chain could not come back as rrc.
  RateConverter_set_rate(rc.get(), 0.1);
  EXPECT_EQ(labels(rc.get()), (Labels{"CIC(8)", "Resampler(0.8,rrc)"}));
}

TEST(RateConverterSetRate, RebuildsTheAgcWithTheNewReference) {
  RcPtr rc(RateConverter_create_matched(1, RC_SHAPE_RRC, 4, 8, 0.25, 0.35, 4.0));
  ASSERT_EQ(RateConverter_enable_agc(rc.get(), 0.02, 0.5), 0);
  // Quiet input drives the gain away from 0 dB; without that the final check for a fresh gain
  // would prove nothing.
  std::vector<cf32> x(4000, cf32{0.01f, 0.0f});
  rc_test::run(rc.get(), x);
  ASSERT_NE(RateConverter_agc_gain_db(rc.get()), 0.0);
  const double ref_before = RateConverter_agc_ref_db(rc.get());

  RateConverter_set_rate(rc.get(), 0.1);  // CIC(8), then the bank at 0.8: sps_in 5
  EXPECT_EQ(RateConverter_get_bank_sps(rc.get()), 5.0);
  EXPECT_NE(RateConverter_agc_ref_db(rc.get()), ref_before);
  ASSERT_NE(rc->agc, nullptr);
  EXPECT_EQ(rc->agc->ref_db, RateConverter_agc_ref_db(rc.get()));
  // Loop gain is given per symbol and divided by the bank's input samples per symbol, now 5
  // instead of 4.
  EXPECT_EQ(rc->agc->loop_gain, 0.02 / 5.0);
  EXPECT_EQ(rc->agc->alpha, 0.5);
  EXPECT_EQ(rc->agc->update_period, 8u);
  EXPECT_EQ(RateConverter_agc_gain_db(rc.get()), 0.0);  // gain state starts afresh
}

struct Maker {
  const char *name;
  RateConverter *(*make)();
};

const Maker kMakers[] = {
    {"half", [] { return RateConverter_create(1, 0.5); }},
    {"cic_fir", [] { return RateConverter_create(1, 0.125); }},
    {"cic_fir_resampler", [] { return RateConverter_create(1, 1.0 / 4096); }},
    {"two_halfbands_resampler", [] { return RateConverter_create(1, kNearQuarter); }},
    {"interpolating", [] { return RateConverter_create(0, 2.5); }},
    {"matched_rrc_comp", [] { return RateConverter_create_matched(1, RC_SHAPE_RRC, 4, 16, 0.125, 0.35, 4.0); }},
    {"matched_iandd", [] { return RateConverter_create_matched(0, RC_SHAPE_IANDD, 1, 4, 1.0, 0, 2.0); }},
};

TEST(RateConverterAllocation, EveryCreateFailureIsHandled) {
  rc_test::AllocationsRestored restore;
  for (const Maker &m : kMakers) {
    // k is the number of allocations allowed to succeed. It grows until creation works, so each
    // allocation inside a maker gets its turn to fail, and a null result is the only accepted
    // outcome before that.
    for (long k = 0;; ++k) {
      qn::testing::fail_allocations_after(k);
      RcPtr rc(m.make());
      qn::testing::fail_allocations_after(-1);
      if (!rc) continue;
      // Success at k = 0 would mean that the failure hook never reached this maker.
      EXPECT_GT(k, 0) << m.name;
      RcPtr ref(m.make());
      EXPECT_EQ(labels(rc.get()), labels(ref.get())) << m.name;
      break;
    }
  }
}

// As k grows the outcome can move from no stages with the old bank figures, to no stages with the
// new figures, to a rebuilt chain without an AGC, and at last to a full rebuild, which ends the
// loop.
TEST(RateConverterAllocation, EverySetRateFailureLeavesAnEmptyOrRebuiltConverter) {
  rc_test::AllocationsRestored restore;
  bool new_bank_kept = false;
  for (long k = 0;; ++k) {
    RcPtr rc(RateConverter_create_matched(1, RC_SHAPE_RRC, 4, 8, 0.25, 0.35, 4.0));
    ASSERT_EQ(RateConverter_enable_agc(rc.get(), 0.01, 0.5), 0);
    qn::testing::fail_allocations_after(k);
    RateConverter_set_rate(rc.get(), 0.1);
    qn::testing::fail_allocations_after(-1);
    if (RateConverter_num_stages(rc.get()) == 0) {
      // Once the new bank is designed its figures stay, even when its
      // resampler then cannot be made.
      new_bank_kept |= RateConverter_get_bank_sps(rc.get()) == 5.0;
      continue;
    }
    EXPECT_EQ(labels(rc.get()), (Labels{"CIC(8)", "Resampler(0.8,rrc)"}));
    if (!rc->agc) continue;  // the rebuild worked but the new AGC did not: no AGC
    break;
  }
  EXPECT_TRUE(new_bank_kept);
}

// A failed allocation costs the old AGC, unlike refused settings, which leave it in place, yet
// both return ERR_INVAL. The stored loop gain and alpha must stay at 0.01 and 0.5.
TEST(RateConverterAllocation, EveryEnableAgcFailureLeavesNoAgcAndTheOldSettings) {
  rc_test::AllocationsRestored restore;
  for (long k = 0;; ++k) {
    RcPtr rc(RateConverter_create_matched(0, RC_SHAPE_RRC, 4, 8, 1.0, 0.35, 4.0));
    ASSERT_EQ(RateConverter_enable_agc(rc.get(), 0.01, 0.5), 0);
    const std::size_t with_agc = RateConverter_state_bytes(rc.get());
    qn::testing::fail_allocations_after(k);
    const int got = RateConverter_enable_agc(rc.get(), 0.03, 0.25);
    qn::testing::fail_allocations_after(-1);
    if (got == ERR_INVAL) {
      EXPECT_EQ(rc->agc, nullptr);
      EXPECT_EQ(RateConverter_state_bytes(rc.get()), with_agc - 120);
      EXPECT_EQ(rc->agc_loop_gain, 0.01);
      EXPECT_EQ(rc->agc_alpha, 0.5);
      continue;
    }
    EXPECT_EQ(got, 0);
    EXPECT_EQ(rc->agc->loop_gain, 0.03 / 4.0);
    break;
  }
}

}  // namespace
