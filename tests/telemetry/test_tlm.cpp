// Telemetry probe ring: sizing, emission, reads across the wrap, probes.
#include <gtest/gtest.h>

#include "telemetry/tlm.hpp"

namespace {

TEST(Tlm, CapacityIsRoundedUpToOnePage) {
  qn_tlm_t *t = qn_tlm_create(1);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(qn_tlm_capacity(t), 256u);
  qn_tlm_destroy(t);
}

}  // namespace
