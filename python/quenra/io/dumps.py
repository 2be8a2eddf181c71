"""Frame dumps written as the frames come, so that memory stays bounded.

CSV: a header row "time_s" followed by each display bin's absolute frequency
in Hz, then one row per frame (its end time in seconds, then its levels).
NPY: a float64 array of shape (1 + frames, display bins); row 0 holds the
frequency axis in Hz, each further row one frame's levels (float64 so that the
axis keeps its hertz at GHz); beside it ``<stem>.times.npy`` holds each row's
time in seconds (float64, shape (frames,)), as the CSV's first column.

IntervalMean sits in front of either and turns frames into one row per
interval (rtl_power-style logging): the power mean of the frames whose end
times fall in (start, start + interval], in dB, timed at the interval's start.
The interval the run ends in is written only if a frame ends at its close: a
partial one is dropped, so that every row of a recording averages the same
stretch of signal (a live run's first row starts with its first frame).

Both write into a file the caller owns (an :class:`~quenra.io.outputs.OutputSet`
file, renamed into place only when the run succeeds).
"""

from __future__ import annotations

import math
from typing import Any, BinaryIO, Optional, TextIO

import numpy as np
from numpy.lib import format as npy_format


class CsvFrames:
    def __init__(self, f: TextIO, freqs_hz: np.ndarray) -> None:
        self._f = f
        self._f.write("time_s," + ",".join(f"{v:.3f}" for v in freqs_hz) + "\n")

    def add(self, frame: np.ndarray, t_end: float) -> None:
        self._f.write(f"{t_end:.6f}," + ",".join(f"{v:.3f}" for v in frame) + "\n")

    def finish(self) -> None:
        """Nothing to complete: every row is whole once written."""


class _GrowingNpy:
    """A .npy array whose first axis grows as rows are appended."""

    def __init__(self, f: BinaryIO, descr: str, row_shape: tuple[int, ...]) -> None:
        self._f = f
        self._descr = descr
        self._row_shape = row_shape
        self.rows = 0
        self._write_header()
        self._data_start = self._f.tell()

    def _write_header(self) -> None:
        # NumPy pads the header so that the first axis can grow to 21 digits
        # in place: the final shape is written over the first one.
        npy_format.write_array_header_1_0(self._f, {"descr": self._descr, "fortran_order": False,
                                                    "shape": (self.rows, *self._row_shape)})

    def add(self, row: Any) -> None:
        self._f.write(np.asarray(row, dtype=self._descr).tobytes())
        self.rows += 1

    def finish(self) -> None:
        """Writes the final shape into the header."""
        end = self._f.tell()
        self._f.seek(0)
        self._write_header()
        if self._f.tell() != self._data_start:
            raise RuntimeError("the .npy header changed length")
        self._f.seek(end)


def times_path(npy_path: str) -> str:
    """Where the frame times of an --npy dump go: beside it, ``<stem>.times.npy``."""
    stem = npy_path[: -len(".npy")] if npy_path.endswith(".npy") else npy_path
    return stem + ".times.npy"


class NpyFrames:
    def __init__(self, f: BinaryIO, freqs_hz: np.ndarray, times: Optional[BinaryIO] = None) -> None:
        self._levels = _GrowingNpy(f, "<f8", (freqs_hz.size,))
        self._levels.add(freqs_hz)
        self._times = _GrowingNpy(times, "<f8", ()) if times is not None else None

    def add(self, frame: np.ndarray, t_end: float) -> None:
        self._levels.add(frame)
        if self._times is not None:
            self._times.add(t_end)

    def finish(self) -> None:
        self._levels.finish()
        if self._times is not None:
            self._times.finish()


class IntervalMean:
    """Averages the frames into one row per ``seconds`` for the ``sinks`` behind it."""

    # Frame times are sample counts over the rate: a frame that ends on an
    # interval's close may read a hair beyond it (in intervals).
    _SLACK = 1e-9

    def __init__(self, sinks: list[Any], seconds: float) -> None:
        self._sinks = sinks
        self._seconds = seconds
        self._index: Optional[int] = None
        self._sum: Optional[np.ndarray] = None
        self._count = 0
        self.rows = 0

    def add(self, frame: np.ndarray, t_end: float) -> None:
        index = math.ceil(t_end / self._seconds - self._SLACK) - 1
        if index != self._index:
            self._emit()
            self._index = index
        power = np.power(10.0, np.asarray(frame, dtype=np.float64) / 10.0)
        self._sum = power if self._sum is None else self._sum + power
        self._count += 1
        if t_end >= (index + 1 - self._SLACK) * self._seconds:
            self._emit()  # this frame closes its interval

    def _emit(self) -> None:
        if self._sum is not None and self._index is not None:
            with np.errstate(divide="ignore"):
                row = 10.0 * np.log10(self._sum / self._count)
            for sink in self._sinks:
                sink.add(row, self._index * self._seconds)
            self.rows += 1
        self._index, self._sum, self._count = None, None, 0

    def finish(self) -> None:
        """Drops the interval the run ended in (partial: no frame ended at its close)."""
        for sink in self._sinks:
            sink.finish()
