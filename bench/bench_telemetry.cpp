// Telemetry emission: the per-record cost a publishing block pays.
#include "bench/harness.hpp"
#include "telemetry/tlm.hpp"

namespace {

const qnb::Registrar reg([] {
  // Each call emits n records through one probe into a ring that a reader
  // drains after every call, so nothing is dropped; items count records.
  qnb::add_sizes("quenra", "qn_tlm_emit", [](benchmark::State &st, std::size_t n) {
    qn_tlm_t *t = qn_tlm_create(131072);
    const int probe = qn_tlm_probe(t, "bench.gain", 1);
    qnb::Array<qn_tlm_record_t> sink(131072);
    qnb::timed(st, n, [&] {
      for (std::size_t i = 0; i < n; ++i) qn_tlm_emit(t, static_cast<unsigned>(probe), static_cast<float>(i));
      qn_tlm_read(t, 0, sink.data(), sink.size());
    });
    qn_tlm_destroy(t);
  });
});

}  // namespace
