// Work spread over threads as the library allows it: a telemetry ring fed by
// a converter's gain control on one thread and drained on another, and stage
// labels read on several threads at once. Run under ThreadSanitizer by
// make test-tsan; the checks below hold in every build.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/signals.hpp"
#include "quenra/quenra.h"

namespace {

// The producer streams a level-stepping signal through a matched converter
// ([half-band, half-band, RRC resampler] with AGC, gain updated every 8 bank
// inputs, every update publishing gain then level) while the consumer drains.
// Every record published arrives intact, in order, or is counted as dropped.
TEST(ReliabilityThreads, AgcTelemetryDrainedWhileTheConverterStreams) {
  qn_tlm_t *t = qn_tlm_create(256);
  ASSERT_NE(t, nullptr);
  RateConverter *rc = RateConverter_create_matched(1, RC_SHAPE_RRC, 4, 32, 0.25, 0.35, 4.0);
  ASSERT_NE(rc, nullptr);
  ASSERT_EQ(RateConverter_set_telemetry(rc, t, "rx", 1), 0);
  ASSERT_EQ(RateConverter_enable_agc(rc, 0.05, 0.5), 0);  // attached at creation
  const int gain_id = qn_tlm_probe_id(t, "rx.gain_db");
  const int level_id = qn_tlm_probe_id(t, "rx.level_db");
  ASSERT_GE(gain_id, 0);
  ASSERT_GE(level_id, 0);

  constexpr std::size_t kBlock = 4096, kBlocks = 400;
  std::atomic<bool> done{false};
  std::thread producer([&] {
    const auto base = qn_test::noise(kBlock, 9);
    std::vector<cf32> x(kBlock), y(RateConverter_execute_max_out(rc) + kBlock);
    for (std::size_t b = 0; b < kBlocks; ++b) {
      const float level = (b / 50) % 2 ? 0.01f : 0.5f;  // steps the AGC has to follow
      for (std::size_t i = 0; i < kBlock; ++i) x[i] = cf32{base[i].re * level, base[i].im * level};
      RateConverter_execute(rc, x.data(), kBlock, y.data(), y.size());
    }
    done.store(true, std::memory_order_release);
  });

  std::uint64_t received = 0, bad = 0, gains = 0, levels = 0;
  std::vector<qn_tlm_record_t> buf(qn_tlm_capacity(t));
  for (;;) {
    const bool finished = done.load(std::memory_order_acquire);
    const std::size_t n = qn_tlm_read(t, 0, buf.data(), buf.size());
    for (std::size_t i = 0; i < n; ++i) {
      const qn_tlm_record_t &r = buf[i];
      if (!std::isfinite(r.value) || r.zero != 0) ++bad;
      if (r.probe == gain_id) ++gains;
      else if (r.probe == level_id) ++levels;
      else ++bad;
    }
    received += n;
    (void)qn_tlm_dropped(t);
    if (finished && n == 0) break;
  }
  producer.join();

  // Two quarter-rate half-bands feed the bank: kBlock / 4 samples per block,
  // one update (two records) per 8 of them.
  const std::uint64_t attempts = 2 * (kBlocks * kBlock / 4 / 8);
  EXPECT_EQ(bad, 0u);
  EXPECT_EQ(received + qn_tlm_dropped(t), attempts);
  EXPECT_EQ(qn_tlm_stats(t).emitted, received);
  EXPECT_GT(gains, 0u);
  EXPECT_GT(levels, 0u);
  EXPECT_EQ(RateConverter_set_telemetry(rc, nullptr, nullptr, 1), 0);  // detach before the ring goes
  RateConverter_destroy(rc);
  qn_tlm_destroy(t);
}

// Each thread reads the labels of its own converter over and over; the text
// lives in a per-thread buffer, so a pointer taken before the others have
// written theirs still reads this thread's label afterwards.
TEST(ReliabilityThreads, StageLabelsFromSeveralThreadsStayTheirOwn) {
  struct Plan {
    double rate;
    std::vector<std::string> labels;
  };
  const Plan plans[] = {
      {0.5, {"HalfbandDecimator"}},
      {0.125, {"CIC(8)+FIR"}},
      {0.1, {"CIC(8)+FIR", "Resampler(0.8)"}},
      {1.0 / 4096, {"CIC(2048)+FIR", "Resampler(0.5)"}},
      {2.5, {"Resampler(2.5)"}},
      {0.25, {"HalfbandDecimator", "HalfbandDecimator"}},
  };
  constexpr int kThreads = 6;
  std::atomic<int> arrived{0};
  std::atomic<int> mismatches{0};
  const char *first_seen[kThreads] = {};
  auto worker = [&](int id) {
    const Plan &p = plans[id];
    RateConverter *rc = RateConverter_create(1, p.rate);
    if (!rc) {
      mismatches.fetch_add(1);
      arrived.fetch_add(1);
      return;
    }
    const std::size_t last = p.labels.size() - 1;
    const char *held = RateConverter_stages_value(rc, last);
    first_seen[id] = held;
    arrived.fetch_add(1);
    for (int rep = 0; rep < 2000; ++rep) {
      for (std::size_t i = 0; i < p.labels.size(); ++i) {
        const char *s = RateConverter_stages_value(rc, i);
        if (!s || p.labels[i] != s) mismatches.fetch_add(1);
      }
      if (RateConverter_stages_value(rc, p.labels.size()) != nullptr) mismatches.fetch_add(1);
    }
    while (arrived.load() < kThreads) {
    }
    // Every other thread has written its labels by now.
    if (RateConverter_stages_value(rc, last) != held || p.labels[last] != held) mismatches.fetch_add(1);
    RateConverter_destroy(rc);
  };
  std::vector<std::thread> threads;
  for (int id = 0; id < kThreads; ++id) threads.emplace_back(worker, id);
  for (auto &th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
  for (int a = 0; a < kThreads; ++a)
    for (int b = a + 1; b < kThreads; ++b) EXPECT_NE(first_seen[a], first_seen[b]) << "threads share a buffer";
}

}  // namespace
