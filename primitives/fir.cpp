// FIR filter: direct form over a linear work buffer (history, then input).
#include <cstring>

#include "core/alloc.hpp"
#include "core/buffer.hpp"
#include "core/state_blob.hpp"
#include "primitives/fir_kernels.hpp"

// Creation fills exactly one of taps_c and taps_r; which one is filled later decides the kernel.
struct fir_t {
  qn::Buffer<cf32> taps_c;  // complex taps, or empty
  qn::Buffer<float> taps_r; // real taps, or empty
  qn::Buffer<cf32> hist;    // last num_taps - 1 inputs, oldest first
  qn::Buffer<cf32> work;    // history followed by the current input; grows only
  std::size_t num_taps = 0;
  qn::FirRealKernel real_kernel = nullptr;
  qn::FirComplexKernel complex_kernel = nullptr;
};

template <>
struct qn::BlobLayout<fir_t> {
  static constexpr BlobKind kind{{'F', 'I', 'R', '_'}, 1};
  template <class Self, class Archive>
  static void visit(Self &f, Archive &ar) {
    // Only the history is archived. Taps stay with the handle, so a saved state continues a stream
    // correctly only in a filter built with the same taps.
    ar.array(f.hist.data(), f.num_taps - 1);
  }
};
QN_BLOB_CHECK(fir_t)

namespace {

// store selects the tap buffer to fill; the other stays empty. Taps are copied, so the caller's
// array is not needed afterwards.
template <class Tap>
fir_t *fir_make(const Tap *taps, std::size_t num_taps, qn::Buffer<Tap> fir_t::*store) {
  if (!taps || num_taps == 0) return nullptr;
  auto f = qn::make_record<fir_t>();
  if (!f) return nullptr;
  f->num_taps = num_taps;
  if (!((*f).*store).allocate(num_taps)) return nullptr;
  std::memcpy(((*f).*store).data(), taps, num_taps * sizeof(Tap));
  if (num_taps > 1 && !f->hist.allocate(num_taps - 1)) return nullptr;
  if (!qn::blob_fits(*f)) return nullptr;
  const qn::SimdLevel level = qn::simd_level();
  f->real_kernel = qn::fir_real_kernel(level);
  f->complex_kernel = qn::fir_complex_kernel(level);
  return f.release();
}

}  // namespace

extern "C" {

QN_API fir_t *fir_create(const cf32 *taps, std::size_t num_taps) {
  return fir_make(taps, num_taps, &fir_t::taps_c);
}

QN_API fir_t *fir_create_real(const float *taps, std::size_t num_taps) {
  return fir_make(taps, num_taps, &fir_t::taps_r);
}

QN_API void fir_destroy(fir_t *f) { qn::destroy_record(f); }

QN_API void fir_reset(fir_t *f) {
  if (f) f->hist.zero();
}

// Output continues seamlessly across calls of any block length. With 3 taps and n = 4, work holds
// 2 old and 4 new samples, and output i is formed from work[i] to work[i + 2].
QN_API std::size_t fir_execute(fir_t *f, const cf32 *in, std::size_t n, cf32 *out) {
  if (!f || !in || !out || n == 0) return 0;
  const std::size_t keep = f->num_taps - 1;
  std::size_t need;
  // Done before any state changes, so an overflow or failed growth returns 0 with the history
  // intact.
  if (!qn::checked_add(keep, n, &need) || !f->work.grow(need)) return 0;
  cf32 *work = f->work.data();
  if (keep) std::memcpy(work, f->hist.data(), keep * sizeof(cf32));
  // The kernels read samples only from this copy, so out may be the same array as in.
  std::memcpy(work + keep, in, n * sizeof(cf32));
  if (f->taps_r.data())
    f->real_kernel(f->taps_r.data(), f->num_taps, work, n, out);
  else
    f->complex_kernel(f->taps_c.data(), f->num_taps, work, n, out);
  // The newest samples start at n even when the block is shorter than the history: with 5 taps and
  // n = 1, three old samples and the new one are kept.
  if (keep) std::memcpy(f->hist.data(), work + n, keep * sizeof(cf32));
  return n;
}

QN_API std::size_t fir_execute_max_out(void) { return 0; }

QN_API std::size_t fir_get_num_taps(const fir_t *f) { return f ? f->num_taps : 0; }

QN_API int fir_get_is_real(const fir_t *f) { return f && f->taps_r.data() ? 1 : 0; }

QN_API double fir_dc_gain(const fir_t *f) {
  double sum = 0.0;
  if (!f) return sum;
  for (std::size_t j = 0; j < f->num_taps; ++j)
    sum += f->taps_r.data() ? static_cast<double>(f->taps_r[j]) : static_cast<double>(f->taps_c[j].re);
  return sum;
}

QN_API std::size_t fir_state_bytes(const fir_t *f) { return qn::handle_state_bytes(f); }

QN_API void fir_get_state(const fir_t *f, void *blob) { qn::handle_get_state(f, blob); }

QN_API int fir_set_state(fir_t *f, const void *blob) { return qn::handle_set_state(f, blob); }

}  // extern "C"
