"""Frame dumps written as the frames come, so that memory stays bounded.

CSV: a header row "time_s" followed by each display bin's absolute frequency
in Hz, then one row per frame (its end time in seconds, then its levels).
NPY: a float64 array of shape (1 + frames, display bins); row 0 holds the
frequency axis in Hz, each further row one frame's levels.

Both are written to a temporary file beside the target and renamed onto it
when closed, so an interrupted run never leaves half a file under the name.
"""

from __future__ import annotations

import os
import tempfile

import numpy as np


def _open_beside(path: str, mode: str, **kw):
    """A new temporary file in path's directory: (file, temporary name)."""
    d = os.path.dirname(path) or "."
    fd, tmp = tempfile.mkstemp(dir=d, prefix="." + os.path.basename(path) + ".", suffix=".part")
    try:
        umask = os.umask(0)
        os.umask(umask)
        os.fchmod(fd, 0o666 & ~umask)  # as open() would have made it, not mkstemp's 0600
        return os.fdopen(fd, mode, **kw), tmp
    except BaseException:
        os.close(fd)
        os.unlink(tmp)
        raise


def _publish(f, tmp: str, path: str) -> None:
    try:
        f.flush()
        os.fsync(f.fileno())
        f.close()
        os.replace(tmp, path)
    except BaseException:
        f.close()
        if os.path.exists(tmp):
            os.unlink(tmp)
        raise

_NPY_HEADER_LEN = 128  # fixed, so the shape can be patched in at the end


class CsvFrames:
    def __init__(self, path: str, freqs_hz: np.ndarray):
        self._path = path
        self._f, self._tmp = _open_beside(path, "w", encoding="ascii", newline="")
        self._f.write("time_s," + ",".join(f"{v:.3f}" for v in freqs_hz) + "\n")

    def add(self, frame: np.ndarray, t_end: float) -> None:
        self._f.write(f"{t_end:.6f}," + ",".join(f"{v:.3f}" for v in frame) + "\n")

    def close(self) -> None:
        if not self._f.closed:
            _publish(self._f, self._tmp, self._path)


class NpyFrames:
    def __init__(self, path: str, freqs_hz: np.ndarray):
        self._path = path
        self._f, self._tmp = _open_beside(path, "wb")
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

    def add(self, frame: np.ndarray, t_end) -> None:
        self._f.write(np.asarray(frame, dtype="<f8").tobytes())
        self._rows += 1

    def close(self) -> None:
        if not self._f.closed:
            self._f.seek(0)
            self._write_header()
            _publish(self._f, self._tmp, self._path)

