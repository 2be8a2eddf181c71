"""Zero span: one channel's power against time (the library's
``zero_span_*``), and the pulse parameters of that trace.

Pulse parameters follow the usual reference levels: the base and top
levels are the medians of the amplitude samples below and above half the
largest amplitude; edges are where the amplitude crosses 10 %, 50 % and
90 % of the way from base to top, interpolated linearly between samples.
Width is from the rising to the falling 50 % crossing; rise and fall are
10-90 % and 90-10 %; the repetition interval is between successive rising
50 % crossings; duty is width over interval. Peak power is the radar
engineer's: the power of the top level (the pulse's on power, not its
filter's overshoot, which is the largest sample, ``max_power``); a pulse's
own power is the mean between its 90 % crossings; the average power is the
mean over the whole repetition intervals (peak x duty for flat pulses).
"""

from __future__ import annotations

import ctypes
import functools
import math
from ctypes import POINTER, c_char_p, c_double, c_int64, c_size_t, c_uint64, c_void_p
from dataclasses import dataclass
from typing import Any, Optional

import numpy as np
import numpy.typing as npt

from .. import native

FloatArray = npt.NDArray[np.float64]


class ZeroSpanConfig(ctypes.Structure):
    """zero_span_config_t."""

    _fields_ = [("fs", c_double), ("freq", c_double), ("channel_bw", c_double), ("transition", c_double),
                ("stopband_db", c_double), ("decimation", c_size_t), ("start", c_int64)]


_SIGNATURES = {
    "zero_span_config_init": (None, [POINTER(ZeroSpanConfig), c_double]),
    "zero_span_config_check": (c_char_p, [POINTER(ZeroSpanConfig)]),
    "zero_span_create": (c_void_p, [POINTER(ZeroSpanConfig)]),
    "zero_span_destroy": (None, [c_void_p]),
    "zero_span_execute": (c_size_t, [c_void_p, c_void_p, c_size_t, POINTER(c_double), c_size_t]),
    "zero_span_execute_max_out": (c_size_t, [c_void_p, c_size_t]),
    "zero_span_rate": (c_double, [c_void_p]),
    "zero_span_decimation": (c_size_t, [c_void_p]),
    "zero_span_taps": (c_size_t, [c_void_p]),
    "zero_span_delay": (c_double, [c_void_p]),
    "zero_span_output_index": (c_uint64, [c_void_p, c_uint64]),
    "zero_span_response_db": (c_double, [c_void_p, c_double]),
}


@functools.lru_cache(maxsize=None)
def _lib() -> ctypes.CDLL:
    handle = native.lib()
    for name, (restype, argtypes) in _SIGNATURES.items():
        fn = getattr(handle, name)
        fn.restype = restype
        fn.argtypes = argtypes
    return handle


class ZeroSpan:
    """The channel's power at `freq` (Hz from the input's centre), `channel_bw` wide.

    Raises
    ------
    ValueError
        With the library's reason when it refuses the settings.
    """

    def __init__(self, fs: float, freq: float, channel_bw: float, decimation: int = 0, stopband_db: float = 110.0,
                 transition: float = 0.25, start: int = 0) -> None:
        cfg = ZeroSpanConfig()
        lib = _lib()
        lib.zero_span_config_init(ctypes.byref(cfg), fs)
        cfg.freq, cfg.channel_bw, cfg.decimation = freq, channel_bw, decimation
        cfg.stopband_db, cfg.transition, cfg.start = stopband_db, transition, start
        why = lib.zero_span_config_check(ctypes.byref(cfg))
        if why is not None:
            raise ValueError(why.decode())
        self._h = lib.zero_span_create(ctypes.byref(cfg))
        if not self._h:
            raise MemoryError("zero_span_create failed")
        self.fs = fs
        self.rate = float(lib.zero_span_rate(self._h))
        self.decimation = int(lib.zero_span_decimation(self._h))
        self.taps = int(lib.zero_span_taps(self._h))
        self.delay = float(lib.zero_span_delay(self._h))
        self.made = 0

    def execute(self, x: npt.ArrayLike) -> FloatArray:
        """Powers of the outputs x completes."""
        a = np.ascontiguousarray(x, dtype=np.complex64)
        cap = int(_lib().zero_span_execute_max_out(self._h, a.size))
        out = np.zeros(cap, np.float64)
        n = _lib().zero_span_execute(self._h, a.ctypes.data, a.size, out.ctypes.data_as(POINTER(c_double)), cap)
        self.made += int(n)
        return out[:n]

    def times(self, first: int, count: int) -> FloatArray:
        """Signal times (s from absolute sample 0) of outputs first .. first + count - 1."""
        i0 = float(_lib().zero_span_output_index(self._h, first))
        return np.asarray((i0 + np.arange(count) * self.decimation - self.delay) / self.fs, dtype=np.float64)

    def response_db(self, freq_hz: float) -> float:
        return float(_lib().zero_span_response_db(self._h, freq_hz))

    def close(self) -> None:
        if getattr(self, "_h", None):
            _lib().zero_span_destroy(self._h)
            self._h = None

    def __enter__(self) -> "ZeroSpan":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        self.close()


@dataclass(frozen=True)
class Pulse:
    start_s: float      # rising 50 % crossing
    width_s: float
    rise_s: float
    fall_s: float
    max_power: float    # the largest sample
    pulse_power: float  # mean between the 90 % crossings


@dataclass(frozen=True)
class PulseTrain:
    pulses: list[Pulse]
    base_power: float
    top_power: float
    pri_s: float          # mean repetition interval (NaN below two pulses)
    pri_jitter_s: float   # standard deviation of the intervals
    duty: float
    peak_power: float     # the top level's power
    max_power: float      # the largest sample
    average_power: float  # over whole intervals, first to last rising edge


def _crossings(a: FloatArray, level: float) -> tuple[FloatArray, FloatArray]:
    """Rising and falling crossings of level, fractional sample positions."""
    above = a >= level
    idx = np.flatnonzero(above[1:] != above[:-1])
    frac = (level - a[idx]) / (a[idx + 1] - a[idx])
    pos = idx + frac
    rising = above[idx + 1]
    return pos[rising], pos[~rising]


def pulse_train(power: npt.ArrayLike, times: npt.ArrayLike) -> PulseTrain:
    """The pulses of a zero-span trace (power per output, the outputs' times)."""
    p = np.asarray(power, dtype=np.float64)
    t = np.asarray(times, dtype=np.float64)
    a = np.sqrt(p)
    half = a.max() / 2
    base, top = float(np.median(a[a < half])), float(np.median(a[a >= half]))
    ref = {k: base + k * (top - base) for k in (0.1, 0.5, 0.9)}
    r50, f50 = _crossings(a, ref[0.5])
    r10, f10 = _crossings(a, ref[0.1])
    r90, f90 = _crossings(a, ref[0.9])
    dt = float(t[1] - t[0]) if t.size > 1 else math.nan

    def at(pos: float) -> float:
        return float(t[0] + pos * dt)

    pulses = []
    for rise in r50:
        fall = f50[f50 > rise]
        if fall.size == 0:
            break
        fall0 = fall[0]
        lo_r = r10[r10 <= rise]
        hi_r = r90[r90 >= rise]
        lo_f = f10[f10 >= fall0]
        hi_f = f90[f90 <= fall0]
        if not (lo_r.size and hi_r.size and lo_f.size and hi_f.size):
            continue
        on = slice(int(math.ceil(hi_r[0])), int(math.floor(hi_f[-1])) + 1)
        pulses.append(Pulse(start_s=at(rise), width_s=(fall0 - rise) * dt, rise_s=(hi_r[0] - lo_r[-1]) * dt,
                            fall_s=(lo_f[0] - hi_f[-1]) * dt, max_power=float(p[int(rise):int(fall0) + 2].max()),
                            pulse_power=float(p[on].mean()) if on.stop > on.start else math.nan))
    starts = np.array([q.start_s for q in pulses])
    intervals = np.diff(starts)
    pri = float(intervals.mean()) if intervals.size else math.nan
    if intervals.size:
        i0, i1 = int(math.ceil(r50[0])), int(math.ceil(r50[len(pulses) - 1]))
        average = float(p[i0:i1].mean())
    else:
        average = float(p.mean())
    return PulseTrain(pulses=pulses, base_power=base ** 2, top_power=top ** 2, pri_s=pri,
                      pri_jitter_s=float(intervals.std()) if intervals.size else math.nan,
                      duty=float(np.mean([q.width_s for q in pulses]) / pri) if intervals.size else math.nan,
                      peak_power=top ** 2, max_power=float(p.max()), average_power=average)
