"""The peak table: one reading per signal, the same for every report.

The command line's summary, its JSON document, the peak marker and the live
view's frames all take their peaks from :func:`peak_table`, so a carrier reads
one level at one frequency wherever it is shown.

- A candidate is a peak of :func:`quenra.measurements.measure.peaks` (the
  library's ``meas_peaks``): a local maximum above the threshold, the first
  and last points counting like any other, so a tone on a span edge is listed.
- The reading is the tone fitted between the point and its neighbours with
  the window's own response ("interpolated") when every point is one
  transform bin; otherwise (a point then holds a detector's choice among
  several bins), and on an edge, it is the point itself ("bin"). Both
  readings are kept.
- Peaks are taken strongest first, one per signal (a run of points above the
  threshold, small gaps closed), and a candidate that does not rise above the
  window's leakage of a stronger peak (its sidelobe envelope, see
  :func:`window_skirt`) is leakage, not a signal.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Callable, Optional

import numpy as np
import numpy.typing as npt

from . import measure as qm

FloatArray = npt.NDArray[np.float64]

#: How far a candidate must rise above a stronger peak's leakage, dB.
SKIRT_MARGIN_DB = 3.0
#: Below this, relative to a stronger peak, levels are the float32 chain's own
#: rounding spurs (about -150 dBc on a clean tone), not signals.
CHAIN_FLOOR_DBC = -140.0
_SKIRT_POINTS = 4096   # window samples the skirt is computed from
_SKIRT_PAD = 32        # response points per bin

Skirt = Callable[[float], float]


@dataclass(frozen=True)
class TablePeak:
    """One signal's peak: the reading, and the point it lies at."""

    index: int             # display point
    freq_hz: float         # the reading's frequency
    level_db: float        # the reading's level
    reading: str           # "interpolated" (fitted between points) or "bin" (the point itself)
    bin_freq_hz: float     # the point's own frequency and level
    bin_level_db: float


class WindowResponse:
    """The analysis window's power response, dB relative to its peak, as a
    function of the distance from a tone in Hz (window at the rate fs_out)."""

    def __init__(self, window: FloatArray, fs_out: float) -> None:
        n = int(window.size)
        m = min(n, _SKIRT_POINTS)
        shape = np.interp(np.linspace(0.0, n - 1.0, m), np.arange(n), window) if m < n else window
        r = np.abs(np.fft.rfft(shape, _SKIRT_PAD * m)) ** 2
        with np.errstate(divide="ignore"):
            self._db: FloatArray = 10 * np.log10(r / r[0])
        self._envelope = np.maximum(np.maximum.accumulate(self._db[::-1])[::-1], CHAIN_FLOOR_DBC)
        self._per_hz = n / float(fs_out) * _SKIRT_PAD  # response points per Hz
        self._axis = np.arange(self._db.size, dtype=np.float64)

    def db(self, df_hz: npt.ArrayLike) -> FloatArray:
        """The response at these distances, dB (-inf at a null, -inf beyond the computed range)."""
        k = np.abs(np.asarray(df_hz, dtype=np.float64)) * self._per_hz
        return np.asarray(np.interp(k, self._axis, self._db, right=-np.inf), dtype=np.float64)

    def skirt(self, df_hz: float) -> float:
        """Leakage at a distance or beyond, dBc: the sidelobe envelope, never
        below :data:`CHAIN_FLOOR_DBC`."""
        k = int(math.floor(abs(df_hz) * self._per_hz))
        return float(self._envelope[k]) if k < self._envelope.size else CHAIN_FLOOR_DBC


def window_skirt(window: FloatArray, fs_out: float) -> Skirt:
    """The leakage envelope of a window (see :meth:`WindowResponse.skirt`)."""
    return WindowResponse(window, fs_out).skirt


def fit_tones(freqs: FloatArray, x: FloatArray, idx: npt.NDArray[np.int64],
              response: WindowResponse) -> tuple[FloatArray, FloatArray, npt.NDArray[np.bool_]]:
    """(frequency, level, fitted) of a tone at each local maximum idx: the offset
    within half a point at which the window's response reproduces the two
    neighbours' difference, and the level that puts the response through the
    point. Exact for a lone tone whatever the window (a parabola in dB is not:
    it reads a flat-top 0.13 dB high). Edges and non-finite neighbours are not fitted."""
    n = x.size
    ok = (idx > 0) & (idx < n - 1)
    f_out = freqs[idx].astype(np.float64)
    lv_out = x[idx].astype(np.float64)
    i = idx[ok]
    if i.size == 0:
        return f_out, lv_out, ok
    step = freqs[i + 1] - freqs[i]
    target = x[i - 1] - x[i + 1]
    finite = np.isfinite(target) & np.isfinite(x[i])

    def diff(d: FloatArray) -> FloatArray:
        with np.errstate(invalid="ignore"):
            return response.db((1 + d) * step) - response.db((1 - d) * step)

    lo, hi = np.full(i.size, -0.5), np.full(i.size, 0.5)
    for _ in range(40):   # the difference falls as the tone moves right
        mid = 0.5 * (lo + hi)
        right = diff(mid) > target
        lo, hi = np.where(right, mid, lo), np.where(right, hi, mid)
    delta = 0.5 * (lo + hi)
    level = x[i] - response.db(delta * step)
    good = finite & np.isfinite(level)
    sel = np.flatnonzero(ok)[good]
    f_out[sel] = freqs[i[good]] + delta[good] * step[good]
    lv_out[sel] = level[good]
    fitted = np.zeros(idx.size, bool)
    fitted[sel] = True
    return f_out, lv_out, fitted


def regions(above: npt.NDArray[np.bool_], gap: int) -> npt.NDArray[np.int64]:
    """Labels runs of points above the threshold (gaps up to gap points closed); 0 = none."""
    mask = above.copy()
    idx = np.flatnonzero(mask)
    if idx.size > 1:
        for a, b in zip(idx[:-1], idx[1:]):
            if 1 < b - a <= gap + 1:
                mask[a:b] = True
    starts = np.diff(np.concatenate(([0], mask.astype(np.int8)))) == 1
    return np.where(mask, np.cumsum(starts), 0)


def peak_table(freqs_hz: npt.ArrayLike, levels_db: npt.ArrayLike, threshold_db: float, max_peaks: int,
               response: Optional[WindowResponse] = None, fit: bool = False,
               gap_points: int = 1) -> list[TablePeak]:
    """The strongest peaks above threshold_db, one per signal, strongest first.

    Parameters
    ----------
    freqs_hz, levels_db : array_like
        The trace: ascending point frequencies and their levels, dB.
    threshold_db : float
        Level a peak must exceed.
    max_peaks : int
        Most peaks listed.
    response : WindowResponse, optional
        The window's response: with it, leakage of a stronger peak is not listed.
    fit : bool
        Fit each peak between its points with the response (only when every
        point is one transform bin; otherwise a point is not a window sample).
    gap_points : int
        Gaps up to this many points below the threshold still join one signal.
    """
    f = np.asarray(freqs_hz, dtype=np.float64)
    x = np.asarray(levels_db, dtype=np.float64)
    n = x.size
    if n == 0 or max_peaks <= 0:
        return []
    if n < 2:
        return []
    found = qm.peaks(qm.Spectrum(f, x, 1.0), threshold_db)
    cand = np.array(sorted(m.index for m in found), dtype=np.int64)
    labels = regions(x > threshold_db, gap_points)
    if response is not None and fit:
        fr, lv, fitted = fit_tones(f, x, cand, response)
    else:
        fr, lv, fitted = f[cand], x[cand], np.zeros(cand.size, bool)
    order = np.argsort(-lv, kind="stable")
    readings = [(int(cand[k]), float(fr[k]), float(lv[k]), "interpolated" if fitted[k] else "bin") for k in order]
    skirt = response.skirt if response is not None else None
    out: list[TablePeak] = []
    taken: set[int] = set()
    for i, freq, level, how in readings:
        region = int(labels[i])
        if region in taken:
            continue
        if skirt is not None and any(level < p.level_db + skirt(freq - p.freq_hz) + SKIRT_MARGIN_DB for p in out):
            continue
        taken.add(region)
        out.append(TablePeak(i, freq, level, how, float(f[i]), float(x[i])))
        if len(out) == max_peaks:
            break
    return out
