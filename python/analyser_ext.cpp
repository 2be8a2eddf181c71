// The extension type SpectrumAnalyserCore: one measurement-grade analyser
// (analyser_*). It takes and fills plain buffers; quenra.SpectrumAnalyser
// (spectrum_analyser.py) does the NumPy side and the names.
#define PY_SSIZE_T_CLEAN
#include "python/analyser_ext.hpp"

#include <cstdint>
#include <cstring>

#include "quenra/quenra.h"

// ---- Docstrings -------------------------------------------------------------

static const char kCoreDoc[] =
    "SpectrumAnalyserCore(fs, span=0.0, centre=0.0, rbw=0.0, window=2, kaiser_beta=18.0,\n"
    "                     overlap=-1.0, points=0, detector=0, trace=0, averages=1, unit=0,\n"
    "                     ref_dbm=0.0, cal_freq=None, cal_gain=None, start=0)\n"
    "\n"
    "The C analyser (analyser_create) behind quenra.SpectrumAnalyser; enums as in quenra.h.\n"
    "Use quenra.SpectrumAnalyser instead.\n"
    "\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "    With the reason, when the configuration is refused.\n";

static const char kExecuteDoc[] =
    "execute(x, out, flags) -> int\n\n"
    "Feed the complex64 buffer x; write frames into the float32 buffer out (frames * points)\n"
    "and one flag byte per frame into flags. Returns the frames written. The interpreter lock\n"
    "is released meanwhile.\n";

static const char kExecutePowerDoc[] =
    "execute_power(x, out, power, flags) -> int\n\n"
    "execute, and each written frame's detected power per point into the float64 buffer\n"
    "power (frames * points; linear, before units, floor and trace).\n";

static const char kExecuteIqDoc[] =
    "execute_iq(raw, format, centre, mult, out, flags, sums, counts) -> int\n\n"
    "execute on raw interleaved IQ (any C-contiguous buffer of whole samples of format, IQ_CF32\n"
    "0 .. IQ_CS16 3): each component becomes (float32(v) - centre) * mult. With sums (float64,\n"
    "2 * points: the clean frames' power sum, then the flagged frames') and counts (uint64, 2:\n"
    "their frame counts, 0 to start a sum) not None, every written frame whose points are all\n"
    "finite is added to its sum (analyser_power_sum_t). The interpreter lock is released meanwhile.\n";

static const char kLevelsDoc[] =
    "levels(power, out) -> int\n\n"
    "Levels of the float64 powers (one per point) into the float32 buffer out, as execute\n"
    "writes a frame's points. Returns the values written.\n";

// ---- The object record -------------------------------------------------------

struct CoreObj {
  // The header must stay first: the functions below cast between CoreObj and PyObject pointers.
  PyObject_HEAD
  analyser_t *core;
  int busy;  // execute runs without the interpreter lock: other calls wait their turn
};

namespace {

// Every call but execute's own work holds the interpreter lock; one that
// arrives from another thread while execute runs is refused instead of
// touching (or freeing) the analyser under it.
bool closed(CoreObj *self) {
  // Busy is tested before core, because core is non-null while execute runs and would look usable.
  // A true result leaves a Python exception set, so the caller only has to return nullptr.
  if (self->busy) {
    PyErr_SetString(PyExc_RuntimeError, "the analyser is in use by another thread");
    return true;
  }
  if (self->core) return false;
  PyErr_SetString(PyExc_RuntimeError, "closed");
  return true;
}

// A held buffer view, released on every exit; itemsize -1 takes any item size.
struct View {
  // One View serves one get: a second successful get would overwrite a buffer that is still held.
  // Pass it by reference, as get_doubles does, because a copy would release the same buffer again.
  Py_buffer b{};
  bool held = false;
  ~View() {
    if (held) PyBuffer_Release(&b);
  }
  bool get(PyObject *o, int flags, const char *name, Py_ssize_t itemsize) {
    // On failure the exception is already set and nothing is held, so the destructor has nothing
    // to release.
    if (PyObject_GetBuffer(o, &b, flags) < 0) return false;
    // Set before the item size test, so that a buffer refused there is still released.
    held = true;
    if (itemsize >= 0 && b.itemsize != itemsize) {
      PyErr_Format(PyExc_TypeError, "%s has items of %zd bytes, need %zd", name, b.itemsize, itemsize);
      return false;
    }
    return true;
  }
};

// Takes a float64 buffer into v and gives its item count: 80 bytes give 10, whatever the number of
// dimensions. Write access is not requested, so a caller that writes must test readonly itself, as
// Core_execute_iq does.
bool get_doubles(PyObject *o, const char *name, View &v, Py_ssize_t *count) {
  if (!v.get(o, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT, name, sizeof(double))) return false;
  // An item size of 8 would also let int64 through, hence the format test; PyBUF_FORMAT above is
  // what asks the exporter to fill the format in.
  if (!v.b.format || std::strcmp(v.b.format, "d") != 0) {
    PyErr_Format(PyExc_TypeError, "%s must be a float64 buffer", name);
    return false;
  }
  *count = v.b.len / static_cast<Py_ssize_t>(sizeof(double));
  return true;
}

}  // namespace

// ---- new / init / dealloc ---------------------------------------------------

static PyObject *Core_new(PyTypeObject *type, PyObject *, PyObject *) {
  CoreObj *self = reinterpret_cast<CoreObj *>(type->tp_alloc(type, 0));
  if (self) {
    // Until an __init__ succeeds the core stays null, and the methods raise "closed" instead of
    // using a missing analyser.
    self->core = nullptr;
    self->busy = 0;
  }
  return reinterpret_cast<PyObject *>(self);
}

// Builds the new analyser completely before the old one goes. Parsing, calibration, the check and
// the create can each fail, and self->core is untouched until all have passed, so a failed second
// __init__ leaves the earlier analyser working. Calling __init__ after close opens the object
// again.
static int Core_init(CoreObj *self, PyObject *args, PyObject *kwds) {
  // closed() does not fit here, since a null core is the normal state on the first __init__.
  if (self->busy) {
    PyErr_SetString(PyExc_RuntimeError, "the analyser is in use by another thread");
    return -1;
  }
  // The names, the format string and the address list below must keep the same order. The bar
  // after the first d makes fs the only required argument; n fills a Py_ssize_t, L a long long and
  // O a borrowed reference.
  static const char *kw[] = {"fs",     "span",     "centre",  "rbw",      "window",   "kaiser_beta",
                             "overlap", "points",  "detector", "trace",   "averages", "unit",
                             "ref_dbm", "cal_freq", "cal_gain", "start",  nullptr};
  analyser_config_t cfg;
  // The defaults go in first, because the parser leaves the variable of an omitted argument
  // untouched.
  analyser_config_init(&cfg, 0.0);
  Py_ssize_t points = 0;
  long long averages = 1, start = 0;
  PyObject *cal_freq = Py_None, *cal_gain = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "d|dddiddniiLidOOL", const_cast<char **>(kw), &cfg.fs, &cfg.span,
                                   &cfg.centre, &cfg.rbw, &cfg.window, &cfg.kaiser_beta, &cfg.overlap, &points,
                                   &cfg.detector, &cfg.trace, &averages, &cfg.unit, &cfg.ref_dbm, &cal_freq,
                                   &cal_gain, &start))
    return -1;
  // Tested while still signed: after the casts below, -1 would become a huge count.
  if (points < 0 || averages < 1 || start < 0) {
    PyErr_SetString(PyExc_ValueError, points < 0     ? "points must be >= 0"
                                      : averages < 1 ? "averages must be >= 1"
                                                     : "start must be >= 0");
    return -1;
  }
  cfg.points = static_cast<size_t>(points);
  cfg.averages = static_cast<uint64_t>(averages);
  cfg.start = static_cast<int64_t>(start);
  // Declared at function scope because cfg borrows pointers into these buffers, which must stay
  // held through both analyser_config_check and analyser_create.
  View fv, gv;
  if ((cal_freq == Py_None) != (cal_gain == Py_None)) {
    PyErr_SetString(PyExc_ValueError, "cal_freq and cal_gain come together");
    return -1;
  }
  if (cal_freq != Py_None) {
    Py_ssize_t nf = 0, ng = 0;
    if (!get_doubles(cal_freq, "cal_freq", fv, &nf) || !get_doubles(cal_gain, "cal_gain", gv, &ng)) return -1;
    // An empty pair is refused; None for both is the way to ask for no calibration.
    if (nf != ng || nf == 0) {
      PyErr_SetString(PyExc_ValueError, "calibration needs as many gains as frequencies, at least one");
      return -1;
    }
    cfg.cal_freq = static_cast<const double *>(fv.b.buf);
    cfg.cal_gain_db = static_cast<const double *>(gv.b.buf);
    cfg.cal_len = static_cast<size_t>(nf);
  }
  // Runs ahead of the create so that a refused configuration raises ValueError with its reason. A
  // null from analyser_create carries no text and is reported as MemoryError.
  if (const char *why = analyser_config_check(&cfg)) {
    PyErr_SetString(PyExc_ValueError, why);
    return -1;
  }
  analyser_t *core = analyser_create(&cfg);
  if (!core) {
    PyErr_SetString(PyExc_MemoryError, "analyser_create returned NULL");
    return -1;
  }
  analyser_destroy(self->core);  // __init__ called twice
  self->core = core;
  return 0;
}

// No busy test is needed: a running method call holds a reference to the object, so its count
// cannot reach zero meanwhile. The type is static, so there is no type reference to drop.
static void Core_dealloc(CoreObj *self) {
  analyser_destroy(self->core);
  Py_TYPE(self)->tp_free(reinterpret_cast<PyObject *>(self));
}

// ---- Methods -----------------------------------------------------------------

static PyObject *Core_execute(CoreObj *self, PyObject *args) {
  PyObject *x, *out, *flags;
  if (!PyArg_ParseTuple(args, "OOO", &x, &out, &flags)) return nullptr;
  if (closed(self)) return nullptr;
  // The views last until return, when the interpreter lock is held again, as PyBuffer_Release
  // requires. While they are held, an exporter such as a bytearray cannot be resized under the
  // running call.
  View xv, ov, fv;
  // These buffers are matched by item size, not by format, so the caller must see to it that x
  // holds complex64 and out float32.
  if (!xv.get(x, PyBUF_C_CONTIGUOUS, "x", sizeof(cf32)) ||
      !ov.get(out, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE, "out", sizeof(float)) ||
      !fv.get(flags, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE, "flags", 1))
    return nullptr;
  const size_t points = analyser_points(self->core);
  // The capacity is the smaller of what out and flags can take, and a partial frame is dropped.
  // With 1000 points, 5500 floats in out give 5 frames, and 3 bytes in flags bring that down to 3.
  size_t frames = static_cast<size_t>(ov.b.len) / sizeof(float) / points;
  if (static_cast<size_t>(fv.b.len) < frames) frames = static_cast<size_t>(fv.b.len);
  size_t got;
  // Set while the lock is still held; set any later, another thread could pass closed() and use or
  // free the analyser. It is cleared only once the lock is back.
  self->busy = 1;
  Py_BEGIN_ALLOW_THREADS
  got = analyser_execute(self->core, static_cast<const cf32 *>(xv.b.buf), static_cast<size_t>(xv.b.len) / sizeof(cf32),
                         static_cast<float *>(ov.b.buf), static_cast<uint8_t *>(fv.b.buf), frames);
  Py_END_ALLOW_THREADS
  self->busy = 0;
  return PyLong_FromSize_t(got);
}

static PyObject *Core_execute_power(CoreObj *self, PyObject *args) {
  PyObject *x, *out, *power, *flags;
  if (!PyArg_ParseTuple(args, "OOOO", &x, &out, &power, &flags)) return nullptr;
  if (closed(self)) return nullptr;
  View xv, ov, pv, fv;
  if (!xv.get(x, PyBUF_C_CONTIGUOUS, "x", sizeof(cf32)) ||
      !ov.get(out, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE, "out", sizeof(float)) ||
      !pv.get(power, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE, "power", sizeof(double)) ||
      !fv.get(flags, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE, "flags", 1))
    return nullptr;
  const size_t points = analyser_points(self->core);
  size_t frames = static_cast<size_t>(ov.b.len) / sizeof(float) / points;
  // power is a third limit: at 1000 points, 4000 doubles cap the call at 4 frames even if out and
  // flags have room for 5.
  const size_t room = static_cast<size_t>(pv.b.len) / sizeof(double) / points;
  if (room < frames) frames = room;
  if (static_cast<size_t>(fv.b.len) < frames) frames = static_cast<size_t>(fv.b.len);
  size_t got;
  self->busy = 1;
  Py_BEGIN_ALLOW_THREADS
  got = analyser_execute_power(self->core, static_cast<const cf32 *>(xv.b.buf),
                               static_cast<size_t>(xv.b.len) / sizeof(cf32), static_cast<float *>(ov.b.buf),
                               static_cast<double *>(pv.b.buf), static_cast<uint8_t *>(fv.b.buf), frames);
  Py_END_ALLOW_THREADS
  self->busy = 0;
  return PyLong_FromSize_t(got);
}

// Every check that can raise comes before busy is set. An early return after that point would
// leave busy at 1 and lock the object for good, and no Python call may be made while the lock is
// released.
static PyObject *Core_execute_iq(CoreObj *self, PyObject *args) {
  PyObject *raw, *out, *flags, *sums, *counts;
  int format;
  float centre, mult;
  if (!PyArg_ParseTuple(args, "OiffOOOO", &raw, &format, &centre, &mult, &out, &flags, &sums, &counts))
    return nullptr;
  if (closed(self)) return nullptr;
  // Zero stands for an unknown format; catching it here also keeps the remainders and the division
  // below from dividing by zero.
  const size_t bytes = iq_sample_bytes(format);
  if (!bytes) {
    PyErr_SetString(PyExc_ValueError, "format must be IQ_CF32 .. IQ_CS16");
    return nullptr;
  }
  if ((sums == Py_None) != (counts == Py_None)) {
    PyErr_SetString(PyExc_ValueError, "sums and counts come together");
    return nullptr;
  }
  View rv, ov, fv, sv, cv;
  // -1 skips the item size test, so plain bytes and typed arrays are both accepted; length and
  // alignment are tested against the format further down.
  if (!rv.get(raw, PyBUF_C_CONTIGUOUS, "raw", -1) ||
      !ov.get(out, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE, "out", sizeof(float)) ||
      !fv.get(flags, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE, "flags", 1))
    return nullptr;
  const size_t points = analyser_points(self->core);
  analyser_power_sum_t sum{};
  // Stays null when no sums are wanted, and then decides that the core gets a null pointer instead
  // of the record.
  uint64_t *count = nullptr;
  if (sums != Py_None) {
    Py_ssize_t n = 0;
    if (!get_doubles(sums, "sums", sv, &n)) return nullptr;
    if (!cv.get(counts, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE, "counts", sizeof(uint64_t))) return nullptr;
    // get_doubles asked for no write access, so the readonly test is made here. With 1000 points,
    // sums must hold 2000 doubles and counts 16 bytes.
    if (static_cast<size_t>(n) != 2 * points || cv.b.len != 2 * static_cast<Py_ssize_t>(sizeof(uint64_t)) ||
        sv.b.readonly) {
      PyErr_SetString(PyExc_ValueError, "sums must be 2 * points writable float64, counts 2 uint64");
      return nullptr;
    }
    // The flagged sum starts points doubles into the same buffer. The frame counts are copied into
    // the record, so totals carry on from the caller's earlier calls but have to be written back
    // after the run.
    count = static_cast<uint64_t *>(cv.b.buf);
    sum.sum = static_cast<double *>(sv.b.buf);
    sum.sum_flagged = sum.sum + points;
    sum.frames = count[0];
    sum.frames_flagged = count[1];
  }
  // A split sample at the end is refused, not dropped. At 4 bytes per sample, 4096 bytes pass on
  // 1024 samples.
  if (static_cast<size_t>(rv.b.len) % bytes) {
    PyErr_SetString(PyExc_ValueError, "raw must hold whole samples of the format");
    return nullptr;
  }
  // Half a sample is one component: an 8-byte sample needs an address divisible by 4, a 4-byte one
  // an address divisible by 2. A memoryview slice can start at any byte, and reading through a
  // misaligned typed pointer is undefined.
  if (reinterpret_cast<uintptr_t>(rv.b.buf) % (bytes / 2)) {
    PyErr_SetString(PyExc_ValueError, "raw must be aligned to its component type");
    return nullptr;
  }
  size_t frames = static_cast<size_t>(ov.b.len) / sizeof(float) / points;
  if (static_cast<size_t>(fv.b.len) < frames) frames = static_cast<size_t>(fv.b.len);
  size_t got;
  self->busy = 1;
  Py_BEGIN_ALLOW_THREADS
  got = analyser_execute_iq(self->core, rv.b.buf, static_cast<size_t>(rv.b.len) / bytes, format, centre, mult,
                            static_cast<float *>(ov.b.buf), static_cast<uint8_t *>(fv.b.buf), frames,
                            count ? &sum : nullptr);
  Py_END_ALLOW_THREADS
  self->busy = 0;
  // Only the counts need copying back, since the sums point straight into the caller's buffer.
  if (count) {
    count[0] = sum.frames;
    count[1] = sum.frames_flagged;
  }
  return PyLong_FromSize_t(got);
}

// Holds the interpreter lock throughout, so it has no need to set busy.
static PyObject *Core_levels(CoreObj *self, PyObject *args) {
  PyObject *power, *out;
  if (!PyArg_ParseTuple(args, "OO", &power, &out)) return nullptr;
  if (closed(self)) return nullptr;
  View pv, ov;
  if (!pv.get(power, PyBUF_C_CONTIGUOUS, "power", sizeof(double)) ||
      !ov.get(out, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE, "out", sizeof(float)))
    return nullptr;
  size_t n = static_cast<size_t>(pv.b.len) / sizeof(double);
  const size_t room = static_cast<size_t>(ov.b.len) / sizeof(float);
  // The shorter buffer decides: 1001 powers with room for 1000 floats convert 1000.
  if (room < n) n = room;
  return PyLong_FromSize_t(analyser_levels(self->core, static_cast<const double *>(pv.b.buf),
                                           static_cast<float *>(ov.b.buf), n));
}

static PyObject *Core_max_frames(CoreObj *self, PyObject *arg) {
  if (closed(self)) return nullptr;
  const Py_ssize_t n = PyLong_AsSsize_t(arg);
  // Two cases meet here. PyLong_AsSsize_t returns -1 with an exception set for a non-integer or an
  // out-of-range value, and that exception is kept; a genuine negative number gets the ValueError.
  if (n < 0) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "n must be >= 0");
    return nullptr;
  }
  return PyLong_FromSize_t(analyser_execute_max_out(self->core, static_cast<size_t>(n)));
}

static PyObject *Core_reset(CoreObj *self, PyObject *) {
  if (closed(self)) return nullptr;
  analyser_reset(self->core);
  Py_RETURN_NONE;
}

static PyObject *Core_retune(CoreObj *self, PyObject *arg) {
  if (closed(self)) return nullptr;
  const double c = PyFloat_AsDouble(arg);
  // -1.0 is both an ordinary number and the failure value of PyFloat_AsDouble, so only a pending
  // exception tells them apart.
  if (c == -1.0 && PyErr_Occurred()) return nullptr;
  if (analyser_retune(self->core, c) != 0) {
    PyErr_SetString(PyExc_ValueError, "centre must be finite and keep the display inside the input band");
    return nullptr;
  }
  Py_RETURN_NONE;
}

static PyObject *Core_frame_end(CoreObj *self, PyObject *arg) {
  if (closed(self)) return nullptr;
  const unsigned long long k = PyLong_AsUnsignedLongLong(arg);
  // The largest value is also the failure value, so the pending exception decides. A negative k
  // ends here, with OverflowError already set.
  if (k == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return nullptr;
  return PyLong_FromUnsignedLongLong(analyser_frame_end(self->core, k));
}

static PyObject *Core_frequencies(CoreObj *self, PyObject *) {
  if (closed(self)) return nullptr;
  const size_t n = analyser_points(self->core);
  // A null source gives a bytes object with uninitialised contents, which may be filled in place
  // because nothing else refers to it yet. 1000 points make 8000 bytes.
  PyObject *b = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n * sizeof(double)));
  if (!b) return nullptr;
  analyser_frequencies(self->core, reinterpret_cast<double *>(PyBytes_AS_STRING(b)), n);
  return b;
}

static PyObject *Core_point_bins(CoreObj *self, PyObject *) {
  if (closed(self)) return nullptr;
  const size_t n = analyser_points(self->core);
  PyObject *b = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(2 * n * sizeof(uint32_t)));
  if (!b) return nullptr;
  // One block holds two arrays end to end: the first bins in entries 0 to n - 1, the ends in n to
  // 2n - 1. For n = 1000 the ends start at byte 4000.
  uint32_t *lo = reinterpret_cast<uint32_t *>(PyBytes_AS_STRING(b));
  analyser_point_bins(self->core, lo, lo + n, n);
  return b;
}

static PyObject *Core_get_state(CoreObj *self, PyObject *) {
  if (closed(self)) return nullptr;
  // analyser_get_state is given no length, so the block is sized first, from the same function
  // that Core_set_state compares against.
  const size_t n = analyser_state_bytes(self->core);
  PyObject *b = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n));
  if (!b) return nullptr;
  analyser_get_state(self->core, PyBytes_AS_STRING(b));
  return b;
}

static PyObject *Core_set_state(CoreObj *self, PyObject *blob) {
  if (closed(self)) return nullptr;
  if (!PyBytes_Check(blob)) {
    PyErr_SetString(PyExc_TypeError, "set_state expects bytes");
    return nullptr;
  }
  // The core receives only a pointer, so the length must be matched here or a short blob could be
  // read past its end.
  if (static_cast<size_t>(PyBytes_GET_SIZE(blob)) != analyser_state_bytes(self->core)) {
    PyErr_SetString(PyExc_ValueError, "state blob size mismatch");
    return nullptr;
  }
  if (analyser_set_state(self->core, PyBytes_AS_STRING(blob)) != 0) {
    PyErr_SetString(PyExc_ValueError, "set_state rejected the blob");
    return nullptr;
  }
  Py_RETURN_NONE;
}

static PyObject *Core_close(CoreObj *self, PyObject *) {
  // Tests busy directly instead of calling closed(), so that a second close returns quietly and
  // does not raise.
  if (self->busy) {
    PyErr_SetString(PyExc_RuntimeError, "the analyser is in use by another thread");
    return nullptr;
  }
  analyser_destroy(self->core);
  // The null makes later calls raise "closed" and keeps dealloc from destroying the same analyser
  // twice.
  self->core = nullptr;
  Py_RETURN_NONE;
}

// ---- Getters -----------------------------------------------------------------

template <double (*F)(const analyser_t *)>
static PyObject *get_double(CoreObj *self, void *) {
  // The C accessor is a template argument, so each property gets its own function around the same
  // test. Reading one after close, or from another thread while execute runs, raises RuntimeError.
  if (closed(self)) return nullptr;
  return PyFloat_FromDouble(F(self->core));
}
template <size_t (*F)(const analyser_t *)>
static PyObject *get_size(CoreObj *self, void *) {
  if (closed(self)) return nullptr;
  return PyLong_FromSize_t(F(self->core));
}
// Kept apart from get_size because a function pointer argument must match its type exactly, and
// size_t and uint64_t need not be the same type.
template <uint64_t (*F)(const analyser_t *)>
static PyObject *get_u64(CoreObj *self, void *) {
  if (closed(self)) return nullptr;
  return PyLong_FromUnsignedLongLong(F(self->core));
}

// ---- Tables --------------------------------------------------------------------

static PyMethodDef Core_methods[] = {
    {"execute", reinterpret_cast<PyCFunction>(Core_execute), METH_VARARGS, kExecuteDoc},
    {"execute_power", reinterpret_cast<PyCFunction>(Core_execute_power), METH_VARARGS, kExecutePowerDoc},
    {"execute_iq", reinterpret_cast<PyCFunction>(Core_execute_iq), METH_VARARGS, kExecuteIqDoc},
    {"levels", reinterpret_cast<PyCFunction>(Core_levels), METH_VARARGS, kLevelsDoc},
    {"max_frames", reinterpret_cast<PyCFunction>(Core_max_frames), METH_O, "Frames the next n samples complete."},
    {"reset", reinterpret_cast<PyCFunction>(Core_reset), METH_NOARGS, "Back to the state after create."},
    {"retune", reinterpret_cast<PyCFunction>(Core_retune), METH_O, "Move the display centre (Hz)."},
    {"frame_end", reinterpret_cast<PyCFunction>(Core_frame_end), METH_O, "End index of frame k's history."},
    {"frequencies", reinterpret_cast<PyCFunction>(Core_frequencies), METH_NOARGS, "Point frequencies, float64 bytes."},
    {"point_bins", reinterpret_cast<PyCFunction>(Core_point_bins), METH_NOARGS,
     "Each point's first bins, then one past its last, uint32 bytes."},
    {"get_state", reinterpret_cast<PyCFunction>(Core_get_state), METH_NOARGS, "State blob as bytes."},
    {"set_state", reinterpret_cast<PyCFunction>(Core_set_state), METH_O, "Restore a get_state() blob."},
    {"close", reinterpret_cast<PyCFunction>(Core_close), METH_NOARGS, "Release the analyser (idempotent)."},
    {nullptr, nullptr, 0, nullptr}};

// The null setter makes each attribute read-only.
#define QN_GET(name, fn, doc) {const_cast<char *>(name), reinterpret_cast<getter>(fn), nullptr, const_cast<char *>(doc), nullptr}
static PyGetSetDef Core_getset[] = {
    QN_GET("fs_out", get_double<analyser_fs_out>, "Rate into the transform, Hz."),
    QN_GET("rbw", get_double<analyser_rbw>, "Realised noise bandwidth, Hz."),
    QN_GET("span", get_double<analyser_span>, "Display span, Hz."),
    QN_GET("centre", get_double<analyser_centre>, "Display centre, Hz."),
    QN_GET("overlap", get_double<analyser_overlap>, "Realised overlap fraction."),
    QN_GET("segment", get_size<analyser_segment>, "Segment length at fs_out."),
    QN_GET("nfft", get_size<analyser_nfft>, "Transform length."),
    QN_GET("hop", get_size<analyser_hop>, "Input samples between frames."),
    QN_GET("decimation", get_size<analyser_decimation>, "fs / fs_out."),
    QN_GET("points", get_size<analyser_points>, "Display points."),
    QN_GET("delay", get_u64<analyser_delay>, "Chain group delay, input samples."),
    QN_GET("memory", get_u64<analyser_memory>, "Warm-up history of a frame, input samples."),
    QN_GET("frames", get_u64<analyser_frames>, "Global index of the next frame."),
    QN_GET("position", get_u64<analyser_position>, "Absolute index of the next input sample."),
    QN_GET("nonfinite", get_u64<analyser_nonfinite>, "Non-finite inputs replaced by 0."),
    {nullptr, nullptr, nullptr, nullptr, nullptr}};
#undef QN_GET

// Starts from a zeroed record and sets fields by name, so the other slots stay null until
// PyType_Ready fills in what is inherited.
static PyTypeObject CoreType = [] {
  PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
  t.tp_name = "analyzer.SpectrumAnalyserCore";
  t.tp_basicsize = sizeof(CoreObj);
  // Without Py_TPFLAGS_BASETYPE the type cannot be subclassed from Python.
  t.tp_flags = Py_TPFLAGS_DEFAULT;
  t.tp_doc = kCoreDoc;
  t.tp_methods = Core_methods;
  t.tp_getset = Core_getset;
  t.tp_new = Core_new;
  t.tp_init = reinterpret_cast<initproc>(Core_init);
  t.tp_dealloc = reinterpret_cast<destructor>(Core_dealloc);
  return t;
}();

// Returns 0, or -1 with an exception set. PyType_Ready has to come first, since it completes the
// type and builds its attributes from the method and getter tables.
int quenra_add_analyser_type(PyObject *module) {
  if (PyType_Ready(&CoreType) < 0) return -1;
  // PyModule_AddObject takes over a reference only on success, so on failure the one added here is
  // given back by hand.
  Py_INCREF(&CoreType);
  if (PyModule_AddObject(module, "SpectrumAnalyserCore", reinterpret_cast<PyObject *>(&CoreType)) < 0) {
    Py_DECREF(&CoreType);
    return -1;
  }
  return 0;
}
