// A refused blob leaves a composite exactly as it was. For every composite,
// each nested header byte is flipped in turn (and a few payload checks are
// failed); the block that refused must then stream bit for bit like an
// untouched twin. The composites are the block registry's rows with a
// refused_feed (tests/registry).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "quenra/quenra.h"
#include "registry/all.hpp"

namespace {

using Bytes = std::vector<unsigned char>;
using Kind = qn_test::BlockRow;
using qn_test::lcg_noise;

Bytes snapshot(const Kind &k, const void *h) {
  Bytes b(k.state_bytes(h));
  k.get_state(h, b.data());
  return b;
}

// Offsets of every blob header inside blob (the outer one included), found
// by walking the known magics whose length fits.
std::vector<std::size_t> header_offsets(const Bytes &blob) {
  static const char *const kMagics[] = {"LO__", "FIR_", "RSMP", "HBDC", "CIC_", "AGC ",
                                        "RCVT", "DDC_", "PSD ", "ATRC", "SPAN"};
  std::vector<std::size_t> at;
  for (std::size_t o = 0; o + 16 <= blob.size(); ++o) {
    for (const char *m : kMagics) {
      std::uint32_t total;
      std::memcpy(&total, &blob[o + 8], 4);
      if (std::memcmp(&blob[o], m, 4) == 0 && blob[o + 6] == 1 && total >= 16 && o + total <= blob.size())
        at.push_back(o);
    }
  }
  return at;
}

class RefusedBlob : public ::testing::TestWithParam<Kind> {
 protected:
  // The block that refuses has a history of its own; its twin is a restored
  // copy of it, and the blob on offer comes from a third block.
  void SetUp() override {
    const Kind &k = GetParam();
    source = k.make();
    target = k.make();
    twin = k.make();
    ASSERT_TRUE(source && target && twin);
    k.refused_feed(source, 1);
    k.refused_feed(target, 2);
    k.refused_feed(target, 3);
    offered = snapshot(k, source);
    ASSERT_EQ(k.set_state(twin, snapshot(k, target).data()), 0);
  }
  void TearDown() override {
    const Kind &k = GetParam();
    for (void *h : {source, target, twin})
      if (h) k.destroy(h);
  }
  // The refusal left target as its twin: same blob, same next outputs.
  void expect_untouched(const std::string &what) {
    const Kind &k = GetParam();
    ASSERT_EQ(snapshot(k, target), snapshot(k, twin)) << what;
    for (unsigned seed = 10; seed < 12; ++seed) ASSERT_EQ(k.refused_feed(target, seed), k.refused_feed(twin, seed)) << what;
  }
  void *source = nullptr, *target = nullptr, *twin = nullptr;
  Bytes offered;
};

TEST_P(RefusedBlob, AnyNestedHeaderFaultChangesNothing) {
  const Kind &k = GetParam();
  const auto headers = header_offsets(offered);
  ASSERT_GE(headers.size(), 2u) << "outer blob and its children";
  for (std::size_t h : headers) {
    // Reserved bytes (7, 12..15) are not examined; every other byte is.
    for (std::size_t b : {0, 1, 2, 3, 4, 5, 6, 8, 9, 10, 11}) {
      for (unsigned char bit : {0x01, 0x80}) {
        Bytes bad = offered;
        bad[h + b] ^= bit;
        const std::string what = k.name + " header at " + std::to_string(h) + " byte " +
                                 std::to_string(b) + " bit " + std::to_string(bit);
        ASSERT_EQ(k.set_state(target, bad.data()), ERR_INVAL) << what;
        expect_untouched(what);
      }
    }
  }
  // The offered blob itself restores, and the target then follows the source.
  ASSERT_EQ(k.set_state(target, offered.data()), 0);
  EXPECT_EQ(k.refused_feed(target, 20), k.refused_feed(source, 20));
}

// A payload check failing deep inside a later child (the resampler's ring
// position, inside the converter, after the oscillator's blob) refuses the
// whole down-converter blob before the oscillator changes.
TEST(RefusedBlobPayload, ALaterChildsPayloadCheckRefusesTheWhole) {
  ddc_t *a = ddc_create(0.1, 0.3), *b = ddc_create(0.1, 0.3), *twin = ddc_create(0.1, 0.3);
  const auto x = lcg_noise(500, 4);
  std::vector<cf32> y(600), z(600);
  ddc_execute(a, x.data(), 333, y.data(), y.size());  // a phase the others do not have
  ddc_execute(b, x.data() + 300, 200, y.data(), y.size());
  ddc_execute(twin, x.data() + 300, 200, y.data(), y.size());
  Bytes blob(ddc_state_bytes(a));
  ddc_get_state(a, blob.data());
  // DDC_ header, rate, LO__ blob (20), RCVT header, then the one RSMP blob:
  // its 64-bit ring position follows its header and 32-bit phase accumulator.
  const std::size_t rsmp = 16 + 8 + 20 + 16;
  ASSERT_EQ(0, std::memcmp(&blob[rsmp], "RSMP", 4));
  const std::uint64_t past_ring = ~std::uint64_t{0};
  std::memcpy(&blob[rsmp + 20], &past_ring, 8);
  EXPECT_EQ(ddc_set_state(b, blob.data()), ERR_INVAL);
  Bytes kept(blob.size()), twin_blob(blob.size());
  ddc_get_state(b, kept.data());
  ddc_get_state(twin, twin_blob.data());
  EXPECT_EQ(kept, twin_blob);
  const std::size_t nb = ddc_execute(b, x.data(), 500, y.data(), y.size());
  ASSERT_EQ(nb, ddc_execute(twin, x.data(), 500, z.data(), z.size()));
  EXPECT_EQ(0, std::memcmp(y.data(), z.data(), nb * sizeof(cf32)));
  ddc_destroy(a);
  ddc_destroy(b);
  ddc_destroy(twin);
}

INSTANTIATE_TEST_SUITE_P(Interface, RefusedBlob, ::testing::ValuesIn(qn_test::refused_rows(qn_test::all_blocks())),
                         [](const ::testing::TestParamInfo<Kind> &i) { return i.param.name; });

}  // namespace
