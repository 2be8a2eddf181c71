// Rate converter gain control, telemetry hooks and CIC clipping.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/handles.hpp"
#include "rate_converter/rate_converter.hpp"
#include "rc_test_util.hpp"

namespace {

using rc_test::RcPtr;

using TlmPtr = qn::Handle<qn_tlm_t, qn_tlm_destroy>;

// Exercises the gain loop of matched converters, its telemetry probes and the clip flag of the CIC
// stage. The matched converters come from one helper whose rate of 0.25 puts two half-bands ahead
// of a bank at rate 1 with 4 samples per symbol, so four inputs make one bank sample. Enabling the
// AGC and attaching a telemetry ring may come in either order, and both must end with probes
// registered. The telemetry tests declare the ring before the converters that point to it, so that
// it is destroyed after them.
RateConverter *make_matched() { return RateConverter_create_matched(1, RC_SHAPE_RRC, 4, 8, 0.25, 0.35, 4.0); }

TEST(RateConverterAgc, EnableAcceptsOnlyMatchedConvertersAndValidSettings) {
  RcPtr plain(RateConverter_create(1, 0.25));
  EXPECT_EQ(RateConverter_enable_agc(plain.get(), 0.01, 0.5), ERR_INVAL);
  EXPECT_EQ(RateConverter_agc_gain_db(plain.get()), 0.0);

  RcPtr rc(make_matched());
  EXPECT_EQ(RateConverter_agc_gain_db(rc.get()), 0.0);
  ASSERT_EQ(RateConverter_enable_agc(rc.get(), 0.01, 1.0), 0);  // alpha 1: no smoothing
  // Kept as a raw address to show below that refused settings leave the same object in place, not
  // an equal new one.
  const agc_t *agc = rc->agc.get();
  ASSERT_NE(agc, nullptr);
  EXPECT_EQ(agc->ref_db, RateConverter_agc_ref_db(rc.get()));
  EXPECT_EQ(agc->loop_gain, 0.01 / 4.0);  // per symbol, scaled to the bank's sps
  EXPECT_EQ(agc->update_period, 8u);
  EXPECT_EQ(RateConverter_agc_gain_db(rc.get()), 0.0);

  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Alpha must lie above 0 and at most 1, loop gain must be above 0, and NaN is refused in both.
  const double bad[][2] = {{0.01, 0.0}, {0.01, 1.5}, {0.0, 0.5}, {-1.0, 0.5}, {nan, 0.5}, {0.01, nan}};
  for (const auto &b : bad) {
    EXPECT_EQ(RateConverter_enable_agc(rc.get(), b[0], b[1]), ERR_INVAL) << b[0] << " " << b[1];
    EXPECT_EQ(rc->agc.get(), agc) << "the existing AGC stays";
    EXPECT_EQ(rc->agc_loop_gain, 0.01);
    EXPECT_EQ(rc->agc_alpha, 1.0);
  }

  // The gain is updated after 8 samples reach the bank and applied from the 9th.
  std::vector<cf32> x(4 * 7, cf32{0.01f, 0.0f}), y(64);
  RateConverter_execute(rc.get(), x.data(), x.size(), y.data(), y.size());
  EXPECT_EQ(RateConverter_agc_gain_db(rc.get()), 0.0);
  RateConverter_execute(rc.get(), x.data(), 8, y.data(), y.size());  // the 8th, then the 9th sample
  EXPECT_GT(RateConverter_agc_gain_db(rc.get()), 0.0);

  // A new enable starts a fresh loop.
  ASSERT_EQ(RateConverter_enable_agc(rc.get(), 0.02, 0.5), 0);
  EXPECT_EQ(RateConverter_agc_gain_db(rc.get()), 0.0);
  RateConverter_reset(rc.get());
  EXPECT_EQ(RateConverter_state_bytes(rc.get()), RateConverter_state_bytes(RcPtr(make_matched()).get()) + 120);
}

TEST(RateConverterTelemetry, AttachesBeforeOrAfterTheAgcUnderTheKeptPrefix) {
  TlmPtr ring(qn_tlm_create(256));
  ASSERT_NE(ring, nullptr);
  RcPtr early(make_matched());
  // A null prefix falls back to agc, as the probe names below show.
  EXPECT_EQ(RateConverter_set_telemetry(early.get(), ring.get(), nullptr, 1), 0);
  EXPECT_EQ(qn_tlm_probe_count(ring.get()), 0);  // nothing to attach yet
  ASSERT_EQ(RateConverter_enable_agc(early.get(), 0.01, 0.5), 0);
  EXPECT_GE(qn_tlm_probe_id(ring.get(), "agc.gain_db"), 0);
  EXPECT_GE(qn_tlm_probe_id(ring.get(), "agc.level_db"), 0);
  std::vector<cf32> x(400, cf32{0.1f, 0.1f}), y(400);
  RateConverter_execute(early.get(), x.data(), x.size(), y.data(), y.size());
  EXPECT_GT(qn_tlm_avail(ring.get()), 0u);

  RcPtr late(make_matched());
  ASSERT_EQ(RateConverter_enable_agc(late.get(), 0.01, 0.5), 0);
  EXPECT_EQ(RateConverter_set_telemetry(late.get(), ring.get(), "rx", 2), 0);
  EXPECT_EQ(late->agc->tlm, ring.get()) << "the existing AGC is attached at once";
  EXPECT_GE(qn_tlm_probe_id(ring.get(), "rx.gain_db"), 0);
  // The converter keeps the first 31 characters; the AGC gets the whole
  // prefix and refuses probe names it would have to truncate.
  const std::string long_prefix(40, 'p');
  // Even this refused call stores the shortened prefix and the decimation 3, so an error does not
  // mean that the settings are unchanged.
  EXPECT_EQ(RateConverter_set_telemetry(late.get(), ring.get(), long_prefix.c_str(), 3), ERR_INVAL);
  EXPECT_EQ(std::string(late->tlm_prefix), long_prefix.substr(0, 31));
  EXPECT_EQ(late->tlm_decim, 3);

  // Detaching keeps the prefix and decimation for a later attachment.
  EXPECT_EQ(RateConverter_set_telemetry(late.get(), nullptr, nullptr, 0), 0);
  EXPECT_EQ(late->tlm, nullptr);
  EXPECT_EQ(late->agc->tlm, nullptr);
  EXPECT_EQ(std::string(late->tlm_prefix), long_prefix.substr(0, 31));
  EXPECT_EQ(late->tlm_decim, 3);
}

TEST(RateConverterTelemetry, PassesOnARefusedProbe) {
  TlmPtr ring(qn_tlm_create(256));
  // Sixty-four probes fill the ring's table, so the AGC's own registration is the one refused.
  for (int i = 0; i < 64; ++i) ASSERT_GE(qn_tlm_probe(ring.get(), ("p" + std::to_string(i)).c_str(), 1), 0);
  RcPtr rc(make_matched());
  ASSERT_EQ(RateConverter_enable_agc(rc.get(), 0.01, 0.5), 0);
  EXPECT_EQ(RateConverter_set_telemetry(rc.get(), ring.get(), "full", 1), ERR_INVAL);
  EXPECT_EQ(rc->tlm, ring.get()) << "the converter's own settings are stored even then";
  EXPECT_EQ(std::string(rc->tlm_prefix), "full");
  RateConverter_set_telemetry(rc.get(), nullptr, nullptr, 0);
}

TEST(RateConverterClipping, FollowsTheCicStagesFlag) {
  const cf32 hot[8] = {{2.0f, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}};
  cf32 y[16];
  RcPtr hb(RateConverter_create(1, 0.5));
  RateConverter_execute(hb.get(), hot, 8, y, 16);
  EXPECT_EQ(RateConverter_get_clipped(hb.get()), 0);

  RcPtr rc(RateConverter_create(1, 0.1));
  // Snapshot taken before any input, so that restoring it later must also bring back an unset clip
  // flag.
  const auto clean = std::vector<unsigned char>([&] {
    std::vector<unsigned char> b(RateConverter_state_bytes(rc.get()));
    RateConverter_get_state(rc.get(), b.data());
    return b;
  }());
  EXPECT_EQ(RateConverter_get_clipped(rc.get()), 0);
  // At rate 0.1 the chain starts with CIC(8), so eight inputs are one full block, and the first
  // sample of 2.0 sets the flag. The same input is run again before each way of clearing it:
  // reset, set_state and set_rate.
  RateConverter_execute(rc.get(), hot, 8, y, 16);
  EXPECT_EQ(RateConverter_get_clipped(rc.get()), 1);
  RateConverter_reset(rc.get());
  EXPECT_EQ(RateConverter_get_clipped(rc.get()), 0);
  RateConverter_execute(rc.get(), hot, 8, y, 16);
  ASSERT_EQ(RateConverter_set_state(rc.get(), clean.data()), 0);
  EXPECT_EQ(RateConverter_get_clipped(rc.get()), 0);
  RateConverter_execute(rc.get(), hot, 8, y, 16);
  // The rate is unchanged, yet the rebuild still has to start with the flag clear.
  RateConverter_set_rate(rc.get(), 0.1);
  EXPECT_EQ(RateConverter_get_clipped(rc.get()), 0);
}

}  // namespace
