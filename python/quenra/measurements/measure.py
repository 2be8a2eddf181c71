"""Bench-analyser measurements on a spectrum: markers, noise density, channel
power, ACPR, occupied bandwidth, SNR, SFDR and limit masks.

Every function takes a :class:`Spectrum`: levels in linear power or dB on an
ascending frequency axis, with the noise bandwidth of one level (the
realised RBW). It works with either analyser engine, or with a spectrum
computed elsewhere. The numbers come from the library's ``meas_*`` C
functions (through the extension module's handle); a refused measurement
raises :class:`ValueError` with the reason.

Examples
--------
>>> import numpy as np
>>> freqs_hz = np.arange(-50, 51) * 1e3  # 1 kHz bins
>>> trace_db = np.full(freqs_hz.size, -100.0)
>>> trace_db[50] = -10.0  # a carrier at 0 Hz
>>> spectrum = Spectrum(freqs_hz, trace_db, enbw_hz=1e3, is_db=True)
>>> carrier = peak(spectrum)
>>> float(carrier.freq_hz), round(carrier.level_db, 2)
(0.0, -10.0)
>>> round(channel_power(spectrum, -12.5e3, 12.5e3), 2)
-10.0
"""

from __future__ import annotations

import ctypes
import functools
import math
import os
import re
from ctypes import POINTER, Structure, c_double, c_int, c_size_t
from dataclasses import dataclass, field
from typing import Any, Literal, Optional, Sequence

import numpy as np
import numpy.typing as npt

from .. import native
from ..io.small_files import read_small_text

NOISE_MEAN = 0
NOISE_LOG_MEAN = 1
NOISE_MEDIAN = 2

Statistic = Literal["mean", "logmean", "median"]
_STATISTICS: dict[str, int] = {"mean": NOISE_MEAN, "logmean": NOISE_LOG_MEAN, "median": NOISE_MEDIAN}

ERR_INVAL = -4


class _CSpectrum(Structure):
    _fields_ = [("freq", POINTER(c_double)), ("level", POINTER(c_double)), ("n", c_size_t),
                ("is_db", c_int), ("enbw_hz", c_double)]


class _CMarker(Structure):
    _fields_ = [("index", c_size_t), ("freq_hz", c_double), ("level_db", c_double)]


class _CChannel(Structure):
    _fields_ = [("center_hz", c_double), ("bandwidth_hz", c_double), ("power_db", c_double), ("dbc", c_double)]


class _CSegment(Structure):
    _fields_ = [("f_start_hz", c_double), ("f_stop_hz", c_double), ("limit_start_db", c_double),
                ("limit_stop_db", c_double)]


class _CMaskResult(Structure):
    _fields_ = [("pass_", c_int), ("margin_db", c_double), ("worst_index", c_size_t),
                ("worst_freq_hz", c_double), ("worst_level_db", c_double), ("worst_limit_db", c_double),
                ("checked", c_size_t), ("failed", c_size_t)]


_S = POINTER(_CSpectrum)
_M = POINTER(_CMarker)
_D = POINTER(c_double)
_SIGNATURES: dict[str, tuple[Any, list[Any]]] = {
    "meas_spectrum_check": (c_int, [_S]),
    "meas_peak": (c_int, [_S, c_double, c_double, _M]),
    "meas_peaks": (c_int, [_S, c_double, _M, c_size_t, POINTER(c_size_t)]),
    "meas_next_peak": (c_int, [_S, c_size_t, c_int, c_double, _M]),
    "meas_marker_at": (c_int, [_S, c_double, _M]),
    "meas_noise_bias_db": (c_double, [c_int, c_double]),
    "meas_noise_marker": (c_int, [_S, c_double, c_double, c_int, c_double, _D]),
    "meas_channel_power": (c_int, [_S, c_double, c_double, _D]),
    "meas_acpr": (c_size_t, [_S, c_double, c_double, _D, _D, c_size_t, POINTER(_CChannel), c_size_t]),
    "meas_obw_percent": (c_int, [_S, c_double, c_double, c_double, _D, _D]),
    "meas_obw_xdb": (c_int, [_S, c_double, c_double, c_double, _D, _D]),
    "meas_snr": (c_int, [_S, c_double, c_double, c_double, _D]),
    "meas_sfdr": (c_int, [_S, c_double, c_double, _M, _M, _D]),
    "meas_mask_validate": (c_int, [POINTER(_CSegment), c_size_t]),
    "meas_mask_check": (c_int, [_S, POINTER(_CSegment), c_size_t, c_double, c_int, POINTER(_CMaskResult)]),
}


@functools.lru_cache(maxsize=None)
def _lib() -> ctypes.CDLL:
    handle = native.lib()
    for name, (restype, argtypes) in _SIGNATURES.items():
        fn = getattr(handle, name)
        fn.restype = restype
        fn.argtypes = argtypes
    return handle


@dataclass(frozen=True)
class Marker:
    """A marker on a spectrum.

    Attributes
    ----------
    index : int
        Bin of the marker (the nearest bin for :func:`marker_at`).
    freq_hz : float
        Frequency on the spectrum's axis, Hz.
    level_db : float
        Level, dB in the spectrum's units (dBFS for a dBFS spectrum).
    """

    index: int
    freq_hz: float
    level_db: float


@dataclass(frozen=True)
class Channel:
    """One channel of :func:`acpr`: its centre, bandwidth, power (dB) and power
    relative to the main channel (dBc)."""

    name: str
    center_hz: float
    bandwidth_hz: float
    power_db: float
    dbc: float


class Spectrum:
    """A spectrum to measure: one level per bin on an ascending frequency axis.

    Parameters
    ----------
    freqs_hz : array_like
        Bin centres, Hz, strictly ascending (absolute or relative to a centre).
    levels : array_like
        One level per bin: linear power, or 10 log10 of it when `is_db`.
    enbw_hz : float
        Equivalent noise bandwidth of one level (the analyser's realised RBW),
        Hz; 1.0 for a spectrum already in power per hertz.
    is_db : bool
        Whether `levels` are in dB.

    Raises
    ------
    ValueError
        When the arrays differ in length, hold fewer than two bins, the axis
        is not strictly ascending, a level is NaN or a linear level negative,
        or `enbw_hz` is not positive.
    """

    def __init__(self, freqs_hz: npt.ArrayLike, levels: npt.ArrayLike, enbw_hz: float, is_db: bool = True) -> None:
        self.freqs_hz: npt.NDArray[np.float64] = np.ascontiguousarray(freqs_hz, dtype=np.float64).ravel()
        self.levels: npt.NDArray[np.float64] = np.ascontiguousarray(levels, dtype=np.float64).ravel()
        self.enbw_hz = float(enbw_hz)
        self.is_db = bool(is_db)
        if self.freqs_hz.size != self.levels.size:
            raise ValueError(f"{self.freqs_hz.size} frequencies for {self.levels.size} levels")
        self._c = _CSpectrum(self.freqs_hz.ctypes.data_as(_D), self.levels.ctypes.data_as(_D),
                             self.freqs_hz.size, int(self.is_db), self.enbw_hz)
        if _lib().meas_spectrum_check(ctypes.byref(self._c)) != 0:
            raise ValueError("not a measurable spectrum: it needs at least two bins on a strictly ascending "
                             "finite axis, no NaN (nor negative linear) levels, and an ENBW above 0")

    @property
    def n(self) -> int:
        """Number of bins."""
        return int(self.freqs_hz.size)

    @property
    def levels_db(self) -> npt.NDArray[np.float64]:
        """The levels in dB."""
        if self.is_db:
            return self.levels
        with np.errstate(divide="ignore"):
            return 10.0 * np.log10(self.levels)

    @property
    def band(self) -> tuple[float, float]:
        """The band the bins tile, Hz: half a spacing beyond each end centre."""
        f = self.freqs_hz
        return float(f[0] - (f[1] - f[0]) / 2), float(f[-1] + (f[-1] - f[-2]) / 2)

    def ref(self) -> Any:
        """The C record, by reference (internal)."""
        return ctypes.byref(self._c)


def _marker(m: _CMarker) -> Marker:
    return Marker(int(m.index), float(m.freq_hz), float(m.level_db))


def _fail(what: str, why: str) -> ValueError:
    return ValueError(f"{what}: {why}")


def peak(spectrum: Spectrum, f_lo: float = -math.inf, f_hi: float = math.inf) -> Marker:
    """Peak marker: the highest bin with its centre in [f_lo, f_hi].

    Parameters
    ----------
    spectrum : Spectrum
        The spectrum.
    f_lo, f_hi : float
        Search range, Hz (default: everything).

    Returns
    -------
    Marker
        The highest bin (the lowest one on ties).
    """
    m = _CMarker()
    if _lib().meas_peak(spectrum.ref(), f_lo, f_hi, ctypes.byref(m)) != 0:
        raise _fail("peak", f"no bin between {f_lo:g} and {f_hi:g} Hz")
    return _marker(m)


def peaks(spectrum: Spectrum, threshold_db: float = -math.inf, max_peaks: Optional[int] = None) -> list[Marker]:
    """Peak table: the bins above threshold_db that rise over their lower
    neighbour and reach their upper one (an end bin's missing neighbour is
    lower: a tone on an edge is a peak), highest first.

    Parameters
    ----------
    spectrum : Spectrum
        The spectrum.
    threshold_db : float
        Level a peak must exceed, dB.
    max_peaks : int, optional
        Most peaks returned (default: all).

    Returns
    -------
    list of Marker
        The peaks, highest first (equal levels in frequency order).
    """
    cap = spectrum.n if max_peaks is None else max(0, int(max_peaks))
    out = (_CMarker * max(cap, 1))()
    found = c_size_t()
    if _lib().meas_peaks(spectrum.ref(), threshold_db, out, cap, ctypes.byref(found)) != 0:
        raise _fail("peaks", "the threshold is not a number, or memory ran out")
    return [_marker(out[k]) for k in range(min(cap, found.value))]


def next_peak(spectrum: Spectrum, start: Marker | int, direction: Literal["left", "right"],
              excursion_db: float = 6.0) -> Optional[Marker]:
    """Next peak left or right of a marker.

    Parameters
    ----------
    spectrum : Spectrum
        The spectrum.
    start : Marker or int
        The marker (or bin) to search from.
    direction : {"left", "right"}
        Towards lower or higher frequencies.
    excursion_db : float
        Least prominence (as ``scipy.signal.peak_prominences``, in dB) of a
        local maximum to count as a peak.

    Returns
    -------
    Marker or None
        The nearest such peak, or None when there is none.
    """
    if direction not in ("left", "right"):
        raise ValueError(f"direction must be 'left' or 'right', not {direction!r}")
    index = start.index if isinstance(start, Marker) else int(start)
    if not 0 <= index < spectrum.n or not excursion_db >= 0:
        raise _fail("next peak", f"start bin {index} or excursion {excursion_db:g} dB out of range")
    m = _CMarker()
    rc = _lib().meas_next_peak(spectrum.ref(), index, -1 if direction == "left" else 1, excursion_db, ctypes.byref(m))
    return _marker(m) if rc == 0 else None


def marker_at(spectrum: Spectrum, freq_hz: float) -> Marker:
    """Marker at a frequency: the level interpolated linearly in dB between the
    two bins around it.

    Parameters
    ----------
    spectrum : Spectrum
        The spectrum.
    freq_hz : float
        Frequency, Hz, between the first and last bin centres.

    Returns
    -------
    Marker
        Its `index` is the nearest bin, `freq_hz` the frequency asked for.
    """
    m = _CMarker()
    if _lib().meas_marker_at(spectrum.ref(), freq_hz, ctypes.byref(m)) != 0:
        raise _fail("marker", f"{freq_hz:g} Hz lies outside the bins "
                              f"({spectrum.freqs_hz[0]:g} .. {spectrum.freqs_hz[-1]:g} Hz)")
    return _marker(m)


def delta(marker: Marker, reference: Marker) -> tuple[float, float]:
    """Delta marker: (level difference in dB, frequency difference in Hz),
    marker less reference."""
    return marker.level_db - reference.level_db, marker.freq_hz - reference.freq_hz


def noise_bias_db(statistic: Statistic, averages: float = 1.0) -> float:
    """Bias of a noise statistic, dB (what it reads less the true mean power).

    Parameters
    ----------
    statistic : {"mean", "logmean", "median"}
        How the level was formed: a power mean, a mean of dB values, or a
        median of power values.
    averages : float
        Independent exponential powers averaged into each value before the
        statistic (>= 1); a log-average's bias does not depend on how many dB
        values it averages, only on this.

    Returns
    -------
    float
        0 for "mean"; 10 log10(e) (psi(K) - ln K) for "logmean" (-2.507 dB for
        K = 1); 10 log10(median of Gamma(K, 1) / K) for "median" (-1.592 dB
        for K = 1).
    """
    v = float(_lib().meas_noise_bias_db(_statistic(statistic), averages))
    if math.isnan(v):
        raise ValueError(f"averages must be at least 1, got {averages:g}")
    return v


def _statistic(name: str) -> int:
    if name not in _STATISTICS:
        raise ValueError(f"statistic must be one of {', '.join(_STATISTICS)}, not {name!r}")
    return _STATISTICS[name]


def noise_marker(spectrum: Spectrum, freq_hz: float, width_hz: float = 0.0, statistic: Statistic = "mean",
                 averages: float = 1.0) -> float:
    """Noise marker: noise density at a frequency, dB per hertz.

    Parameters
    ----------
    spectrum : Spectrum
        The spectrum.
    freq_hz : float
        Marker frequency, Hz.
    width_hz : float
        Width of the bins combined around it, Hz (0: the nearest bin).
    statistic : {"mean", "logmean", "median"}
        How the trace's values were formed, and so how the bins are combined
        and which bias is removed (see :func:`noise_bias_db`).
    averages : float
        Powers averaged into each value before the statistic.

    Returns
    -------
    float
        Density, dB/Hz (dBFS/Hz for a dBFS spectrum), normalised by the ENBW.
    """
    out = c_double()
    rc = _lib().meas_noise_marker(spectrum.ref(), freq_hz, width_hz, _statistic(statistic), averages,
                                  ctypes.byref(out))
    if rc != 0:
        raise _fail("noise marker", f"{freq_hz:g} Hz (width {width_hz:g} Hz, averages {averages:g}) "
                                    "cannot be measured on this spectrum")
    return float(out.value)


def channel_power(spectrum: Spectrum, f_lo: float, f_hi: float) -> float:
    """Power integrated over [f_lo, f_hi], dB (cut bins count in proportion).

    Parameters
    ----------
    spectrum : Spectrum
        The spectrum.
    f_lo, f_hi : float
        Channel edges, Hz; within the band the bins tile, f_lo < f_hi.

    Returns
    -------
    float
        10 log10 of the integrated power (-inf when there is none).
    """
    out = c_double()
    if _lib().meas_channel_power(spectrum.ref(), f_lo, f_hi, ctypes.byref(out)) != 0:
        lo, hi = spectrum.band
        raise _fail("channel power", f"channel {f_lo:g} .. {f_hi:g} Hz is empty or outside the spectrum "
                                     f"({lo:g} .. {hi:g} Hz)")
    return float(out.value)


def acpr(spectrum: Spectrum, center_hz: float, main_bw_hz: float, offsets_hz: Sequence[float] = (),
         bandwidths_hz: Optional[Sequence[float]] = None) -> list[Channel]:
    """Adjacent-channel power ratio.

    Parameters
    ----------
    spectrum : Spectrum
        The spectrum.
    center_hz : float
        Main channel centre, Hz.
    main_bw_hz : float
        Main channel integration bandwidth, Hz.
    offsets_hz : sequence of float
        Centre-to-centre spacing of each adjacent pair (adjacent, alternate,
        ...), Hz.
    bandwidths_hz : sequence of float, optional
        Integration bandwidth of each pair, Hz (default: `main_bw_hz`).

    Returns
    -------
    list of Channel
        "main", then "lower 1", "upper 1", "lower 2", ... with absolute power
        (dB) and dBc.
    """
    offs = np.ascontiguousarray(offsets_hz, dtype=np.float64).ravel()
    bws = (np.full(offs.size, main_bw_hz, dtype=np.float64) if bandwidths_hz is None
           else np.ascontiguousarray(bandwidths_hz, dtype=np.float64).ravel())
    if bws.size != offs.size:
        raise ValueError(f"{offs.size} offsets for {bws.size} bandwidths")
    cap = 1 + 2 * offs.size
    out = (_CChannel * cap)()
    got = _lib().meas_acpr(spectrum.ref(), center_hz, main_bw_hz, offs.ctypes.data_as(_D), bws.ctypes.data_as(_D),
                           offs.size, out, cap)
    if got != cap:
        lo, hi = spectrum.band
        raise _fail("ACPR", f"a channel is empty, not positive, or reaches outside the spectrum ({lo:g} .. {hi:g} Hz)")
    names = ["main"] + [f"{side} {j + 1}" for j in range(offs.size) for side in ("lower", "upper")]
    return [Channel(name, c.center_hz, c.bandwidth_hz, c.power_db, c.dbc) for name, c in zip(names, out)]


def obw_percent(spectrum: Spectrum, fraction: float = 0.99, f_lo: Optional[float] = None,
                f_hi: Optional[float] = None) -> tuple[float, float]:
    """Occupied bandwidth holding `fraction` of the power in the search range.

    Parameters
    ----------
    spectrum : Spectrum
        The spectrum.
    fraction : float
        Power fraction in (0, 1), e.g. 0.99.
    f_lo, f_hi : float, optional
        Search range, Hz (default: the whole band).

    Returns
    -------
    (float, float)
        Lower and upper edge, Hz.
    """
    lo_band, hi_band = spectrum.band
    a = lo_band if f_lo is None else f_lo
    b = hi_band if f_hi is None else f_hi
    lo, hi = c_double(), c_double()
    if _lib().meas_obw_percent(spectrum.ref(), a, b, fraction, ctypes.byref(lo), ctypes.byref(hi)) != 0:
        raise _fail("occupied bandwidth", f"fraction {fraction:g} over {a:g} .. {b:g} Hz: no power, a fraction "
                                          "outside (0, 1), or a range outside the spectrum")
    return float(lo.value), float(hi.value)


def obw_xdb(spectrum: Spectrum, x_db: float = 26.0, f_lo: float = -math.inf,
            f_hi: float = math.inf) -> tuple[float, float]:
    """Occupied bandwidth x dB down from the highest bin in the search range.

    Returns
    -------
    (float, float)
        Lower and upper edge, Hz, each interpolated linearly in dB.
    """
    lo, hi = c_double(), c_double()
    if _lib().meas_obw_xdb(spectrum.ref(), f_lo, f_hi, x_db, ctypes.byref(lo), ctypes.byref(hi)) != 0:
        raise _fail("x dB bandwidth", f"the level does not fall {x_db:g} dB on both sides within the range")
    return float(lo.value), float(hi.value)


def snr(spectrum: Spectrum, f_lo: float, f_hi: float, averages: float = 1.0) -> float:
    """Signal-to-noise ratio of the signal in [f_lo, f_hi], dB.

    The noise density is the median of the bins outside the band, corrected
    as a median of `averages`-power means; the signal is the band's channel
    power less that noise.
    """
    out = c_double()
    if _lib().meas_snr(spectrum.ref(), f_lo, f_hi, averages, ctypes.byref(out)) != 0:
        raise _fail("SNR", f"band {f_lo:g} .. {f_hi:g} Hz leaves no noise bins, a zero floor, or lies outside")
    return float(out.value)


def sfdr(spectrum: Spectrum, exclusion_hz: float = 0.0, excursion_db: float = 6.0) -> tuple[Marker, Marker, float]:
    """Spurious-free dynamic range.

    Parameters
    ----------
    spectrum : Spectrum
        The spectrum.
    exclusion_hz : float
        Half-width around the carrier left out of the spur search, Hz.
    excursion_db : float
        Least prominence of a spur, dB.

    Returns
    -------
    (Marker, Marker, float)
        The carrier, the highest spur, and carrier less spur in dB.
    """
    c, s, d = _CMarker(), _CMarker(), c_double()
    if _lib().meas_sfdr(spectrum.ref(), exclusion_hz, excursion_db, ctypes.byref(c), ctypes.byref(s),
                        ctypes.byref(d)) != 0:
        raise _fail("SFDR", "no spur outside the exclusion zone")
    return _marker(c), _marker(s), float(d.value)


# ---- limit lines and emission masks ------------------------------------------

@dataclass(frozen=True)
class MaskSegment:
    """One piece of a limit line: linear from limit_start_db at f_start_hz to
    limit_stop_db at f_stop_hz; `line` is where it was read (0: not from a file)."""

    f_start_hz: float
    f_stop_hz: float
    limit_start_db: float
    limit_stop_db: float
    line: int = 0


Reference = Literal["absolute", "carrier", "channel"]


@dataclass(frozen=True)
class Mask:
    """A limit line or emission mask.

    Attributes
    ----------
    segments : tuple of MaskSegment
        Ascending, not overlapping.
    reference : {"absolute", "carrier", "channel"}
        Limits are absolute levels, or relative to the carrier's peak, or
        relative to the power in `channel_hz`.
    limit : {"upper", "lower"}
        Whether levels must stay at or below, or at or above, the limit.
    offsets : bool
        Whether frequencies are offsets from the display centre (True) or
        absolute (False).
    channel_hz : (float, float) or None
        Integration band of the channel reference, on the mask's axis.
    name : str
        Where it came from, for messages.
    """

    segments: tuple[MaskSegment, ...]
    reference: Reference = "absolute"
    limit: Literal["upper", "lower"] = "upper"
    offsets: bool = True
    channel_hz: Optional[tuple[float, float]] = None
    name: str = "mask"

    def shifted(self, center_hz: float) -> "Mask":
        """The mask on an axis where its offsets are measured from center_hz."""
        if not self.offsets:
            return self
        segs = tuple(MaskSegment(g.f_start_hz + center_hz, g.f_stop_hz + center_hz, g.limit_start_db,
                                 g.limit_stop_db, g.line) for g in self.segments)
        ch = None if self.channel_hz is None else (self.channel_hz[0] + center_hz, self.channel_hz[1] + center_hz)
        return Mask(segs, self.reference, self.limit, False, ch, self.name)

    def check_span(self, lo_hz: float, hi_hz: float) -> None:
        """Refuses a segment or channel reaching outside [lo_hz, hi_hz] (on the
        mask's own axis), naming its line."""
        for g in self.segments:
            if g.f_start_hz < lo_hz or g.f_stop_hz > hi_hz:
                raise ValueError(f"{self.name}:{g.line}: segment {g.f_start_hz:g} .. {g.f_stop_hz:g} Hz lies "
                                 f"outside the span ({lo_hz:g} .. {hi_hz:g} Hz)")
        if self.channel_hz is not None and (self.channel_hz[0] < lo_hz or self.channel_hz[1] > hi_hz):
            raise ValueError(f"{self.name}: reference channel {self.channel_hz[0]:g} .. {self.channel_hz[1]:g} Hz "
                             f"lies outside the span ({lo_hz:g} .. {hi_hz:g} Hz)")


@dataclass(frozen=True)
class MaskResult:
    """Verdict of :func:`check_mask`. Margin is how far the level stays inside
    the limit (positive passes); the worst point is the bin of least margin."""

    passed: bool
    margin_db: float
    worst_freq_hz: float
    worst_level_db: float
    worst_limit_db: float
    reference_db: float
    checked: int
    failed: int
    limit_db: npt.NDArray[np.float64] = field(repr=False, compare=False)  # absolute limit per bin, NaN off the mask


def _c_segments(segments: Sequence[MaskSegment]) -> Any:
    arr = (_CSegment * len(segments))()
    for c, g in zip(arr, segments):
        c.f_start_hz, c.f_stop_hz, c.limit_start_db, c.limit_stop_db = (
            g.f_start_hz, g.f_stop_hz, g.limit_start_db, g.limit_stop_db)
    return arr


def mask_reference_db(spectrum: Spectrum, mask: Mask) -> float:
    """The level a mask's limits are relative to, dB: 0 (absolute), the
    carrier's peak level, or the power in the mask's reference channel
    (on the spectrum's axis: shift an offset mask first)."""
    if mask.reference == "absolute":
        return 0.0
    if mask.reference == "carrier":
        return peak(spectrum).level_db
    if mask.channel_hz is None:
        raise ValueError(f"{mask.name}: a channel reference needs a 'channel' line")
    return channel_power(spectrum, *mask.channel_hz)


def check_mask(spectrum: Spectrum, mask: Mask, carrier_db: Optional[float] = None) -> MaskResult:
    """Tests a spectrum against a mask whose frequencies are on the spectrum's
    axis (use :meth:`Mask.shifted` for an offset mask). carrier_db, when
    given, is the carrier level a carrier-relative mask refers to (the
    report's peak reading; by default the highest bin).

    Returns
    -------
    MaskResult
        Pass/fail, least margin, the worst point, and the absolute limit at
        every bin (for plotting).
    """
    segs = _c_segments(mask.segments)
    bad = _lib().meas_mask_validate(segs, len(mask.segments))
    if bad != 0:
        line = mask.segments[bad - 1].line if bad > 0 else 0
        raise ValueError(f"{mask.name}:{line}: segment overlaps the one before or is empty")
    ref = carrier_db if carrier_db is not None and mask.reference == "carrier" else mask_reference_db(spectrum, mask)
    r = _CMaskResult()
    if _lib().meas_mask_check(spectrum.ref(), segs, len(mask.segments), ref, int(mask.limit == "lower"),
                              ctypes.byref(r)) != 0:
        raise _fail(mask.name, "no bin of the spectrum lies under the mask")
    return MaskResult(bool(r.pass_), r.margin_db, r.worst_freq_hz, r.worst_level_db, r.worst_limit_db, ref,
                      int(r.checked), int(r.failed), mask_limits(mask, spectrum.freqs_hz, ref))


def mask_limits(mask: Mask, freqs_hz: npt.ArrayLike, reference_db: float = 0.0) -> npt.NDArray[np.float64]:
    """The absolute limit at each frequency (NaN where no segment lies; where
    two segments meet, the later one), as :func:`check_mask` applies it."""
    f = np.asarray(freqs_hz, dtype=np.float64)
    out = np.full(f.shape, np.nan)
    for g in mask.segments:  # later segments overwrite shared edges
        sel = (f >= g.f_start_hz) & (f <= g.f_stop_hz)
        t = (f[sel] - g.f_start_hz) / (g.f_stop_hz - g.f_start_hz)
        out[sel] = reference_db + g.limit_start_db + t * (g.limit_stop_db - g.limit_start_db)
    return out


_HZ = re.compile(r"\s*([-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?)\s*([kKMG]?)(?:Hz)?\s*")
_MULT = {"": 1.0, "k": 1e3, "K": 1e3, "M": 1e6, "G": 1e9}


def _hz(text: str) -> float:
    m = _HZ.fullmatch(text)
    if not m:
        raise ValueError(f"not a frequency: '{text.strip()}'")
    v = float(m.group(1)) * _MULT[m.group(2)]
    if not math.isfinite(v):
        raise ValueError(f"not a finite frequency: '{text.strip()}'")
    return v


def _db(text: str) -> float:
    try:
        v = float(text)
    except ValueError:
        raise ValueError(f"not a level in dB: '{text.strip()}'") from None
    if not math.isfinite(v):
        raise ValueError(f"not a finite level: '{text.strip()}'")
    return v


def parse_mask(text: str, name: str = "mask") -> Mask:
    """Reads a mask from CSV text (the format of :func:`read_mask_csv`)."""
    segments: list[MaskSegment] = []
    reference: str = "absolute"
    limit: str = "upper"
    offsets = True
    channel: Optional[tuple[float, float]] = None
    seen: set[str] = set()
    for number, raw in enumerate(text.splitlines(), start=1):
        line = raw.split("#", 1)[0].strip()
        if not line:
            continue
        fields = [x.strip() for x in line.split(",")]
        key = fields[0].lower()
        where = f"{name}:{number}"
        try:
            if key in ("reference", "limit", "frequency", "channel"):
                if key in seen:
                    raise ValueError(f"'{key}' is given twice")
                seen.add(key)
                if segments:
                    raise ValueError(f"'{key}' must come before the first segment")
            if key == "reference":
                _expect(fields, 2, "reference,{absolute|carrier|channel}")
                if fields[1] not in ("absolute", "carrier", "channel"):
                    raise ValueError(f"unknown reference '{fields[1]}' (absolute, carrier or channel)")
                reference = fields[1]
            elif key == "limit":
                _expect(fields, 2, "limit,{upper|lower}")
                if fields[1] not in ("upper", "lower"):
                    raise ValueError(f"unknown limit '{fields[1]}' (upper or lower)")
                limit = fields[1]
            elif key == "frequency":
                _expect(fields, 2, "frequency,{offset|absolute}")
                if fields[1] not in ("offset", "absolute"):
                    raise ValueError(f"unknown frequency axis '{fields[1]}' (offset or absolute)")
                offsets = fields[1] == "offset"
            elif key == "channel":
                _expect(fields, 3, "channel,LOW_HZ,HIGH_HZ")
                a, b = _hz(fields[1]), _hz(fields[2])
                if not b > a:
                    raise ValueError(f"reference channel {a:g} .. {b:g} Hz is empty")
                channel = (a, b)
            else:
                if key == "segment":
                    fields = fields[1:]
                if len(fields) != 4:
                    raise ValueError("a segment needs four values: START_HZ,STOP_HZ,START_DB,STOP_DB")
                g = MaskSegment(_hz(fields[0]), _hz(fields[1]), _db(fields[2]), _db(fields[3]), number)
                if not g.f_stop_hz > g.f_start_hz:
                    raise ValueError(f"segment {g.f_start_hz:g} .. {g.f_stop_hz:g} Hz is empty "
                                     "(its stop must lie above its start)")
                if segments and g.f_start_hz < segments[-1].f_stop_hz:
                    raise ValueError(f"segment starting at {g.f_start_hz:g} Hz overlaps the one before "
                                     f"(line {segments[-1].line}, stopping at {segments[-1].f_stop_hz:g} Hz); "
                                     "segments must ascend without overlapping")
                segments.append(g)
        except ValueError as e:
            raise ValueError(f"{where}: {e}") from None
    if not segments:
        raise ValueError(f"{name}: the mask has no segments")
    if reference == "channel" and channel is None:
        raise ValueError(f"{name}: 'reference,channel' needs a 'channel,LOW_HZ,HIGH_HZ' line")
    return Mask(tuple(segments), reference, limit, offsets, channel, name)  # type: ignore[arg-type]


def _expect(fields: list[str], count: int, form: str) -> None:
    if len(fields) != count:
        raise ValueError(f"expected '{form}'")


def _read_text(name: str, what: str) -> str:
    """A definition file's text; ValueError when it is not a small regular UTF-8 file."""
    return read_small_text(name, what)


def read_mask_csv(path: str | os.PathLike[str]) -> Mask:
    """Reads a limit line or emission mask from a small CSV file.

    The format, one item a line (``#`` starts a comment; blank lines are
    skipped; frequencies take k/M/G suffixes)::

        reference,carrier          # absolute (default) | carrier | channel
        channel,-12.5k,12.5k       # the reference channel's band (with reference,channel)
        limit,upper                # upper (default): levels at or below | lower: at or above
        frequency,offset           # offset (default): Hz from the display centre | absolute: RF Hz
        -100k,-50k,-60,-60         # a segment: START_HZ,STOP_HZ,START_DB,STOP_DB
        segment,-50k,-12.5k,-60,0  # the same with its keyword

    Segments must ascend without overlapping (one may start where the last
    stopped; there the later one applies) and have a stop above their start.

    Parameters
    ----------
    path : str or PathLike
        The CSV file.

    Returns
    -------
    Mask
        The mask, each segment carrying its line number.

    Raises
    ------
    ValueError
        For a bad line, naming the file and the line; for a mask without
        segments.
    OSError
        When the file cannot be read.
    """
    name = os.fspath(path)
    return parse_mask(_read_text(name, "a mask"), name)


# ---- channel lists ------------------------------------------------------------

@dataclass(frozen=True)
class ChannelDef:
    """A named channel of a channel list: centre and bandwidth in Hz, and the
    line it was read from (0: not from a file)."""

    name: str
    center_hz: float
    bandwidth_hz: float
    line: int = 0

    @property
    def lower_hz(self) -> float:
        return self.center_hz - self.bandwidth_hz / 2

    @property
    def upper_hz(self) -> float:
        return self.center_hz + self.bandwidth_hz / 2


def parse_channels(text: str, name: str = "channels") -> list[ChannelDef]:
    """Reads a channel list from CSV text (the format of :func:`read_channels_csv`)."""
    out: list[ChannelDef] = []
    names: dict[str, int] = {}
    for number, raw in enumerate(text.splitlines(), start=1):
        line = raw.split("#", 1)[0].strip()
        if not line:
            continue
        fields = [x.strip() for x in line.split(",")]
        try:
            if len(fields) != 3 or not fields[0]:
                raise ValueError("a channel needs three values: NAME,CENTRE_HZ,BANDWIDTH_HZ")
            ch = ChannelDef(fields[0], _hz(fields[1]), _hz(fields[2]), number)
            if not ch.bandwidth_hz > 0:
                raise ValueError(f"channel '{ch.name}' is empty (bandwidth {ch.bandwidth_hz:g} Hz)")
            if ch.name in names:
                raise ValueError(f"channel '{ch.name}' is named twice (first on line {names[ch.name]})")
        except ValueError as e:
            raise ValueError(f"{name}:{number}: {e}") from None
        names[ch.name] = number
        out.append(ch)
    if not out:
        raise ValueError(f"{name}: the channel list is empty")
    _refuse_overlaps(out, name)
    return out


def _refuse_overlaps(channels: Sequence[ChannelDef], name: str) -> None:
    """Refuses two channels that overlap, naming the later line; sorted once, so
    a list of 10^5 channels takes no longer than reading it."""
    clash: Optional[tuple[ChannelDef, ChannelDef]] = None
    widest: Optional[ChannelDef] = None   # of those below, the one reaching highest
    for ch in sorted(channels, key=lambda c: (c.lower_hz, c.line)):
        if widest is not None and ch.lower_hz < widest.upper_hz:
            pair = (widest, ch) if widest.line < ch.line else (ch, widest)
            if clash is None or pair[1].line < clash[1].line:
                clash = pair
        if widest is None or ch.upper_hz > widest.upper_hz:
            widest = ch
    if clash is not None:
        first, later = clash
        raise ValueError(f"{name}:{later.line}: channel '{later.name}' ({later.lower_hz:g} .. "
                         f"{later.upper_hz:g} Hz) overlaps '{first.name}' on line {first.line}")


def read_channels_csv(path: str | os.PathLike[str]) -> list[ChannelDef]:
    """Reads a channel list: one channel a line, ``NAME,CENTRE_HZ,BANDWIDTH_HZ``
    (``#`` starts a comment; frequencies take k/M/G suffixes). Channels must
    not overlap, be empty or share a name.

    Raises
    ------
    ValueError
        For a bad line, naming the file and the line, or an empty list.
    OSError
        When the file cannot be read.
    """
    name = os.fspath(path)
    return parse_channels(_read_text(name, "a channel list"), name)


def check_channels_span(channels: Sequence[ChannelDef], lo_hz: float, hi_hz: float, name: str = "channels") -> None:
    """Refuses a channel reaching outside [lo_hz, hi_hz], naming its line."""
    for ch in channels:
        if ch.lower_hz < lo_hz or ch.upper_hz > hi_hz:
            raise ValueError(f"{name}:{ch.line}: channel '{ch.name}' ({ch.lower_hz:g} .. {ch.upper_hz:g} Hz) lies "
                             f"outside the span ({lo_hz:g} .. {hi_hz:g} Hz)")
