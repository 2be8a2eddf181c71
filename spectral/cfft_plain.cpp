// pocketfft's C interface over its header-only C++ edition. Every exception
// (allocation failure above all) stops here and becomes a NULL or -1.
#include "spectral/cfft_plain.h"

// Everything the pocketfft header includes, before the allocation macros
// below can touch any of it.
#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <vector>

#include "core/alloc.hpp"
#include "core/checked.hpp"
#include "spectral/fft_work_area.hpp"

namespace {

// pocketfft takes the temporaries of each transform (and its twiddles) from
// the heap. While a transform runs with a work area, they are carved from it
// instead, last in first out, so that a plan made in advance transforms
// without allocating and without a failure path. Outside such a transform,
// or should the area ever run short, they come from the library allocator.
struct WorkArea {
  unsigned char *base;
  std::size_t size;
  std::size_t used = 0;
  std::size_t depth = 0;
  std::size_t starts[8] = {};
};
thread_local WorkArea *t_work = nullptr;

constexpr std::size_t kAlign = 64;

void *pf_alloc(std::size_t bytes) {
  WorkArea *w = t_work;
  if (w && w->depth < 8) {
    const std::size_t need = (bytes + (kAlign - 1)) & ~(kAlign - 1);
    if (need >= bytes && need <= w->size - w->used) {
      w->starts[w->depth++] = w->used;
      void *p = w->base + w->used;
      w->used += need;
      return p;
    }
  }
  return qn::alloc_aligned(bytes);
}

void pf_free(void *p) {
  WorkArea *w = t_work;
  auto *c = static_cast<unsigned char *>(p);
  if (w && c >= w->base && c < w->base + w->size) {
    if (w->depth && c == w->base + w->starts[w->depth - 1]) w->used = w->starts[--w->depth];
    return;
  }
  qn::free_aligned(p);
}

}  // namespace

#define POCKETFFT_NO_MULTITHREADING
#define POCKETFFT_CACHE_SIZE 0
#define aligned_alloc(align, bytes) pf_alloc(bytes)
#define malloc(bytes) pf_alloc(bytes)
#define free(p) pf_free(p)
#include <gemmi/third_party/pocketfft_hdronly.h>
#undef free
#undef malloc
#undef aligned_alloc

struct cfft_plan_i {
  explicit cfft_plan_i(std::size_t n) : impl(n) {}
  pocketfft::detail::pocketfft_c<double> impl;
};

namespace {

int run(cfft_plan plan, double c[], double fct, bool forward) noexcept {
  if (!plan || !c) return -1;
  try {
    plan->impl.exec(reinterpret_cast<pocketfft::detail::cmplx<double> *>(c), fct, forward);
    return 0;
  } catch (...) {
    return -1;
  }
}

}  // namespace

namespace qn {

std::size_t cfft_work_bytes(std::size_t n) noexcept {
  using util = pocketfft::detail::util;
  if (n == 0 || n > SIZE_MAX / 4) return SIZE_MAX;
  // Packed plans need one length of data plus one generic factor at a time;
  // Bluestein's needs its padded length n2 twice plus a factor of it. The
  // same test as pocketfft's says whether Bluestein's is possible.
  const std::size_t p = n < 50 ? 0 : util::largest_prime_factor(n);
  std::size_t len = 2 * n, per = 16, out;
  if (p > 0xFFFFFFFFu || p * p > n) {
    len = util::good_size_cmplx(2 * n - 1);
    per = 48;
  }
  if (!checked_mul(len, per, &out) || !checked_add(out, std::size_t{64 * 16}, &out)) return SIZE_MAX;
  return out;
}

int cfft_run_with(cfft_plan plan, double c[], bool forward, void *work, std::size_t work_bytes) noexcept {
  WorkArea area{static_cast<unsigned char *>(work), work ? work_bytes : 0};
  WorkArea *outer = t_work;
  t_work = &area;
  const int status = run(plan, c, 1.0, forward);
  t_work = outer;
  return status;
}

}  // namespace qn

extern "C" {

QN_API cfft_plan make_cfft_plan(std::size_t length) {
  if (length == 0) return nullptr;
  void *mem = qn::alloc_aligned(sizeof(cfft_plan_i));
  if (!mem) return nullptr;
  try {
    return new (mem) cfft_plan_i(length);
  } catch (...) {
    qn::free_aligned(mem);
    return nullptr;
  }
}

QN_API void destroy_cfft_plan(cfft_plan plan) { qn::destroy_record(plan); }

QN_API int cfft_forward(cfft_plan plan, double c[], double fct) { return run(plan, c, fct, true); }

QN_API int cfft_backward(cfft_plan plan, double c[], double fct) { return run(plan, c, fct, false); }

}  // extern "C"
