// The one state-blob writer/reader shared by every block.
//
// A block describes its payload once, in blob order, by specialising
// qn::BlobLayout<Block> with its kind and a visit template:
//
//   template <> struct qn::BlobLayout<fir_t> {
//     static constexpr BlobKind kind{{'F', 'I', 'R', '_'}, 1};
//     template <class Self, class Archive>
//     static void visit(Self &f, Archive &ar) { ar.array(f.hist.data(), f.num_taps - 1); }
//   };
//
// The same visit then sizes (Sizer), writes (Writer) and restores (Reader)
// the blob, so state_bytes, get_state and set_state cannot drift apart.
// Restore runs twice: a dry pass over the whole nested blob (every header,
// every field_if predicate, every child's own dry pass, through blob_check),
// so a blob refused anywhere leaves the block and all its children
// unchanged, then the real pass, which cannot refuse after a clean dry one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "core/checked.hpp"
#include "quenra/quenra.h"

namespace qn {

struct BlobKind {
  char magic[4];
  std::uint16_t version;
};

constexpr std::size_t kBlobHeaderBytes = 16;
constexpr std::uint8_t kBlobFormat = 1;
// total_bytes is a u32: a larger blob could not describe itself.
constexpr std::size_t kBlobMaxBytes = 0xFFFFFFFFu;

template <class Block>
struct BlobLayout;  // specialised by each block

void blob_write_header(void *out, const BlobKind &kind, std::size_t total) noexcept;
bool blob_header_ok(const void *in, const BlobKind &kind, std::size_t total) noexcept;

// Adds up the payload; saturates to SIZE_MAX on overflow.
class Sizer {
 public:
  static constexpr bool kReading = false;
  explicit Sizer(std::size_t start) : n_(start) {}

  template <class T>
  void field(const T &) noexcept { add(sizeof(T)); }
  template <class T, class Pred>
  void field_if(const T &v, Pred &&) noexcept { field(v); }
  template <class T>
  void array(const T *, std::size_t count) noexcept {
    std::size_t bytes;
    if (!checked_mul(count, sizeof(T), &bytes)) bytes = SIZE_MAX;
    add(bytes);
  }
  template <class C>
  void child(const C *c, std::size_t (*bytes)(const C *), void (*)(const C *, void *),
             int (*)(C *, const void *)) noexcept {
    add(bytes(c));
  }
  // count elements of elem_bytes each, written as zeros and skipped on
  // restore (unused slots of a fixed-length payload).
  void padding(std::size_t count, std::size_t elem_bytes) noexcept {
    std::size_t bytes;
    if (!checked_mul(count, elem_bytes, &bytes)) bytes = SIZE_MAX;
    add(bytes);
  }
  bool ok() const noexcept { return true; }
  std::size_t total() const noexcept { return n_; }

 private:
  void add(std::size_t b) noexcept {
    if (!checked_add(n_, b, &n_)) n_ = SIZE_MAX;
  }
  std::size_t n_;
};

class Writer {
 public:
  static constexpr bool kReading = false;
  explicit Writer(unsigned char *p) : p_(p) {}

  template <class T>
  void field(const T &v) noexcept {
    static_assert(std::is_trivially_copyable<T>::value, "raw fields only");
    std::memcpy(p_, &v, sizeof(T));
    p_ += sizeof(T);
  }
  template <class T, class Pred>
  void field_if(const T &v, Pred &&) noexcept { field(v); }
  template <class T>
  void array(const T *src, std::size_t count) noexcept {
    if (count) std::memcpy(p_, src, count * sizeof(T));
    p_ += count * sizeof(T);
  }
  template <class C>
  void child(const C *c, std::size_t (*bytes)(const C *), void (*get)(const C *, void *),
             int (*)(C *, const void *)) noexcept {
    get(c, p_);
    p_ += bytes(c);
  }
  void padding(std::size_t count, std::size_t elem_bytes) noexcept {
    if (count) std::memset(p_, 0, count * elem_bytes);
    p_ += count * elem_bytes;
  }
  bool ok() const noexcept { return true; }

 private:
  unsigned char *p_;
};

// Whole-blob check: header, payload predicates and every nested child's blob,
// changing nothing. Defined below; each block kind instantiates it in its
// own file (QN_BLOB_CHECK), where its layout is visible, and a composite's
// dry pass reaches its children through those instances.
template <class Block>
bool blob_check(const Block &b, const void *in) noexcept;

class Reader {
 public:
  static constexpr bool kReading = true;
  // A dry reader changes nothing: it evaluates field_if predicates and skips
  // over arrays and children.
  Reader(const unsigned char *p, bool dry) : p_(p), dry_(dry) {}

  template <class T>
  void field(T &v) noexcept {
    if (!ok_) return;
    if (!dry_) std::memcpy(&v, p_, sizeof(T));
    p_ += sizeof(T);
  }
  // Accepts the stored value only when pred(value) holds; otherwise the
  // whole restore is refused (in the dry pass, before anything changed).
  template <class T, class Pred>
  void field_if(T &v, Pred &&pred) noexcept {
    if (!ok_) return;
    T got;
    std::memcpy(&got, p_, sizeof(T));
    p_ += sizeof(T);
    if (!pred(got)) {
      ok_ = false;
      return;
    }
    if (!dry_) v = got;
  }
  template <class T>
  void array(T *dst, std::size_t count) noexcept {
    if (!ok_) return;
    if (!dry_ && count) std::memcpy(static_cast<void *>(dst), p_, count * sizeof(T));
    p_ += count * sizeof(T);
  }
  template <class C>
  void child(C *c, std::size_t (*bytes)(const C *), void (*)(const C *, void *),
             int (*set)(C *, const void *)) noexcept {
    if (!ok_) return;
    if (dry_ ? !blob_check(*c, p_) : set(c, p_) != 0) {
      ok_ = false;
      return;
    }
    p_ += bytes(c);
  }
  void padding(std::size_t count, std::size_t elem_bytes) noexcept {
    if (ok_) p_ += count * elem_bytes;
  }
  bool ok() const noexcept { return ok_; }

 private:
  const unsigned char *p_;
  bool dry_;
  bool ok_ = true;
};

template <class Block>
std::size_t blob_state_bytes(const Block &b) noexcept {
  Sizer s(kBlobHeaderBytes);
  BlobLayout<Block>::visit(b, s);
  return s.total();
}

// Creates refuse configurations whose blob could not state its own length.
template <class Block>
bool blob_fits(const Block &b) noexcept {
  return blob_state_bytes(b) <= kBlobMaxBytes;
}

template <class Block>
void blob_get_state(const Block &b, void *out) noexcept {
  blob_write_header(out, BlobLayout<Block>::kind, blob_state_bytes(b));
  Writer w(static_cast<unsigned char *>(out) + kBlobHeaderBytes);
  BlobLayout<Block>::visit(b, w);
}

template <class Block>
bool blob_check(const Block &b, const void *in) noexcept {
  if (!in || !blob_header_ok(in, BlobLayout<Block>::kind, blob_state_bytes(b))) return false;
  Reader check(static_cast<const unsigned char *>(in) + kBlobHeaderBytes, true);
  // The dry reader never writes, so the block may be visited as mutable.
  BlobLayout<Block>::visit(const_cast<Block &>(b), check);
  return check.ok();
}

template <class Block>
int blob_set_state(Block &b, const void *in) noexcept {
  if (!blob_check(b, in)) return ERR_INVAL;
  Reader r(static_cast<const unsigned char *>(in) + kBlobHeaderBytes, false);
  BlobLayout<Block>::visit(b, r);
  return r.ok() ? 0 : ERR_INVAL;
}

// The C entry points of every block: a NULL handle or blob does nothing
// (0 bytes, nothing written, ERR_INVAL).
template <class Block>
std::size_t handle_state_bytes(const Block *b) noexcept {
  return b ? blob_state_bytes(*b) : 0;
}
template <class Block>
void handle_get_state(const Block *b, void *out) noexcept {
  if (b && out) blob_get_state(*b, out);
}
template <class Block>
int handle_set_state(Block *b, const void *in) noexcept {
  return b ? blob_set_state(*b, in) : ERR_INVAL;
}

// Every block kind's whole-blob check lives in that block's file; the macro
// there makes it, these declarations let composites call it.
#define QN_BLOB_KINDS(X) \
  X(lo_t) X(fir_t) X(resamp_t) X(hbdecim_t) X(hbdecim_r2c_t) X(cic_t) X(agc_t) X(RateConverter) X(ddc_t) \
  X(acc_trace_t) X(psd_t) X(specan_t)
#define QN_BLOB_CHECK_EXTERN(T) extern template bool blob_check<T>(const T &, const void *) noexcept;
QN_BLOB_KINDS(QN_BLOB_CHECK_EXTERN)
#undef QN_BLOB_CHECK_EXTERN

}  // namespace qn

// In a block's own file, after its BlobLayout: makes that kind's check.
#define QN_BLOB_CHECK(T) template bool qn::blob_check<T>(const T &, const void *) noexcept;
