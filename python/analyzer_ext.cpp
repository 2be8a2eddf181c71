// The CPython extension module `analyzer` (imported as quenra.analyzer): the
// class Specan around one spectrum analyser core. The only unit that depends
// on the CPython and NumPy headers.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <numpy/arrayobject.h>

#include <cstddef>
#include <cstring>

#include "python/analyser_ext.hpp"
#include "specan/specan.hpp"

// ---- Docstrings -------------------------------------------------------------

static const char kModuleDoc[] =
    "Spectrum analysis: Specan renders a windowed, averaged power spectral density (dBFS) over a\n"
    "chosen span and resolution bandwidth, mirroring a hardware spectrum analyser's span / RBW /\n"
    "averaging controls.\n"
    "\n"
    "Examples\n"
    "--------\n"
    ">>> import numpy as np\n"
    ">>> from quenra.analyzer import Specan\n"
    ">>> s = Specan(fs=1.024e6, span=200e3, rbw=2e3, src_center=0.0, center=0.0,\n"
    "...            offset_db=0.0, full_scale=1.0, bits=0, window=\"kaiser\", navg=1)\n"
    ">>> s.execute(np.ones(4096, dtype=np.complex64)).shape\n"
    "(201,)\n";

// The example numbers hang together: a span of 200e3 times 1.28 gives fs_out 256000, one eighth of
// fs. The 801-value frame quoted in the method examples then means bins 250 Hz apart (400 each
// side of DC, plus DC), so nfft is 1024 and n is 512.
static const char kClassDoc[] =
    "Create a natural-parameter spectrum analyzer.\n"
    "\n"
    "Specan(fs, span, rbw, src_center=0.0, center=0.0, offset_db=0.0, full_scale=1.0, bits=0,\n"
    "       window=\"kaiser\", navg=1)\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "fs : float\n"
    "    Input sample rate (Hz). Must be > 0.\n"
    "span : float\n"
    "    Display span (Hz). Must be > 0.\n"
    "rbw : float\n"
    "    Resolution bandwidth (Hz). Must be > 0.\n"
    "src_center : float, default 0.0\n"
    "    Source centre frequency (Hz): the frequency at DC in the input. The analyser mixes\n"
    "    (center - src_center) to DC.\n"
    "center : float, default 0.0\n"
    "    Desired display centre frequency (Hz).\n"
    "offset_db : float, default 0.0\n"
    "    Additive dB offset on top of dBFS, for example a calibration from a reference level.\n"
    "full_scale : float, default 1.0\n"
    "    Amplitude that reads 0 dBFS (> 0); ignored if bits > 0.\n"
    "bits : int, default 0\n"
    "    ADC depth; bits > 0 sets the 0-dBFS reference to 2**(bits - 1) in the shared PSD core.\n"
    "window : {\"hann\", \"kaiser\"}, default \"kaiser\"\n"
    "    Analysis window: 0 = Hann, 1 = Kaiser (RBW-trimmable: its beta widens the window's\n"
    "    bandwidth to the requested rbw).\n"
    "navg : int, default 1\n"
    "    Segments averaged per emitted frame (>= 1).\n"
    "\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "    For a window name other than \"hann\" or \"kaiser\".\n"
    "MemoryError\n"
    "    When the core cannot be created, also for invalid arguments.\n"
    "\n"
    "Examples\n"
    "--------\n"
    ">>> from quenra.analyzer import Specan\n"
    ">>> s = Specan(fs=2.048e6, span=200e3, rbw=500.0)\n"
    ">>> s.fs_out\n"
    "256000.0\n"
    ">>> s.nfft == 2 * s.n\n"
    "True\n";

// In the example one frame needs n * navg = 512 decimated samples at a decimation of 8. The first
// call adds 64 / 8 = 8, so it returns None. The second adds 65536 / 8 = 8192, and only the newest
// 512 of those pending make the frame.
static const char kExecuteDoc[] =
    "execute(x, out) -> ndarray\n"
    "\n"
    "Mix, decimate, average; return one DC-centred dB display frame, or\n"
    "None.\n"
    "\n"
    "The input is mixed so that `center` sits at DC and decimated to `fs_out`. Decimated samples\n"
    "are buffered until n * navg of them are pending; the newest such block is then split into\n"
    "navg segments of n samples, windowed, zero-padded to nfft and averaged. The central bins\n"
    "covering +-span/2 are cropped, converted to dBFS and offset by offset_db. Until a frame is\n"
    "ready the call returns None.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "x : array_like of complex64\n"
    "    Input block; converted to a C-contiguous complex64 array (NumPy's default casting\n"
    "    rule applies) and read as one flat stream.\n"
    "out : ndarray of float32 or None, optional\n"
    "    Display buffer, writable, C-contiguous, aligned and in native byte order, with at\n"
    "    least max(display_size, x.size) elements.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "ndarray of float32 or None\n"
    "    display_size dB values (a view of out when out is given), or None when no frame\n"
    "    completed.\n"
    "\n"
    "Examples\n"
    "--------\n"
    ">>> import numpy as np\n"
    ">>> from quenra.analyzer import Specan\n"
    ">>> s = Specan(fs=2.048e6, span=200e3, rbw=500.0, navg=1)\n"
    ">>> s.execute(np.zeros(64, dtype=np.complex64)) is None\n"
    "True\n"
    ">>> frame = s.execute(np.zeros(65536, dtype=np.complex64))\n"
    ">>> frame.shape, frame.dtype\n"
    "((801,), dtype('float32'))\n";

static const char kExecuteMaxOutDoc[] =
    "execute_max_out() -> int\n"
    "\n"
    "Output capacity hint for specan_execute(); equals disp_n.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "int\n"
    "    The display size: values in one frame.\n"
    "\n"
    "Examples\n"
    "--------\n"
    ">>> from quenra.analyzer import Specan\n"
    ">>> Specan(fs=2.048e6, span=200e3, rbw=500.0).execute_max_out()\n"
    "801\n";

static const char kRetuneDoc[] =
    "retune(center) -> None\n"
    "\n"
    "Move the display center frequency (seamless LO retune; no rebuild).\n"
    "\n"
    "Only the oscillator increment changes: its phase runs on and the filters keep their\n"
    "history. Pending samples are dropped, so the next frame holds only samples mixed at the\n"
    "new frequency. Changing span or RBW needs a new object.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "center : float\n"
    "    New display centre frequency (Hz).\n"
    "\n"
    "Returns\n"
    "-------\n"
    "None\n"
    "\n"
    "Examples\n"
    "--------\n"
    ">>> from quenra.analyzer import Specan\n"
    ">>> s = Specan(fs=2.048e6, span=200e3, rbw=500.0)\n"
    ">>> s.retune(50e3)\n"
    ">>> s.center\n"
    "50000.0\n";

// The lengths in the example are chosen so that the last None shows the drop: 3000 inputs leave
// about 375 decimated samples and 1200 more add about 150. Without the reset the sum of 525 would
// pass the 512 needed and a frame would come back.
static const char kResetDoc[] =
    "reset() -> None\n"
    "\n"
    "Drop pending samples and the running average; zero LO/filter\n"
    "history.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "None\n"
    "\n"
    "Examples\n"
    "--------\n"
    ">>> import numpy as np\n"
    ">>> from quenra.analyzer import Specan\n"
    ">>> s = Specan(fs=2.048e6, span=200e3, rbw=500.0)\n"
    ">>> s.execute(np.zeros(3000, dtype=np.complex64)) is None\n"
    "True\n"
    ">>> s.reset()\n"
    ">>> s.execute(np.zeros(1200, dtype=np.complex64)) is None\n"
    "True\n";

static const char kStateBytesDoc[] =
    "state_bytes() -> int\n"
    "\n"
    "Size in bytes of this object's serialized state.\n"
    "\n"
    "The length depends on the construction parameters (segment length, averages).\n"
    "\n"
    "Returns\n"
    "-------\n"
    "int\n"
    "    Length of the blob that get_state() returns.\n"
    "\n"
    "Examples\n"
    "--------\n"
    ">>> from quenra.analyzer import Specan\n"
    ">>> s = Specan(fs=2.048e6, span=200e3, rbw=500.0)\n"
    ">>> s.state_bytes() == len(s.get_state())\n"
    "True\n";

static const char kGetStateDoc[] =
    "get_state() -> bytes\n"
    "\n"
    "Serialize this object's mutable state to bytes.\n"
    "\n"
    "The blob excludes the construction parameters: it restores only into an object made with\n"
    "the same arguments. It is opaque, not a stable format across builds.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "bytes\n"
    "    state_bytes() bytes.\n"
    "\n"
    "Examples\n"
    "--------\n"
    ">>> from quenra.analyzer import Specan\n"
    ">>> blob = Specan(fs=2.048e6, span=200e3, rbw=500.0).get_state()\n"
    ">>> blob[:4]\n"
    "b'SPAN'\n";

static const char kSetStateDoc[] =
    "set_state(blob) -> None\n"
    "\n"
    "Restore mutable state from a `get_state()` blob.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "blob : bytes\n"
    "    A blob from get_state() of an object made with the same arguments.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "None\n"
    "\n"
    "Raises\n"
    "------\n"
    "TypeError\n"
    "    When blob is not bytes.\n"
    "ValueError\n"
    "    When its length differs from state_bytes() (\"state blob size mismatch\") or the core\n"
    "    refuses it (\"set_state rejected the blob\").\n"
    "\n"
    "Examples\n"
    "--------\n"
    ">>> import numpy as np\n"
    ">>> from quenra.analyzer import Specan\n"
    ">>> a = Specan(fs=2.048e6, span=200e3, rbw=500.0)\n"
    ">>> b = Specan(fs=2.048e6, span=200e3, rbw=500.0)\n"
    ">>> a.execute(np.ones(3000, dtype=np.complex64)) is None\n"
    "True\n"
    ">>> b.set_state(a.get_state())\n"
    ">>> b.get_state() == a.get_state()\n"
    "True\n";

static const char kDestroyDoc[] =
    "destroy() -> None\n"
    "\n"
    "Release the underlying C resources immediately.\n"
    "\n"
    "Idempotent: a second call does nothing. Afterwards every other method and property raises\n"
    "RuntimeError.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "None\n"
    "\n"
    "Examples\n"
    "--------\n"
    ">>> from quenra.analyzer import Specan\n"
    ">>> s = Specan(fs=2.048e6, span=200e3, rbw=500.0)\n"
    ">>> s.destroy()\n"
    ">>> s.destroy()\n"
    ">>> s.reset()\n"
    "Traceback (most recent call last):\n"
    "    ...\n"
    "RuntimeError: destroyed\n";

static const char kEnterDoc[] =
    "__enter__() -> Specan\n"
    "\n"
    "Enter a context manager, returning this object.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "Specan\n"
    "    This object.\n"
    "\n"
    "Examples\n"
    "--------\n"
    ">>> from quenra.analyzer import Specan\n"
    ">>> with Specan(fs=2.048e6, span=200e3, rbw=500.0) as s:\n"
    "...     s.display_size\n"
    "801\n";

static const char kExitDoc[] =
    "__exit__(exc_type, exc_value, traceback) -> None\n"
    "\n"
    "Exit a context manager, releasing the Specan.\n"
    "\n"
    "Equivalent to destroy(); never suppresses an exception. Its three arguments are ignored.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "exc_type, exc_value, traceback : object\n"
    "    Ignored.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "None\n"
    "\n"
    "Examples\n"
    "--------\n"
    ">>> from quenra.analyzer import Specan\n"
    ">>> with Specan(fs=2.048e6, span=200e3, rbw=500.0) as s:\n"
    "...     pass\n"
    ">>> s.n\n"
    "Traceback (most recent call last):\n"
    "    ...\n"
    "RuntimeError: destroyed\n";

// ---- Messages ---------------------------------------------------------------

static const char kMsgWindow[] = "window must be one of \"hann\", \"kaiser\", got '%s'";
// The one message for a failed creation: specan_create reports no cause, so invalid arguments and
// lack of memory look alike to the caller.
static const char kMsgCreate[] = "specan_create returned NULL";
// Also raised for an object whose __init__ never succeeded, since its core is null as well.
static const char kMsgDestroyed[] = "destroyed";
static const char kMsgBusy[] = "execute is running on this object in another thread";
static const char kMsgOutType[] = "out must be a writable, C-contiguous ndarray of the output dtype";
// The two numbers are the size of out, then the size needed, in the order that execute passes
// them.
static const char kMsgOutSize[] = "out has %zu elements, need >= %zu";
static const char kMsgStateType[] = "set_state expects bytes";
static const char kMsgStateSize[] = "state blob size mismatch";
static const char kMsgStateRejected[] = "set_state rejected the blob";
static const char kMsgSamples[] = "x must be an array of complex samples, not %.100s";

// ---- Record -----------------------------------------------------------------

typedef struct {
  // Must stay the first member: the casts between PyObject and SpecanObj rely on both starting at
  // the same address.
  PyObject_HEAD
  specan_t *core;  // null before a successful __init__ and after destroy
  // Set, under the interpreter lock, while execute runs without it: every
  // other call on the object then raises instead of touching the core.
  int busy;
} SpecanObj;

namespace {

// Owns one reference; releases it on every exit path.
class Ref {
 public:
  // Takes over the reference without adding one, so pass only a new reference; a borrowed one
  // would be released once too often. Null is allowed and marks a failed call.
  explicit Ref(PyObject *p = nullptr) : p_(p) {}
  // Not copyable: two owners of a single reference would both release it.
  Ref(const Ref &) = delete;
  Ref &operator=(const Ref &) = delete;
  // Runs on normal and early returns alike, so it needs the interpreter lock; no Ref may go out of
  // scope inside the unlocked section of run_unlocked.
  ~Ref() { Py_XDECREF(p_); }
  // Borrowed: the pointer is good only while this Ref, or another owner, holds the object.
  PyObject *get() const { return p_; }
  // An unchecked cast, for use only on results of NumPy array calls.
  PyArrayObject *array() const { return reinterpret_cast<PyArrayObject *>(p_); }
  // Gives the reference to the caller and leaves this Ref empty, so the destructor has nothing
  // left to release. Used to return a result to Python or to pass it to a call that steals it.
  PyObject *release() {
    PyObject *p = p_;
    p_ = nullptr;
    return p;
  }
  // False when the Python call that supplied the pointer failed; its exception is then already
  // set, so callers just return.
  explicit operator bool() const { return p_ != nullptr; }

 private:
  PyObject *p_;
};

// Unchecked: it counts on CPython passing only Specan instances to the slots, methods and getters
// of this type.
SpecanObj *as_specan(PyObject *self) { return reinterpret_cast<SpecanObj *>(self); }

// True, with RuntimeError set, while execute runs on the object in another
// thread.
bool refused_as_busy(const SpecanObj *obj) {
  // Sets the exception only when busy, so a false result leaves no error behind and the caller may
  // carry on.
  if (obj->busy) PyErr_SetString(PyExc_RuntimeError, kMsgBusy);
  return obj->busy != 0;
}

// The core of a live object that no execute is using, or null with
// RuntimeError set.
specan_t *usable_core(PyObject *self) {
  SpecanObj *obj = as_specan(self);
  // Tested before busy, so a destroyed object reports "destroyed". The core cannot be null while
  // busy is set, because destroy and __init__ both refuse a busy object.
  if (!obj->core) {
    PyErr_SetString(PyExc_RuntimeError, kMsgDestroyed);
    return nullptr;
  }
  if (refused_as_busy(obj)) return nullptr;
  return obj->core;
}

// The core for a read of its fixed configuration: only a destroyed object
// refuses (the configuration does not change while execute runs).
const specan_t *readable_core(PyObject *self) {
  // Reading without the busy test holds up because whatever could free, replace or retune the core
  // (destroy, __init__, retune) is itself refused while execute runs.
  const SpecanObj *obj = as_specan(self);
  if (!obj->core) PyErr_SetString(PyExc_RuntimeError, kMsgDestroyed);
  return obj->core;
}

// Runs the core with the interpreter lock released; busy guards the object
// meanwhile.
std::size_t run_unlocked(SpecanObj *obj, const cf32 *x, std::size_t n_in, float *out, std::size_t out_cap) {
  // Declared out here because the two thread macros open and close a brace block; a variable
  // declared between them would be gone before the return.
  std::size_t count;
  // Set before the lock is released and cleared after it is taken back, so other threads, which
  // read it under the lock, cannot find the core in use with busy still 0.
  obj->busy = 1;
  Py_BEGIN_ALLOW_THREADS
  count = specan_execute(obj->core, x, n_in, out, out_cap);
  Py_END_ALLOW_THREADS
  obj->busy = 0;
  return count;
}

// Tells whether results can be written straight into out. It sets no exception; execute does. A
// float64 array fails on the type, and a slice such as a[::2] of a float32 array fails on
// contiguity. Subclasses of ndarray pass the first test.
bool out_acceptable(PyObject *out) {
  if (!PyArray_Check(out)) return false;
  PyArrayObject *a = reinterpret_cast<PyArrayObject *>(out);
  // ISCARRAY: C-contiguous and writeable, and also aligned and in native
  // byte order, since otherwise a conversion would copy it and the results
  // would land in the copy.
  return PyArray_TYPE(a) == NPY_FLOAT32 && PyArray_ISCARRAY(a);
}

}  // namespace

// ---- new / init / dealloc ---------------------------------------------------

static PyObject *SpecanObj_new(PyTypeObject *type, PyObject *, PyObject *) {
  // On failure tp_alloc has already set MemoryError.
  PyObject *self = type->tp_alloc(type, 0);
  if (!self) return nullptr;
  // A null core lets an object made by __new__ alone be refused by the methods and deallocated
  // before any __init__ has run.
  as_specan(self)->core = nullptr;
  as_specan(self)->busy = 0;
  return self;
}

// "K" would keep only the low 64 bits of a larger int (2**64 + 1 became 1)
// and wrap negatives: an int that does not fit raises instead.
static int to_u64(PyObject *o, void *dst) {
  // Accepts ints and objects with __index__, such as NumPy integers. A float raises TypeError, so
  // navg=2.0 is refused rather than truncated. The return values follow the "O&" converter
  // protocol: 1 for success, 0 with an exception set.
  Ref index(PyNumber_Index(o));
  if (!index) return 0;
  const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  // All bits set is both the error value and the valid result for 2**64 - 1, so only a pending
  // exception tells them apart. For -1 or 2**64 an OverflowError is pending; for 2**64 - 1 nothing
  // is, and the value is stored.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return 0;
  *static_cast<unsigned long long *>(dst) = v;
  return 1;
}

// None would become one NaN sample and a byte container (bytes, bytearray,
// a memoryview of bytes) one real sample per byte: neither holds samples.
static bool refused_as_samples(PyObject *x) {
  // Text is refused here too. The bytes and bytearray tests settle those types without asking for
  // a buffer.
  bool refuse = x == Py_None || PyUnicode_Check(x) || PyBytes_Check(x) || PyByteArray_Check(x);
  // Arrays skip the format test, so a real float32 ndarray is still accepted and gets zero
  // imaginary parts. Lists offer no buffer and are left to NumPy's conversion. What remains is
  // memoryviews, array.array and the like.
  if (!refuse && !PyArray_Check(x) && PyObject_CheckBuffer(x)) {
    Py_buffer view;
    // Asks for the element format and allows strides and read-only memory, so that a sliced or
    // read-only view is judged by its format rather than refused for its layout.
    if (PyObject_GetBuffer(x, &view, PyBUF_RECORDS_RO) != 0) return true;  // its error stands
    // Complex elements are exported with a 'Z', as in "Zf" for complex64 and "Zd" for complex128.
    // A null format means plain unsigned bytes. A memoryview of real floats, with format "f", is
    // therefore refused as well.
    refuse = view.format == nullptr || std::strchr(view.format, 'Z') == nullptr;
    // Needed after each successful request: a bytearray, for one, cannot be resized while a view
    // of it is held.
    PyBuffer_Release(&view);
  }
  // The buffer failure above returns early, so this does not overwrite the exporter's own
  // exception.
  if (refuse) PyErr_Format(PyExc_TypeError, kMsgSamples, Py_TYPE(x)->tp_name);
  return refuse;
}

static int SpecanObj_init(PyObject *self, PyObject *args, PyObject *kwds) {
  // The names must keep the order of the format string and of the pointers passed below, and end
  // in null.
  static const char *kwlist[] = {"fs",         "span", "rbw",    "src_center", "center", "offset_db",
                                 "full_scale", "bits", "window", "navg",       nullptr};
  // Arguments the caller omits are not written by the parser, so the initial values here and on
  // the next two lines are the defaults; they have to agree with the signature in kClassDoc.
  double fs, span, rbw, src_center = 0.0, center = 0.0, offset_db = 0.0, full_scale = 1.0;
  unsigned long long bits = 0, navg = 1;
  const char *window = "kaiser";
  // Three doubles are required; after the bar come four doubles, bits, window and navg. Each "O&"
  // takes two C arguments, the converter and then its target. window points into the caller's str,
  // which args or kwds keep alive for the whole call.
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "ddd|ddddO&sO&", const_cast<char **>(kwlist), &fs, &span, &rbw,
                                   &src_center, &center, &offset_db, &full_scale, to_u64, &bits, &window, to_u64,
                                   &navg))
    return -1;
  SpecanObj *obj = as_specan(self);
  // Checked after parsing, because __float__ or __index__ of an argument can run Python code and
  // let another thread start execute. A null core is no obstacle: __init__ may bring a destroyed
  // object back to use.
  if (refused_as_busy(obj)) return -1;
  int window_kind;
  // The comparison is exact and case-sensitive: "Hann" raises ValueError.
  if (std::strcmp(window, "hann") == 0) {
    window_kind = WINDOW_HANN;
  } else if (std::strcmp(window, "kaiser") == 0) {
    window_kind = WINDOW_KAISER;
  } else {
    PyErr_Format(PyExc_ValueError, kMsgWindow, window);
    return -1;
  }
  // The new core is built before the old one is given up, so a failed second __init__ leaves the
  // object working with its former core and state.
  specan_t *core = specan_create(fs, span, rbw, src_center, center, offset_db, full_scale, bits, window_kind, navg);
  if (!core) {
    PyErr_SetString(PyExc_MemoryError, kMsgCreate);
    return -1;
  }
  // A second __init__ replaces the core; the first must not leak.
  specan_destroy(obj->core);
  obj->core = core;
  return 0;
}

static void SpecanObj_dealloc(PyObject *self) {
  // busy cannot be set here: a running execute call holds a reference to the object, so its count
  // cannot reach zero. The core is null after destroy() or when __init__ never succeeded.
  specan_destroy(as_specan(self)->core);
  Py_TYPE(self)->tp_free(self);
}

// ---- Methods ----------------------------------------------------------------

static PyObject *SpecanObj_execute(PyObject *self, PyObject *args, PyObject *kwds) {
  // Refuses a destroyed or busy object before the arguments are looked at, so such a call raises
  // RuntimeError even when its arguments are wrong too. The pointer is not kept, as the conversion
  // below may make it stale.
  if (!usable_core(self)) return nullptr;
  static const char *kwlist[] = {"x", "out", nullptr};
  PyObject *x = nullptr, *out = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|O", const_cast<char **>(kwlist), &x, &out)) return nullptr;
  if (refused_as_samples(x)) return nullptr;

  // An array that already fits is used in place, otherwise a converted copy is made. Without a
  // force-cast flag only safe casts of arrays are allowed, so a complex128 ndarray raises
  // TypeError. xa keeps the samples alive until the function returns.
  Ref xa(PyArray_FROM_OTF(x, NPY_COMPLEX64, NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED));
  if (!xa) return nullptr;
  // The conversion can run Python code (an __array__ method), which may have
  // destroyed or re-initialised the object: look at the core only now.
  specan_t *core = usable_core(self);
  if (!core) return nullptr;
  // Counts the elements over all axes: an input of shape (2, 2048) is 4096 samples, read row after
  // row.
  const std::size_t n_in = static_cast<std::size_t>(PyArray_SIZE(xa.array()));
  const cf32 *x_data = static_cast<const cf32 *>(PyArray_DATA(xa.array()));
  const std::size_t display = specan_execute_max_out(core);
  // The minimum for a caller's buffer: with a display size of 801, a block of 4096 samples needs
  // 4096 elements and a block of 64 needs 801. The branch that allocates its own result needs only
  // the display size.
  const std::size_t need = n_in > display ? n_in : display;

  if (out == Py_None) {
    // A frame is display values at most, whatever the input length: an
    // array of input size would be a large allocation per call, resized away.
    npy_intp dims[1] = {static_cast<npy_intp>(display)};
    // Null data makes NumPy allocate and own the memory, which the resize further down depends on.
    Ref result(PyArray_New(&PyArray_Type, 1, dims, NPY_FLOAT32, nullptr, nullptr, 0, 0, nullptr));
    if (!result) return nullptr;
    const std::size_t count =
        run_unlocked(as_specan(self), x_data, n_in, static_cast<float *>(PyArray_DATA(result.array())), display);
    if (count == 0) Py_RETURN_NONE;  // result and the input released on the way out
    // Shrinks the array so that no unwritten elements reach the caller.
    if (count < display) {
      npy_intp shape[1] = {static_cast<npy_intp>(count)};
      PyArray_Dims new_shape = {shape, 1};
      // The resize returns a new reference to None, not the array, so it needs an owner of its
      // own. The reference check is switched off; nothing else has seen this array yet.
      Ref none(PyArray_Resize(result.array(), &new_shape, 0, NPY_CORDER));
      if (!none) return nullptr;
    }
    return result.release();
  }

  // Both this test and the size test come before the core runs, so a refused out consumes no
  // samples and the call can be repeated with a proper buffer.
  if (!out_acceptable(out)) {
    PyErr_SetString(PyExc_TypeError, kMsgOutType);
    return nullptr;
  }
  // For an array that passed the test above this yields the same object with one more reference,
  // which later becomes the base of the returned view.
  Ref oa(PyArray_FROM_OTF(out, NPY_FLOAT32, NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED | NPY_ARRAY_WRITEABLE));
  if (!oa) return nullptr;
  if (oa.get() != out) {  // a copy would hide the results from the caller
    PyErr_SetString(PyExc_TypeError, kMsgOutType);
    return nullptr;
  }
  const std::size_t size = static_cast<std::size_t>(PyArray_SIZE(oa.array()));
  if (size < need) {
    PyErr_Format(PyExc_ValueError, kMsgOutSize, size, need);
    return nullptr;
  }
  float *out_data = static_cast<float *>(PyArray_DATA(oa.array()));
  // The core is told the real size of out, which may be larger than need; the view below covers
  // just the count values written.
  const std::size_t count = run_unlocked(as_specan(self), x_data, n_in, out_data, size);
  // No frame completed, so the caller gets None rather than an empty view; the samples have still
  // gone into the core.
  if (count == 0) Py_RETURN_NONE;
  npy_intp dims[1] = {static_cast<npy_intp>(count)};
  // Wraps memory that belongs to out, so the view does not free it and must not outlive it. If
  // this fails, oa releases its reference on return.
  Ref view(PyArray_New(&PyArray_Type, 1, dims, NPY_FLOAT32, nullptr, out_data, 0,
                       NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED | NPY_ARRAY_WRITEABLE, nullptr));
  if (!view) return nullptr;
  // The view keeps out alive; the reference passes to it even on failure.
  if (PyArray_SetBaseObject(view.array(), oa.release()) != 0) return nullptr;
  return view.release();
}

static PyObject *SpecanObj_execute_max_out(PyObject *self, PyObject *) {
  // Goes through usable_core, so unlike the display_size property it raises while execute runs in
  // another thread.
  const specan_t *core = usable_core(self);
  if (!core) return nullptr;
  return PyLong_FromSize_t(specan_execute_max_out(core));
}

static PyObject *SpecanObj_retune(PyObject *self, PyObject *args, PyObject *kwds) {
  // Puts the destroyed or busy error ahead of any complaint about the argument.
  if (!usable_core(self)) return nullptr;
  static const char *kwlist[] = {"center", nullptr};
  double center;
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "d", const_cast<char **>(kwlist), &center)) return nullptr;
  specan_t *core = usable_core(self);  // argument conversion may run Python code
  if (!core) return nullptr;
  specan_retune(core, center);
  Py_RETURN_NONE;
}

static PyObject *SpecanObj_reset(PyObject *self, PyObject *) {
  specan_t *core = usable_core(self);
  if (!core) return nullptr;
  specan_reset(core);
  Py_RETURN_NONE;
}

static PyObject *SpecanObj_state_bytes(PyObject *self, PyObject *) {
  const specan_t *core = usable_core(self);
  if (!core) return nullptr;
  return PyLong_FromSize_t(specan_state_bytes(core));
}

static PyObject *SpecanObj_get_state(PyObject *self, PyObject *) {
  const specan_t *core = usable_core(self);
  if (!core) return nullptr;
  // The size is taken from this very core, since it varies with the construction parameters.
  const std::size_t n = specan_state_bytes(core);
  // With a null source the bytes start uninitialised. Writing into a bytes object is allowed only
  // now, before any other code has seen it.
  PyObject *blob = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n));
  if (!blob) return nullptr;
  specan_get_state(core, PyBytes_AS_STRING(blob));
  return blob;
}

static PyObject *SpecanObj_set_state(PyObject *self, PyObject *blob) {
  specan_t *core = usable_core(self);
  if (!core) return nullptr;
  // bytes and its subclasses pass; a bytearray or memoryview raises TypeError.
  if (!PyBytes_Check(blob)) {
    PyErr_SetString(PyExc_TypeError, kMsgStateType);
    return nullptr;
  }
  // This has to come first: specan_set_state receives only a pointer, so it cannot tell how long
  // the blob is.
  if (static_cast<std::size_t>(PyBytes_GET_SIZE(blob)) != specan_state_bytes(core)) {
    PyErr_SetString(PyExc_ValueError, kMsgStateSize);
    return nullptr;
  }
  // Any nonzero result counts as a refusal and becomes ValueError.
  if (specan_set_state(core, PyBytes_AS_STRING(blob)) != 0) {
    PyErr_SetString(PyExc_ValueError, kMsgStateRejected);
    return nullptr;
  }
  Py_RETURN_NONE;
}

static PyObject *SpecanObj_destroy(PyObject *self, PyObject *) {
  SpecanObj *obj = as_specan(self);
  // Freeing the core while another thread computes with it would pull the memory from under that
  // thread, so the caller gets RuntimeError and the core stays.
  if (refused_as_busy(obj)) return nullptr;
  if (obj->core) {
    specan_destroy(obj->core);
    // The null is what makes a second destroy() harmless, makes later calls raise, and keeps
    // dealloc from freeing the core again.
    obj->core = nullptr;
  }
  Py_RETURN_NONE;
}

static PyObject *SpecanObj_enter(PyObject *self, PyObject *) {
  // The caller receives a reference of its own. There is no check of the core, so entering a
  // destroyed object succeeds and the first use inside the block raises.
  Py_INCREF(self);
  return self;
}

// Returns None, which is false, so an exception from the with block carries on. If execute is
// still running in another thread this raises RuntimeError and the core is not released.
static PyObject *SpecanObj_exit(PyObject *self, PyObject *) { return SpecanObj_destroy(self, nullptr); }

// ---- Getters ----------------------------------------------------------------

static PyObject *to_python(double v) { return PyFloat_FromDouble(v); }
// Together with the overload above this picks the Python type from the field's C++ type: double
// becomes float, std::size_t becomes int. A field of type int would fit both equally and fail to
// compile, so it needs an overload of its own.
static PyObject *to_python(std::size_t v) { return PyLong_FromSize_t(v); }

// A property reading one configuration field of the core.
template <auto Field>
static PyObject *Specan_get_field(PyObject *self, void *) {
  const specan_t *core = readable_core(self);
  // Field is a pointer to member fixed at compile time, so each table entry gets its own getter. A
  // null core means the exception is already set.
  return core ? to_python(core->*Field) : nullptr;
}

static PyObject *Specan_get_rbw(PyObject *self, void *) {
  const specan_t *core = readable_core(self);
  return core ? PyFloat_FromDouble(qn::specan_realised_rbw(core)) : nullptr;
}

// ---- Tables -----------------------------------------------------------------

static PyMethodDef SpecanObj_methods[] = {
    {"execute", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(SpecanObj_execute)),
     METH_VARARGS | METH_KEYWORDS, kExecuteDoc},
    {"execute_max_out", SpecanObj_execute_max_out, METH_NOARGS, kExecuteMaxOutDoc},
    {"retune", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(SpecanObj_retune)),
     METH_VARARGS | METH_KEYWORDS, kRetuneDoc},
    {"reset", SpecanObj_reset, METH_NOARGS, kResetDoc},
    {"state_bytes", SpecanObj_state_bytes, METH_NOARGS, kStateBytesDoc},
    {"get_state", SpecanObj_get_state, METH_NOARGS, kGetStateDoc},
    {"set_state", SpecanObj_set_state, METH_O, kSetStateDoc},
    {"destroy", SpecanObj_destroy, METH_NOARGS, kDestroyDoc},
    {"__enter__", SpecanObj_enter, METH_NOARGS, kEnterDoc},
    {"__exit__", SpecanObj_exit, METH_VARARGS, kExitDoc},
    {nullptr, nullptr, 0, nullptr},
};

// The null setters make these attributes read-only; center changes only through retune() or a new
// __init__. The row of nulls ends the table and must stay last.
static PyGetSetDef Specan_getset[] = {
    {"fs_out", Specan_get_field<&specan_t::fs_out>, nullptr, "Decimated rate, Hz (= span·1.28, ≤ fs_in).\n", nullptr},
    {"span", Specan_get_field<&specan_t::span>, nullptr, "Display span, Hz.\n", nullptr},
    {"rbw", Specan_get_rbw, nullptr, "Requested resolution bandwidth, Hz.\n", nullptr},
    {"center", Specan_get_field<&specan_t::center>, nullptr, "Display center frequency, Hz.\n", nullptr},
    {"beta", Specan_get_field<&specan_t::beta>, nullptr, "Kaiser beta realising rbw.\n", nullptr},
    {"n", Specan_get_field<&specan_t::n>, nullptr, "Segment / window length (samples).\n", nullptr},
    {"nfft", Specan_get_field<&specan_t::nfft>, nullptr, "Zero-padded transform length.\n", nullptr},
    {"navg", Specan_get_field<&specan_t::navg>, nullptr, "Segments averaged per emitted frame.\n", nullptr},
    {"display_size", Specan_get_field<&specan_t::display_size>, nullptr, "Display size.\n", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- Type -------------------------------------------------------------------

// Designated slots; every slot not named stays zero, as CPython expects.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
static PyTypeObject SpecanObjType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "analyzer.Specan",
    .tp_basicsize = sizeof(SpecanObj),
    .tp_itemsize = 0,
    .tp_dealloc = SpecanObj_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = kClassDoc,
    .tp_methods = SpecanObj_methods,
    .tp_getset = Specan_getset,
    .tp_init = SpecanObj_init,
    .tp_new = SpecanObj_new,
};
#pragma GCC diagnostic pop

// ---- Module -----------------------------------------------------------------

static PyModuleDef analyzer_moduledef = {
    PyModuleDef_HEAD_INIT, "analyzer", kModuleDoc, -1, nullptr, nullptr, nullptr, nullptr, nullptr,
};

PyMODINIT_FUNC PyInit_analyzer(void) {
  // NumPy's C-API import: numpy._core._multiarray_umath (numpy.core before
  // NumPy 2), its _ARRAY_API table, ABI, feature level and byte order;
  // returns NULL with ImportError on failure.
  import_array();
  // Fills in the slots inherited from object and must succeed before the type is exposed or an
  // instance is made.
  if (PyType_Ready(&SpecanObjType) < 0) return nullptr;
  PyObject *module = PyModule_Create(&analyzer_moduledef);
  if (!module) return nullptr;
  // PyModule_AddObject takes over a reference only when it succeeds. This extra one is for it to
  // take, and on failure it must be given back here, along with the module.
  Py_INCREF(&SpecanObjType);
  if (PyModule_AddObject(module, "Specan", reinterpret_cast<PyObject *>(&SpecanObjType)) < 0) {
    Py_DECREF(&SpecanObjType);
    Py_DECREF(module);
    return nullptr;
  }
  // By now the module owns its reference to the Specan type, so on failure dropping the module is
  // enough; the exception set by the call is what the import reports.
  if (quenra_add_analyser_type(module) < 0) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}
