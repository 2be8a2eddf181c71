"""Typed ctypes binding to the library's C functions.

The extension module ``quenra.analyzer`` is the whole library (every exported C
function is in it), so this binding loads that same file: no second shared
library is needed. Only the functions the command-line tool uses are bound.
"""

from __future__ import annotations

import ctypes
import functools
from ctypes import POINTER, c_char_p, c_double, c_float, c_int, c_int64, c_size_t, c_uint, c_uint64, c_void_p
from typing import Any, Optional

import numpy as np
import numpy.typing as npt

ACC_TRACE_MEAN = 0
ACC_TRACE_EXP = 1
ACC_TRACE_MAX_HOLD = 2
ACC_TRACE_MIN_HOLD = 3


class PeaksPeak(ctypes.Structure):
    """peaks_peak_t: position in cycles per sample from the trace centre, height."""

    _fields_ = [("freq", c_float), ("value", c_float)]


class SpecanPlan(ctypes.Structure):
    """specan_plan_t: the geometry specan_create gives a core."""

    _fields_ = [("fs_out", c_double), ("bin_hz", c_double), ("n", c_size_t), ("nfft", c_size_t),
                ("display_size", c_size_t), ("block", c_size_t)]


class AnalyserConfig(ctypes.Structure):
    """analyser_config_t: filled by analyser_config_init, then set."""

    _fields_ = [("fs", c_double), ("span", c_double), ("centre", c_double), ("rbw", c_double), ("window", c_int),
                ("kaiser_beta", c_double), ("overlap", c_double), ("points", c_size_t), ("detector", c_int),
                ("trace", c_int), ("averages", c_uint64), ("unit", c_int), ("ref_dbm", c_double),
                ("cal_freq", POINTER(c_double)), ("cal_gain_db", POINTER(c_double)), ("cal_len", c_size_t),
                ("start", c_int64)]


class AnalyserPlan(ctypes.Structure):
    """analyser_plan_t: the geometry analyser_create gives an analyser."""

    _fields_ = [("fs_out", c_double), ("rbw", c_double), ("enbw_bins", c_double), ("bin_hz", c_double),
                ("decimation", c_size_t), ("segment", c_size_t), ("nfft", c_size_t), ("hop", c_size_t),
                ("points", c_size_t), ("memory", c_uint64), ("delay", c_uint64)]


_SIGNATURES = {
    # name: (restype, argtypes)
    "quenra_version": (c_char_p, []),
    "find_peaks_f32": (c_size_t, [POINTER(c_float), c_size_t, c_size_t, POINTER(PeaksPeak), c_float]),
    "noise_floor_db": (c_double, [POINTER(c_float), c_size_t]),
    "obw_from_power": (c_double, [POINTER(c_double), c_size_t, c_double, c_double]),
    "acc_trace_create": (c_void_p, [c_size_t, c_uint, c_double]),
    "acc_trace_destroy": (None, [c_void_p]),
    "acc_trace_reset": (None, [c_void_p]),
    "acc_trace_accumulate": (None, [c_void_p, POINTER(c_float), c_size_t]),
    "acc_trace_value": (c_size_t, [c_void_p, c_size_t, POINTER(c_float), c_size_t]),
    "RateConverter_create": (c_void_p, [c_int, c_double]),
    "RateConverter_destroy": (None, [c_void_p]),
    "RateConverter_num_stages": (c_int64, [c_void_p]),
    "RateConverter_stages_value": (c_char_p, [c_void_p, c_size_t]),
    "RateConverter_get_rate": (c_double, [c_void_p]),
    "RateConverter_stage_kind": (c_int, [c_void_p, c_int]),
    "RateConverter_stage_rate_out": (c_double, [c_void_p, c_int, c_double]),
    "RateConverter_stage_response": (c_size_t, [c_void_p, c_int, c_double, POINTER(c_double), c_size_t,
                                                POINTER(c_double)]),
    "specan_create": (c_void_p, [c_double, c_double, c_double, c_double, c_double, c_double, c_double,
                                 c_uint64, c_int, c_uint64]),
    "specan_destroy": (None, [c_void_p]),
    "specan_execute_max_out": (c_size_t, [c_void_p]),
    "specan_response_db": (c_size_t, [c_void_p, POINTER(c_float), c_size_t]),
    "specan_plan": (c_int, [c_double, c_double, c_double, c_uint64, POINTER(SpecanPlan)]),
    "analyser_config_init": (None, [POINTER(AnalyserConfig), c_double]),
    "analyser_config_check": (c_char_p, [POINTER(AnalyserConfig)]),
    "analyser_config_plan": (c_int, [POINTER(AnalyserConfig), POINTER(AnalyserPlan)]),
    "analyser_window_values": (c_size_t, [c_int, c_double, c_size_t, POINTER(c_float), c_size_t]),
}


@functools.lru_cache(maxsize=None)
def lib() -> ctypes.CDLL:
    from . import analyzer  # the extension module carries the C interface

    handle = ctypes.CDLL(analyzer.__file__)
    for name, (restype, argtypes) in _SIGNATURES.items():
        fn = getattr(handle, name)
        fn.restype = restype
        fn.argtypes = argtypes
    return handle


def library_version() -> str:
    """Release number of the loaded library (``quenra_version()``)."""
    return str(lib().quenra_version().decode("ascii"))


def _f32(x: npt.ArrayLike) -> npt.NDArray[np.float32]:
    return np.ascontiguousarray(x, dtype=np.float32)


def _ptr(a: npt.NDArray[Any], ctype: Any) -> Any:
    return a.ctypes.data_as(POINTER(ctype))


def find_peaks(trace_db: npt.ArrayLike, max_peaks: int, threshold: float) -> list[tuple[float, float]]:
    """Local maxima above threshold, highest first: (offset in bins from the
    trace centre, interpolated level)."""
    x = _f32(trace_db)
    n = x.size
    if max_peaks <= 0:
        return []
    out = (PeaksPeak * max_peaks)()
    count = lib().find_peaks_f32(_ptr(x, c_float), n, max_peaks, out, threshold)
    return [(out[i].freq * n, out[i].value) for i in range(count)]


def noise_floor_db(trace_db: npt.ArrayLike) -> float:
    x = _f32(trace_db)
    return float(lib().noise_floor_db(_ptr(x, c_float), x.size))


def obw_from_power(power: npt.ArrayLike, fs: float, fraction: float) -> float:
    p = np.ascontiguousarray(power, dtype=np.float64)
    return float(lib().obw_from_power(_ptr(p, c_double), p.size, fs, fraction))


WINDOWS = {"hann": 0, "kaiser": 1}


def chain_response_db(fs: float, span: float, rbw: float, src_center: float = 0.0, center: float = 0.0,
                      window: str = "kaiser", navg: int = 1) -> npt.NDArray[np.float32]:
    """specan_response_db of a core built with these arguments: the decimation
    chain's magnitude response at each display bin, dB."""
    h = lib().specan_create(fs, span, rbw, src_center, center, 0.0, 1.0, 0, WINDOWS[window], navg)
    if not h:
        raise MemoryError("specan_create returned NULL")
    try:
        out = np.empty(lib().specan_execute_max_out(h), dtype=np.float32)
        n = lib().specan_response_db(h, _ptr(out, c_float), out.size)
        if n != out.size:
            raise MemoryError("specan_response_db wrote nothing")
        return out
    finally:
        lib().specan_destroy(h)


class TraceAverager:
    """acc_trace_t: folds equal-length traces into a mean, latest, max or min."""

    def __init__(self, length: int, mode: int, alpha: float = 1.0) -> None:
        self._lib = lib()
        self._h = self._lib.acc_trace_create(length, mode, alpha)
        if not self._h:
            raise MemoryError("acc_trace_create returned NULL")
        self.length = length

    def accumulate(self, trace: npt.ArrayLike) -> None:
        x = _f32(trace)
        self._lib.acc_trace_accumulate(self._h, _ptr(x, c_float), x.size)

    def value(self) -> Optional[npt.NDArray[np.float32]]:
        out = np.empty(self.length, dtype=np.float32)
        n = self._lib.acc_trace_value(self._h, self.length, _ptr(out, c_float), self.length)
        return out[:n] if n else None

    def close(self) -> None:
        if self._h:
            self._lib.acc_trace_destroy(self._h)
            self._h = None

    def __del__(self) -> None:
        self.close()


# RC_STAGE_* of the public header.
STAGE_KINDS = {0: "halfband", 1: "cic", 2: "resampler"}


class Converter:
    """The plain rate converter the down-converter builds for rate, asked stage
    by stage: its labels, kinds, rates and each stage's own response.

    Parameters
    ----------
    rate : float
        Outputs per input.
    """

    def __init__(self, rate: float) -> None:
        self._h: int | None = None
        self._lib = lib()
        self._h = self._lib.RateConverter_create(0, rate)
        if not self._h:
            raise ValueError(f"no rate converter for rate {rate!r}")
        self.num_stages = int(self._lib.RateConverter_num_stages(self._h))

    def labels(self) -> list[str]:
        """Stage labels, e.g. ``["CIC(8)", "Resampler(0.853333)"]``."""
        return [self._lib.RateConverter_stages_value(self._h, i).decode() for i in range(self.num_stages)]

    def kind(self, index: int) -> str:
        """``"halfband"``, ``"cic"`` or ``"resampler"``."""
        return STAGE_KINDS[int(self._lib.RateConverter_stage_kind(self._h, index))]

    def rate_out(self, index: int, rate_in: float) -> float:
        """Sample rate after stage index for rate_in before it (same unit)."""
        return float(self._lib.RateConverter_stage_rate_out(self._h, index, rate_in))

    def response(self, index: int, rate_in: float, freqs: np.ndarray) -> np.ndarray:
        """Magnitude ``|H|`` of stage index at freqs (unit of rate_in, from the band centre); same shape."""
        f = np.ascontiguousarray(freqs, dtype=np.float64)
        gain = np.empty(f.shape, dtype=np.float64)
        if f.size and self._lib.RateConverter_stage_response(
                self._h, index, rate_in, _ptr(f, c_double), f.size, _ptr(gain, c_double)) != f.size:
            raise IndexError(f"no stage {index}")
        return gain

    def close(self) -> None:
        if self._h:
            self._lib.RateConverter_destroy(self._h)
            self._h = None

    def __enter__(self) -> "Converter":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        self.close()


def converter_stages(rate: float) -> list[str]:
    """Stage labels of the plain rate converter the down-converter builds for rate."""
    with Converter(rate) as conv:
        return conv.labels()


def specan_plan(fs: float, span: float, rbw: float, navg: int = 1) -> Optional[SpecanPlan]:
    """The geometry of the Specan core these settings make (decimated rate,
    segment, transform, display bins), or None when the core refuses them."""
    plan = SpecanPlan()
    if navg < 1 or lib().specan_plan(fs, span, rbw, navg, ctypes.byref(plan)) != 0:
        return None
    return plan


def analyser_plan(fs: float, span: float, rbw: float, window: int, kaiser_beta: Optional[float] = None,
                  overlap: Optional[float] = None, points: int = 0, center: float = 0.0
                  ) -> tuple[Optional[AnalyserPlan], str]:
    """(plan, "") of the measurement-grade analyser these settings make (window
    an ANALYSER_* code; span, rbw 0 for their defaults), found without making
    it; (None, the analyser's reason) when it refuses them."""
    cfg = AnalyserConfig()
    lib().analyser_config_init(ctypes.byref(cfg), fs)
    cfg.span, cfg.rbw, cfg.centre, cfg.window, cfg.points = span, rbw, center, window, points
    if kaiser_beta is not None:
        cfg.kaiser_beta = kaiser_beta
    if overlap is not None:
        cfg.overlap = overlap
    plan = AnalyserPlan()
    if lib().analyser_config_plan(ctypes.byref(cfg), ctypes.byref(plan)) != 0:
        why = lib().analyser_config_check(ctypes.byref(cfg))
        return None, why.decode("ascii", "replace") if why else "refused"
    return plan, ""


def analyser_window(window: int, n: int, kaiser_beta: float) -> Optional[npt.NDArray[np.float32]]:
    """The n-point periodic window (an ANALYSER_* code) the measurement-grade
    analyser applies, its float values; None for a window it does not have."""
    out = np.empty(n, dtype=np.float32)
    if n and lib().analyser_window_values(window, kaiser_beta, n, _ptr(out, c_float), n) != n:
        return None
    return out
