// Heap access for every block. All library memory goes through here so that
// tests can make the k-th allocation fail and check each error path.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <utility>

namespace qn {

// 64-byte alignment covers SSE/AVX/AVX-512 loads and keeps buffers on their
// own cache lines. Returns nullptr on failure (or an injected failure).
void *alloc_aligned(std::size_t bytes) noexcept;
void free_aligned(void *p) noexcept;

namespace testing {
// After `count` more successful allocations, every later one fails until
// reset with a negative count. Not thread-safe against concurrent setting;
// meant for single-threaded allocation-failure loops.
void fail_allocations_after(long count) noexcept;
// Number of allocations made since the last call to fail_allocations_after.
long allocations_seen() noexcept;
}  // namespace testing

// Owning pointer for a library record created with make_record.
template <class T>
struct RecordDelete {
  void operator()(T *p) const noexcept {
    p->~T();
    free_aligned(p);
  }
};
template <class T>
using Record = std::unique_ptr<T, RecordDelete<T>>;

// Allocates and constructs a record without throwing; empty on failure.
template <class T, class... Args>
Record<T> make_record(Args &&...args) noexcept {
  void *mem = alloc_aligned(sizeof(T));
  if (!mem) return Record<T>();
  return Record<T>(new (mem) T(std::forward<Args>(args)...));
}

// Destroys a record whose ownership was released to a C handle.
template <class T>
void destroy_record(T *p) noexcept {
  if (p) RecordDelete<T>()(p);
}

// Owning pointer to a child handle, freed through its C destroy function.
template <class T, void (*Destroy)(T *)>
struct HandleDelete {
  void operator()(T *p) const noexcept { Destroy(p); }
};
template <class T, void (*Destroy)(T *)>
using Handle = std::unique_ptr<T, HandleDelete<T, Destroy>>;

}  // namespace qn
