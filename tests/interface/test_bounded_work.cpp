// Library work stays bounded on extreme arguments, with the literal answer
// wherever the literal computation ends in reasonable time.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "core/alloc.hpp"
#include "quenra/quenra.h"
#include "rate_converter/agc.hpp"

namespace {

// The settling simulation as first written: step until within tolerance or
// past 16 / loop_gain samples, with no cap and no early exit.
std::uint64_t literal_settling(double loop_gain, double alpha, double step_db, double tol_db) {
  if (tol_db >= std::fabs(step_db)) return 1;
  const std::uint64_t last = static_cast<std::uint64_t>(16 / loop_gain);
  qn::Handle<agc_t, agc_destroy> a(agc_create(0.0, loop_gain, alpha));
  const float amp = static_cast<float>(std::exp(-0.05 * step_db * 2.302585092994046));
  const cf32 x{0.8f * amp, 0.6f * amp};
  for (std::uint64_t i = 0;; ++i) {
    agc_sample_step(a.get(), x);
    if (tol_db >= std::fabs(a->gain_db - step_db)) return i + 1;
    if (i == last) return 0;
  }
}

struct Settling {
  double loop_gain, alpha, step_db, tol_db;
};

const Settling kOrdinary[] = {
    {0.01, 1.0, 10, 0.1},   {0.01, 0.5, -20, 0.5},  {1e-3, 0.25, 30, 0.01}, {1e-4, 0.5, 10, 0.1},
    {0.05, 0.1, 6, 1e-6},   {0.2, 1.0, 40, 1e-3},   {0.01, 1.0, 10, 1e-300}, {1e-3, 0.5, 10, 1e-300},
    {0.3, 0.9, -60, 1e-9},  {1e-5, 0.5, 10, 0.1},
};

class SettlingLikeTheLiteralLoop : public ::testing::TestWithParam<Settling> {};
TEST_P(SettlingLikeTheLiteralLoop, SameAnswer) {
  const Settling &c = GetParam();
  EXPECT_EQ(agc_settling_samples(c.loop_gain, c.alpha, c.step_db, c.tol_db),
            literal_settling(c.loop_gain, c.alpha, c.step_db, c.tol_db));
}
INSTANTIATE_TEST_SUITE_P(Interface, SettlingLikeTheLiteralLoop, ::testing::ValuesIn(kOrdinary));

// The literal loop would run 1.6e9 (and 1.6e18) steps here: minutes, and
// centuries. The answer is "no answer" after at most 2^25 simulated samples.
TEST(SettlingBounded, ExtremeArgumentsAnswerZero) {
  EXPECT_EQ(agc_settling_samples(1e-17, 0.5, 10, 1e-300), 0u);
}

}  // namespace
