// pocketfft's C interface over its header-only C++ edition. Every exception
// (allocation failure above all) stops here and becomes a NULL or -1.
#include "spectral/pocketfft_c.h"

// Everything the pocketfft header includes, before the allocation macros
// below can touch any of it.
#include <array>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <vector>

#include "core/alloc.hpp"

// pocketfft keeps its twiddles and per-call temporaries in raw heap arrays.
// Routing them through the library allocator makes their failures testable
// with the allocation-failure injection; the memory is released with free(),
// which alloc_aligned's memory accepts. Plan objects and factor lists still
// come from operator new; their bad_alloc is caught below all the same.
#define POCKETFFT_NO_MULTITHREADING
#define POCKETFFT_CACHE_SIZE 0
#define aligned_alloc(align, bytes) ::qn::alloc_aligned(bytes)
#define malloc(bytes) ::qn::alloc_aligned(bytes)
#include <gemmi/third_party/pocketfft_hdronly.h>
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
