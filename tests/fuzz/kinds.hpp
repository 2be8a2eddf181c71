// Every block kind with a state blob, built with fixed parameters. The fuzz
// targets restore arbitrary bytes into these blocks and the corpus tool
// writes their valid blobs, so both must see the same configurations.
#pragma once

#include <cstddef>
#include <cstring>
#include <vector>

#include "quenra/quenra.h"

namespace qn_fuzz {

struct Kind {
  const char *name;
  void *(*make)();
  void (*destroy)(void *);
  std::size_t (*state_bytes)(const void *);
  void (*get_state)(const void *, void *);
  int (*set_state)(void *, const void *);
  // Streams n samples through the block (outputs are discarded).
  void (*stream)(void *, const cf32 *x, std::size_t n);
};

// Erases a block's typed operations into a Kind row.
template <class T, T *(*Make)(), void (*Destroy)(T *), std::size_t (*Bytes)(const T *),
          void (*Get)(const T *, void *), int (*Set)(T *, const void *),
          void (*Stream)(T *, const cf32 *, std::size_t)>
constexpr Kind kind(const char *name) {
  return Kind{
      name,
      [] { return static_cast<void *>(Make()); },
      [](void *p) { Destroy(static_cast<T *>(p)); },
      [](const void *p) { return Bytes(static_cast<const T *>(p)); },
      [](const void *p, void *blob) { Get(static_cast<const T *>(p), blob); },
      [](void *p, const void *blob) { return Set(static_cast<T *>(p), blob); },
      [](void *p, const cf32 *x, std::size_t n) { Stream(static_cast<T *>(p), x, n); },
  };
}

// Output scratch shared by the stream functions; large enough for any
// stream the harness asks for (at most kMaxStream inputs).
constexpr std::size_t kMaxStream = 4096;
inline std::vector<cf32> &scratch(std::size_t n) {
  static thread_local std::vector<cf32> out;
  if (out.size() < n) out.resize(n);
  return out;
}

// ---- Oscillator
inline lo_t *make_lo() { return lo_create(0.0123); }
inline void stream_lo(lo_t *lo, const cf32 *, std::size_t n) {
  auto &y = scratch(n);
  lo_steps(lo, n, y.data(), n);
}

// ---- FIR filter
inline fir_t *make_fir() {
  float h[19];
  for (int j = 0; j < 19; ++j) h[j] = 0.05f * static_cast<float>(j + 1);
  return fir_create_real(h, 19);
}
inline void stream_fir(fir_t *f, const cf32 *x, std::size_t n) {
  auto &y = scratch(n);
  fir_execute(f, x, n, y.data());
}

inline const std::vector<Kind> &kinds() {
  static const std::vector<Kind> all = {
      kind<lo_t, make_lo, lo_destroy, lo_state_bytes, lo_get_state, lo_set_state, stream_lo>("lo"),
      kind<fir_t, make_fir, fir_destroy, fir_state_bytes, fir_get_state, fir_set_state, stream_fir>("fir"),
  };
  return all;
}

inline const Kind *find_kind(const char *name) {
  for (const auto &k : kinds())
    if (std::strcmp(k.name, name) == 0) return &k;
  return nullptr;
}

}  // namespace qn_fuzz
