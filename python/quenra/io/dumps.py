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

_NPY_HEADER_LEN = 128  # fixed, so the shape can be patched in at the end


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
        self.add(freqs_hz, None)

    def _write_header(self) -> None:
        d = {"descr": "<f8", "fortran_order": False, "shape": (self._rows, self._cols)}
        text = repr(d)
        pad = _NPY_HEADER_LEN - 10 - len(text) - 1
        self._f.write(b"\x93NUMPY\x01\x00" + np.uint16(_NPY_HEADER_LEN - 10).tobytes()
                      + (text + " " * pad + "\n").encode("latin1"))

    def add(self, frame: np.ndarray, t_end: Optional[float]) -> None:
        self._f.write(np.asarray(frame, dtype="<f8").tobytes())
        self._rows += 1

    def finish(self) -> None:
        """Writes the final shape into the header."""
        end = self._f.tell()
        self._f.seek(0)
        self._write_header()
        self._f.seek(end)
