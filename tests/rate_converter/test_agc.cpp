// Automatic gain control: the fast dB arithmetic, sample and block mode,
// clamping and saturation, settling estimates, telemetry and the blob.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "common/compare.hpp"
#include "common/handles.hpp"
#include "common/signals.hpp"
#include "common/variants.hpp"
#include "core/alloc.hpp"
#include "rate_converter/agc.hpp"
#include "telemetry/tlm.hpp"

namespace {

using qn_test::SameBits;
using AgcPtr = qn::Handle<agc_t, agc_destroy>;
using TlmPtr = qn::Handle<qn_tlm_t, qn_tlm_destroy>;

AgcPtr make(double ref_db, double loop_gain, double alpha) {
  return AgcPtr(agc_create(ref_db, loop_gain, alpha));
}

std::vector<unsigned char> blob(const agc_t *a) {
  std::vector<unsigned char> b(agc_state_bytes(a));
  agc_get_state(a, b.data());
  return b;
}

template <class T>
T blob_field(const std::vector<unsigned char> &b, std::size_t offset) {
  T v;
  std::memcpy(&v, b.data() + offset, sizeof v);
  return v;
}

std::vector<cf32> run_samples(agc_t *a, const std::vector<cf32> &x) {
  std::vector<cf32> y(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) y[i] = agc_sample_step(a, x[i]);
  return y;
}

std::vector<cf32> run_block(agc_t *a, const std::vector<cf32> &x) {
  std::vector<cf32> y(x.size());
  agc_steps(a, x.data(), y.data(), x.size());
  return y;
}

TEST(Agc, FastApproximationsFollowTheirDefinition) {
  EXPECT_EQ(qn::fast_db_to_amp(0.0), 1.0);
  EXPECT_EQ(static_cast<float>(qn::fast_db_to_amp(120.0)), 999451.5f);
  EXPECT_EQ(qn::fast_power_db(1.0), 0.0) << "the 1e-30 is lost in the addition";
  EXPECT_EQ(qn::fast_power_db(0.0), -300.00004019312837);
  // Range edges: 2^1023 above (+inf as a float), 0 below and for NaN.
  EXPECT_EQ(qn::fast_db_to_amp(6160.0), 0x1p1023);
  EXPECT_EQ(qn::fast_db_to_amp(INFINITY), 0x1p1023);
  EXPECT_EQ(static_cast<float>(qn::fast_db_to_amp(6160.0)), INFINITY);
  EXPECT_EQ(qn::fast_db_to_amp(-6160.0), 0.0);
  EXPECT_EQ(qn::fast_db_to_amp(NAN), 0.0);
  EXPECT_GT(qn::fast_db_to_amp(-6159.0), 0.0) << "subnormal powers of two still formed";
  EXPECT_EQ(qn::agc_level_db(-1.0), -300.00004019312837);
  EXPECT_EQ(qn::agc_level_db(0x1p300), 773.6470888564317);
  EXPECT_EQ(qn::agc_level_db(NAN), 773.6470888564317);
  // Close to the exact functions (the polynomial is good to about 1e-3).
  for (double x = -200; x <= 200; x += 7.3) {
    EXPECT_NEAR(qn::fast_db_to_amp(x) / std::pow(10.0, x / 20), 1.0, 2e-3) << x;
    EXPECT_NEAR(qn::fast_power_db(std::pow(10.0, x / 10)), x, 0.02) << x;
  }
  // Down to the bottom of the range, where 2^floor(x log2(10) / 20) is
  // subnormal: still the polynomial's accuracy, relative to 10^(x/20) in
  // long double (a wrong power of two would be off by 2x).
  for (double x : {-6159.07, -6158.9, -6158.0, -6156.5, -6155.0, -6153.0}) {
    const long double exact = std::pow(10.0L, static_cast<long double>(x) / 20);
    EXPECT_NEAR(static_cast<double>(qn::fast_db_to_amp(x) / exact), 1.0, 2e-3) << x;
  }
}

TEST(Agc, ClampLimitsHugeInputAndReplacesNaN) {
  for (bool block : {false, true}) {
    auto a = make(0.0, 0.01, 1.0);
    const std::vector<cf32> x = {{1e30f, 0.0f}, {NAN, -2.0f}};
    const auto y = block ? run_block(a.get(), {x[0]}) : run_samples(a.get(), {x[0]});
    EXPECT_EQ(y[0].re, 999451.5f) << block;
    EXPECT_EQ(y[0].im, 0.0f) << block;
    auto b = make(0.0, 0.01, 1.0);
    const auto z = block ? run_block(b.get(), {x[1]}) : run_samples(b.get(), {x[1]});
    EXPECT_EQ(z[0].re, -999451.5f) << "fmaxf/fminf drop the NaN: " << block;
    EXPECT_EQ(z[0].im, -2.0f) << block;
    EXPECT_EQ(blob_field<double>(blob(b.get()), 72), 0x1p257) << "power saturates: " << block;
  }
}

TEST(Agc, SampleModeFirstUpdateMovesByFourBetaPerDbOfError) {
  const double beta = 0.001;
  auto a = make(0.0, beta, 1.0);
  agc_sample_step(a.get(), cf32{0.1f, 0.0f});  // power 0.01: -20 dB
  const double gain_db = blob_field<double>(blob(a.get()), 64);
  EXPECT_NEAR(gain_db, 80 * beta, 1e-4);
  EXPECT_EQ(agc_get_applied_gain_db(a.get()), 0.0) << "takes effect from the next sample";
}

TEST(Agc, SampleModeHoldsTheGainForAPeriodAcrossCalls) {
  const auto x = qn_test::noise(64, 11);
  auto whole = make(-6.0, 0.02, 0.3), split = make(-6.0, 0.02, 0.3);
  whole->update_period = split->update_period = 8;
  const auto y = run_samples(whole.get(), x);
  std::vector<cf32> parts;
  for (std::size_t at = 0, k = 0; at < x.size(); ++k) {
    const std::size_t len = (k % 2 == 0) ? 3 : 5;  // 3 + 5 per period
    const auto out = run_samples(split.get(), std::vector<cf32>(x.begin() + at, x.begin() + at + len));
    parts.insert(parts.end(), out.begin(), out.end());
    at += len;
  }
  EXPECT_TRUE(SameBits(y, parts));
  EXPECT_EQ(blob(whole.get()), blob(split.get()));
  // The gain changes only at period starts: a constant input comes out
  // constant within each period of 8 samples.
  auto held = make(-6.0, 0.02, 0.3);
  held->update_period = 8;
  const auto c = run_samples(held.get(), std::vector<cf32>(64, cf32{0.25f, -0.5f}));
  for (std::size_t i = 0; i < c.size(); ++i) EXPECT_TRUE(qn_test::same_bits(c[i], c[i - i % 8])) << i;
  EXPECT_NE(c[8].re, c[0].re);
  EXPECT_NE(c[16].re, c[8].re);
}

TEST(Agc, BlockModeChunksEachCallFromItsStart) {
  const auto x = qn_test::noise(20, 12);
  auto whole = make(-3.0, 0.01, 0.2), split = make(-3.0, 0.01, 0.2), other = make(-3.0, 0.01, 0.2);
  const auto y = run_block(whole.get(), x);
  std::vector<cf32> parts;
  for (auto [at, len] : {std::pair<int, int>{0, 8}, {8, 8}, {16, 4}}) {
    const auto out = run_block(split.get(), std::vector<cf32>(x.begin() + at, x.begin() + at + len));
    parts.insert(parts.end(), out.begin(), out.end());
  }
  EXPECT_TRUE(SameBits(y, parts)) << "20 samples are chunks 8, 8, 4";
  EXPECT_EQ(blob(whole.get()), blob(split.get()));
  std::vector<cf32> tens;
  for (int at : {0, 10}) {
    const auto out = run_block(other.get(), std::vector<cf32>(x.begin() + at, x.begin() + at + 10));
    tens.insert(tens.end(), out.begin(), out.end());
  }
  EXPECT_FALSE(SameBits(y, tens)) << "10 + 10 is chunks 8, 2, 8, 2";
  // In place gives the same as separate buffers.
  auto inplace = make(-3.0, 0.01, 0.2);
  auto buf = x;
  agc_steps(inplace.get(), buf.data(), buf.data(), buf.size());
  EXPECT_TRUE(SameBits(y, buf));
}

TEST(Agc, BlockModeShortChunkUsesConstantsForItsLength) {
  const double ref = -3.0, beta = 0.01;
  auto a = make(ref, beta, 1.0);
  const std::vector<cf32> x(4, cf32{0.3f, -0.4f});
  run_block(a.get(), std::vector<cf32>(16, cf32{0.3f, -0.4f}));
  const auto before = blob(a.get());
  const double g_prev = blob_field<double>(before, 80);
  const double g_new = qn::fast_db_to_amp(blob_field<double>(before, 64));
  const auto y = run_block(a.get(), x);
  const auto after = blob(a.get());
  // The ramp reaches g_new on the chunk's last sample.
  EXPECT_EQ(y[3].re, x[3].re * static_cast<float>(g_new));
  EXPECT_EQ(y[0].re, x[0].re * static_cast<float>(1 * (g_new - g_prev) * 0.25 + g_prev));
  EXPECT_EQ(blob_field<double>(after, 80), g_new);
  // alpha = 1: the level is the chunk's mean power, and the gain moves by the
  // error times mu_4 = 1 - (1 - 4 beta)^4.
  const double level = blob_field<double>(after, 72);
  const double mu4 = -std::expm1(4 * std::log1p(-4 * beta));
  EXPECT_EQ(blob_field<double>(after, 64), blob_field<double>(before, 64) + (ref - qn::fast_power_db(level)) * mu4);
}

TEST(Agc, BlockModeShortChunkWithNaNAlphaTakesTheChunkPower) {
  // A short chunk's smoothing is 0 for alpha <= 0, compounded for alpha < 1
  // and 1 otherwise, NaN included: the level becomes the chunk's mean power.
  const double ref = -3.0, beta = 0.01;
  auto a = make(ref, beta, NAN);
  run_block(a.get(), std::vector<cf32>(4, cf32{0.3f, -0.4f}));
  const auto after = blob(a.get());
  const double level = blob_field<double>(after, 72);
  EXPECT_NEAR(level, 0.25, 1e-6);
  const double mu4 = -std::expm1(4 * std::log1p(-4 * beta));
  EXPECT_EQ(blob_field<double>(after, 64), (ref - qn::fast_power_db(level)) * mu4);
}

TEST(Agc, SilenceStaysExactlyZeroInBothModes) {
  // Without saturation the float gain overflows to +inf after a few hundred
  // samples, 0 * inf is NaN, and the clamp turns it into -999451.5.
  const std::vector<cf32> zeros(100000, cf32{0.0f, 0.0f});
  auto s = make(0.0, 0.01, 0.1);
  s->update_period = 8;
  EXPECT_TRUE(SameBits(run_samples(s.get(), zeros), zeros));
  auto b = make(0.0, 0.01, 0.1);
  std::vector<cf32> y(zeros.size());
  for (std::size_t at = 0; at < zeros.size(); at += 1000) agc_steps(b.get(), zeros.data() + at, y.data() + at, 1000);
  EXPECT_TRUE(SameBits(y, zeros));
  EXPECT_GT(agc_get_applied_gain_db(b.get()), 6000.0) << "the gain really ran away";
  // A finite gain is unchanged by the saturation.
  EXPECT_EQ(qn::agc_saturate_gain(3.5), 3.5f);
  EXPECT_EQ(qn::agc_saturate_gain(0x1p1023), FLT_MAX);
  EXPECT_EQ(qn::agc_saturate_gain(-0x1p1023), -FLT_MAX);
}

TEST(Agc, AppliedGainDbCoversEveryGainValue) {
  auto a = make(0.0, 0.01, 1.0);
  EXPECT_EQ(agc_get_applied_gain_db(a.get()), 0.0);
  const struct {
    double gain_lin, expect;
  } cases[] = {{10.0, 20.0}, {0x1p1023, 20 * std::log10(0x1p1023)}, {INFINITY, 6165.094311198335},
               {0.0, -6153.053111371775}, {-1.0, -6153.053111371775}, {1e-310, -6153.053111371775},
               {NAN, -6153.053111371775}};
  for (const auto &c : cases) {
    auto b = blob(a.get());
    std::memcpy(b.data() + 80, &c.gain_lin, sizeof c.gain_lin);
    ASSERT_EQ(agc_set_state(a.get(), b.data()), 0);
    EXPECT_EQ(agc_get_applied_gain_db(a.get()), c.expect) << c.gain_lin;
  }
}

struct SettlingCase {
  double loop_gain, alpha, step_db, tol_db;
  std::uint64_t expect;
};

TEST(Agc, SettlingSamples) {
  const SettlingCase cases[] = {
      {0.01, 1, 20, 1, 74},
      {0.05, 1, -30, 0.5, 19},
      {0.1, 1, 10, 0.1, 9},
      {0.01, 1, 3, 3, 1},          // tolerance covers the step
      {0.01, 0, 20, 1, 0},         // alpha 0
      {0.01, 1.5, 20, 1, 0},       // alpha above 1
      {0.0, 1, 20, 1, 0},          // no loop gain
      {-0.01, 1, 20, 1, 0},
      {NAN, 1, 20, 1, 0},
      {0.01, 1, 20, 0, 0},         // tolerance 0
      {0.01, 1, INFINITY, 1, 0},   // infinite step
      {0.01, 1, NAN, 1, 0},
      {1e-3, 1e-9, 20, 0.01, 0},   // cannot settle within 16 / loop_gain + 1 samples
      // 16 / loop_gain beyond 64 bits: no meaningful bound, so no answer.
      {1e-19, 1, 20, 1, 0},
      {5e-324, 1, 20, 1, 0},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(agc_settling_samples(c.loop_gain, c.alpha, c.step_db, c.tol_db), c.expect)
        << c.loop_gain << " " << c.alpha << " " << c.step_db << " " << c.tol_db;
    EXPECT_EQ(settling_samples(c.loop_gain, c.alpha, c.step_db, c.tol_db), c.expect);
  }
}

std::vector<qn_tlm_record_t> drain(qn_tlm_t *t) {
  std::vector<qn_tlm_record_t> out(qn_tlm_read_max_out(t));
  out.resize(qn_tlm_read(t, 0, out.data(), out.size()));
  return out;
}

TEST(Agc, PublishesGainAndLevelToAnAttachedRing) {
  TlmPtr t(qn_tlm_create(1024));
  ASSERT_NE(t, nullptr);
  qn_tlm_probe(t.get(), "host.probe", 1);
  auto a = make(-3.0, 0.01, 0.5);
  ASSERT_EQ(agc_set_telemetry(a.get(), t.get(), nullptr, 1), 0);
  const int gain_id = qn_tlm_probe_id(t.get(), "agc.gain_db");
  const int level_id = qn_tlm_probe_id(t.get(), "agc.level_db");
  EXPECT_EQ(gain_id, 1);
  EXPECT_EQ(level_id, 2);
  ASSERT_EQ(agc_set_telemetry(a.get(), t.get(), nullptr, 1), 0) << "again: same ids";
  EXPECT_EQ(qn_tlm_probe_count(t.get()), 3);

  // Sample mode, period 1: one gain and one level record per sample.
  const auto x = qn_test::noise(5, 13);
  std::vector<float> gains, levels;
  for (const auto &s : x) {
    agc_sample_step(a.get(), s);
    const auto b = blob(a.get());
    gains.push_back(static_cast<float>(blob_field<double>(b, 64)));
    levels.push_back(static_cast<float>(qn::agc_level_db(blob_field<double>(b, 72))));
  }
  auto recs = drain(t.get());
  ASSERT_EQ(recs.size(), 10u);
  for (std::size_t i = 0; i < x.size(); ++i) {
    EXPECT_EQ(recs[2 * i].probe, gain_id);
    EXPECT_EQ(recs[2 * i].value, gains[i]);
    EXPECT_EQ(recs[2 * i + 1].probe, level_id);
    EXPECT_EQ(recs[2 * i + 1].value, levels[i]);
  }
  // Block mode: one pair per chunk (8, 8, 4).
  run_block(a.get(), qn_test::noise(20, 14));
  recs = drain(t.get());
  ASSERT_EQ(recs.size(), 6u);
  EXPECT_EQ(recs[4].value, static_cast<float>(blob_field<double>(blob(a.get()), 64)));

  // Detach: nothing more is published; the ids stay for a later attach.
  ASSERT_EQ(agc_set_telemetry(a.get(), nullptr, nullptr, 1), 0);
  run_samples(a.get(), x);
  EXPECT_EQ(qn_tlm_avail(t.get()), 0u);
  ASSERT_EQ(agc_set_telemetry(a.get(), t.get(), "rx0", 2), 0);
  EXPECT_EQ(qn_tlm_probe_id(t.get(), "rx0.gain_db"), 3);
  EXPECT_EQ(qn_tlm_probe_id(t.get(), "rx0.level_db"), 4);
}

TEST(Agc, SetTelemetryRefusalsKeepThePreviousAttachment) {
  TlmPtr first(qn_tlm_create(256)), full(qn_tlm_create(256));
  auto a = make(0.0, 0.01, 1.0);
  ASSERT_EQ(agc_set_telemetry(a.get(), first.get(), "a", 1), 0);
  const std::string p22(22, 'p'), p23(23, 'p'), p30(30, 'p');
  // A name that would be truncated (prefix of 23 or more) is refused before
  // anything is registered: at 30 characters gain and level would collide.
  for (const auto &p : {p23, p30}) {
    EXPECT_EQ(agc_set_telemetry(a.get(), full.get(), p.c_str(), 1), ERR_INVAL) << p.size();
    EXPECT_EQ(qn_tlm_probe_count(full.get()), 0);
  }
  for (int i = 0; i < 63; ++i) qn_tlm_probe(full.get(), ("h" + std::to_string(i)).c_str(), 1);
  EXPECT_EQ(agc_set_telemetry(a.get(), full.get(), "b", 1), ERR_INVAL) << "only one free probe";
  EXPECT_EQ(qn_tlm_probe_id(full.get(), "b.gain_db"), 63) << "a registered probe stays";
  EXPECT_EQ(agc_set_telemetry(a.get(), first.get(), "x", 0), ERR_INVAL) << "decim 0";
  agc_sample_step(a.get(), cf32{0.5f, 0.5f});
  const auto recs = drain(first.get());
  ASSERT_EQ(recs.size(), 2u) << "still attached to the first ring";
  EXPECT_EQ(recs[0].probe, 0u);
  EXPECT_EQ(recs[1].probe, 1u);
  TlmPtr roomy(qn_tlm_create(256));
  ASSERT_EQ(agc_set_telemetry(a.get(), roomy.get(), p22.c_str(), 1), 0);
  EXPECT_STREQ(qn_tlm_probe_name(roomy.get(), 1), (p22 + ".level_db").c_str());
}

TEST(Agc, BothProbesAreRegisteredBeforeEitherRefusalCounts) {
  // A full table refuses the new gain probe; the level probe, registered
  // already, is still registered again and takes the new decimation.
  TlmPtr t(qn_tlm_create(256));
  for (int i = 0; i < 63; ++i) qn_tlm_probe(t.get(), ("h" + std::to_string(i)).c_str(), 1);
  const int level_id = qn_tlm_probe(t.get(), "agc.level_db", 1);
  ASSERT_EQ(level_id, 63);
  auto a = make(0.0, 0.01, 1.0);
  EXPECT_EQ(agc_set_telemetry(a.get(), t.get(), nullptr, 3), ERR_INVAL);
  for (int i = 0; i < 3; ++i) qn_tlm_emit_checked(t.get(), static_cast<unsigned>(level_id), 1.0);
  EXPECT_EQ(qn_tlm_avail(t.get()), 1u) << "decimation 3: only the first attempt emits";
}

TEST(Agc, BlobCarriesSettingsAndLeavesTheAttachmentAlone) {
  TlmPtr t(qn_tlm_create(256));
  auto a = make(-10.0, 0.02, 0.5), b = make(5.0, 0.001, 1.0);
  a->update_period = 8;
  a->block_len = 4;
  a->clamp_db = 60.0;
  run_samples(a.get(), qn_test::noise(37, 15));
  ASSERT_EQ(agc_set_telemetry(b.get(), t.get(), nullptr, 1), 0);
  const auto src = blob(a.get());
  ASSERT_EQ(src.size(), 120u);
  EXPECT_EQ(std::memcmp(src.data(), "AGC ", 4), 0);
  EXPECT_EQ(blob_field<std::uint16_t>(src, 4), 3u);
  EXPECT_EQ(blob_field<double>(src, 16), -10.0);
  EXPECT_EQ(blob_field<std::uint64_t>(src, 40), 4u);
  EXPECT_EQ(blob_field<double>(src, 48), 60.0);
  EXPECT_EQ(blob_field<std::uint64_t>(src, 56), 8u);
  EXPECT_EQ(blob_field<std::uint64_t>(src, 88), 37u % 8u);
  for (std::size_t i = 100; i < 120; ++i) EXPECT_EQ(src[i], 0) << i;
  auto tampered = src;
  std::memset(tampered.data() + 104, 0xEE, 16);  // the attachment's place is ignored
  ASSERT_EQ(agc_set_state(b.get(), tampered.data()), 0);
  EXPECT_EQ(blob(b.get()), src) << "settings installed";
  const auto x = qn_test::noise(50, 16);
  EXPECT_TRUE(SameBits(run_samples(a.get(), x), run_samples(b.get(), x)));
  EXPECT_TRUE(SameBits(run_block(a.get(), x), run_block(b.get(), x)));
  EXPECT_GT(qn_tlm_avail(t.get()), 0u) << "b kept its ring";
  EXPECT_EQ(agc_set_state(b.get(), nullptr), ERR_INVAL);
}

TEST(Agc, EveryAllocationFailureIsHandled) {
  qn_test::AllocationsRestored restore;
  for (long k = 0;; ++k) {
    qn::testing::fail_allocations_after(k);
    AgcPtr a(agc_create(0.0, 0.01, 1.0));
    qn::testing::fail_allocations_after(-1);
    if (!a) continue;
    EXPECT_GE(k, 1);
    break;
  }
  // The settling estimate's scratch AGC: no answer when it cannot be made.
  qn::testing::fail_allocations_after(0);
  EXPECT_EQ(agc_settling_samples(0.01, 1, 20, 1), 0u);
  qn::testing::fail_allocations_after(-1);
  EXPECT_EQ(agc_settling_samples(0.01, 1, 20, 1), 74u);
}

// The inline clamp helpers give exactly what the C library's fmaxf and fminf
// give (the block and sample loops used those calls), signed zeros and NaN
// included, in both argument orders. Called through volatile pointers so the
// compiler cannot fold them with its own rules. aarch64's fmaxf and fminf
// are its FMAXNM/FMINNM instructions, which order -0 below +0; the helpers
// keep x86-64's answer there (the second argument when the two compare
// equal), so the gain loops give the same bits on both architectures.
TEST(Agc, InlineMinMaxMatchTheCLibrary) {
  float (*volatile lib_fmax)(float, float) = ::fmaxf;
  float (*volatile lib_fmin)(float, float) = ::fminf;
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  const float values[] = {0.0f, -0.0f, 1.0f, -1.0f, 999451.5f, -999451.5f, 1e-40f, -1e-40f, inf, -inf, nan, -nan};
  for (float x : values)
    for (float y : values) {
      const bool zeros_of_both_signs = x == 0 && y == 0 && std::signbit(x) != std::signbit(y);
#if defined(__aarch64__)
      if (zeros_of_both_signs) {
        EXPECT_TRUE(qn_test::same_bits(agc_fmax(x, y), y)) << x << " " << y;
        EXPECT_TRUE(qn_test::same_bits(agc_fmin(x, y), y)) << x << " " << y;
        continue;
      }
#endif
      (void)zeros_of_both_signs;
      EXPECT_TRUE(qn_test::same_bits(agc_fmax(x, y), lib_fmax(x, y))) << x << " " << y;
      EXPECT_TRUE(qn_test::same_bits(agc_fmin(x, y), lib_fmin(x, y))) << x << " " << y;
    }
}

// Every SIMD block loop against the scalar one, bit for bit in outputs and
// power: odd lengths, input one sample off alignment, a guard past the end,
// gains beyond float range, NaN and huge samples, clamps of 0 and infinity.
struct AgcKernelCase {
  double g_prev, step;
  float c;
};

class AgcKernels : public ::testing::TestWithParam<AgcKernelCase> {};

TEST_P(AgcKernels, SimdEqualsScalarBitForBit) {
  const auto p = GetParam();
  auto storage = qn_test::noise(66, 5);
  storage[3].re = std::numeric_limits<float>::quiet_NaN();
  storage[8].im = 3e38f;
  storage[9] = cf32{-0.0f, 0.0f};
  const cf32 *x = storage.data() + 1;
  const cf32 guard{123.0f, -456.0f};
  for (std::size_t k : {1u, 2u, 3u, 7u, 8u, 9u, 64u}) {
    std::vector<cf32> ref(k + 1, guard);
    const double inv_k = 1.0 / static_cast<double>(k);
    const float pr = qn::agc_block_scalar(x, ref.data(), k, p.g_prev, p.step, inv_k, p.c);
    qn_test::each_simd_variant(qn::agc_block_variants(), [&](const char *, qn::AgcBlockKernel kernel) {
      std::vector<cf32> got(k + 1, guard);
      const float pg = kernel(x, got.data(), k, p.g_prev, p.step, inv_k, p.c);
      EXPECT_TRUE(SameBits(ref, got)) << k;
      EXPECT_TRUE(qn_test::same_bits(pr, pg)) << k;
      EXPECT_TRUE(qn_test::same_bits(got[k], guard));
    });
  }
}

const AgcKernelCase kAgcKernelCases[] = {
    {1.0, 0.25, 999451.5f}, {3.0, -2.9, 2.0f},  {1e30, 1e39, 999451.5f}, {1.0, -1e300, 1e-3f},
    {0.5, 0.0, 0.0f},       {2.0, 1.0, std::numeric_limits<float>::infinity()},
};

INSTANTIATE_TEST_SUITE_P(Ramps, AgcKernels, ::testing::ValuesIn(kAgcKernelCases));

}  // namespace
