// Telemetry probe ring: sizing, emission and drops, reads across the wrap,
// probes and decimation, bounds, demultiplexing, resize and failure paths.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "core/alloc.hpp"
#include "telemetry/tlm.hpp"

namespace {

using TlmPtr = qn::Handle<qn_tlm_t, qn_tlm_destroy>;
// Hands the raw pointer to an owning handle, so the ring is destroyed at scope exit. A refused
// create gives an empty handle, which callers compare with nullptr.
TlmPtr make(std::size_t capacity) { return TlmPtr(qn_tlm_create(capacity)); }

// Empties the ring: the buffer is sized from the ring's own upper bound, so one read with max_n 0
// can take everything waiting. A second call returns only records emitted since.
std::vector<qn_tlm_record_t> drain(qn_tlm_t *t) {
  std::vector<qn_tlm_record_t> out(qn_tlm_read_max_out(t));
  // The read runs before the resize, while the buffer still has its full size; the resize then
  // cuts it to the count actually delivered.
  out.resize(qn_tlm_read(t, 0, out.data(), out.size()));
  return out;
}

std::vector<float> values_of(const std::vector<qn_tlm_record_t> &recs) {
  std::vector<float> v;
  for (const auto &r : recs) v.push_back(r.value);
  return v;
}

// The expected values for exact float comparison. Whole numbers up to 2^24 are exact in float32,
// and the tests stay far below that.
std::vector<float> iota(float from, std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = from + static_cast<float>(i);
  return v;
}

struct CapacityCase {
  std::size_t asked, expect;  // expect 0: refused
};

TEST(Tlm, CreateRoundsCapacityToOnePageAndRefusesBadOnes) {
  ASSERT_EQ(sysconf(_SC_PAGESIZE), 4096) << "the listed capacities assume 4 KiB pages";
  // A record is 16 bytes (8 stamp, 4 value, 2 probe, 2 zero), so a 4096-byte page holds 256.
  // Asking for 1, 2 or 128 therefore gives 256, while 1024 fills four pages exactly. 3 and 1000
  // are refused because create, unlike resize, does not round up to a power of two.
  const CapacityCase cases[] = {
      {0, 0},    {3, 0},     {1000, 0},  {1, 256}, {2, 256}, {128, 256}, {256, 256}, {1024, 1024},
      // Above SIZE_MAX / 32 the page-size loop and the mapping size would overflow.
      {std::size_t{1} << 59, 0}, {std::size_t{1} << 60, 0}, {std::size_t{1} << 63, 0},
  };
  for (const auto &c : cases) {
    auto t = make(c.asked);
    if (c.expect == 0) {
      EXPECT_EQ(t, nullptr) << c.asked;
      continue;
    }
    ASSERT_NE(t, nullptr) << c.asked;
    EXPECT_EQ(qn_tlm_capacity(t.get()), c.expect) << c.asked;
    const qn_tlm_stats_t s = qn_tlm_stats(t.get());
    EXPECT_EQ(s.capacity, c.expect);
    EXPECT_EQ(s.dropped + s.emitted + s.probes, 0u);
  }
}

TEST(Tlm, FullRingCountsDropsAndKeepsWhatItHolds) {
  auto t = make(256);
  const int p = qn_tlm_probe(t.get(), "x", 1);
  ASSERT_EQ(p, 0);
  for (int i = 0; i < 256; ++i) qn_tlm_emit(t.get(), 0, static_cast<float>(i));
  EXPECT_EQ(qn_tlm_avail(t.get()), 256u);
  EXPECT_EQ(qn_tlm_dropped(t.get()), 0u);
  // The ring is full, so the newest record is the one lost. 999 and 1000 both vanish and 0 to 255
  // stay readable.
  qn_tlm_emit(t.get(), 0, 999.0f);
  EXPECT_EQ(qn_tlm_emit_checked(t.get(), 0, 1000.0), 0) << "a drop is not an error";
  EXPECT_EQ(qn_tlm_dropped(t.get()), 2u);
  EXPECT_EQ(qn_tlm_avail(t.get()), 256u);
  // Counts records written, not attempts: 258 emits leave it at 256.
  EXPECT_EQ(qn_tlm_emitted(t.get(), 0), 256u);
  const auto recs = drain(t.get());
  EXPECT_EQ(values_of(recs), iota(0, 256));
  // The value comparison above ignores the other fields, so they are checked separately.
  for (const auto &r : recs) {
    EXPECT_EQ(r.stamp, 0u);
    EXPECT_EQ(r.probe, 0u);
    EXPECT_EQ(r.zero, 0u);
  }
  // Taken after the drain to show that these are running totals, which reading does not lower.
  const qn_tlm_stats_t s = qn_tlm_stats(t.get());
  EXPECT_EQ(s.dropped, 2u);
  EXPECT_EQ(s.emitted, 256u);
  EXPECT_EQ(s.probes, 1u);
}

TEST(Tlm, ReadAcrossTheWrapIsOneCopyInEmissionOrder) {
  auto t = make(256);
  ASSERT_EQ(qn_tlm_probe(t.get(), "a", 1), 0);
  ASSERT_EQ(qn_tlm_probe(t.get(), "b", 1), 1);
  for (int i = 0; i < 256; ++i) qn_tlm_emit(t.get(), static_cast<unsigned>(i & 1), static_cast<float>(i));
  std::vector<qn_tlm_record_t> head(253);
  // Leaves only 253, 254 and 255 waiting and frees the slots from 0 to 252 for the next emits.
  ASSERT_EQ(qn_tlm_read(t.get(), 253, head.data(), head.size()), 253u);
  // These ten records land in slots 0 to 9, so 3 + 10 = 13 are waiting, on both sides of the wrap.
  for (int i = 256; i < 266; ++i) qn_tlm_emit(t.get(), static_cast<unsigned>(i & 1), static_cast<float>(i));
  ASSERT_EQ(qn_tlm_avail(t.get()), 13u);
  const auto recs = drain(t.get());  // slots 253 .. 265 wrap past slot 255
  EXPECT_EQ(values_of(recs), iota(253, 13));
  // Each value was emitted with its own parity as probe id, so the first record, 253, must carry
  // probe 1. A record mixed from two slots would break this.
  for (std::size_t i = 0; i < recs.size(); ++i) EXPECT_EQ(recs[i].probe, (253 + i) & 1);
  EXPECT_EQ(qn_tlm_avail(t.get()), 0u);
}

TEST(Tlm, ReadTakesTheSmallestOfMaxNWaitingAndCapacity) {
  auto t = make(256);
  ASSERT_EQ(qn_tlm_probe(t.get(), "x", 1), 0);
  for (int i = 0; i < 20; ++i) qn_tlm_emit(t.get(), 0, static_cast<float>(i));
  std::vector<qn_tlm_record_t> out(64);
  // Here max_n is the smallest limit: values 0 to 4 leave and 15 remain.
  EXPECT_EQ(qn_tlm_read(t.get(), 5, out.data(), out.size()), 5u);
  EXPECT_EQ(out[4].value, 4.0f);
  // Now the buffer length limits the read: values 5, 6 and 7 leave and 12 remain.
  EXPECT_EQ(qn_tlm_read(t.get(), 0, out.data(), 3), 3u) << "max_n 0 means all that fits";
  EXPECT_EQ(out[0].value, 5.0f);
  // Now the waiting count limits it: 100 are asked for and 64 fit, but only 8 to 19 are left,
  // which puts 19 at index 11.
  EXPECT_EQ(qn_tlm_read(t.get(), 100, out.data(), out.size()), 12u);
  EXPECT_EQ(out[11].value, 19.0f);
  EXPECT_EQ(qn_tlm_read(t.get(), 0, out.data(), out.size()), 0u);
  EXPECT_EQ(qn_tlm_read(t.get(), 0, nullptr, 10), 0u);
  EXPECT_EQ(qn_tlm_read(t.get(), 0, out.data(), 0), 0u);
}

TEST(Tlm, DecimationLetsTheFirstAttemptThroughThenEveryNth) {
  auto t = make(256);
  ASSERT_EQ(qn_tlm_probe(t.get(), "d", 4), 0);
  for (int attempt = 1; attempt <= 10; ++attempt) qn_tlm_emit(t.get(), 0, static_cast<float>(attempt));
  EXPECT_EQ(values_of(drain(t.get())), (std::vector<float>{1, 5, 9}));
  // Changing the decimation restarts its phase, so attempt 11 passes at once instead of finishing
  // the old group of four that began at attempt 9.
  ASSERT_EQ(qn_tlm_set_decim(t.get(), "d", 2), 0);
  for (int attempt = 11; attempt <= 15; ++attempt) qn_tlm_emit(t.get(), 0, static_cast<float>(attempt));
  EXPECT_EQ(values_of(drain(t.get())), (std::vector<float>{11, 13, 15}));
  // Re-registering resets the decimation phase too, but keeps the count.
  ASSERT_EQ(qn_tlm_probe(t.get(), "d", 3), 0);
  // With a decimation of 3, attempt 16 passes, 17 and 18 are skipped, and 19 passes.
  for (int attempt = 16; attempt <= 19; ++attempt) qn_tlm_emit(t.get(), 0, static_cast<float>(attempt));
  EXPECT_EQ(values_of(drain(t.get())), (std::vector<float>{16, 19}));
  // The three rounds wrote 3 + 3 + 2 records. Attempts skipped by decimation count neither as
  // emitted nor as waiting.
  EXPECT_EQ(qn_tlm_emitted(t.get(), 0), 8u);
  // A negative decimation is a very large unsigned one.
  ASSERT_EQ(qn_tlm_probe(t.get(), "neg", -1), 1);
  // The first attempt passes as usual; the other 99 all fall inside the huge skip that follows.
  for (int attempt = 0; attempt < 100; ++attempt) qn_tlm_emit(t.get(), 1, 1.0f);
  EXPECT_EQ(qn_tlm_emitted(t.get(), 1), 1u);
  EXPECT_EQ(qn_tlm_set_decim(t.get(), "d", 0), ERR_INVAL);
  EXPECT_EQ(qn_tlm_set_decim(t.get(), "none", 2), ERR_INVAL);
  EXPECT_EQ(qn_tlm_set_decim(t.get(), nullptr, 2), ERR_INVAL);
}

TEST(Tlm, RegistrationRules) {
  auto t = make(256);
  // The longest accepted name has 31 characters, which with its terminator makes 32 bytes.
  const std::string n31(31, 'n'), n32(32, 'n');
  EXPECT_EQ(qn_tlm_probe(t.get(), n31.c_str(), 1), 0);
  EXPECT_EQ(qn_tlm_probe(t.get(), n32.c_str(), 1), ERR_INVAL);
  EXPECT_STREQ(qn_tlm_probe_name(t.get(), 0), n31.c_str());
  EXPECT_EQ(qn_tlm_probe(t.get(), nullptr, 1), ERR_INVAL);
  EXPECT_EQ(qn_tlm_probe(t.get(), "zero", 0), ERR_INVAL);
  EXPECT_EQ(qn_tlm_probe(nullptr, "x", 1), ERR_INVAL);
  // The 31-character name took id 0 and the refused registrations used up none, so ids continue
  // from 1 without a gap and 63 is the last.
  for (int i = 1; i < 64; ++i) ASSERT_EQ(qn_tlm_probe(t.get(), ("p" + std::to_string(i)).c_str(), 1), i);
  EXPECT_EQ(qn_tlm_probe(t.get(), "p17", 5), 17) << "same name, same id";
  EXPECT_EQ(qn_tlm_probe(t.get(), "sixty-fifth", 1), ERR_INVAL);
  EXPECT_EQ(qn_tlm_probe_count(t.get()), 64);
  EXPECT_EQ(qn_tlm_probe_id(t.get(), "p17"), 17);
  EXPECT_EQ(qn_tlm_probe_id(t.get(), "P17"), ERR_INVAL) << "case-sensitive";
  EXPECT_EQ(qn_tlm_probe_id(t.get(), "sixty-fifth"), ERR_INVAL);
  EXPECT_EQ(qn_tlm_probe_id(t.get(), nullptr), ERR_INVAL);
  EXPECT_EQ(qn_tlm_probe_id_at(t.get(), 63), 63);
  EXPECT_EQ(qn_tlm_probe_id_at(t.get(), 64), ERR_INVAL);
  EXPECT_EQ(qn_tlm_probe_name(t.get(), 64), nullptr);
  EXPECT_EQ(qn_tlm_probe_name(t.get(), -1), nullptr);
}

TEST(Tlm, CheckedEmitRefusesUnregisteredIdsAndInternalEmitWritesThem) {
  auto t = make(256);
  ASSERT_EQ(qn_tlm_probe(t.get(), "x", 1), 0);
  // Only id 0 is registered, so the checked call reports id 1 as an error, and the ring stays
  // empty.
  EXPECT_EQ(qn_tlm_emit_checked(t.get(), 1, 2.0), ERR_INVAL);
  EXPECT_EQ(qn_tlm_emit_checked(nullptr, 0, 2.0), ERR_INVAL);
  EXPECT_EQ(qn_tlm_avail(t.get()), 0u);
  EXPECT_EQ(qn_tlm_emit_checked(t.get(), 0, 0.1), 0);
  qn_tlm_emit(t.get(), 63, 3.0f);  // in range, unregistered: written with its id
  qn_tlm_emit(t.get(), 64, 4.0f);  // out of range: nothing
  qn_tlm_emit(nullptr, 0, 5.0f);
  const auto recs = drain(t.get());
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].value, 0.1f) << "rounded to float32";
  EXPECT_EQ(recs[1].probe, 63u);
}

TEST(Tlm, BlockBound) {
  auto t = make(256);
  EXPECT_EQ(qn_tlm_block_bound(t.get(), 1000), 0u) << "no probes";
  for (const char *n : {"a", "b", "c"}) qn_tlm_probe(t.get(), n, 1);
  // The bound is count times probes: 1000 * 3.
  EXPECT_EQ(qn_tlm_block_bound(t.get(), 1000), 3000u);
  EXPECT_EQ(qn_tlm_block_bound(t.get(), 0), 0u);
  // The product would be SIZE_MAX + 3, which wraps to 2. The bound saturates instead, so a caller
  // sizing a buffer from it never gets a tiny number.
  EXPECT_EQ(qn_tlm_block_bound(t.get(), SIZE_MAX / 3 + 1), SIZE_MAX);
  // The largest count whose product still fits. With a 64-bit size_t, SIZE_MAX is divisible by 3,
  // so the exact product is SIZE_MAX itself.
  EXPECT_EQ(qn_tlm_block_bound(t.get(), SIZE_MAX / 3), SIZE_MAX / 3 * 3);
  EXPECT_EQ(qn_tlm_block_bound(nullptr, 10), 0u);
}

TEST(Tlm, NullHandleQueriesAnswerNeutrally) {
  EXPECT_EQ(qn_tlm_probe_count(nullptr), 0);
  EXPECT_EQ(qn_tlm_capacity(nullptr), 0u);
  EXPECT_EQ(qn_tlm_avail(nullptr), 0u);
  EXPECT_EQ(qn_tlm_read_max_out(nullptr), 0u);
  EXPECT_EQ(qn_tlm_dropped(nullptr), 0u);
  EXPECT_EQ(qn_tlm_emitted(nullptr, 0), 0u);
  EXPECT_EQ(qn_tlm_probe_name(nullptr, 0), nullptr);
  EXPECT_EQ(qn_tlm_probe_id_at(nullptr, 0), ERR_INVAL);
  EXPECT_EQ(qn_tlm_resize(nullptr, 512), ERR_INVAL);
  qn_tlm_record_t r;
  EXPECT_EQ(qn_tlm_read(nullptr, 0, &r, 1), 0u);
  const qn_tlm_stats_t s = qn_tlm_stats(nullptr);
  EXPECT_EQ(s.dropped + s.emitted + s.capacity + s.probes, 0u);
  qn_tlm_destroy(nullptr);
}

// Takes its arguments in a different order from the struct, whose fields run stamp, value, probe,
// zero.
qn_tlm_record_t rec(std::uint16_t probe, float value, std::uint64_t stamp) {
  return qn_tlm_record_t{stamp, value, probe, 0};
}

TEST(Tlm, DemuxSplitsPerProbeUpToEachCap) {
  const std::vector<qn_tlm_record_t> recs = {rec(0, 1, 10), rec(1, 2, 11), rec(0, 3, 12), rec(2, 4, 13),
                                             rec(0, 5, 14), rec(1, 6, 15), rec(70, 7, 16)};
  std::uint64_t counts[3];
  // Id 70 has no slot in a three-entry count array and must be passed over, not written beyond its
  // end.
  qn_tlm_demux_counts(recs.data(), recs.size(), counts, 3);
  EXPECT_EQ(counts[0], 3u);
  EXPECT_EQ(counts[1], 2u);
  EXPECT_EQ(counts[2], 1u);
  qn_tlm_demux_counts(nullptr, 5, counts, 3);
  EXPECT_EQ(counts[0] + counts[1] + counts[2], 0u) << "zeroed even without records";

  // Two probes asked for: id 2 and id 70 are skipped; probe 0 capped at 2.
  float v0[2] = {-1, -1}, v1[3] = {-1, -1, -1};
  std::uint64_t s1[3] = {0, 0, 0};
  float *values[2] = {v0, v1};
  // A null entry means that no stamps are wanted for that probe; its values are still delivered.
  std::uint64_t *stamps[2] = {nullptr, s1};
  const std::size_t caps[2] = {2, 3};
  // Probe 0 has values 1, 3 and 5 but room for two, so 5 is discarded. Probe 1 has only 2 and 6,
  // so its third value and stamp keep their initial contents.
  qn_tlm_demux(recs.data(), recs.size(), values, stamps, caps, 2);
  EXPECT_EQ(v0[0], 1.0f);
  EXPECT_EQ(v0[1], 3.0f);
  EXPECT_EQ(v1[0], 2.0f);
  EXPECT_EQ(v1[1], 6.0f);
  EXPECT_EQ(v1[2], -1.0f);
  EXPECT_EQ(s1[0], 11u);
  EXPECT_EQ(s1[1], 15u);
  EXPECT_EQ(s1[2], 0u);

  // More probes than ids exist: clipped to 64, record of id 70 still skipped.
  std::vector<std::size_t> big_caps(100, 8);
  std::vector<float> store(100 * 8, -1);
  std::vector<float *> all(100);
  // Gives each probe its own run of 8 floats in one block, prefilled with -1 so that an unwanted
  // write shows up.
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = store.data() + 8 * i;
  qn_tlm_demux(recs.data(), recs.size(), all.data(), nullptr, big_caps.data(), 100);
  EXPECT_EQ(all[2][0], 4.0f);
  EXPECT_EQ(all[70][0], -1.0f);
  qn_tlm_demux(recs.data(), recs.size(), nullptr, nullptr, big_caps.data(), 100);  // writes nothing
  qn_tlm_demux(recs.data(), recs.size(), all.data(), nullptr, nullptr, 100);
}

TEST(Tlm, ResizeGrowsToAFreshRingAndKeepsProbes) {
  auto t = make(256);
  ASSERT_EQ(qn_tlm_probe(t.get(), "x", 1), 0);
  // 300 emits into 256 slots drop the last 44, which gives the later checks a full ring and a
  // nonzero drop count to preserve.
  for (int i = 0; i < 300; ++i) qn_tlm_emit(t.get(), 0, static_cast<float>(i));
  ASSERT_EQ(qn_tlm_dropped(t.get()), 44u);
  EXPECT_EQ(qn_tlm_resize(t.get(), 100), 0) << "smaller: nothing changes";
  EXPECT_EQ(qn_tlm_avail(t.get()), 256u);
  EXPECT_EQ(qn_tlm_dropped(t.get()), 44u);
  EXPECT_EQ(qn_tlm_resize(t.get(), SIZE_MAX / 32 + 1), ERR_INVAL);
  EXPECT_EQ(qn_tlm_resize(t.get(), SIZE_MAX), ERR_INVAL);
  // Rounding this up to a power of two would need 2^64, which size_t cannot hold, so it has to be
  // refused before any rounding.
  EXPECT_EQ(qn_tlm_resize(t.get(), (std::size_t{1} << 63) + 1), ERR_INVAL);
  EXPECT_EQ(qn_tlm_capacity(t.get()), 256u) << "refusal keeps the old ring";
  EXPECT_EQ(qn_tlm_avail(t.get()), 256u);
  // Growing rounds 1000 up to 1024. Waiting records and the drop count are discarded with the old
  // ring, while probe names, ids and emitted counts carry over, so drain first if the records
  // matter.
  EXPECT_EQ(qn_tlm_resize(t.get(), 1000), 0);
  EXPECT_EQ(qn_tlm_capacity(t.get()), 1024u);
  EXPECT_EQ(qn_tlm_avail(t.get()), 0u);
  EXPECT_EQ(qn_tlm_dropped(t.get()), 0u);
  EXPECT_EQ(qn_tlm_emitted(t.get(), 0), 256u);
  EXPECT_EQ(qn_tlm_probe_id(t.get(), "x"), 0);
  // The larger ring holds 0 to 1023, and the other 1500 - 1024 = 476 are dropped.
  for (int i = 0; i < 1500; ++i) qn_tlm_emit(t.get(), 0, static_cast<float>(i));
  EXPECT_EQ(values_of(drain(t.get())), iota(0, 1024));
  EXPECT_EQ(qn_tlm_dropped(t.get()), 476u);
}

// Open descriptors and mappings of this process, to see that failed creates
// leave nothing behind.
std::size_t open_fds() {
  // The total includes the "." and ".." entries and the descriptor opendir itself holds. That
  // surplus is the same on each call, so only comparisons between calls mean anything.
  std::size_t n = 0;
  if (DIR *d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}
// A live ring shows up as two lines, because its memory file is mapped twice.
std::size_t shm_mappings() {
  std::ifstream maps("/proc/self/maps");
  std::size_t n = 0;
  for (std::string line; std::getline(maps, line);)
    if (line.find("qn_shm") != std::string::npos) ++n;
  return n;
}

// A failed ASSERT returns from the test at once. Without this destructor an armed failure
// countdown would carry over into later tests; -1 disarms it.
struct FailuresRestored {
  ~FailuresRestored() {
    qn::testing::fail_allocations_after(-1);
    qn::testing::fail_tlm_syscalls_after(-1);
  }
};

TEST(Tlm, EverySystemCallAndAllocationFailureIsHandled) {
  FailuresRestored restore;
  const std::size_t fds = open_fds(), maps = shm_mappings();
  long syscall_failures = 0, alloc_failures = 0;
  // Each round lets creation get one system call further before it fails, until one round
  // succeeds. Every partial state is thus cleaned up and checked once.
  for (long k = 0;; ++k) {
    qn::testing::fail_tlm_syscalls_after(k);
    auto t = make(1024);
    // Disarmed before the checks, so that they and the destruction of the handle run without
    // injected failures.
    qn::testing::fail_tlm_syscalls_after(-1);
    // Holds for the successful round too: a finished ring keeps its mappings but no open
    // descriptor.
    EXPECT_EQ(open_fds(), fds) << k;
    EXPECT_EQ(shm_mappings(), t ? 2u : 0u) << k;
    if (t) break;
    ++syscall_failures;
  }
  for (long k = 0;; ++k) {
    qn::testing::fail_allocations_after(k);
    auto t = make(1024);
    qn::testing::fail_allocations_after(-1);
    EXPECT_EQ(open_fds(), fds) << k;
    EXPECT_EQ(shm_mappings(), t ? 2u : 0u) << k;
    if (t) break;
    ++alloc_failures;
  }
  EXPECT_GE(syscall_failures, 7);  // start, memory file, length, reservation, two mappings, ring state
  EXPECT_GE(alloc_failures, 1);   // the handle (the ring state is a mapping)

  auto t = make(256);
  ASSERT_EQ(qn_tlm_probe(t.get(), "x", 1), 0);
  for (int i = 0; i < 10; ++i) qn_tlm_emit(t.get(), 0, static_cast<float>(i));
  for (long k = 0;; ++k) {
    // One counter drives both kinds of failure: k from 0 to 6 fails system calls, and from 7 on
    // allocations, so k = 9 arms the allocation countdown with 2.
    qn::testing::fail_tlm_syscalls_after(k < 7 ? k : -1);
    qn::testing::fail_allocations_after(k < 7 ? -1 : k - 7);
    const int rc = qn_tlm_resize(t.get(), 4096);
    qn::testing::fail_tlm_syscalls_after(-1);
    qn::testing::fail_allocations_after(-1);
    EXPECT_EQ(open_fds(), fds) << k;
    // Two in either outcome: the old ring after a failure, the new one after success, never both.
    EXPECT_EQ(shm_mappings(), 2u) << k;
    if (rc == 0) break;
    EXPECT_EQ(rc, ERR_INVAL);
    EXPECT_EQ(qn_tlm_capacity(t.get()), 256u) << "a failed resize keeps the old ring";
    EXPECT_EQ(qn_tlm_avail(t.get()), 10u);
  }
  EXPECT_EQ(qn_tlm_capacity(t.get()), 4096u);
  // Destroyed by hand, since the live ring would otherwise still add its two mappings to the final
  // count.
  t.reset();
  EXPECT_EQ(shm_mappings(), maps);
}

// The ring's indexes are shared memory: a process forked after create drains
// what the parent emits through its copy of the handle, and the parent sees
// the slots it handed back (so a full ring empties and nothing is dropped).
TEST(Tlm, ForkedChildIsTheReader) {
  auto t = make(256);
  ASSERT_NE(t, nullptr);
  const int id = qn_tlm_probe(t.get(), "x", 1);
  ASSERT_EQ(id, 0);
  constexpr int kRecords = 2000;  // several times the capacity
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child collects everything and compares once at the end. Its only way to report is the
    // exit status, because test failures recorded here would stay in its own copy of the process.
    std::vector<float> got;
    std::vector<qn_tlm_record_t> buf(256);
    // The spin limit ends the loop if records stop coming; the list is then too short and the
    // child exits with 1.
    for (long spins = 0; got.size() < kRecords && spins < 200000000; ++spins) {
      const std::size_t n = qn_tlm_read(t.get(), 0, buf.data(), buf.size());
      for (std::size_t i = 0; i < n; ++i) got.push_back(buf[i].value);
    }
    // _exit skips the exit handlers and stdio buffers inherited from the parent, which would
    // otherwise run or be flushed twice.
    _exit(got == iota(0, kRecords) ? 0 : 1);
  }
  for (int i = 0; i < kRecords; ++i) {
    // Waits for room; bounded, so a reader that died fails the test instead of hanging it.
    for (long spins = 0; qn_tlm_avail(t.get()) == qn_tlm_capacity(t.get()) && spins < 200000000; ++spins) {
    }
    // The parent is the only writer, so room seen by the wait cannot disappear before this emit.
    // If the wait gave up instead, the record would be dropped and the last check would fail.
    qn_tlm_emit(t.get(), static_cast<unsigned>(id), static_cast<float>(i));
  }
  int status = -1;
  // Must come before the final checks: until the child has exited, it may still be draining the
  // last records.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(qn_tlm_avail(t.get()), 0u);
  EXPECT_EQ(qn_tlm_dropped(t.get()), 0u);
}

}  // namespace
