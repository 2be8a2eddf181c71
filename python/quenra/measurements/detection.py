"""The library's constant-false-alarm-rate detector (``cfar_*``) over frames
of linear powers, through ctypes.

The detector, its threshold factors and its false-alarm theory are the C
library's; this module only moves arrays across.
"""

from __future__ import annotations

import ctypes
import functools
from ctypes import POINTER, c_double, c_int, c_size_t, c_uint8, c_void_p
from dataclasses import dataclass
from typing import Any, Optional

import numpy as np
import numpy.typing as npt

from .. import native

CELL_AVERAGE = 0
ORDERED_STATISTIC = 1
METHODS = {"ca": CELL_AVERAGE, "os": ORDERED_STATISTIC}


class CfarConfig(ctypes.Structure):
    """cfar_config_t."""

    _fields_ = [("bins", c_size_t), ("method", c_int), ("pfa", c_double), ("guard_bins", c_size_t),
                ("guard_frames", c_size_t), ("train_bins", c_size_t), ("train_frames", c_size_t),
                ("cell_averages", c_double), ("training_averages", c_double), ("rank", c_double)]


_SIGNATURES = {
    "cfar_config_init": (None, [POINTER(CfarConfig), c_size_t]),
    "cfar_config_size": (c_int, [POINTER(CfarConfig), c_size_t, c_double, c_double, c_size_t, c_size_t]),
    "cfar_config_check": (ctypes.c_char_p, [POINTER(CfarConfig)]),
    "cfar_create": (c_void_p, [POINTER(CfarConfig)]),
    "cfar_destroy": (None, [c_void_p]),
    "cfar_reset": (None, [c_void_p]),
    "cfar_execute": (c_size_t, [c_void_p, POINTER(c_double), c_size_t, POINTER(c_uint8), POINTER(c_double),
                                c_size_t]),
    "cfar_flush": (c_size_t, [c_void_p, POINTER(c_uint8), POINTER(c_double), c_size_t]),
    "cfar_pending": (c_size_t, [c_void_p]),
    "cfar_latency": (c_size_t, [c_void_p]),
    "cfar_training_cells": (c_size_t, [c_void_p]),
    "cfar_threshold_factor": (c_double, [c_void_p, c_size_t]),
    "cfar_ca_false_alarm": (c_double, [c_double, c_double, c_double]),
    "cfar_os_false_alarm": (c_double, [c_double, c_double, c_size_t, c_size_t]),
}


@functools.lru_cache(maxsize=None)
def _lib() -> ctypes.CDLL:
    handle = native.lib()
    for name, (restype, argtypes) in _SIGNATURES.items():
        fn = getattr(handle, name)
        fn.restype = restype
        fn.argtypes = argtypes
    return handle


def _ptr(a: npt.NDArray[Any], ctype: Any) -> Any:
    return a.ctypes.data_as(POINTER(ctype))


@dataclass(frozen=True)
class CfarSettings:
    """The detector's cells and statistics (see cfar_config_t); None keeps
    the library's default."""

    method: str = "ca"
    pfa: float = 1e-6
    guard_bins: Optional[int] = None
    guard_frames: Optional[int] = None
    train_bins: Optional[int] = None
    train_frames: Optional[int] = None
    cell_averages: float = 1.0
    training_averages: float = 0.0
    rank: float = 0.75


class Cfar:
    """One detector over frames of ``bins`` powers.

    Raises
    ------
    ValueError
        With the library's reason when it refuses the settings.
    """

    def __init__(self, bins: int, settings: CfarSettings = CfarSettings()) -> None:
        lib = _lib()
        cfg = CfarConfig()
        lib.cfar_config_init(ctypes.byref(cfg), bins)
        cfg.method = METHODS[settings.method]
        cfg.pfa = settings.pfa
        for name in ("guard_bins", "guard_frames", "train_bins", "train_frames"):
            value = getattr(settings, name)
            if value is not None:
                setattr(cfg, name, value)
        cfg.cell_averages = settings.cell_averages
        cfg.training_averages = settings.training_averages
        cfg.rank = settings.rank
        why = lib.cfar_config_check(ctypes.byref(cfg))
        if why is not None:
            raise ValueError(why.decode())
        self.config = cfg
        self.bins = int(cfg.bins)
        self._h = lib.cfar_create(ctypes.byref(cfg))
        if not self._h:
            raise MemoryError("cfar_create failed")
        self.latency = int(lib.cfar_latency(self._h))
        self.training_cells = int(lib.cfar_training_cells(self._h))

    def threshold_factor(self, count: Optional[int] = None) -> float:
        """Threshold over the noise estimate for ``count`` training cells (the interior count by default)."""
        return float(_lib().cfar_threshold_factor(self._h, self.training_cells if count is None else count))

    def execute(self, power: npt.ArrayLike) -> tuple[npt.NDArray[np.uint8], npt.NDArray[np.float64]]:
        """Verdicts (frames x bins) and noise estimates of the frames that became testable."""
        p = np.ascontiguousarray(power, dtype=np.float64).reshape(-1, self.bins)
        cap = p.shape[0] + int(_lib().cfar_pending(self._h))
        hits = np.zeros((cap, self.bins), dtype=np.uint8)
        noise = np.zeros((cap, self.bins), dtype=np.float64)
        n = _lib().cfar_execute(self._h, _ptr(p, c_double), p.shape[0], _ptr(hits, c_uint8), _ptr(noise, c_double),
                                cap)
        return hits[:n], noise[:n]

    def flush(self) -> tuple[npt.NDArray[np.uint8], npt.NDArray[np.float64]]:
        """Verdicts of the frames held, tested without later frames."""
        cap = int(_lib().cfar_pending(self._h))
        hits = np.zeros((cap, self.bins), dtype=np.uint8)
        noise = np.zeros((cap, self.bins), dtype=np.float64)
        n = _lib().cfar_flush(self._h, _ptr(hits, c_uint8), _ptr(noise, c_double), cap)
        return hits[:n], noise[:n]

    def detect(self, power: npt.ArrayLike) -> tuple[npt.NDArray[np.uint8], npt.NDArray[np.float64]]:
        """The whole plane at once: execute then flush (one verdict per frame given)."""
        h1, n1 = self.execute(power)
        h2, n2 = self.flush()
        return np.concatenate([h1, h2]), np.concatenate([n1, n2])

    def close(self) -> None:
        if getattr(self, "_h", None):
            _lib().cfar_destroy(self._h)
            self._h = None

    def __enter__(self) -> "Cfar":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        self.close()


def sized(settings: CfarSettings, rbw_hz: float, spacing_hz: float, segment: int, hop: int,
          bins: int) -> CfarSettings:
    """settings with the cells it leaves open (None) sized by the library
    (cfar_config_size) for frames of `bins` cells of that RBW, spacing, segment and hop."""
    cfg = CfarConfig()
    if _lib().cfar_config_size(ctypes.byref(cfg), bins, rbw_hz, spacing_hz, segment, hop) != 0:
        raise ValueError(f"no detector geometry for RBW {rbw_hz:g} Hz over cells {spacing_hz:g} Hz apart")
    return CfarSettings(**{**settings.__dict__, **{
        name: int(getattr(cfg, name)) for name in ("guard_bins", "guard_frames", "train_bins", "train_frames")
        if getattr(settings, name) is None}})


def ca_false_alarm(alpha: float, cell_averages: float, training_shape: float) -> float:
    """The library's closed form for cell averaging (cfar_ca_false_alarm)."""
    return float(_lib().cfar_ca_false_alarm(alpha, cell_averages, training_shape))


def os_false_alarm(alpha: float, cell_averages: float, n: int, k: int) -> float:
    """The library's ordered-statistic integral (cfar_os_false_alarm)."""
    return float(_lib().cfar_os_false_alarm(alpha, cell_averages, n, k))
