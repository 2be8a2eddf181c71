// One producer emitting millions of records while one consumer drains: every
// record either arrives, in order and intact, or is counted as dropped.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "telemetry/tlm.hpp"

namespace {

TEST(TlmThreads, ProducerAndConsumerLoseNothingThatIsNotCounted) {
  constexpr std::uint32_t kRecords = 3u << 20;  // sequence numbers stay exact in float32
  qn_tlm_t *t = qn_tlm_create(1024);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(qn_tlm_probe(t, "even", 1), 0);
  ASSERT_EQ(qn_tlm_probe(t, "odd", 1), 1);
  std::atomic<bool> done{false};

  std::thread producer([&] {
    for (std::uint32_t i = 0; i < kRecords; ++i) qn_tlm_emit(t, i & 1u, static_cast<float>(i));
    done.store(true, std::memory_order_release);
  });

  std::uint64_t received = 0, out_of_order = 0, corrupt = 0;
  double last = -1;
  std::vector<qn_tlm_record_t> buf(qn_tlm_capacity(t));
  for (;;) {
    const bool finished = done.load(std::memory_order_acquire);
    const std::size_t n = qn_tlm_read(t, 0, buf.data(), buf.size());
    for (std::size_t i = 0; i < n; ++i) {
      const qn_tlm_record_t &r = buf[i];
      const auto seq = static_cast<std::uint32_t>(r.value);
      if (r.probe != (seq & 1u) || r.zero != 0 || r.stamp != 0) ++corrupt;
      if (r.value <= last) ++out_of_order;
      last = r.value;
    }
    received += n;
    (void)qn_tlm_stats(t);  // statistics may be fetched while the producer runs
    if (finished && n == 0) break;
  }
  producer.join();

  EXPECT_EQ(corrupt, 0u);
  EXPECT_EQ(out_of_order, 0u);
  const qn_tlm_stats_t s = qn_tlm_stats(t);
  EXPECT_EQ(received, s.emitted);
  EXPECT_EQ(received + s.dropped, kRecords);
  EXPECT_EQ(qn_tlm_emitted(t, 0) + qn_tlm_emitted(t, 1), received);
  EXPECT_GT(received, 0u);
  qn_tlm_destroy(t);
}

}  // namespace
