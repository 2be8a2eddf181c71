"""The quenra.analyzer extension: the Specan class, its edge cases and
its safety around the released interpreter lock."""

import ctypes
import doctest
import gc
import re
import shutil
import subprocess
import sys
import threading
import time
import tracemalloc
from pathlib import Path

import numpy as np
import pytest

from quenra import analyzer
from quenra.analyzer import Specan

HEADER = Path(__file__).resolve().parents[2] / "include" / "quenra" / "quenra.h"


def make(**kw):
    args = dict(fs=2.048e6, span=200e3, rbw=500.0)
    args.update(kw)
    return Specan(**args)


def zeros(n):
    return np.zeros(n, dtype=np.complex64)


def noise(n, seed):
    rng = np.random.default_rng(seed)
    return (rng.uniform(-1, 1, n) + 1j * rng.uniform(-1, 1, n)).astype(np.complex64)


# ---- construction and properties ------------------------------------------


def test_worked_values():
    s = make()
    assert (s.fs_out, s.n, s.nfft, s.display_size) == (256000.0, 512, 1024, 801)
    assert (s.beta, s.rbw, s.span, s.center, s.navg) == (0.0, 500.0, 200e3, 0.0, 1)
    assert s.execute_max_out() == 801
    assert isinstance(s.n, int) and isinstance(s.fs_out, float)


def test_rbw_property_is_the_realised_bandwidth():
    kaiser = make(rbw=300.0)
    assert kaiser.beta > 0.0 and kaiser.display_size == 1601
    assert kaiser.rbw == pytest.approx(300.0, abs=0.01)
    hann = make(rbw=300.0, window="hann")
    assert hann.beta == 0.0
    assert hann.rbw == pytest.approx(1.5 * 256000.0 / 1024, rel=2e-3)


@pytest.mark.parametrize(
    "kw",
    [
        dict(fs=0.0),
        dict(span=-1.0),
        dict(rbw=0.0),
        dict(navg=0),
        dict(full_scale=0.0),
        dict(rbw=float("nan")),
        dict(fs=float("inf")),
        dict(rbw=1e-300),
        dict(bits=65),
        dict(navg=2**55),  # n * navg would wrap to 0
        dict(full_scale=float("nan")),
        dict(full_scale=1e20),
        dict(full_scale=1e-25),
    ],
    ids=repr,
)
def test_invalid_arguments_raise_memory_error(kw):
    with pytest.raises(MemoryError, match="^specan_create returned NULL$"):
        make(**kw)


@pytest.mark.parametrize(
    "kw",
    [dict(navg=2**64 + 1), dict(bits=2**64 + 8), dict(navg=-1), dict(bits=-1), dict(navg=2**64)],
    ids=repr,
)
def test_integers_that_do_not_fit_raise_overflow_error(kw):
    # Truncated to 64 bits these became navg 1 and bits 8: a silently
    # different analyser.
    with pytest.raises(OverflowError):
        make(**kw)


def test_integer_like_arguments_keep_working():
    s = make(navg=np.uint64(3), bits=np.int16(12))
    assert s.navg == 3
    assert make(navg=True).navg == 1
    with pytest.raises(TypeError):
        make(navg=2.0)


@pytest.mark.parametrize(
    "x",
    [None, bytearray(64), bytes(64), memoryview(bytearray(64)), memoryview(bytes(16)).cast("H")],
    ids=["None", "bytearray", "bytes", "memoryview of bytes", "memoryview of u16"],
)
def test_none_and_raw_buffers_are_not_samples(x):
    # None fed one NaN sample; a byte buffer fed one real sample per byte.
    s = make(rbw=50e3)
    with pytest.raises(TypeError, match="x must be an array of complex samples"):
        s.execute(x)
    # Nothing was consumed: a whole block still makes exactly one frame.
    assert s.execute(np.zeros(s.n * s.navg * 8, np.complex64)) is not None


def test_complex_sample_containers_are_still_accepted():
    s = make(rbw=50e3)
    block = np.full(s.n * s.navg * 8, 0.5 + 0.25j, np.complex64)
    want = make(rbw=50e3).execute(block)
    assert np.array_equal(s.execute(memoryview(block)), want)
    assert np.array_equal(make(rbw=50e3).execute(block.tolist()), want)


def test_unknown_window_names_both_choices():
    with pytest.raises(ValueError) as e:
        make(window="blackman")
    assert str(e.value) == "window must be one of \"hann\", \"kaiser\", got 'blackman'"


def test_property_docstrings():
    docs = {
        "fs_out": "Decimated rate, Hz (= span·1.28, ≤ fs_in).\n",
        "span": "Display span, Hz.\n",
        "rbw": "Requested resolution bandwidth, Hz.\n",
        "center": "Display center frequency, Hz.\n",
        "beta": "Kaiser beta realising rbw.\n",
        "n": "Segment / window length (samples).\n",
        "nfft": "Zero-padded transform length.\n",
        "navg": "Segments averaged per emitted frame.\n",
        "display_size": "Display size.\n",
    }
    for name, doc in docs.items():
        assert getattr(Specan, name).__doc__ == doc
        with pytest.raises(AttributeError):
            setattr(make(), name, 1)


def test_init_twice_replaces_the_core_without_leaking():
    s = make()
    s.__init__(fs=1.024e6, span=200e3, rbw=2e3)
    assert s.display_size == 201
    # A leaked core of this size (a 2^17-point segment) would show in the RSS.
    rss = _rss_bytes()
    for _ in range(40):
        s.__init__(fs=2.048e6, span=200e3, rbw=2.0, window="hann")
    assert _rss_bytes() - rss < 150 * 2**20
    assert s.n == 2**17


def _rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


def test_failed_init_keeps_the_previous_core():
    s = make()
    with pytest.raises(MemoryError):
        s.__init__(fs=0.0, span=1.0, rbw=1.0)
    assert s.display_size == 801


# ---- execute ----------------------------------------------------------------


def test_frames_need_a_whole_block():
    s = make()
    assert s.execute(zeros(64)) is None
    frame = s.execute(zeros(65536))
    assert frame.shape == (801,) and frame.dtype == np.float32
    assert np.all(frame == -200.0)
    assert Specan(fs=1.024e6, span=200e3, rbw=2e3).execute(np.ones(4096, np.complex64)).shape == (201,)


def test_input_is_one_flat_stream_of_any_shape_and_byte_order():
    x = noise(65536, 1)
    want = make().execute(x)
    assert np.array_equal(make().execute(x.reshape(256, 256)), want)
    assert np.array_equal(make().execute(x.astype(">c8")), want)
    assert np.array_equal(make().execute(x[::1].tolist()), want)
    misaligned = np.frombuffer(b"\0" + x.tobytes(), dtype=np.complex64, count=x.size, offset=1)
    assert not misaligned.flags.aligned
    assert np.array_equal(make().execute(misaligned), want)


@pytest.mark.parametrize(
    "x",
    [np.array(["a", "b"]), np.array([{}, {}], dtype=object), np.zeros(8), "text"],
    ids=["strings", "objects", "float64 (unsafe cast)", "str"],
)
def test_inputs_that_cannot_be_cast_raise(x):
    with pytest.raises((TypeError, ValueError)):
        make().execute(x)


def test_out_receives_the_frame_and_the_result_views_it():
    x = noise(65536, 2)
    want = make().execute(x)
    out = np.full(70000, 7.0, dtype=np.float32)
    got = make().execute(x, out=out)
    assert got.base is out and got.shape == (801,)
    assert np.shares_memory(got, out)
    assert np.array_equal(got, want) and np.array_equal(out[:801], want)
    assert np.all(out[801:] == 7.0)
    assert make().execute(zeros(10), out) is None


def test_out_needs_room_for_the_display_and_the_input():
    s = make()
    with pytest.raises(ValueError, match=r"^out has 10 elements, need >= 801$"):
        s.execute(zeros(64), out=np.empty(10, np.float32))
    with pytest.raises(ValueError, match=r"^out has 801 elements, need >= 65536$"):
        s.execute(zeros(65536), out=np.empty(801, np.float32))


def _misaligned_f4(n):
    buf = np.zeros(4 * n + 1, dtype=np.uint8)
    return buf[1:].view(np.float32)


@pytest.mark.parametrize(
    "out",
    [
        np.empty(1000, np.float64),
        np.empty((1000, 2), np.float32)[:, 0],
        np.empty(1000, ">f4"),  # would be converted: results would land in a copy
        _misaligned_f4(1000),  # likewise
        [0.0] * 1000,
        "out",
    ],
    ids=["float64", "strided", "big-endian", "misaligned", "list", "str"],
)
def test_unusable_out_raises_type_error(out):
    with pytest.raises(TypeError) as e:
        make().execute(zeros(64), out=out)
    assert str(e.value) == "out must be a writable, C-contiguous ndarray of the output dtype"


def test_read_only_out_raises_type_error():
    out = np.empty(1000, np.float32)
    out.flags.writeable = False
    with pytest.raises(TypeError, match="^out must be a writable"):
        make().execute(zeros(64), out=out)


def test_short_calls_leak_nothing():
    s = make()
    out = np.empty(1000, np.float32)
    x = zeros(8)
    refs = sys.getrefcount(out), sys.getrefcount(x)
    for _ in range(100):
        assert s.execute(x) is None
        assert s.execute(x, out) is None
    assert (sys.getrefcount(out), sys.getrefcount(x)) == refs
    gc.collect()
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        for _ in range(20000):
            s.execute(x)
            s.execute(x, out)
        grown = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    assert grown < 100_000  # a leaked result array per call would be megabytes


def test_view_keeps_out_alive():
    out = np.zeros(9000, np.float32)
    view = make().execute(zeros(8192), out)
    del out
    gc.collect()
    assert view.shape == (801,) and np.all(view == -200.0)


# ---- retune, reset, state ----------------------------------------------------


def test_retune_and_reset_need_a_whole_new_block():
    s = make()
    assert s.execute(zeros(4000)) is None
    s.retune(50e3)
    assert s.center == 50e3
    assert s.execute(zeros(200)) is None  # 4200 inputs would have completed a block
    s.reset()
    assert s.execute(zeros(4000)) is None
    assert s.execute(zeros(200)) is not None
    s.retune(center=-1e3)
    assert s.center == -1e3


def test_state_round_trip_continues_identically():
    a, b = make(navg=2), make(navg=2)
    a.execute(noise(5000, 3))
    b.execute(noise(777, 4))
    b.set_state(a.get_state())
    assert b.get_state() == a.get_state()
    x = noise(20000, 5)
    fa, fb = a.execute(x), b.execute(x)
    assert fa is not None and np.array_equal(fa, fb)
    assert a.state_bytes() == len(a.get_state())


def test_set_state_errors():
    s = make()
    blob = s.get_state()
    with pytest.raises(TypeError, match="^set_state expects bytes$"):
        s.set_state(bytearray(blob))
    with pytest.raises(ValueError, match="^state blob size mismatch$"):
        s.set_state(blob[:-1])
    with pytest.raises(ValueError, match="^set_state rejected the blob$"):
        s.set_state(b"XPAN" + blob[4:])
    with pytest.raises(ValueError, match="^state blob size mismatch$"):
        make(navg=3).set_state(blob)


# ---- lifecycle -----------------------------------------------------------------

PROPERTIES = ["fs_out", "span", "rbw", "center", "beta", "n", "nfft", "navg", "display_size"]
CALLS = {
    "execute": lambda s: s.execute(zeros(4)),
    "execute_max_out": lambda s: s.execute_max_out(),
    "retune": lambda s: s.retune(1.0),
    "retune (bad argument)": lambda s: s.retune("not a number"),
    "reset": lambda s: s.reset(),
    "state_bytes": lambda s: s.state_bytes(),
    "get_state": lambda s: s.get_state(),
    "set_state": lambda s: s.set_state(b""),
}


def test_destroyed_object_raises_runtime_error():
    s = make()
    s.destroy()
    s.destroy()
    for name in PROPERTIES:
        with pytest.raises(RuntimeError, match="^destroyed$"):
            getattr(s, name)
    for name, call in CALLS.items():
        with pytest.raises(RuntimeError, match="^destroyed$"):
            call(s)
    assert s.__enter__() is s
    assert s.__exit__(None, None, None) is None


def test_context_manager_destroys_and_never_suppresses():
    with make() as s:
        assert s.display_size == 801
    with pytest.raises(RuntimeError, match="^destroyed$"):
        s.n
    with pytest.raises(KeyError):
        with make() as t:
            raise KeyError("kept")
    with pytest.raises(RuntimeError):
        t.reset()


def test_not_subclassable():
    with pytest.raises(TypeError):

        class Sub(Specan):
            pass


# ---- threads -------------------------------------------------------------------


def test_execute_releases_the_lock_and_the_object_is_guarded_meanwhile():
    """Thread A keeps one object in execute; the main thread, running Python
    code meanwhile, finds that object busy while a second object runs its
    own execute to completion: the two calls overlap."""
    a, b = make(), make()
    big = noise(1 << 21, 6)
    small = noise(70000, 7)
    calls_done = [0]
    overlapped = threading.Event()
    errors = []

    def worker():
        try:
            for _ in range(50):
                if overlapped.is_set():
                    return
                a.execute(big)
                calls_done[0] += 1
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    def busy(obj):
        try:
            obj.state_bytes()
            return False
        except RuntimeError as exc:
            assert "another thread" in str(exc)
            return True

    t = threading.Thread(target=worker)
    t.start()
    try:
        while t.is_alive() and not overlapped.is_set():
            seen = calls_done[0]
            if not busy(a):
                continue
            frame = b.execute(small)
            if busy(a) and calls_done[0] == seen:
                assert frame is not None
                overlapped.set()
    finally:
        overlapped.set()
        t.join()
    assert not errors
    assert overlapped.is_set() and calls_done[0] < 50


def test_busy_object_refuses_every_other_call():
    args = dict(fs=2.048e6, span=200e3, rbw=500.0)
    a = Specan(**args)
    big = noise(1 << 21, 8)
    done = threading.Event()

    def worker():
        while not done.is_set():
            try:
                a.execute(big)
            except RuntimeError:  # destroyed by a call that won a race; re-made below
                pass

    def busy():
        try:
            a.state_bytes()
            return False
        except RuntimeError as exc:
            return "another thread" in str(exc)

    calls = {name: call for name, call in CALLS.items() if name != "retune (bad argument)"}
    calls["destroy"] = lambda s: s.destroy()
    calls["__exit__"] = lambda s: s.__exit__(None, None, None)
    calls["__init__"] = lambda s: s.__init__(**args)
    refused = {}
    interval = sys.getswitchinterval()
    # A long switch interval keeps the lock with this thread from the busy
    # check to the call, so the worker cannot finish in between.
    sys.setswitchinterval(2.0)
    t = threading.Thread(target=worker)
    t.start()
    try:
        give_up = time.monotonic() + 20.0  # a bound for a broken build, not a speed check
        for name, call in calls.items():
            while time.monotonic() < give_up:
                if not busy():
                    time.sleep(0.001)  # lets the worker into execute
                    continue
                try:
                    call(a)
                except RuntimeError as exc:
                    refused[name] = str(exc)
                    break
                except ValueError:
                    pass
                while True:  # the worker had just finished: repair and retry
                    try:
                        a.__init__(**args)
                        break
                    except RuntimeError:
                        time.sleep(0.001)
            if name not in refused:
                break  # never caught busy: the assertion below reports it
    finally:
        sys.setswitchinterval(interval)
        done.set()
        t.join()
    assert set(refused) == set(calls)
    assert all(msg == "execute is running on this object in another thread" for msg in refused.values())
    assert a.display_size == 801


def test_two_threads_on_two_objects_match_sequential_results():
    xs = [noise(300000, 9), noise(300000, 10)]
    want = [make(navg=4).execute(x) for x in xs]
    got = [None, None]

    def run(i):
        s = make(navg=4)
        for _ in range(3):
            got[i] = s.execute(xs[i])
            s.reset()

    threads = [threading.Thread(target=run, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for w, g in zip(want, got):
        assert np.array_equal(w, g)


# ---- docstrings and the library ----------------------------------------------


def _documented():
    yield "analyzer", analyzer.__doc__
    yield "Specan", Specan.__doc__
    for name, member in vars(Specan).items():
        if callable(member) and getattr(member, "__doc__", None) and name not in ("__init__", "__new__"):
            yield "Specan." + name, member.__doc__


@pytest.mark.parametrize("name,doc", list(_documented()), ids=[n for n, _ in _documented()])
def test_docstring_examples_run(name, doc):
    assert ">>>" in doc, name + " has no example"
    for section in ("Examples\n--------",):
        assert section in doc
    test = doctest.DocTestParser().get_doctest(doc, {}, name, None, 0)
    report = []
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    runner.run(test, out=report.append)
    assert runner.failures == 0, "".join(report)


def test_method_docstrings_have_numpy_sections():
    for name, doc in _documented():
        if name.startswith("Specan."):
            assert "Returns\n-------" in doc, name
    assert Specan.__doc__.startswith("Create a natural-parameter spectrum analyzer.")
    assert Specan.execute.__doc__.startswith(
        "execute(x, out) -> ndarray\n\nMix, decimate, average; return one DC-centred dB display frame, or\nNone."
    )


def test_extension_carries_the_whole_c_interface():
    lib = ctypes.CDLL(analyzer.__file__)
    text = re.sub(r"^#.*$", "", HEADER.read_text(), flags=re.M)
    names = set(re.findall(r"QN_API[^;(]*?[ *]([A-Za-z_]\w*)\s*[(\[]", text))
    assert {"specan_create", "ddc_execute", "lo_sin_lut", "psd_create"} <= names
    missing = sorted(n for n in names if not hasattr(lib, n))
    assert not missing
    lib.specan_create.restype = ctypes.c_void_p
    lib.specan_create.argtypes = [ctypes.c_double] * 7 + [ctypes.c_uint64, ctypes.c_int, ctypes.c_uint64]
    lib.specan_execute_max_out.restype = ctypes.c_size_t
    lib.specan_execute_max_out.argtypes = [ctypes.c_void_p]
    lib.specan_destroy.argtypes = [ctypes.c_void_p]
    core = lib.specan_create(2.048e6, 200e3, 500.0, 0.0, 0.0, 0.0, 1.0, 0, 1, 1)
    assert core and lib.specan_execute_max_out(core) == 801
    lib.specan_destroy(core)


@pytest.mark.skipif(shutil.which("readelf") is None, reason="readelf not installed")
def test_extension_is_not_linked_to_libpython():
    dynamic = subprocess.run(["readelf", "-d", analyzer.__file__], capture_output=True, text=True, check=True)
    assert "libpython" not in dynamic.stdout
