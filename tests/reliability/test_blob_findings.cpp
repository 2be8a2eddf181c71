// Blobs the fuzz targets found a block mishandling, kept as regressions.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "quenra/quenra.h"

namespace {

// A restored controlled-form countdown no resampler can write (the slowest
// spacing is 10^6 inputs) made every later push walk it one step at a time:
// about 4e9 steps per push for 0xFFFFFFFF. Such a blob is refused; the
// largest real countdown still restores and streams.
TEST(BlobFindings, ResamplerRefusesACountdownNoBlockWrites) {
  std::vector<float> bank(32 * 7, 1.0f / 7);
  resamp_t *r = resamp_create_custom(32, 7, bank.data(), 0.7);
  ASSERT_NE(r, nullptr);
  std::vector<unsigned char> blob(resamp_state_bytes(r)), after(blob.size());
  resamp_get_state(r, blob.data());
  const auto with_countdown = [&](std::uint32_t wait) {
    auto b = blob;
    const std::uint32_t owed = 0xFFFFFFFFu;
    std::memcpy(&b[32], &wait, 4);  // ctrl_wait, after phase_acc, ring_pos and ctrl_acc
    std::memcpy(&b[36], &owed, 4);  // ctrl_owed
    return b;
  };
  for (std::uint32_t wait : {0xFFFFFFFFu, 1000002u}) {
    const auto bad = with_countdown(wait);
    EXPECT_EQ(resamp_set_state(r, bad.data()), ERR_INVAL) << wait;
    resamp_get_state(r, after.data());
    EXPECT_EQ(after, blob) << "refused blob changed the block";
  }
  const auto worst = with_countdown(1000001u);
  ASSERT_EQ(resamp_set_state(r, worst.data()), 0);
  cf32 out[8];
  resamp_execute_ctrl_push(r, out, 8, cf32{1, 0}, 0.0);  // one countdown at most
  resamp_destroy(r);
}

}  // namespace
