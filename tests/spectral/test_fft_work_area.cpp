// The FFT work area mirrors pocketfft's own plan sizing (packed factors, or
// Bluestein's padded length): a transform run with cfft_work_bytes(n) must
// take every temporary from the area and none from the heap, or executing a
// plan would allocate again. Should a newer pocketfft need more (or far
// less), these fail and the sizing has to follow it.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "common/compare.hpp"
#include "common/handles.hpp"
#include "common/signals.hpp"
#include "core/alloc.hpp"
#include "spectral/fft_work_area.hpp"

namespace {

using qn_test::AllocationsRestored;

struct PlanDelete {
  void operator()(cfft_plan_i *p) const { destroy_cfft_plan(p); }
};
using CfftPtr = std::unique_ptr<cfft_plan_i, PlanDelete>;

std::vector<double> interleaved(std::size_t n, std::uint32_t seed) {
  std::vector<double> c;
  for (const auto &v : qn_test::noise(n, seed)) {
    c.push_back(v.re);
    c.push_back(v.im);
  }
  return c;
}

// Packed plans of small and large factors, primes below and above pocketfft's
// Bluestein threshold of 50, and composites whose largest prime factor
// squared exceeds the length (Bluestein again).
const std::size_t kLengths[] = {1,   2,    3,    5,    7,    12,   47,   48,    53,    97,   101,
                                202, 303,  1000, 1009, 1024, 2018, 4096, 12297, 65536, 65537};

class FftWorkArea : public ::testing::TestWithParam<std::size_t> {};

TEST_P(FftWorkArea, TheSizedAreaServesEveryTemporaryWithoutTheHeap) {
  const std::size_t n = GetParam();
  CfftPtr plan(make_cfft_plan(n));
  ASSERT_TRUE(plan);
  const std::size_t bytes = qn::cfft_work_bytes(n);
  ASSERT_NE(bytes, SIZE_MAX);
  std::vector<unsigned char> area(bytes);
  for (bool forward : {true, false}) {
    auto reference = interleaved(n, 5);
    const int ref_status = forward ? cfft_forward(plan.get(), reference.data(), 1.0)
                                   : cfft_backward(plan.get(), reference.data(), 1.0);
    ASSERT_EQ(ref_status, 0);
    auto c = interleaved(n, 5);
    AllocationsRestored restore;
    qn::testing::fail_allocations_after(0);  // any heap request fails the transform
    const int status = qn::cfft_run_with(plan.get(), c.data(), forward, area.data(), area.size());
    const long heap = qn::testing::allocations_seen();
    qn::testing::fail_allocations_after(-1);
    EXPECT_EQ(status, 0) << "n " << n;
    EXPECT_EQ(heap, 0) << "n " << n << ": temporaries beyond the work area";
    EXPECT_TRUE(qn_test::SameBits(c, reference)) << "n " << n;
  }
}

INSTANTIATE_TEST_SUITE_P(Lengths, FftWorkArea, ::testing::ValuesIn(kLengths));

// The sizing follows pocketfft's need rather than a generous guess: a
// packed plan needs a copy of its data (a quarter of the area is short of
// it), Bluestein's its padded length twice (half the area is short).
TEST(FftWorkArea, ASmallerAreaIsNotEnough) {
  struct Case {
    std::size_t n, divisor;
  };
  for (const Case c : {Case{1000, 4}, Case{4096, 4}, Case{1009, 2}, Case{65537, 2}}) {
    CfftPtr plan(make_cfft_plan(c.n));
    ASSERT_TRUE(plan);
    std::vector<unsigned char> area(qn::cfft_work_bytes(c.n) / c.divisor);
    auto x = interleaved(c.n, 7);
    AllocationsRestored restore;
    qn::testing::fail_allocations_after(1L << 30);  // count only
    EXPECT_EQ(qn::cfft_run_with(plan.get(), x.data(), true, area.data(), area.size()), 0);
    EXPECT_GT(qn::testing::allocations_seen(), 0) << "n " << c.n;
  }
}

}  // namespace
