// Telemetry probe ring: a single-producer, single-consumer ring of 16-byte
// records in an anonymous memory file mapped twice back to back, so a run of
// records that wraps past the last slot is still one contiguous copy.
#include "telemetry/tlm.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "core/alloc.hpp"
#include "core/checked.hpp"

namespace {

constexpr std::size_t kRecordBytes = sizeof(qn_tlm_record_t);
constexpr std::uint32_t kMaxProbes = 64;
constexpr std::size_t kNameBytes = 32;
// Keeps capacity * 16 and the 2 * bytes reservation free of overflow.
constexpr std::size_t kMaxCapacity = SIZE_MAX / 32;

static_assert(kRecordBytes == 16, "records are 16 bytes");

std::atomic<long> g_syscall_fail_after{-1};

// Test hook: true when the next system call of ring creation must fail.
bool injected_syscall_failure() noexcept {
  long left = g_syscall_fail_after.load(std::memory_order_relaxed);
  if (left < 0) return false;
  if (left == 0) return true;
  g_syscall_fail_after.store(left - 1, std::memory_order_relaxed);
  return false;
}

// Closes a descriptor on every early return.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// Unmaps a reservation on every early return.
struct Reservation {
  void *base = MAP_FAILED;
  std::size_t bytes = 0;
  ~Reservation() {
    if (base != MAP_FAILED) munmap(base, bytes);
  }
  void *release() noexcept {
    void *p = base;
    base = MAP_FAILED;
    return p;
  }
};

}  // namespace

// Producer and consumer each own one index; each index, and the drop
// counter that a reader may fetch at any time, starts its own cache line.
// The state lives in a shared anonymous mapping, like the records, so that a
// process forked from the host shares the indexes and can be the reader.
struct alignas(64) qn_tlm_ring_t {
  unsigned char *map = nullptr;  // base of the double mapping (2 * capacity records)
  std::uint64_t mask = 0;        // capacity - 1
  std::uint64_t capacity = 0;    // records, a power of two
  alignas(64) std::atomic<std::uint64_t> write_idx{0};  // records ever written; producer only
  alignas(64) std::atomic<std::uint64_t> read_idx{0};   // records ever read; consumer only
  alignas(64) std::atomic<std::uint64_t> dropped{0};    // records lost to a full ring

  ~qn_tlm_ring_t() {
    if (map) munmap(map, 2 * capacity * kRecordBytes);
  }
};

static_assert(sizeof(qn_tlm_ring_t) == 4 * 64, "ring state is four cache lines");
static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "indexes shared between processes are lock-free");

namespace {

// Owns ring state placed in its own shared mapping.
struct RingUnmap {
  void operator()(qn_tlm_ring_t *r) const noexcept {
    r->~qn_tlm_ring_t();
    munmap(r, sizeof(qn_tlm_ring_t));
  }
};
using RingPtr = std::unique_ptr<qn_tlm_ring_t, RingUnmap>;

struct TlmProbe {
  char name[kNameBytes];  // NUL-terminated
  std::uint32_t decim;    // emit every decim-th attempt
  std::uint32_t tick;     // attempts since the last emission
  // Written by the producer only; atomic so that a reader's statistics are
  // not a data race.
  std::atomic<std::uint64_t> emitted;  // records this probe put into the ring
};

// A new decimation restarts the count so that the next attempt goes through.
void set_decim(TlmProbe &p, std::uint32_t decim) noexcept {
  p.decim = decim;
  p.tick = decim - 1;
}

// Memory file, reservation and double mapping for capacity records (raised
// to one page), then the ring state. Empty on any failure, nothing left open.
RingPtr ring_make(std::size_t capacity) noexcept {
  if (injected_syscall_failure()) return {};
  const long page = sysconf(_SC_PAGESIZE);
  if (page <= 0) return {};
  while (capacity * kRecordBytes < static_cast<std::size_t>(page)) capacity *= 2;
  const std::size_t bytes = capacity * kRecordBytes;

  Fd file;
  if (injected_syscall_failure()) return {};
  file.fd = memfd_create("qn_shm", 0);
  if (file.fd < 0) return {};
  if (injected_syscall_failure() || ftruncate(file.fd, static_cast<off_t>(bytes)) != 0) return {};

  Reservation range;
  if (injected_syscall_failure()) return {};
  range.base = mmap(nullptr, 2 * bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (range.base == MAP_FAILED) return {};
  range.bytes = 2 * bytes;
  unsigned char *base = static_cast<unsigned char *>(range.base);
  for (unsigned char *at : {base, base + bytes}) {
    if (injected_syscall_failure()) return {};
    if (mmap(at, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, file.fd, 0) == MAP_FAILED) return {};
  }

  if (injected_syscall_failure()) return {};
  void *state = mmap(nullptr, sizeof(qn_tlm_ring_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (state == MAP_FAILED) return {};
  RingPtr ring(new (state) qn_tlm_ring_t());
  ring->map = static_cast<unsigned char *>(range.release());
  ring->capacity = capacity;
  ring->mask = capacity - 1;
  return ring;  // the descriptor closes here; the mappings keep the file alive
}

}  // namespace

struct qn_tlm_t {
  RingPtr ring;
  std::uint64_t stamp = 0;        // copied into every record
  std::uint32_t probe_count = 0;  // registered probes, 0..64
  TlmProbe probes[kMaxProbes] = {};
};

void qn_tlm_emit(qn_tlm_t *t, unsigned probe, float value) noexcept {
  if (!t || probe >= kMaxProbes) return;
  TlmProbe &p = t->probes[probe];
  if (++p.tick < p.decim) return;
  p.tick = 0;
  qn_tlm_ring_t &r = *t->ring;
  const std::uint64_t w = r.write_idx.load(std::memory_order_relaxed);
  // Acquire: the reader has finished copying the slots it released.
  if (w - r.read_idx.load(std::memory_order_acquire) >= r.capacity) {
    r.dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const qn_tlm_record_t rec{t->stamp, value, static_cast<std::uint16_t>(probe), 0};
  std::memcpy(r.map + (w & r.mask) * kRecordBytes, &rec, kRecordBytes);
  r.write_idx.store(w + 1, std::memory_order_release);  // publishes the record
  p.emitted.store(p.emitted.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

namespace qn {
namespace testing {
void fail_tlm_syscalls_after(long count) noexcept {
  g_syscall_fail_after.store(count, std::memory_order_relaxed);
}
}  // namespace testing
}  // namespace qn

extern "C" {

QN_API qn_tlm_t *qn_tlm_create(std::size_t capacity) {
  if (!qn::is_power_of_two(capacity) || capacity > kMaxCapacity) return nullptr;
  auto ring = ring_make(capacity);
  if (!ring) return nullptr;
  auto t = qn::make_record<qn_tlm_t>();
  if (!t) return nullptr;
  t->ring = std::move(ring);
  return t.release();
}

QN_API void qn_tlm_destroy(qn_tlm_t *t) { qn::destroy_record(t); }

QN_API int qn_tlm_probe_id(const qn_tlm_t *t, const char *name) {
  if (!t || !name) return ERR_INVAL;
  for (std::uint32_t i = 0; i < t->probe_count; ++i)
    if (std::strcmp(t->probes[i].name, name) == 0) return static_cast<int>(i);
  return ERR_INVAL;
}

QN_API int qn_tlm_probe(qn_tlm_t *t, const char *name, int decim) {
  if (!t || !name || decim == 0) return ERR_INVAL;
  const std::size_t len = strnlen(name, kNameBytes);
  if (len >= kNameBytes) return ERR_INVAL;
  int id = qn_tlm_probe_id(t, name);
  if (id < 0) {
    if (t->probe_count == kMaxProbes) return ERR_INVAL;
    id = static_cast<int>(t->probe_count++);
    TlmProbe &p = t->probes[id];
    std::memcpy(p.name, name, len + 1);
    p.emitted.store(0, std::memory_order_relaxed);
  }
  set_decim(t->probes[id], static_cast<std::uint32_t>(decim));
  return id;
}

QN_API int qn_tlm_set_decim(qn_tlm_t *t, const char *name, int decim) {
  if (decim == 0) return ERR_INVAL;
  const int id = qn_tlm_probe_id(t, name);
  if (id < 0) return ERR_INVAL;
  set_decim(t->probes[id], static_cast<std::uint32_t>(decim));
  return 0;
}

QN_API int qn_tlm_emit_checked(qn_tlm_t *t, unsigned probe, double value) {
  if (!t || probe >= t->probe_count) return ERR_INVAL;
  qn_tlm_emit(t, probe, static_cast<float>(value));
  return 0;
}

QN_API std::size_t qn_tlm_read(qn_tlm_t *t, std::size_t max_n, qn_tlm_record_t *out, std::size_t out_cap) {
  if (!t || !out) return 0;
  qn_tlm_ring_t &r = *t->ring;
  const std::uint64_t rd = r.read_idx.load(std::memory_order_relaxed);
  // Acquire: the records up to write_idx are fully written.
  const std::uint64_t avail = r.write_idx.load(std::memory_order_acquire) - rd;
  std::uint64_t n = (max_n == 0 || max_n >= avail) ? avail : max_n;
  if (n > out_cap) n = out_cap;
  if (n == 0) return 0;
  std::memcpy(static_cast<void *>(out), r.map + (rd & r.mask) * kRecordBytes, n * kRecordBytes);
  r.read_idx.store(rd + n, std::memory_order_release);  // hands the slots back
  return n;
}

QN_API int qn_tlm_resize(qn_tlm_t *t, std::size_t min_capacity) {
  if (!t) return ERR_INVAL;
  if (t->ring->capacity >= min_capacity) return 0;
  if (min_capacity > kMaxCapacity) return ERR_INVAL;
  const std::size_t capacity = qn::power_of_two_at_least(min_capacity);
  auto ring = ring_make(capacity);
  if (!ring) return ERR_INVAL;
  t->ring = std::move(ring);  // unmaps and frees the old ring
  return 0;
}

QN_API const char *qn_tlm_probe_name(const qn_tlm_t *t, int probe) {
  if (!t || probe < 0 || static_cast<std::uint32_t>(probe) >= t->probe_count) return nullptr;
  return t->probes[probe].name;
}

QN_API int qn_tlm_probe_count(const qn_tlm_t *t) { return t ? static_cast<int>(t->probe_count) : 0; }

QN_API int qn_tlm_probe_id_at(const qn_tlm_t *t, std::size_t index) {
  if (!t || index >= t->probe_count) return ERR_INVAL;
  return static_cast<int>(index);
}

QN_API std::size_t qn_tlm_capacity(const qn_tlm_t *t) { return t ? t->ring->capacity : 0; }

QN_API std::size_t qn_tlm_block_bound(const qn_tlm_t *t, std::size_t n) {
  if (!t || n == 0 || t->probe_count == 0) return 0;
  std::size_t bound;
  return qn::checked_mul(n, static_cast<std::size_t>(t->probe_count), &bound) ? bound : SIZE_MAX;
}

QN_API std::size_t qn_tlm_avail(const qn_tlm_t *t) {
  if (!t) return 0;
  const qn_tlm_ring_t &r = *t->ring;
  const std::uint64_t rd = r.read_idx.load(std::memory_order_acquire);
  return r.write_idx.load(std::memory_order_acquire) - rd;
}

QN_API std::size_t qn_tlm_read_max_out(const qn_tlm_t *t) { return qn_tlm_avail(t); }

QN_API std::uint64_t qn_tlm_dropped(const qn_tlm_t *t) {
  return t ? t->ring->dropped.load(std::memory_order_relaxed) : 0;
}

QN_API std::uint64_t qn_tlm_emitted(const qn_tlm_t *t, int probe) {
  if (!t || probe < 0 || static_cast<std::uint32_t>(probe) >= t->probe_count) return 0;
  return t->probes[probe].emitted.load(std::memory_order_relaxed);
}

QN_API qn_tlm_stats_t qn_tlm_stats(const qn_tlm_t *t) {
  qn_tlm_stats_t s{};
  if (!t) return s;
  s.dropped = t->ring->dropped.load(std::memory_order_relaxed);
  for (std::uint32_t i = 0; i < t->probe_count; ++i) s.emitted += t->probes[i].emitted.load(std::memory_order_relaxed);
  s.capacity = t->ring->capacity;
  s.probes = t->probe_count;
  return s;
}

QN_API void qn_tlm_demux_counts(const qn_tlm_record_t *recs, std::size_t n, std::uint64_t *counts,
                                std::size_t n_counts) {
  if (!counts || n_counts == 0) return;
  std::memset(counts, 0, n_counts * sizeof *counts);
  if (!recs) return;
  for (std::size_t i = 0; i < n; ++i)
    if (recs[i].probe < n_counts) ++counts[recs[i].probe];
}

QN_API void qn_tlm_demux(const qn_tlm_record_t *recs, std::size_t n, float **values, std::uint64_t **stamps,
                         const std::size_t *caps, std::size_t n_probes) {
  if (!caps || n_probes == 0 || !recs) return;
  const std::size_t probes = n_probes < kMaxProbes ? n_probes : kMaxProbes;
  std::size_t fill[kMaxProbes] = {};
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t id = recs[i].probe;
    if (id >= probes || fill[id] >= caps[id]) continue;
    if (values && values[id]) values[id][fill[id]] = recs[i].value;
    if (stamps && stamps[id]) stamps[id][fill[id]] = recs[i].stamp;
    ++fill[id];
  }
}

}  // extern "C"
