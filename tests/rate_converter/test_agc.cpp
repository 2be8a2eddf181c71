// Automatic gain control: fast dB arithmetic, both modes, settling, telemetry.
#include <gtest/gtest.h>

#include "common/compare.hpp"
#include "rate_converter/agc.hpp"

namespace {

TEST(Agc, FastApproximationsHitTheirListedValues) {
  EXPECT_EQ(qn::fast_db_to_amp(0.0), 1.0);
  EXPECT_EQ(static_cast<float>(qn::fast_db_to_amp(120.0)), 999451.5f);
  EXPECT_EQ(qn::fast_power_db(1.0), 0.0);
}

}  // namespace
