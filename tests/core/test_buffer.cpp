/*
 * Checks the aligned buffer and the allocation-failure hook that other tests rely on. A buffer
 * must come back zeroed and 64-byte aligned, keep its prefix when it grows, and hold on to its old
 * contents when growth fails. fail_allocations_after sets how many allocations may still succeed,
 * and -1 lifts the limit, so a test that arms it must also disarm it.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "common/handles.hpp"
#include "core/alloc.hpp"
#include "core/buffer.hpp"

namespace {

using qn_test::AllocationsRestored;

TEST(Buffer, AllocateZeroesAndAligns) {
  qn::Buffer<float> b;
  ASSERT_TRUE(b.allocate(33));
  EXPECT_EQ(b.size(), 33u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b.data()) % 64, 0u);
  for (std::size_t i = 0; i < b.size(); ++i) EXPECT_EQ(b[i], 0.0f);
}

TEST(Buffer, GrowKeepPreservesThePrefixAndNeverShrinks) {
  qn::Buffer<int> b;
  ASSERT_TRUE(b.allocate(4));
  for (int i = 0; i < 4; ++i) b[i] = i + 1;
  // Of the four elements the first three are asked to be kept, so nothing is claimed about b[3].
  ASSERT_TRUE(b.grow_keep(100, 3));
  EXPECT_EQ(b.size(), 100u);
  EXPECT_EQ(b[0], 1);
  EXPECT_EQ(b[2], 3);
  ASSERT_TRUE(b.grow(10));
  EXPECT_EQ(b.size(), 100u);
}

TEST(Buffer, FailedGrowthKeepsTheOldContents) {
  AllocationsRestored restore;
  qn::Buffer<int> b;
  ASSERT_TRUE(b.allocate(2));
  b[1] = 7;
  qn::testing::fail_allocations_after(0);
  EXPECT_FALSE(b.grow_keep(50, 2));
  EXPECT_FALSE(b.allocate(8));
  qn::testing::fail_allocations_after(-1);
  EXPECT_EQ(b.size(), 2u);
  EXPECT_EQ(b[1], 7);
  // The limit is already lifted, so this refusal comes from the size computation and not from an
  // injected failure.
  EXPECT_FALSE(b.grow(SIZE_MAX / 2));  // byte count overflows
}

TEST(Alloc, InjectedFailureHitsTheKthAllocation) {
  AllocationsRestored restore;
  qn::testing::fail_allocations_after(2);
  void *a = qn::alloc_aligned(8), *b = qn::alloc_aligned(8), *c = qn::alloc_aligned(8);
  EXPECT_NE(a, nullptr);
  EXPECT_NE(b, nullptr);
  EXPECT_EQ(c, nullptr);
  // The refused third request is counted as well.
  EXPECT_EQ(qn::testing::allocations_seen(), 3);
  qn::free_aligned(a);
  qn::free_aligned(b);
}

}  // namespace
