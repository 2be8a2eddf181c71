// FFT block: two 1-D plans of one length behind the library's execute shape.
// plan64 serves the double-precision calls, plan32 the single-precision and
// integer ones, so the two kinds never share working buffers.
#include <cstdlib>
#include <cstring>

#include "core/alloc.hpp"
#include "core/buffer.hpp"
#include "core/checked.hpp"
#include "spectral/fft_plan.hpp"

struct fft_t {
  qn::Handle<pocketfft_plan_t, pocketfft_destroy_plan> plan64;
  qn::Handle<pocketfft_plan_t, pocketfft_destroy_plan> plan32;
  std::size_t length = 0;
  // length x 16 bytes (cf64 or cf32 results), made by the first call whose
  // capacity is below length and kept until destroy.
  qn::Buffer<unsigned char> scratch;
};

namespace {

// The one allocation made while executing; there is no error result to
// report its failure through, so the process ends.
template <class T>
T *scratch_of(fft_t *f) {
  if (f->scratch.empty() && !f->scratch.allocate(f->length * 16)) std::abort();
  return reinterpret_cast<T *>(f->scratch.data());
}

template <class T, class Run>
std::size_t run_out_of_place(fft_t *f, const T *in, std::size_t in_len, T *out, std::size_t out_cap, Run run) {
  const std::size_t n = f->length;
  // A short input would be read past its end: refused, nothing touched.
  if (!in || !out || in_len < n || out_cap == 0) return 0;
  if (out_cap >= n) return run(in, out) ? n : 0;
  T *s = scratch_of<T>(f);
  if (!run(in, s)) return 0;
  std::memcpy(out, s, out_cap * sizeof(T));
  return out_cap;
}

template <class T, class Run>
std::size_t run_in_place(fft_t *f, const T *in, std::size_t in_len, T *out, std::size_t out_cap, Run run) {
  const std::size_t n = f->length;
  if (!in || !out || out_cap == 0) return 0;
  T *work = out_cap >= n ? out : scratch_of<T>(f);
  const std::size_t take = in_len < n ? in_len : n;
  if (work != in) std::memmove(work, in, take * sizeof(T));
  // Transform inputs past in_len are zeros, never stale data of earlier calls.
  std::memset(static_cast<void *>(work + take), 0, (n - take) * sizeof(T));
  if (!run(work, work)) return 0;
  if (work == out) return n;
  std::memcpy(out, work, out_cap * sizeof(T));
  return out_cap;
}

// Integer input is converted straight into out, which must hold n samples.
template <class Int>
std::size_t run_int(fft_t *f, const Int *in, std::size_t in_len, cf32 *out, std::size_t out_cap,
                    bool (*run)(pocketfft_plan_t *, const Int *, cf32 *) noexcept) {
  const std::size_t n = f->length;
  if (!in || !out || in_len < n || out_cap < n) return 0;
  return run(f->plan32.get(), in, out) ? n : 0;
}

}  // namespace

namespace qn {
bool fft_run_cf32_pffft_order(fft_t *f, const cf32 *in, std::size_t in_len, float *out) noexcept {
  return f && in && out && in_len >= f->length && plan_run_1d_cf32_pffft_order(f->plan32.get(), in, out);
}

bool plan_on_pffft_cf32(const fft_t *f) noexcept { return f && plan_on_pffft(f->plan32.get()); }
}  // namespace qn

extern "C" {

QN_API fft_t *fft_create(std::size_t n, int direction) {
  std::size_t scratch_bytes;
  if (n == 0 || !qn::checked_mul(n, std::size_t{16}, &scratch_bytes)) return nullptr;
  auto f = qn::make_record<fft_t>();
  if (!f) return nullptr;
  f->plan64.reset(pocketfft_plan_1d(n, direction));
  f->plan32.reset(pocketfft_plan_1d(n, direction));
  if (!f->plan64 || !f->plan32) return nullptr;
  f->length = n;
  return f.release();
}

QN_API void fft_destroy(fft_t *f) { qn::destroy_record(f); }

QN_API void fft_reset(fft_t *f) { (void)f; }

QN_API std::size_t fft_execute_cf64(fft_t *f, const cf64 *in, std::size_t in_len, cf64 *out, std::size_t out_cap) {
  if (!f) return 0;
  pocketfft_plan_t *p = f->plan64.get();
  return run_out_of_place(f, in, in_len, out, out_cap,
                          [p](const cf64 *a, cf64 *b) { return qn::plan_run_1d(p, a, b); });
}

QN_API std::size_t fft_execute_cf32(fft_t *f, const cf32 *in, std::size_t in_len, cf32 *out, std::size_t out_cap) {
  if (!f) return 0;
  pocketfft_plan_t *p = f->plan32.get();
  return run_out_of_place(f, in, in_len, out, out_cap,
                          [p](const cf32 *a, cf32 *b) { return qn::plan_run_1d_cf32(p, a, b); });
}

QN_API std::size_t fft_execute_inplace_cf64(fft_t *f, const cf64 *in, std::size_t in_len, cf64 *out,
                                            std::size_t out_cap) {
  if (!f) return 0;
  pocketfft_plan_t *p = f->plan64.get();
  return run_in_place(f, in, in_len, out, out_cap, [p](const cf64 *a, cf64 *b) { return qn::plan_run_1d(p, a, b); });
}

QN_API std::size_t fft_execute_inplace_cf32(fft_t *f, const cf32 *in, std::size_t in_len, cf32 *out,
                                            std::size_t out_cap) {
  if (!f) return 0;
  pocketfft_plan_t *p = f->plan32.get();
  return run_in_place(f, in, in_len, out, out_cap,
                      [p](const cf32 *a, cf32 *b) { return qn::plan_run_1d_cf32(p, a, b); });
}

QN_API std::size_t fft_execute_ci16(fft_t *f, const ci16 *in, std::size_t in_len, cf32 *out, std::size_t out_cap) {
  return f ? run_int(f, in, in_len, out, out_cap, qn::plan_run_1d_ci16) : 0;
}

QN_API std::size_t fft_execute_ci8(fft_t *f, const ci8 *in, std::size_t in_len, cf32 *out, std::size_t out_cap) {
  return f ? run_int(f, in, in_len, out, out_cap, qn::plan_run_1d_ci8) : 0;
}

QN_API std::size_t fft_execute_cf64_max_out(const fft_t *f, std::size_t n_in) { return f ? f->length : 0; }
QN_API std::size_t fft_execute_cf32_max_out(const fft_t *f, std::size_t n_in) { return f ? f->length : 0; }
QN_API std::size_t fft_execute_inplace_cf64_max_out(const fft_t *f, std::size_t n_in) { return f ? f->length : 0; }
QN_API std::size_t fft_execute_inplace_cf32_max_out(const fft_t *f, std::size_t n_in) { return f ? f->length : 0; }
QN_API std::size_t fft_execute_ci16_max_out(const fft_t *f, std::size_t n_in) { return f ? f->length : 0; }
QN_API std::size_t fft_execute_ci8_max_out(const fft_t *f, std::size_t n_in) { return f ? f->length : 0; }

}  // extern "C"
