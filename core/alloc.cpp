/*
 * Wraps posix_memalign and free behind a failure switch for tests. Each request is counted before
 * the switch is consulted, so refused requests count too.
 */
#include "core/alloc.hpp"

#include <atomic>
#include <cstdlib>

namespace qn {
namespace {
std::atomic<long> g_fail_after{-1};
std::atomic<long> g_seen{0};

bool injected_failure() noexcept {
  g_seen.fetch_add(1, std::memory_order_relaxed);
  long left = g_fail_after.load(std::memory_order_relaxed);
  if (left < 0) return false;
  if (left == 0) return true;
  // With a count of 2, two calls pass as the value falls to 0; it then stays there and later calls
  // fail.
  g_fail_after.store(left - 1, std::memory_order_relaxed);
  return false;
}
}  // namespace

void *alloc_aligned(std::size_t bytes) noexcept {
  if (injected_failure()) return nullptr;
  constexpr std::size_t kAlign = 64;
  // A zero-size request may yield null on success, which callers would read as failure.
  if (bytes == 0) bytes = 1;
  if (bytes > SIZE_MAX - (kAlign - 1)) return nullptr;
  void *p = nullptr;
  if (posix_memalign(&p, kAlign, bytes) != 0) return nullptr;
  return p;
}

void free_aligned(void *p) noexcept { std::free(p); }

namespace testing {
void fail_allocations_after(long count) noexcept {
  g_seen.store(0, std::memory_order_relaxed);
  g_fail_after.store(count, std::memory_order_relaxed);
}
long allocations_seen() noexcept { return g_seen.load(std::memory_order_relaxed); }
}  // namespace testing

}  // namespace qn
