// Two threads creating their first oscillators at the same moment both see a
// complete sine table.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "quenra/quenra.h"

TEST(LoFirstUse, ConcurrentFirstCreatesSeeACompleteTable) {
  std::atomic<int> ready{0};
  float seen[2][4] = {};
  auto worker = [&](int id) {
    ready.fetch_add(1);
    while (ready.load() < 2) {
    }
    lo_t *lo = lo_create(0.25);
    cf32 y[4];
    lo_steps(lo, 4, y, 4);
    for (int k = 0; k < 4; ++k) seen[id][k] = y[k].re;
    // Read far entries too: the last ones written by the fill.
    seen[id][3] += lo_sin_lut[65535] - std::sin(65535.0f * 9.58738019e-05f);
    lo_destroy(lo);
  };
  std::thread a(worker, 0), b(worker, 1);
  a.join();
  b.join();
  for (int id = 0; id < 2; ++id) {
    EXPECT_EQ(seen[id][0], 1.0f);
    EXPECT_EQ(seen[id][1], -8.742278e-08f);
    EXPECT_EQ(seen[id][2], -1.0f);
    EXPECT_EQ(seen[id][3], 0.0f);
  }
}
