// Owning, 64-byte aligned array of trivially copyable elements.
#pragma once

#include <cstddef>
#include <cstring>
#include <type_traits>
#include <utility>

#include "core/alloc.hpp"
#include "core/checked.hpp"

namespace qn {

template <class T>
class Buffer {
  static_assert(std::is_trivially_copyable<T>::value, "raw sample storage only");

 public:
  Buffer() = default;
  Buffer(const Buffer &) = delete;
  Buffer &operator=(const Buffer &) = delete;
  Buffer(Buffer &&o) noexcept : data_(o.data_), size_(o.size_) {
    o.data_ = nullptr;
    o.size_ = 0;
  }
  Buffer &operator=(Buffer &&o) noexcept {
    if (this != &o) {
      free_aligned(data_);
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0);
    }
    return *this;
  }
  ~Buffer() { free_aligned(data_); }

  // Replaces the contents with n zeroed elements. On failure the buffer is
  // left as it was and false is returned.
  bool allocate(std::size_t n) noexcept {
    T *p = raw(n);
    if (!p) return false;
    std::memset(static_cast<void *>(p), 0, n * sizeof(T));
    replace(p, n);
    return true;
  }

  // Ensures room for n elements; the old contents are not kept. Never shrinks.
  bool grow(std::size_t n) noexcept {
    if (n <= size_) return true;
    T *p = raw(n);
    if (!p) return false;
    replace(p, n);
    return true;
  }

  // Ensures room for n elements, keeping the first `keep` elements.
  bool grow_keep(std::size_t n, std::size_t keep) noexcept {
    if (n <= size_) return true;
    T *p = raw(n);
    if (!p) return false;
    if (keep > size_) keep = size_;
    if (keep) std::memcpy(static_cast<void *>(p), data_, keep * sizeof(T));
    replace(p, n);
    return true;
  }

  void zero() noexcept {
    if (size_) std::memset(static_cast<void *>(data_), 0, size_ * sizeof(T));
  }

  T *data() noexcept { return data_; }
  const T *data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  T &operator[](std::size_t i) noexcept { return data_[i]; }
  const T &operator[](std::size_t i) const noexcept { return data_[i]; }

 private:
  static T *raw(std::size_t n) noexcept {
    std::size_t bytes;
    if (!checked_mul(n, sizeof(T), &bytes)) return nullptr;
    return static_cast<T *>(alloc_aligned(bytes));
  }
  void replace(T *p, std::size_t n) noexcept {
    free_aligned(data_);
    data_ = p;
    size_ = n;
  }

  T *data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace qn
