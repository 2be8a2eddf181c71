// The shared blob machinery, on a toy composite: own fields (one checked),
// an array and two nested children.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/state_blob.hpp"

namespace {

// Its blob is 20 bytes: the 16-byte header and one 4-byte field.
struct Leaf {
  std::uint32_t value = 0;
};

// The blob order comes from visit below and not from this declaration: hist is stored before pos.
struct Toy {
  std::uint64_t counter = 0;
  std::uint32_t pos = 0;  // must stay below 8
  float hist[3] = {0, 0, 0};
  Leaf first, second;
};

}  // namespace

// One visit serves sizing, saving and restoring. Self is a template parameter so that it can be
// const when saving and mutable when restoring.
template <>
struct qn::BlobLayout<Leaf> {
  static constexpr BlobKind kind{{'L', 'E', 'A', 'F'}, 1};
  template <class Self, class Ar>
  static void visit(Self &l, Ar &ar) {
    ar.field(l.value);
  }
};

namespace {
// Plain functions in the shape of a block's C interface, which is how a parent's ar.child reaches
// a nested block.
std::size_t leaf_bytes(const Leaf *l) { return qn::blob_state_bytes(*l); }
void leaf_get(const Leaf *l, void *b) { qn::blob_get_state(*l, b); }
int leaf_set(Leaf *l, const void *b) { return qn::blob_set_state(*l, b); }
}  // namespace

// The order of these calls is the stored layout: counter at byte 16, hist at 24, pos at 36, the
// first leaf at 40 and the second at 60, 80 bytes in all. Reordering them breaks the offsets used
// in the tests.
template <>
struct qn::BlobLayout<Toy> {
  static constexpr BlobKind kind{{'T', 'O', 'Y', '_'}, 3};
  template <class Self, class Ar>
  static void visit(Self &t, Ar &ar) {
    ar.field(t.counter);
    ar.array(t.hist, 3);
    // The predicate is applied when a blob is restored; saving stores whatever pos holds, which is
    // how a test can produce a blob with a bad value.
    ar.field_if(t.pos, [](std::uint32_t p) { return p < 8; });
    ar.child(&t.first, leaf_bytes, leaf_get, leaf_set);
    ar.child(&t.second, leaf_bytes, leaf_get, leaf_set);
  }
};

namespace {

std::vector<unsigned char> snap(const Toy &t) {
  std::vector<unsigned char> b(qn::blob_state_bytes(t));
  qn::blob_get_state(t, b.data());
  return b;
}

// Every field gets a different value, and the counter's eight bytes all differ, so swapped or
// shifted fields show up.
Toy sample() {
  Toy t;
  t.counter = 0x0102030405060708ull;
  t.pos = 5;
  t.hist[0] = 1.5f;
  t.hist[1] = -2.0f;
  t.hist[2] = 3.25f;
  t.first.value = 11;
  t.second.value = 22;
  return t;
}

TEST(StateBlob, FieldsArePackedBackToBackAfterTheHeader) {
  const Toy t = sample();
  const auto b = snap(t);
  ASSERT_EQ(b.size(), 16u + 8 + 12 + 4 + 20 + 20);
  EXPECT_EQ(std::memcmp(b.data(), "TOY_", 4), 0);
  std::uint16_t version;
  std::memcpy(&version, &b[4], 2);
  EXPECT_EQ(version, 3);
  EXPECT_EQ(b[6], 1);
  std::uint32_t total;
  std::memcpy(&total, &b[8], 4);
  EXPECT_EQ(total, b.size());
  std::uint64_t counter;
  std::memcpy(&counter, &b[16], 8);
  EXPECT_EQ(counter, t.counter);
  std::uint32_t pos;
  std::memcpy(&pos, &b[36], 4);  // unaligned 4-byte field after 12 array bytes
  EXPECT_EQ(pos, 5u);
  EXPECT_EQ(std::memcmp(&b[40], "LEAF", 4), 0);  // nested blob, header included
  std::uint32_t leaf;
  // The first leaf starts at 40 and its own header takes 16 bytes, so its value is at 56.
  std::memcpy(&leaf, &b[56], 4);
  EXPECT_EQ(leaf, 11u);
}

TEST(StateBlob, RoundTripRestoresEveryField) {
  const Toy t = sample();
  Toy u;
  ASSERT_EQ(qn::blob_set_state(u, snap(t).data()), 0);
  EXPECT_EQ(snap(u), snap(t));
}

TEST(StateBlob, RefusedPayloadFieldLeavesTheBlockUntouched) {
  Toy src = sample();
  src.pos = 9;  // out of range: refused, even though it comes after other fields
  Toy dst;
  const auto before = snap(dst);
  // counter and hist come earlier in the blob, so the whole payload has to be checked before
  // anything is stored.
  EXPECT_EQ(qn::blob_set_state(dst, snap(src).data()), ERR_INVAL);
  EXPECT_EQ(snap(dst), before);
}

// A refusal anywhere in the nested blob leaves the whole composite as it was:
// its own fields and the children before the refusing one included.
TEST(StateBlob, ChildRefusalLeavesTheWholeCompositeUnchanged) {
  auto blob = snap(sample());
  blob[40 + 20] = 'X';  // second leaf's magic
  Toy dst;
  EXPECT_EQ(qn::blob_set_state(dst, blob.data()), ERR_INVAL);
  EXPECT_EQ(dst.counter, 0u);
  EXPECT_EQ(dst.first.value, 0u);
  EXPECT_EQ(dst.second.value, 0u);
  // blob_check must give the same verdict as blob_set_state, on the damaged blob and on a good
  // one.
  EXPECT_FALSE(qn::blob_check(dst, blob.data()));
  EXPECT_TRUE(qn::blob_check(dst, snap(sample()).data()));
}

TEST(StateBlob, HeaderChecks) {
  const auto good = snap(sample());
  const std::size_t n = good.size();
  struct Case {
    std::size_t offset;
    unsigned char value;
    // Each case alters one byte. Values 2 and 4 at offset 4 lie on either side of version 3, and
    // offset 8 is the low byte of the total, where 80 becomes 81. The last three touch reserved
    // bytes, which must be accepted.
    int expect;
  } cases[] = {
      {0, 'X', ERR_INVAL},           {4, 2, ERR_INVAL}, {4, 4, ERR_INVAL},
      {6, 0, ERR_INVAL},             {6, 2, ERR_INVAL}, {8, static_cast<unsigned char>(n + 1), ERR_INVAL},
      {7, 0xFF, 0},                  {12, 0xFF, 0},     {15, 0x80, 0},
  };
  for (const auto &c : cases) {
    auto b = good;
    b[c.offset] = c.value;
    Toy t;
    EXPECT_EQ(qn::blob_set_state(t, b.data()), c.expect) << "offset " << c.offset;
  }
  Toy t;
  EXPECT_EQ(qn::blob_set_state(t, nullptr), ERR_INVAL);
}

struct Huge {
  std::size_t points;
};

}  // namespace

template <>
struct qn::BlobLayout<Huge> {
  static constexpr BlobKind kind{{'H', 'U', 'G', 'E'}, 1};
  template <class Self, class Ar>
  static void visit(Self &h, Ar &ar) {
    // The pointer can be null because these tests ask for sizes alone, so no element is read.
    ar.array(static_cast<const double *>(nullptr), h.points);
  }
};

namespace {

TEST(StateBlob, SizesThatCannotBeStatedInTheHeaderDoNotFit) {
  // The header states the total in 32 bits. 536870909 doubles give 4294967288 bytes with the
  // header, which fits; one more gives 2^32, which does not.
  EXPECT_TRUE(qn::blob_fits(Huge{(0xFFFFFFFFu - 16) / 8}));
  EXPECT_FALSE(qn::blob_fits(Huge{(0xFFFFFFFFu - 16) / 8 + 1}));
  EXPECT_FALSE(qn::blob_fits(Huge{SIZE_MAX / 4}));  // the multiply itself overflows
  // An overflowing size saturates instead of wrapping to a small number that a caller might
  // allocate.
  EXPECT_EQ(qn::blob_state_bytes(Huge{SIZE_MAX / 4}), SIZE_MAX);
}

}  // namespace
