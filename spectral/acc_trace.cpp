// Trace averager: folds equal-length real traces into one running trace in
// double precision (mean, exponential, max-hold or min-hold).
#include <cmath>
#include <cstring>

#include "core/alloc.hpp"
#include "core/buffer.hpp"
#include "core/state_blob.hpp"
#include "spectral/psd.hpp"
#include "spectral/psd_kernels.hpp"

struct acc_trace_t {
  qn::Buffer<double> acc;  // running trace
  std::size_t length = 0;  // points per trace
  unsigned mode = 0;       // ACC_TRACE_*
  double alpha = 0.0;      // smoothing factor of ACC_TRACE_EXP
  std::uint64_t frames = 0;  // traces folded since create or reset; 0 = no result
  qn::PsdFoldKernel fold = nullptr;  // the mean and exponential update, chosen at create
  qn::PsdWidenKernel widen = nullptr;   // a trace taken as it is
  qn::PsdNarrowKernel narrow = nullptr; // the readout
};

template <>
struct qn::BlobLayout<acc_trace_t> {
  static constexpr BlobKind kind{{'A', 'T', 'R', 'C'}, 1};
  template <class Self, class Archive>
  static void visit(Self &t, Archive &ar) {
    // Length, mode and alpha are not written, so a restored averager goes on with its own.
    ar.field(t.frames);
    ar.array(t.acc.data(), t.length);
  }
};
QN_BLOB_CHECK(acc_trace_t)

namespace qn {
void acc_trace_restart(acc_trace_t *t) noexcept {
  if (t) t->frames = 0;
}
}  // namespace qn

extern "C" {

QN_API acc_trace_t *acc_trace_create(std::size_t length, unsigned mode, double alpha) {
  if (length == 0 || mode > ACC_TRACE_MIN_HOLD) return nullptr;
  // A non-finite smoothing factor would turn the first update into NaN.
  if (mode == ACC_TRACE_EXP && !std::isfinite(alpha)) return nullptr;
  auto t = qn::make_record<acc_trace_t>();
  if (!t) return nullptr;
  t->length = length;
  t->mode = mode;
  t->alpha = alpha;
  t->fold = qn::psd_fold_kernel(qn::simd_level());
  t->widen = qn::psd_widen_kernel(qn::simd_level());
  t->narrow = qn::psd_narrow_kernel(qn::simd_level());
  if (!qn::blob_fits(*t) || !t->acc.allocate(length)) return nullptr;
  return t.release();
}

QN_API void acc_trace_destroy(acc_trace_t *t) { qn::destroy_record(t); }

QN_API void acc_trace_reset(acc_trace_t *t) {
  if (!t) return;
  // The blob includes the points even at count 0; zeroing keeps the old trace out of it.
  t->acc.zero();
  t->frames = 0;
}

QN_API void acc_trace_accumulate(acc_trace_t *t, const float *x, std::size_t n) {
  if (!t || !x || n < t->length) return;
  double *acc = t->acc.data();
  const std::size_t len = t->length;
  if (t->frames == 0) {
    t->widen(x, len, acc);
    t->frames = 1;
    return;
  }
  ++t->frames;
  switch (t->mode) {
    case ACC_TRACE_MEAN:
      t->fold(acc, x, len, 1.0 / static_cast<double>(t->frames));
      break;
    case ACC_TRACE_EXP:
      if (t->alpha >= 1.0) {
        t->widen(x, len, acc);
      } else {
        t->fold(acc, x, len, t->alpha);
      }
      break;
    case ACC_TRACE_MAX_HOLD:
      for (std::size_t i = 0; i < len; ++i)
        if (static_cast<double>(x[i]) > acc[i]) acc[i] = x[i];
      break;
    default:  // ACC_TRACE_MIN_HOLD
      for (std::size_t i = 0; i < len; ++i)
        if (static_cast<double>(x[i]) < acc[i]) acc[i] = x[i];
      break;
  }
}

QN_API std::size_t acc_trace_value(const acc_trace_t *t, std::size_t count, float *out, std::size_t out_cap) {
  if (!t || !out || t->frames == 0) return 0;
  const std::size_t m = out_cap < t->length ? out_cap : t->length;
  t->narrow(t->acc.data(), m, out);
  return m;
}

QN_API std::size_t acc_trace_value_max_out(const acc_trace_t *t) { return t ? t->length : 0; }

QN_API std::size_t acc_trace_state_bytes(const acc_trace_t *t) { return qn::handle_state_bytes(t); }

QN_API void acc_trace_get_state(const acc_trace_t *t, void *blob) { qn::handle_get_state(t, blob); }

QN_API int acc_trace_set_state(acc_trace_t *t, const void *blob) { return qn::handle_set_state(t, blob); }

}  // extern "C"
