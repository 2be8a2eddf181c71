/*
 * Checks the trace accumulator, which combines successive traces point by point as a mean, an
 * exponential average or a maximum or minimum hold. Traces go in one at a time and the result is
 * read after each, so every intermediate value is compared with one worked out by hand. Reset,
 * traces of the wrong length, refused configurations and blobs from another length are covered
 * too.
 */
#include <gtest/gtest.h>

#include <vector>

#include "common/handles.hpp"
#include "core/alloc.hpp"
#include "quenra/quenra.h"

namespace {

using TracePtr = qn::Handle<acc_trace_t, acc_trace_destroy>;

// An empty vector means that there is no result yet. The filler of -99 makes elements that were
// counted but not written stand out.
std::vector<float> value(acc_trace_t *t, std::size_t cap) {
  std::vector<float> out(cap, -99.0f);
  out.resize(acc_trace_value(t, cap, out.data(), cap));
  return out;
}

// All traces in a row have the length of the first, and reads holds one expected result for each
// trace.
struct ModeCase {
  const char *name;
  unsigned mode;
  double alpha;
  std::vector<std::vector<float>> traces;
  std::vector<std::vector<float>> reads;  // after each trace
};

// The first trace is copied in every mode. After that the mean of 1, 2, 3 and 6 ends at 12 / 4 =
// 3, and the exponential mode moves by alpha times the difference: 0 + 0.25 * 4 = 1. An alpha of 2
// acts like 1 and reads 4, not 8, while an alpha of 0 keeps the first trace for good.
const ModeCase kModes[] = {
    {"mean", ACC_TRACE_MEAN, 0.0, {{1}, {2}, {3}, {6}}, {{1}, {1.5f}, {2}, {3}}},
    {"exp_quarter", ACC_TRACE_EXP, 0.25, {{0}, {4}}, {{0}, {1}}},
    {"exp_one", ACC_TRACE_EXP, 1.0, {{0}, {4}}, {{0}, {4}}},
    {"exp_two", ACC_TRACE_EXP, 2.0, {{0}, {4}}, {{0}, {4}}},
    {"exp_zero", ACC_TRACE_EXP, 0.0, {{7}, {4}, {1}}, {{7}, {7}, {7}}},
    {"max_hold", ACC_TRACE_MAX_HOLD, 0.0, {{1, 5}, {3, 2}}, {{1, 5}, {3, 5}}},
    {"min_hold", ACC_TRACE_MIN_HOLD, 0.0, {{1, 5}, {3, 2}}, {{1, 5}, {1, 2}}},
};

class AccTraceModes : public ::testing::TestWithParam<ModeCase> {};

TEST_P(AccTraceModes, ReadsFollowTheMode) {
  const auto &c = GetParam();
  const std::size_t len = c.traces[0].size();
  TracePtr t(acc_trace_create(len, c.mode, c.alpha));
  ASSERT_TRUE(t);
  EXPECT_TRUE(value(t.get(), len).empty()) << "fresh block has no result";
  for (std::size_t k = 0; k < c.traces.size(); ++k) {
    acc_trace_accumulate(t.get(), c.traces[k].data(), len);
    EXPECT_EQ(value(t.get(), len), c.reads[k]) << "after trace " << k;
  }
  // After reset the next trace is copied unchanged, whatever the mode.
  acc_trace_reset(t.get());
  EXPECT_TRUE(value(t.get(), len).empty());
  // 42 lies above the earlier data, so a minimum hold that kept an old value, or an average with
  // old weight in it, would read lower.
  const std::vector<float> fresh(len, 42.0f);
  acc_trace_accumulate(t.get(), fresh.data(), len);
  EXPECT_EQ(value(t.get(), len), fresh);
}

INSTANTIATE_TEST_SUITE_P(Spectral, AccTraceModes, ::testing::ValuesIn(kModes),
                         [](const ::testing::TestParamInfo<ModeCase> &i) { return std::string(i.param.name); });

TEST(AccTrace, TraceLengthAndCapacity) {
  TracePtr t(acc_trace_create(4, ACC_TRACE_MEAN, 0.0));
  const std::vector<float> a = {1, 2, 3, 4}, shorter = {9, 9, 9}, longer = {3, 4, 5, 6, 100, 100};
  acc_trace_accumulate(t.get(), shorter.data(), shorter.size());
  EXPECT_TRUE(value(t.get(), 4).empty()) << "a short trace is dropped";
  acc_trace_accumulate(t.get(), a.data(), 4);
  acc_trace_accumulate(t.get(), shorter.data(), shorter.size());
  // The short trace must not be counted either, or the mean would be divided by too many traces.
  EXPECT_EQ(value(t.get(), 4), a);
  // Only the first four points are used: the mean of 1 and 3 is 2, and the trailing 100s have no
  // effect.
  acc_trace_accumulate(t.get(), longer.data(), longer.size());
  EXPECT_EQ(value(t.get(), 4), (std::vector<float>{2, 3, 4, 5}));
  EXPECT_EQ(value(t.get(), 2), (std::vector<float>{2, 3}));
  EXPECT_EQ(value(t.get(), 10).size(), 4u);
  EXPECT_EQ(acc_trace_value_max_out(t.get()), 4u);
  // The header and counters take 24 bytes, and each of the 4 points takes 8.
  EXPECT_EQ(acc_trace_state_bytes(t.get()), 24u + 8 * 4);
}

TEST(AccTrace, CreateRefusesBadConfigurations) {
  EXPECT_EQ(acc_trace_create(0, ACC_TRACE_MEAN, 0), nullptr);
  EXPECT_EQ(acc_trace_create(8, 4, 0), nullptr);
  // 24 + 8 * 2^29 bytes cannot state its length in the u32 header.
  EXPECT_EQ(acc_trace_create(std::size_t{1} << 29, ACC_TRACE_MEAN, 0), nullptr);
  // On a 64-bit size, 24 + 8 * SIZE_MAX wraps to 16, so a check made after the multiplication
  // would let this length through.
  EXPECT_EQ(acc_trace_create(SIZE_MAX, ACC_TRACE_MEAN, 0), nullptr);
  acc_trace_destroy(nullptr);
}

TEST(AccTrace, BlobFromAnotherLengthIsRefused) {
  // The blobs are 24 + 64 = 88 and 24 + 56 = 80 bytes long, so the two lengths cannot be mistaken
  // for each other.
  TracePtr a(acc_trace_create(8, ACC_TRACE_MEAN, 0)), b(acc_trace_create(7, ACC_TRACE_MEAN, 0));
  std::vector<unsigned char> blob(acc_trace_state_bytes(a.get()));
  acc_trace_get_state(a.get(), blob.data());
  EXPECT_EQ(acc_trace_set_state(b.get(), blob.data()), ERR_INVAL);
}

}  // namespace
