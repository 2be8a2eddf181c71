// The lifecycle checks every block with a state blob must pass. The rows
// come from the block registry (registry/<folder>.hpp): each folder's test
// binary instantiates the suite over its rows that have a feed,
//
//   INSTANTIATE_TEST_SUITE_P(Primitives, BlockLifecycle,
//                            ::testing::ValuesIn(qn_test::lifecycle_rows(qn_test::primitives_blocks())),
//                            qn_test::row_name);
//
// Include this header from exactly one source file of a test binary.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/compare.hpp"
#include "common/signals.hpp"
#include "registry/block_row.hpp"

namespace qn_test {

// Expectations inside the rows' feeds report here.
inline const bool kRowChecksReported = [] {
  // Runs during static initialisation, before any test, so the hook is in place for the first
  // feed. ADD_FAILURE does not stop the test, so a feed carries on after a failed check.
  g_row_check_failed = [](const char *what) { ADD_FAILURE() << what; };
  return true;
}();

inline std::string row_name(const ::testing::TestParamInfo<BlockRow> &info) { return info.param.name; }

// Drives a block purely through the function pointers of its registry row, so the same tests serve
// every block type. Outputs are compared as floats and states as raw blobs.
class BlockLifecycle : public ::testing::TestWithParam<BlockRow> {
 protected:
  // Owns one block and destroys it through its row. Do not copy an Owned: both copies would
  // destroy the same pointer. make() returns it as a temporary that C++17 builds in place, so the
  // destructor runs once. After a failed create p is null, and destroy must accept that.
  struct Owned {
    const BlockRow *row;
    void *p;
    ~Owned() { row->destroy(p); }
  };
  Owned make() const {
    void *p = GetParam().make();
    EXPECT_NE(p, nullptr) << "create failed";
    return Owned{&GetParam(), p};
  }
  std::vector<unsigned char> snapshot(const Owned &b) const {
    std::vector<unsigned char> blob(GetParam().state_bytes(b.p));
    GetParam().get_state(b.p, blob.data());
    return blob;
  }
  // Scales the length by the row's chunk_scale, so a block that needs more input per output still
  // produces some: with a scale of 4, n = 3000 gives 12000 samples.
  std::vector<cf32> input(std::size_t n, std::uint32_t seed) const {
    return noise(n * GetParam().chunk_scale, seed);
  }
};

// The history and the probe use different seeds. Besides the outputs, the final blobs are
// compared, which catches leftovers of the old run that have not reached the output yet.
TEST_P(BlockLifecycle, ResetEqualsFresh) {
  const auto &row = GetParam();
  Owned used = make(), fresh = make();
  row.feed(used.p, input(3000, 1));
  row.reset(used.p);
  const auto x = input(2000, 2);
  EXPECT_TRUE(SameBits(row.feed(used.p, x), row.feed(fresh.p, x)));
  EXPECT_EQ(snapshot(used), snapshot(fresh));
}

TEST_P(BlockLifecycle, SnapshotRestoredIntoSecondBlockContinuesBitIdentically) {
  const auto &row = GetParam();
  Owned a = make(), b = make();
  row.feed(a.p, input(2500, 3));
  row.feed(b.p, input(1700, 4));  // b's own state differs before the restore
  const auto blob = snapshot(a);
  ASSERT_EQ(row.set_state(b.p, blob.data()), 0);
  const auto x = input(3000, 5);
  EXPECT_TRUE(SameBits(row.feed(a.p, x), row.feed(b.p, x)));
}

TEST_P(BlockLifecycle, ChunkedInputEqualsOneCall) {
  const auto &row = GetParam();
  Owned whole = make(), pieces = make();
  const auto x = input(3000, 6);
  const auto expect = row.feed(whole.p, x);
  std::vector<float> got;
  const std::size_t s = row.chunk_scale;
  // Mixes tiny pieces with scaled ones. At scale 1 a round takes 1343 samples, so 3000 samples
  // need two rounds, then 1 and 7, then a last piece cut to 306. The pieces' outputs are joined
  // and must match the single call exactly.
  const std::size_t sizes[] = {1, 7, 1000 * s, 2 * s, 333 * s};
  std::size_t at = 0;
  for (std::size_t k = 0; at < x.size(); ++k) {
    std::size_t len = sizes[k % 5];
    if (len > x.size() - at) len = x.size() - at;
    std::vector<cf32> part(x.begin() + static_cast<std::ptrdiff_t>(at),
                           x.begin() + static_cast<std::ptrdiff_t>(at + len));
    const auto out = row.feed(pieces.p, part);
    got.insert(got.end(), out.begin(), out.end());
    at += len;
  }
  EXPECT_TRUE(SameBits(expect, got));
}

TEST_P(BlockLifecycle, StateBlobIsExactlyStateBytes) {
  const auto &row = GetParam();
  Owned b = make();
  row.feed(b.p, input(1000, 7));
  const std::size_t n = row.state_bytes(b.p);
  ASSERT_GE(n, 16u);
  // The 64 extra bytes carry a pattern that must survive get_state, which shows that it writes no
  // more than state_bytes announced.
  std::vector<unsigned char> buf(n + 64, 0xA5);
  row.get_state(b.p, buf.data());
  for (std::size_t i = n; i < buf.size(); ++i) ASSERT_EQ(buf[i], 0xA5) << "wrote past state_bytes at " << i;
  state_header_t h;
  // Copied out, because a byte buffer holds no state_header_t object that could be read in place.
  std::memcpy(&h, buf.data(), sizeof h);
  EXPECT_EQ(h.total_bytes, n);
  EXPECT_EQ(h.format, 1);
  EXPECT_EQ(h.reserved0, 0);
  EXPECT_EQ(h.reserved1, 0u);
}

TEST_P(BlockLifecycle, BadHeaderIsRefusedAndBlockUnchanged) {
  const auto &row = GetParam();
  Owned src = make(), dst = make();
  row.feed(src.p, input(1200, 8));
  row.feed(dst.p, input(900, 9));
  const auto good = snapshot(src);
  const auto before = snapshot(dst);
  // A single edit to an otherwise good header, so a refusal can be put down to that field.
  struct Mutation {
    const char *what;
    std::function<void(state_header_t &)> apply;
  };
  const Mutation mutations[] = {
      {"magic", [](state_header_t &h) { h.magic[3] ^= 0x20; }},
      {"version+1", [](state_header_t &h) { h.version = static_cast<uint16_t>(h.version + 1); }},
      {"version-1", [](state_header_t &h) { h.version = static_cast<uint16_t>(h.version - 1); }},
      {"format 0", [](state_header_t &h) { h.format = 0; }},
      {"length+1", [](state_header_t &h) { h.total_bytes += 1; }},
      {"length-1", [](state_header_t &h) { h.total_bytes -= 1; }},
  };
  for (const auto &m : mutations) {
    auto bad = good;
    bad.resize(good.size() + 1);  // room for the length+1 case
    state_header_t h;
    std::memcpy(&h, bad.data(), sizeof h);
    m.apply(h);
    std::memcpy(bad.data(), &h, sizeof h);
    EXPECT_EQ(row.set_state(dst.p, bad.data()), ERR_INVAL) << m.what;
    // Checked after each refusal, so a partial write is reported against the mutation that caused
    // it and the next one starts from the same state.
    EXPECT_EQ(snapshot(dst), before) << m.what;
  }
  auto reserved = good;
  // Bytes 7 and 12 fall in the header's two reserved fields. They are accepted but not kept: the
  // snapshot taken afterwards equals the unaltered blob.
  reserved[7] = 0x5A;
  reserved[12] = 0x77;
  EXPECT_EQ(row.set_state(dst.p, reserved.data()), 0) << "reserved bytes are not examined";
  EXPECT_EQ(snapshot(dst), good);
}

TEST_P(BlockLifecycle, DestroyNullIsNoOp) { GetParam().destroy(nullptr); }

}  // namespace qn_test

// INSTANTIATE_TEST_SUITE_P needs the fixture by its plain name.
using qn_test::BlockLifecycle;
