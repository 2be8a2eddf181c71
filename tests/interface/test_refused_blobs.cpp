// A refused blob leaves a composite exactly as it was. For every composite,
// each nested header byte is flipped in turn (and a few payload checks are
// failed); the block that refused must then stream bit for bit like an
// untouched twin.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "quenra/quenra.h"

namespace {

using Bytes = std::vector<unsigned char>;

// One composite kind: make a block, stream a chunk into it (returning the
// outputs as raw bytes), snapshot and restore it.
struct Kind {
  const char *name;
  std::function<void *()> make;
  std::function<Bytes(void *, unsigned seed)> feed;
  std::function<std::size_t(const void *)> bytes;
  std::function<void(const void *, void *)> get;
  std::function<int(void *, const void *)> set;
  std::function<void(void *)> destroy;
};

std::vector<cf32> noise(std::size_t n, unsigned seed) {
  std::vector<cf32> x(n);
  std::uint32_t s = seed * 2654435761u + 1;
  const auto next = [&s] {
    s = s * 1664525u + 1013904223u;
    return static_cast<float>(s >> 8) / 16777216.0f - 0.5f;
  };
  for (auto &v : x) v = cf32{next(), next()};
  return x;
}

template <class T>
Bytes raw(const std::vector<T> &v, std::size_t n) {
  const auto *p = reinterpret_cast<const unsigned char *>(v.data());
  return Bytes(p, p + n * sizeof(T));
}

#define QN_KIND_OPS(prefix, type)                                                                  \
  [](const void *h) { return prefix##_state_bytes(static_cast<const type *>(h)); },               \
      [](const void *h, void *b) { prefix##_get_state(static_cast<const type *>(h), b); },        \
      [](void *h, const void *b) { return prefix##_set_state(static_cast<type *>(h), b); },       \
      [](void *h) { prefix##_destroy(static_cast<type *>(h)); }

Bytes feed_rc(void *h, unsigned seed) {
  const auto x = noise(777, seed);
  std::vector<cf32> y(RateConverter_execute_max_out(static_cast<RateConverter *>(h)));
  return raw(y, RateConverter_execute(static_cast<RateConverter *>(h), x.data(), x.size(), y.data(), y.size()));
}

RateConverter *matched_with_agc() {
  RateConverter *rc = RateConverter_create_matched(1, RC_SHAPE_RRC, 4, 16, 0.3, 0.35, 4.0);
  if (rc && RateConverter_enable_agc(rc, 0.05, 0.25) != 0) {
    RateConverter_destroy(rc);
    return nullptr;
  }
  return rc;
}

const Kind kKinds[] = {
    {"rc_halfband_resampler", [] { return static_cast<void *>(RateConverter_create(1, 0.25 * (1.0 + 1e-10))); },
     feed_rc, QN_KIND_OPS(RateConverter, RateConverter)},
    {"rc_cic_fir_resampler", [] { return static_cast<void *>(RateConverter_create(1, 0.1)); }, feed_rc,
     QN_KIND_OPS(RateConverter, RateConverter)},
    {"rc_matched_agc", [] { return static_cast<void *>(matched_with_agc()); }, feed_rc,
     QN_KIND_OPS(RateConverter, RateConverter)},
    {"ddc", [] { return static_cast<void *>(ddc_create(0.123, 0.1)); },
     [](void *h, unsigned seed) {
       const auto x = noise(777, seed);
       std::vector<cf32> y(x.size());
       return raw(y, ddc_execute(static_cast<ddc_t *>(h), x.data(), x.size(), y.data(), y.size()));
     },
     QN_KIND_OPS(ddc, ddc_t)},
    {"psd", [] { return static_cast<void *>(psd_create(64, WINDOW_HANN, 2, 0, ACC_TRACE_EXP, 1e3, 0, 1, 0.5)); },
     [](void *h, unsigned seed) {
       auto *p = static_cast<psd_t *>(h);
       const auto x = noise(128, seed);
       psd_accumulate(p, x.data(), x.size());
       std::vector<float> y(psd_power_twosided_max_out(p));
       return raw(y, psd_power_twosided(p, y.size(), y.data(), y.size()));
     },
     QN_KIND_OPS(psd, psd_t)},
    {"specan", [] { return static_cast<void *>(specan_create(1e6, 1e5, 5e3, 0, 2e4, 0, 1, 0, WINDOW_KAISER, 2)); },
     [](void *h, unsigned seed) {
       auto *s = static_cast<specan_t *>(h);
       const auto x = noise(3001, seed);
       std::vector<float> y(specan_execute_max_out(s));
       return raw(y, specan_execute(s, x.data(), x.size(), y.data(), y.size()));
     },
     QN_KIND_OPS(specan, specan_t)},
};

Bytes snapshot(const Kind &k, const void *h) {
  Bytes b(k.bytes(h));
  k.get(h, b.data());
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

void PrintTo(const Kind &k, std::ostream *os) { *os << k.name; }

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
    k.feed(source, 1);
    k.feed(target, 2);
    k.feed(target, 3);
    offered = snapshot(k, source);
    ASSERT_EQ(k.set(twin, snapshot(k, target).data()), 0);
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
    for (unsigned seed = 10; seed < 12; ++seed) ASSERT_EQ(k.feed(target, seed), k.feed(twin, seed)) << what;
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
        const std::string what = std::string(k.name) + " header at " + std::to_string(h) + " byte " +
                                 std::to_string(b) + " bit " + std::to_string(bit);
        ASSERT_EQ(k.set(target, bad.data()), ERR_INVAL) << what;
        expect_untouched(what);
      }
    }
  }
  // The offered blob itself restores, and the target then follows the source.
  ASSERT_EQ(k.set(target, offered.data()), 0);
  EXPECT_EQ(k.feed(target, 20), k.feed(source, 20));
}

// A payload check failing deep inside a later child (the resampler's ring
// position, inside the converter, after the oscillator's blob) refuses the
// whole down-converter blob before the oscillator changes.
TEST(RefusedBlobPayload, ALaterChildsPayloadCheckRefusesTheWhole) {
  ddc_t *a = ddc_create(0.1, 0.3), *b = ddc_create(0.1, 0.3), *twin = ddc_create(0.1, 0.3);
  const auto x = noise(500, 4);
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

INSTANTIATE_TEST_SUITE_P(Interface, RefusedBlob, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<Kind> &i) { return std::string(i.param.name); });

}  // namespace
