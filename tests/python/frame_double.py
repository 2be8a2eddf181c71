"""A small analyser with the start-anywhere frame interface, for testing the parallel machinery.

It mixes by an oscillator whose phase is a function of the absolute sample
index, runs a FIR of MEMORY + 1 taps, and makes one frame per HOP output
samples: the power of each of POINTS consecutive sub-blocks, in dB.  Frame k
ends at input sample (k + 1)·HOP and reaches MEMORY samples further back, so
a run from 0 first emits frame ceil(MEMORY / HOP) and a run from s first
emits the first frame whose history lies at or after s.  All arithmetic is
elementwise float64 in a fixed order, so equal histories give equal frames.
"""

from __future__ import annotations

import os
import signal

import numpy as np

HOP = 96
MEMORY = 150
POINTS = 8
FREQ = 0.0123


class FrameDouble:
    def __init__(self, settings: object, start: int = 0) -> None:
        self._start = start
        self._pos = start
        self._taps = np.cos(np.arange(MEMORY + 1) * 0.37) / (MEMORY + 1)
        self._hist = np.zeros(0, np.complex128)  # the last samples, up to MEMORY
        self._y = np.zeros(0, np.complex128)     # outputs not yet in a frame
        self._y_at = start                       # absolute index of self._y[0]
        first = -(-(start + MEMORY) // HOP)      # first frame whose history is at or after start
        self._next = first

    points = POINTS
    hop = HOP
    memory = MEMORY

    @property
    def frames(self) -> int:
        return self._next

    def frame_end(self, k: int) -> int:
        return (k + 1) * HOP

    def execute(self, x: np.ndarray) -> np.ndarray:
        n = np.arange(self._pos, self._pos + x.size, dtype=np.float64)
        mixed = x.astype(np.complex128) * np.exp(-2j * np.pi * ((FREQ * n) % 1.0))
        buf = np.concatenate([self._hist, mixed])
        lead = self._hist.size
        y = np.zeros(x.size, np.complex128)
        for m in range(MEMORY + 1):
            lo = lead - m
            if lo >= 0:
                y += self._taps[m] * buf[lo:lo + x.size]
            else:
                y[-lo:] += self._taps[m] * buf[: x.size + lo]
        self._hist = buf[-MEMORY:]
        self._pos += x.size
        self._y = np.concatenate([self._y, y])
        out = []
        while True:
            begin = self._next * HOP
            end = begin + HOP
            if end > self._y_at + self._y.size:
                break
            seg = self._y[begin - self._y_at:end - self._y_at]
            p = (np.abs(seg) ** 2).reshape(POINTS, HOP // POINTS).mean(axis=1)
            out.append((10 * np.log10(p + 1e-30)).astype(np.float32))
            self._next += 1
        keep = self._next * HOP - self._y_at
        if keep > 0:
            self._y = self._y[keep:]
            self._y_at += keep
        return np.array(out, np.float32).reshape(-1, POINTS)

    def close(self) -> None:
        pass


def make_double(settings: object, start: int) -> FrameDouble:
    return FrameDouble(settings, start)


class KillAt:
    """The default engine, except that the worker handed start `at` kills its own process."""

    def __init__(self, at: int) -> None:
        self.at = at

    def __call__(self, settings: object, start: int) -> object:
        from quenra.engines import frame_engines

        if start == self.at:
            os.kill(os.getpid(), signal.SIGKILL)
        return frame_engines.make_engine(settings, start)  # type: ignore[arg-type]


class FailAt(KillAt):
    """The default engine, except that the task handed start `at` raises."""

    def __call__(self, settings: object, start: int) -> object:
        from quenra.engines import frame_engines

        if start == self.at:
            raise OSError("simulated read error")
        return frame_engines.make_engine(settings, start)  # type: ignore[arg-type]


class Slow:
    """The default engine, slowed down on every call (so that a task takes a while)."""

    def __init__(self, seconds: float) -> None:
        self.seconds = seconds

    def __call__(self, settings: object, start: int) -> object:
        from quenra.engines import frame_engines

        return _Slowed(frame_engines.make_engine(settings, start), self.seconds)  # type: ignore[arg-type]


class _Slowed:
    def __init__(self, inner: object, seconds: float) -> None:
        self._inner = inner
        self._seconds = seconds

    def __getattr__(self, name: str) -> object:
        return getattr(self._inner, name)

    def execute(self, x: np.ndarray) -> np.ndarray:
        import time

        time.sleep(self._seconds)
        return self._inner.execute(x)  # type: ignore[attr-defined]
