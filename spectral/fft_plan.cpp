// FFT plans over two libraries: pocketfft (double precision, any length) and
// PFFFT (single-precision SIMD, lengths it supports). A plan decides once,
// when it is made, where its single-precision transforms run.
#include "spectral/fft_plan.hpp"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "core/alloc.hpp"
#include "core/buffer.hpp"
#include "core/checked.hpp"
#include "pffft.h"
#include "spectral/cfft_plain.h"
#include "spectral/fft_work_area.hpp"

namespace {

// Runs complex FFTs from plans that own their library setups and working buffers, so executing
// draws on nothing but the plan. Creation makes a pocketfft plan per dimension, sizes the buffers,
// and then attaches PFFFT if the lengths allow it. The C entry points check the plan's kind and
// the pointers, then hand over to run functions that take PFFFT when it is attached and otherwise
// go through cfft_run in double precision. Double-precision calls go to pocketfft in either case.
// Since executing writes into the plan's buffers, one plan must not run two transforms at the same
// time.
struct CfftDelete {
  void operator()(cfft_plan p) const noexcept { destroy_cfft_plan(p); }
};
using CfftPlan = std::unique_ptr<cfft_plan_i, CfftDelete>;

struct PffftDelete {
  void operator()(PFFFT_Setup *s) const noexcept { pffft_destroy_setup(s); }
};
using PffftSetup = std::unique_ptr<PFFFT_Setup, PffftDelete>;

}  // namespace

struct pocketfft_plan_t {
  int direction = 0;       // < 0 forward, otherwise backward
  std::size_t length = 0;  // 1-D length, 0 for 2-D
  std::size_t rows = 0;    // 2-D only
  std::size_t cols = 0;    // 2-D only, the contiguous dimension
  int is_2d = 0;
  CfftPlan cfft;       // length n (1-D) or cols (2-D)
  CfftPlan cfft_rows;  // length rows (2-D)
  // Chosen from cols alone; run_2d_cf64 reads it to pick between whole-array transposition and
  // copying one column at a time.
  int cols_pow2 = 0;
  // Holds single-precision and integer input widened to double when PFFFT is absent;
  // double-precision calls work directly in out instead.
  qn::Buffer<cf64> work64;         // 1-D: n samples
  qn::Buffer<cf64> row_work;       // 2-D: cols samples
  qn::Buffer<cf64> col_work;       // 2-D: rows samples
  qn::Buffer<cf64> transpose_buf;  // 2-D with power-of-two cols: rows x cols
  qn::Buffer<unsigned char> fft_work;  // pocketfft's temporaries for the longest dimension
  // PFFFT state, all or nothing.
  PffftSetup pffft_setup;  // 1-D
  PffftSetup pffft_cols;   // 2-D
  PffftSetup pffft_rows;   // 2-D
  // The stages hold a whole transform (length, or rows x cols samples) and give PFFFT aligned
  // memory when the caller's is not; pffft_work is its scratch, as long as the longest dimension.
  qn::Buffer<cf32> stage_in, stage_out, pffft_work;
};

namespace {

constexpr std::size_t kTile = 16;

bool forward(const pocketfft_plan_t *p) { return p->direction < 0; }

pffft_direction_t pffft_dir(const pocketfft_plan_t *p) { return forward(p) ? PFFFT_FORWARD : PFFFT_BACKWARD; }

// PFFFT's SIMD loads and stores need 16-byte alignment. An address ending in hex 8 leaves 8 after
// the mask and fails.
bool aligned16(const void *p) { return (reinterpret_cast<std::uintptr_t>(p) & 15u) == 0; }

// Transforms data in place, reading each cf64 as an interleaved (re, im) pair of doubles. The
// length is the one plan was made with, so data must hold that many samples.
bool cfft_run(pocketfft_plan_t *p, cfft_plan plan, cf64 *data, bool fwd) {
  return qn::cfft_run_with(plan, reinterpret_cast<double *>(data), fwd, p->fft_work.data(), p->fft_work.size()) == 0;
}

// Room for the temporaries of every pocketfft transform the plan runs.
bool make_fft_work(pocketfft_plan_t *p, std::size_t a, std::size_t b) {
  const std::size_t wa = qn::cfft_work_bytes(a), wb = qn::cfft_work_bytes(b);
  // Transforms run one after another and each starts the area afresh, so the larger need covers
  // both lengths rather than their sum.
  const std::size_t bytes = wa > wb ? wa : wb;
  // SIZE_MAX is the "not representable" answer, which cfft_work_bytes also gives for length 0;
  // either way plan creation fails here.
  return bytes != SIZE_MAX && p->fft_work.allocate(bytes);
}

template <class T>
void fill_nan(T *out, std::size_t n) {
  using V = decltype(out->re);
  // V is the component type of T, so one template serves cf32 and cf64.
  const V nan = std::numeric_limits<V>::quiet_NaN();
  for (std::size_t i = 0; i < n; ++i) out[i] = T{nan, nan};
}

// dst (cols x rows) = transpose of src (rows x cols), in 16 x 16 tiles so
// that both sides stay in cache.
template <class T>
void transpose_tiled(const T *src, std::size_t rows, std::size_t cols, T *dst) {
  for (std::size_t r0 = 0; r0 < rows; r0 += kTile) {
    // The last tile is cut at the edge: 40 rows give tiles 0-16, 16-32 and 32-40. src and dst must
    // not overlap, since elements are written before others are read.
    const std::size_t r1 = r0 + kTile < rows ? r0 + kTile : rows;
    for (std::size_t c0 = 0; c0 < cols; c0 += kTile) {
      const std::size_t c1 = c0 + kTile < cols ? c0 + kTile : cols;
      for (std::size_t r = r0; r < r1; ++r)
        for (std::size_t c = c0; c < c1; ++c) dst[c * rows + r] = src[r * cols + c];
    }
  }
}

// The run functions test a single setup pointer and then use all the PFFFT state, so a partly
// built set has to be dropped entirely.
void clear_pffft(pocketfft_plan_t *p) {
  p->pffft_setup.reset();
  p->pffft_cols.reset();
  p->pffft_rows.reset();
  p->stage_in = qn::Buffer<cf32>();
  p->stage_out = qn::Buffer<cf32>();
  p->pffft_work = qn::Buffer<cf32>();
}

// Call only after simd_eligible has accepted n: that check keeps the cast to int within range.
PFFFT_Setup *pffft_make(std::size_t n) { return pffft_new_setup(static_cast<int>(n), PFFFT_COMPLEX); }

// Attaches PFFFT when the shape allows it. Failure is never fatal: the plan
// then stays on pocketfft.
void pffft_try_setup(pocketfft_plan_t *p) {
  std::size_t stage = 0, work = 0;
  if (!p->is_2d) {
    if (!qn::simd_eligible(p->length)) return;
    p->pffft_setup.reset(pffft_make(p->length));
    if (!p->pffft_setup) return;
    stage = work = p->length;
  } else {
    if (!qn::simd_eligible(p->cols) || !qn::simd_eligible(p->rows)) return;
    p->pffft_cols.reset(pffft_make(p->cols));
    p->pffft_rows.reset(pffft_make(p->rows));
    if (!p->pffft_cols || !p->pffft_rows || !qn::checked_mul(p->rows, p->cols, &stage)) {
      clear_pffft(p);
      return;
    }
    // Rows and columns are transformed in turn with the same scratch, so it needs only the longer
    // side: 32 x 64 gives stages of 2048 samples and a work buffer of 64.
    work = p->rows > p->cols ? p->rows : p->cols;
  }
  if (!p->stage_in.allocate(stage) || !p->stage_out.allocate(stage) || !p->pffft_work.allocate(work))
    clear_pffft(p);
}

template <class In>
void widen(const In *in, std::size_t n, cf64 *out) {
  for (std::size_t i = 0; i < n; ++i) out[i] = cf64{in[i].re, in[i].im};
}

void narrow(const cf64 *in, std::size_t n, cf32 *out) {
  for (std::size_t i = 0; i < n; ++i) out[i] = cf32{static_cast<float>(in[i].re), static_cast<float>(in[i].im)};
}

// Integer components to float, exact in single precision.
void convert(const ci16 *in, std::size_t n, cf32 *out) {
  // Full scale maps to [-1, 1): -32768 becomes -1.0 and 16384 becomes 0.5.
  for (std::size_t i = 0; i < n; ++i) out[i] = cf32{in[i].re * 0x1p-15f, in[i].im * 0x1p-15f};
}
void convert(const ci8 *in, std::size_t n, cf32 *out) {
  // Same range from 8 bits: -128 becomes -1.0 and 64 becomes 0.5.
  for (std::size_t i = 0; i < n; ++i) out[i] = cf32{in[i].re * 0x1p-7f, in[i].im * 0x1p-7f};
}

// Input always passes through a plan buffer because it needs converting, so only the alignment of
// out decides whether PFFFT can write its result directly.
template <class Int>
bool run_1d_int(pocketfft_plan_t *p, const Int *in, cf32 *out) {
  const std::size_t n = p->length;
  if (p->pffft_setup) {
    convert(in, n, p->stage_in.data());
    float *dst = aligned16(out) ? reinterpret_cast<float *>(out) : reinterpret_cast<float *>(p->stage_out.data());
    pffft_transform_ordered(p->pffft_setup.get(), reinterpret_cast<const float *>(p->stage_in.data()), dst,
                            reinterpret_cast<float *>(p->pffft_work.data()), pffft_dir(p));
    if (!aligned16(out)) std::memcpy(out, p->stage_out.data(), n * sizeof(cf32));
    return true;
  }
  cf32 one;
  // Converting one sample at a time through float gives this path the same scaling as the PFFFT
  // one without needing a float buffer, which the plan lacks here.
  for (std::size_t i = 0; i < n; ++i) {
    convert(in + i, 1, &one);
    p->work64[i] = cf64{one.re, one.im};
  }
  if (!cfft_run(p, p->cfft.get(), p->work64.data(), forward(p))) {
    fill_nan(out, n);
    return false;
  }
  narrow(p->work64.data(), n, out);
  return true;
}

// Transforms the rows in place in out, then the columns. The first failure stops the loops, and
// the whole output becomes NaN so that no half-transformed array remains.
bool run_2d_cf64(pocketfft_plan_t *p, const cf64 *in, cf64 *out) {
  const std::size_t rows = p->rows, cols = p->cols;
  const bool fwd = forward(p);
  if (out != in) std::memmove(out, in, rows * cols * sizeof(cf64));
  bool ok = true;
  for (std::size_t r = 0; r < rows && ok; ++r) ok = cfft_run(p, p->cfft.get(), out + r * cols, fwd);
  // After a failed row pass control goes to the else branch, where the loop condition is already
  // false, so nothing more is transformed.
  if (ok && p->cols_pow2) {
    cf64 *t = p->transpose_buf.data();
    transpose_tiled(out, rows, cols, t);
    // In t each former column is contiguous: column c occupies the rows samples from t + c * rows.
    for (std::size_t c = 0; c < cols && ok; ++c) ok = cfft_run(p, p->cfft_rows.get(), t + c * rows, fwd);
    // The dimensions swap places because t is cols x rows; this restores the caller's layout.
    transpose_tiled(t, cols, rows, out);
  } else {
    cf64 *col = p->col_work.data();
    for (std::size_t c = 0; c < cols && ok; ++c) {
      for (std::size_t r = 0; r < rows; ++r) col[r] = out[r * cols + c];
      ok = cfft_run(p, p->cfft_rows.get(), col, fwd);
      for (std::size_t r = 0; r < rows; ++r) out[r * cols + c] = col[r];
    }
  }
  if (!ok) fill_nan(out, rows * cols);
  return ok;
}

bool run_2d_cf32(pocketfft_plan_t *p, const cf32 *in, cf32 *out) {
  const std::size_t rows = p->rows, cols = p->cols;
  // pffft_cols stands for the complete PFFFT state, which clear_pffft guarantees.
  if (p->pffft_cols) {
    // in is read once and out written once, so they may be the same array.
    float *work = reinterpret_cast<float *>(p->pffft_work.data());
    cf32 *a = p->stage_in.data(), *b = p->stage_out.data();
    std::memcpy(a, in, rows * cols * sizeof(cf32));
    for (std::size_t r = 0; r < rows; ++r)
      pffft_transform_ordered(p->pffft_cols.get(), reinterpret_cast<const float *>(a + r * cols),
                              reinterpret_cast<float *>(b + r * cols), work, pffft_dir(p));
    // The copy of the input in a is spent once the rows are done, so a takes the transpose and b
    // then receives the column results.
    transpose_tiled(b, rows, cols, a);
    for (std::size_t c = 0; c < cols; ++c)
      pffft_transform_ordered(p->pffft_rows.get(), reinterpret_cast<const float *>(a + c * rows),
                              reinterpret_cast<float *>(b + c * rows), work, pffft_dir(p));
    transpose_tiled(b, cols, rows, out);
    return true;
  }
  const bool fwd = forward(p);
  // Without PFFFT, out itself holds the intermediate array in single precision. Each row and
  // column is widened to double only while it is transformed, so values are rounded to float after
  // both passes.
  if (out != in) std::memmove(out, in, rows * cols * sizeof(cf32));
  bool ok = true;
  cf64 *row = p->row_work.data(), *col = p->col_work.data();
  for (std::size_t r = 0; r < rows && ok; ++r) {
    widen(out + r * cols, cols, row);
    ok = cfft_run(p, p->cfft.get(), row, fwd);
    narrow(row, cols, out + r * cols);
  }
  for (std::size_t c = 0; c < cols && ok; ++c) {
    for (std::size_t r = 0; r < rows; ++r) col[r] = cf64{out[r * cols + c].re, out[r * cols + c].im};
    ok = cfft_run(p, p->cfft_rows.get(), col, fwd);
    for (std::size_t r = 0; r < rows; ++r)
      out[r * cols + c] = cf32{static_cast<float>(col[r].re), static_cast<float>(col[r].im)};
  }
  if (!ok) fill_nan(out, rows * cols);
  return ok;
}

}  // namespace

namespace qn {

// Divides out 2, 3 and 5 and accepts n if 1 remains: 48 passes, 112 leaves 7 and fails, and 24 is
// no multiple of 16. The n < 16 test also keeps out 0, on which the division loop would never end.
bool simd_eligible(std::size_t n) noexcept {
  if (n < 16 || n % 16 != 0 || n > static_cast<std::size_t>(INT_MAX)) return false;
  for (std::size_t f : {2u, 3u, 5u})
    while (n % f == 0) n /= f;
  return n == 1;
}

bool plan_on_pffft(const pocketfft_plan_t *p) noexcept {
  return p && (p->is_2d ? p->pffft_cols != nullptr : p->pffft_setup != nullptr);
}

// The plan must be 1-D and the pointers non-null, as the C entry points check beforehand. in may
// equal or overlap out, because memmove finishes before the transform starts.
bool plan_run_1d(pocketfft_plan_t *p, const cf64 *in, cf64 *out) noexcept {
  const std::size_t n = p->length;
  if (out != in) std::memmove(out, in, n * sizeof(cf64));
  if (cfft_run(p, p->cfft.get(), out, forward(p))) return true;
  fill_nan(out, n);
  return false;
}

bool plan_run_1d_cf32(pocketfft_plan_t *p, const cf32 *in, cf32 *out) noexcept {
  const std::size_t n = p->length;
  if (p->pffft_setup) {
    float *work = reinterpret_cast<float *>(p->pffft_work.data());
    // One misaligned pointer is enough to send both sides through the stages.
    if (aligned16(in) && aligned16(out)) {
      pffft_transform_ordered(p->pffft_setup.get(), reinterpret_cast<const float *>(in),
                              reinterpret_cast<float *>(out), work, pffft_dir(p));
    } else {
      std::memcpy(p->stage_in.data(), in, n * sizeof(cf32));
      pffft_transform_ordered(p->pffft_setup.get(), reinterpret_cast<const float *>(p->stage_in.data()),
                              reinterpret_cast<float *>(p->stage_out.data()), work, pffft_dir(p));
      std::memcpy(out, p->stage_out.data(), n * sizeof(cf32));
    }
    return true;
  }
  widen(in, n, p->work64.data());
  if (!cfft_run(p, p->cfft.get(), p->work64.data(), forward(p))) {
    fill_nan(out, n);
    return false;
  }
  narrow(p->work64.data(), n, out);
  return true;
}

// Skips the reordering step that pffft_transform_ordered adds, so the bins in out are in PFFFT's
// internal order. The tests come before any write, which leaves out intact for the caller's
// ordered transform.
bool plan_run_1d_cf32_pffft_order(pocketfft_plan_t *p, const cf32 *in, float *out) noexcept {
  if (!p->pffft_setup || !forward(p) || !aligned16(in) || !aligned16(out)) return false;
  pffft_transform(p->pffft_setup.get(), reinterpret_cast<const float *>(in), out,
                  reinterpret_cast<float *>(p->pffft_work.data()), PFFFT_FORWARD);
  return true;
}

bool plan_run_1d_ci16(pocketfft_plan_t *p, const ci16 *in, cf32 *out) noexcept { return run_1d_int(p, in, out); }

bool plan_run_1d_ci8(pocketfft_plan_t *p, const ci8 *in, cf32 *out) noexcept { return run_1d_int(p, in, out); }

}  // namespace qn

extern "C" {

QN_API pocketfft_plan_t *pocketfft_plan_1d(std::size_t n, int direction) {
  auto p = qn::make_record<pocketfft_plan_t>();
  if (!p) return nullptr;
  p->direction = direction;
  p->length = n;
  // Made even if PFFFT is attached later, since double-precision calls need it and single
  // precision falls back to it. A length of 0 ends here, as make_cfft_plan returns NULL for it.
  p->cfft.reset(make_cfft_plan(n));
  if (!p->cfft || !p->work64.allocate(n) || !make_fft_work(p.get(), n, n)) return nullptr;
  // Comes last and has no result to check: the plan is already complete on pocketfft.
  pffft_try_setup(p.get());
  return p.release();
}

QN_API pocketfft_plan_t *pocketfft_plan_2d(std::size_t rows, std::size_t cols, int direction) {
  auto p = qn::make_record<pocketfft_plan_t>();
  if (!p) return nullptr;
  p->rows = rows;
  p->cols = cols;
  p->direction = direction;
  p->is_2d = 1;
  p->cols_pow2 = qn::is_power_of_two(cols) ? 1 : 0;
  std::size_t total;
  // Checked for every shape, not just those needing transpose_buf, because the run functions
  // compute rows * cols and offsets below it unchecked.
  if (!qn::checked_mul(rows, cols, &total)) return nullptr;
  // The names follow the length, not the direction of the pass: a row has cols points and uses
  // cfft, a column has rows points and uses cfft_rows.
  p->cfft.reset(make_cfft_plan(cols));
  p->cfft_rows.reset(make_cfft_plan(rows));
  if (!p->cfft || !p->cfft_rows || !p->row_work.allocate(cols) || !p->col_work.allocate(rows)) return nullptr;
  if (p->cols_pow2 && !p->transpose_buf.allocate(total)) return nullptr;
  if (!make_fft_work(p.get(), rows, cols)) return nullptr;
  pffft_try_setup(p.get());
  return p.release();
}

QN_API void pocketfft_destroy_plan(pocketfft_plan_t *plan) { qn::destroy_record(plan); }

// A null argument or a 2-D plan is ignored and out stays untouched; a 2-D plan has length 0 and no
// 1-D buffers. With no return value, a failed transform shows only as NaN in out.
QN_API void pocketfft_execute_1d(pocketfft_plan_t *plan, const cf64 *in, cf64 *out) {
  if (plan && !plan->is_2d && in && out) qn::plan_run_1d(plan, in, out);
}

QN_API void pocketfft_execute_1d_cf32(pocketfft_plan_t *plan, const cf32 *in, cf32 *out) {
  if (plan && !plan->is_2d && in && out) qn::plan_run_1d_cf32(plan, in, out);
}

QN_API void pocketfft_execute_1d_ci16(pocketfft_plan_t *plan, const ci16 *in, cf32 *out) {
  if (plan && !plan->is_2d && in && out) qn::plan_run_1d_ci16(plan, in, out);
}

QN_API void pocketfft_execute_1d_ci8(pocketfft_plan_t *plan, const ci8 *in, cf32 *out) {
  if (plan && !plan->is_2d && in && out) qn::plan_run_1d_ci8(plan, in, out);
}

// Requires a 2-D plan, since a 1-D one has no cfft_rows and zero rows and cols.
QN_API void pocketfft_execute_2d(pocketfft_plan_t *plan, const cf64 *in, cf64 *out) {
  if (plan && plan->is_2d && in && out) run_2d_cf64(plan, in, out);
}

QN_API void pocketfft_execute_2d_cf32(pocketfft_plan_t *plan, const cf32 *in, cf32 *out) {
  if (plan && plan->is_2d && in && out) run_2d_cf32(plan, in, out);
}

}  // extern "C"
