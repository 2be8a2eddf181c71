"""Reference and memory safety of quenra.analyzer.Specan.

Many thousand create / execute / get_state / set_state / destroy cycles and
every error path must neither leak references nor grow the process: Python
objects are counted with tracemalloc (NumPy reports its data buffers there
too), the C core's memory shows in the resident set. Allocation failures of
the interpreter are injected with _testcapi where it is available; those of the
C core are covered by the C allocation-failure loop over specan_create and
specan_execute (tests/reliability), since the release library carries no
test hooks.
"""

from __future__ import annotations

import gc
import sys
import threading
import time
import tracemalloc

import numpy as np
import pytest

analyzer = pytest.importorskip("quenra.analyzer")
Specan = analyzer.Specan

SMALL = dict(fs=1.024e6, span=200e3, rbw=2e3)  # n = 128, display 201, frame after 512 inputs


def rss_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


def traced_growth(fn, rounds: int) -> int:
    """Bytes still held (by Python and NumPy) after `rounds` calls, warm start."""
    for _ in range(50):
        fn()
    gc.collect()
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        for _ in range(rounds):
            fn()
        gc.collect()
        return tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()


def rss_growth(fn, rounds: int) -> int:
    for _ in range(50):
        fn()
    gc.collect()
    before = rss_bytes()
    for _ in range(rounds):
        fn()
    gc.collect()
    return rss_bytes() - before


def expect_error(exc, fn, *args, **kwargs):
    with pytest.raises(exc):
        fn(*args, **kwargs)


def full_cycle():
    s = Specan(**SMALL, center=10e3, navg=2)
    x = np.ones(300, np.complex64)
    assert s.execute(x) is None
    frame = s.execute(np.ones(900, np.complex64))
    assert frame is not None and frame.shape == (201,)
    out = np.empty(1000, np.float32)
    s.execute(x, out)
    blob = s.get_state()
    s.set_state(blob)
    s.retune(-5e3)
    s.reset()
    with s:
        pass
    s.destroy()
    s.destroy()


def every_error_path():
    expect_error(ValueError, Specan, **SMALL, window="blackman")
    expect_error(MemoryError, Specan, fs=0.0, span=200e3, rbw=2e3)
    expect_error(MemoryError, Specan, **SMALL, navg=0)
    # Extremes that wrap or overflow inside the core are refused, not run.
    for extreme in (dict(navg=2**55), dict(bits=65), dict(full_scale=float("inf"))):
        expect_error(MemoryError, Specan, **SMALL, **extreme)
    # Integers beyond 64 bits, negative ones included, are refused before the core.
    for extreme in (dict(navg=-1), dict(bits=-1), dict(navg=2**64 + 1), dict(bits=2**64 + 8)):
        expect_error(OverflowError, Specan, **SMALL, **extreme)
    expect_error(MemoryError, Specan, fs=float("nan"), span=1e3, rbw=1.0)
    expect_error(MemoryError, Specan, fs=1e6, span=1e5, rbw=1e-300)
    expect_error(TypeError, Specan, "fast", 1.0, 1.0)
    expect_error(TypeError, Specan, **SMALL, window=3)
    s = Specan(**SMALL)
    for not_samples in (None, bytearray(64)):
        expect_error(TypeError, s.execute, not_samples)
    x = np.zeros(64, np.complex64)
    expect_error(TypeError, s.execute, x, np.empty(1000, np.float64))
    expect_error(TypeError, s.execute, x, np.empty((1000, 2), np.float32)[:, 0])
    expect_error(TypeError, s.execute, x, [0.0] * 1000)
    ro = np.empty(1000, np.float32)
    ro.flags.writeable = False
    expect_error(TypeError, s.execute, x, ro)
    expect_error(ValueError, s.execute, x, np.empty(10, np.float32))
    expect_error(TypeError, s.execute, np.zeros(8, np.complex128))  # NumPy refuses the cast
    expect_error((TypeError, ValueError), s.execute, "not samples")
    expect_error(TypeError, s.execute)
    expect_error(TypeError, s.set_state, bytearray(s.state_bytes()))
    expect_error(TypeError, s.set_state, "text")
    expect_error(ValueError, s.set_state, bytes(s.state_bytes() - 1))
    expect_error(ValueError, s.set_state, bytes(s.state_bytes()))
    expect_error(TypeError, s.retune, "here")
    s.destroy()
    expect_error(RuntimeError, s.execute, x)
    expect_error(RuntimeError, s.retune, 0.0)
    expect_error(RuntimeError, s.reset)
    expect_error(RuntimeError, s.get_state)
    expect_error(RuntimeError, s.set_state, b"")
    expect_error(RuntimeError, s.state_bytes)
    expect_error(RuntimeError, s.execute_max_out)
    for name in ("fs_out", "span", "rbw", "center", "beta", "n", "nfft", "navg", "display_size"):
        expect_error(RuntimeError, getattr, s, name)


def test_cycles_and_error_paths_hold_no_python_memory():
    assert traced_growth(full_cycle, 3000) < 256 * 1024
    assert traced_growth(every_error_path, 2000) < 256 * 1024


def test_cycles_and_reinit_grow_no_resident_memory():
    assert rss_growth(full_cycle, 3000) < 16 << 20
    s = Specan(**SMALL)
    # A second __init__ replaces the core; the first one must be freed.
    big = dict(fs=2.048e6, span=200e3, rbw=300.0, navg=4)  # a core of well over 100 KiB
    assert rss_growth(lambda: s.__init__(**big), 1000) < 16 << 20
    s.destroy()


def test_short_executes_release_their_arrays():
    s = Specan(**SMALL)
    x = np.zeros(16, np.complex64)
    out = np.empty(1000, np.float32)
    x_refs, out_refs = sys.getrefcount(x), sys.getrefcount(out)

    def short_calls():
        s.reset()  # never enough pending for a frame
        assert s.execute(x) is None
        assert s.execute(x, out) is None

    assert traced_growth(short_calls, 20000) < 256 * 1024
    assert sys.getrefcount(x) == x_refs
    assert sys.getrefcount(out) == out_refs
    s.destroy()


def test_frames_keep_out_alive_and_nothing_more():
    s = Specan(**SMALL)
    out = np.empty(1000, np.float32)
    refs = sys.getrefcount(out)
    views = [s.execute(np.ones(512, np.complex64), out) for _ in range(100)]
    assert all(v is not None and v.base is out for v in views)
    assert sys.getrefcount(out) == refs + 100
    del views
    gc.collect()
    assert sys.getrefcount(out) == refs
    blob = s.get_state()
    blob_refs = sys.getrefcount(blob)
    for _ in range(1000):
        s.set_state(blob)
    assert sys.getrefcount(blob) == blob_refs
    s.destroy()


def test_out_in_foreign_byte_order_is_refused():
    s = Specan(**SMALL)
    swapped = np.empty(1000, np.dtype(np.float32).newbyteorder())
    expect_error(TypeError, s.execute, np.ones(512, np.complex64), swapped)
    s.destroy()


BUSY = "execute is running on this object in another thread"
CONFIG = ("fs_out", "span", "rbw", "center", "beta", "n", "nfft", "navg", "display_size")


def test_methods_refuse_while_another_thread_executes():
    # execute runs without the interpreter lock: every other call that uses
    # the core is refused meanwhile, with one message; reads of the fixed
    # configuration are not, and nothing is refused once execute is done.
    cfg = dict(fs=2.048e6, span=200e3, rbw=300.0, navg=8)
    s = Specan(**cfg)
    x = np.ones(1 << 22, np.complex64)
    blob = s.get_state()
    config = {k: getattr(s, k) for k in CONFIG}
    calls = {"reset": s.reset, "set_state": lambda: s.set_state(blob), "get_state": s.get_state,
             "state_bytes": s.state_bytes, "execute": lambda: s.execute(x[:64]),
             "init": lambda: s.__init__(**cfg), "destroy": s.destroy}
    refused = dict.fromkeys(calls, 0)
    other, reads, main_errors = [], [], []
    all_refused = threading.Event()
    started = threading.Condition()
    rounds = [0]  # executes begun by the main thread

    def worker():
        seen = 0
        while not all_refused.is_set():
            for name, call in calls.items():
                try:
                    call()
                    if name == "destroy":
                        s.__init__(**cfg)  # done between two executes: bring the object back
                    with started:  # went through between two executes: wait for the next one
                        started.wait_for(lambda: rounds[0] > seen or all_refused.is_set())
                        seen = rounds[0]
                except RuntimeError as e:
                    if str(e) == BUSY:
                        refused[name] += 1
                    else:
                        other.append((name, str(e)))
                read = {k: getattr(s, k) for k in CONFIG}
                if read != config:
                    reads.append(read)
            if min(refused.values()) > 0:
                all_refused.set()

    t = threading.Thread(target=worker)
    t.start()
    deadline = time.monotonic() + 300  # a safety net; the loop ends on the event
    try:
        while not all_refused.is_set() and time.monotonic() < deadline:
            with started:
                rounds[0] += 1
                started.notify_all()
            try:
                s.execute(x)
            except RuntimeError as e:  # the worker's own execute, or its destroy in between
                main_errors.append(str(e))
    finally:
        all_refused.set()
        with started:
            started.notify_all()
        t.join()
    assert all(n > 0 for n in refused.values()), refused
    assert other == [] and reads == []
    assert set(main_errors) <= {BUSY, "destroyed"}, set(main_errors)
    for name, call in calls.items():  # nothing runs now: every call goes through
        call()
    with pytest.raises(RuntimeError, match="destroyed"):
        s.execute(x[:64])


@pytest.mark.parametrize("what", ["init", "execute", "get_state"])
def test_interpreter_allocation_failures_raise_cleanly(what):
    capi = pytest.importorskip("_testcapi")
    s = Specan(**SMALL)
    x = np.ones(600, np.complex64)

    def call():
        if what == "init":
            return Specan(**SMALL)
        if what == "execute":
            return s.execute(x)
        return s.get_state()

    failures = 0
    for start in range(200):
        capi.set_nomemory(start, start + 1)  # exactly allocation `start` fails
        try:
            result = call()
        except MemoryError:
            failures += 1
            result = None
        finally:
            capi.remove_mem_hooks()
        if what == "init" and result is not None:
            result.destroy()
    assert failures > 0
    s.reset()
    assert s.execute(np.ones(512, np.complex64)) is not None  # still works
    s.destroy()
