// Heap-allocation counter for the library code linked into the benchmark.
// The linker routes malloc & co. of those objects here (--wrap), so peers in
// shared libraries and the benchmark framework itself are not counted.
#include <cstddef>
#include <cstdlib>

#include "bench/harness.hpp"

extern "C" {
void *__real_malloc(std::size_t);
void *__real_calloc(std::size_t, std::size_t);
void *__real_realloc(void *, std::size_t);
int __real_posix_memalign(void **, std::size_t, std::size_t);
void *__real_aligned_alloc(std::size_t, std::size_t);
void *__real_memalign(std::size_t, std::size_t);
}

namespace qnb {
long g_allocations = 0;
}

extern "C" {
void *__wrap_malloc(std::size_t n) {
  ++qnb::g_allocations;
  return __real_malloc(n);
}
void *__wrap_calloc(std::size_t k, std::size_t n) {
  ++qnb::g_allocations;
  return __real_calloc(k, n);
}
void *__wrap_realloc(void *p, std::size_t n) {
  ++qnb::g_allocations;
  return __real_realloc(p, n);
}
int __wrap_posix_memalign(void **p, std::size_t a, std::size_t n) {
  ++qnb::g_allocations;
  return __real_posix_memalign(p, a, n);
}
void *__wrap_aligned_alloc(std::size_t a, std::size_t n) {
  ++qnb::g_allocations;
  return __real_aligned_alloc(a, n);
}
void *__wrap_memalign(std::size_t a, std::size_t n) {
  ++qnb::g_allocations;
  return __real_memalign(a, n);
}
}
