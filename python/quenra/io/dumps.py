"""Frame dumps written as the frames come, so that memory stays bounded.

CSV: a header row "time_s" followed by each display bin's absolute frequency
in Hz, then one row per frame (its end time in seconds, then its levels).
NPY: a float64 array of shape (1 + frames, display bins); row 0 holds the
frequency axis in Hz, each further row one frame's levels.

Both write into a file the caller owns (an :class:`~quenra.io.outputs.OutputSet`
file, renamed into place only when the run succeeds).
"""

from __future__ import annotations

from typing import BinaryIO, Optional, TextIO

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


class NpyFrames:
    def __init__(self, f: BinaryIO, freqs_hz: np.ndarray) -> None:
        self._f = f
        self._cols = freqs_hz.size
        self._rows = 0
        self._write_header()
        self._data_start = self._f.tell()
        self.add(freqs_hz, None)

    def _write_header(self) -> None:
        # NumPy pads the header so that the first axis can grow to 21 digits
        # in place: the final shape is written over the first one.
        npy_format.write_array_header_1_0(self._f, {"descr": "<f8", "fortran_order": False,
                                                    "shape": (self._rows, self._cols)})

    def add(self, frame: np.ndarray, t_end: Optional[float]) -> None:
        self._f.write(np.asarray(frame, dtype="<f8").tobytes())
        self._rows += 1

    def finish(self) -> None:
        """Writes the final shape into the header."""
        end = self._f.tell()
        self._f.seek(0)
        self._write_header()
        if self._f.tell() != self._data_start:
            raise RuntimeError("the .npy header changed length")
        self._f.seek(end)
