// Every allocation a create or a growing work buffer makes is failed in turn
// (k = 0, 1, ... until everything succeeds). Each failed create returns NULL
// and frees what it made (LeakSanitizer checks in the sanitizer build); a
// streaming call whose buffer cannot grow produces nothing, and the block
// works afterwards exactly as one that never failed.
#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "common/compare.hpp"
#include "common/signals.hpp"
#include "core/alloc.hpp"
#include "reliability/alloc_cases.hpp"

namespace {

using qn_rel::AllocCase;
using qn_rel::alloc_case;
using qn_rel::flatten;

struct AllocationsRestored {
  ~AllocationsRestored() { qn::testing::fail_allocations_after(-1); }
};

const std::vector<cf32> &input() {
  static const std::vector<cf32> x = qn_test::noise(5000, 77);
  return x;
}

// ---- Primitives
std::vector<float> use_fir(fir_t *f) {
  const auto &x = input();
  std::vector<cf32> y(x.size());
  return flatten(y.data(), fir_execute(f, x.data(), x.size(), y.data()));
}

fir_t *make_fir_real() {
  const float h[7] = {1, 2, 3, 4, 5, 6, 7};
  return fir_create_real(h, 7);
}

fir_t *make_fir_complex() {
  const auto h = qn_test::noise(33, 3);
  return fir_create(h.data(), h.size());
}

const AllocCase kCases[] = {
    alloc_case<lo_t>("lo", [] { return lo_create(0.1); }, lo_destroy),
    alloc_case<fir_t>("fir_real", make_fir_real, fir_destroy, use_fir),
    alloc_case<fir_t>("fir_complex", make_fir_complex, fir_destroy, use_fir),
};

class EveryAllocation : public ::testing::TestWithParam<AllocCase> {};

TEST_P(EveryAllocation, FailureIsHandledWithoutLeaksAndTheBlockRecovers) {
  const AllocCase &c = GetParam();
  AllocationsRestored restore;
  std::vector<float> expect;
  {
    void *ref = c.make();
    ASSERT_NE(ref, nullptr);
    if (c.use) expect = c.use(ref);
    c.destroy(ref);
  }
  long k = 0;
  for (;; ++k) {
    ASSERT_LT(k, 100000) << "allocations never stop failing";
    qn::testing::fail_allocations_after(k);
    void *p = c.make();
    if (!p) continue;
    std::vector<float> got;
    if (c.use) got = c.use(p);
    qn::testing::fail_allocations_after(-1);
    const bool done = !c.use || !got.empty();
    if (!done) {
      got = c.use(p);
      if (c.failed_use_changes_nothing)
        EXPECT_TRUE(qn_test::SameBits(got, expect)) << "after a failed call at allocation " << k;
      else
        EXPECT_FALSE(got.empty()) << "no recovery after a failed call at allocation " << k;
    } else if (c.use) {
      EXPECT_TRUE(qn_test::SameBits(got, expect));
    }
    c.destroy(p);
    if (done) break;
  }
  std::printf("[ alloc    ] %s: %ld failure points tried\n", c.name.c_str(), k);
}

INSTANTIATE_TEST_SUITE_P(Blocks, EveryAllocation, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<AllocCase> &i) { return i.param.name; });

}  // namespace
