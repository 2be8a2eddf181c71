"""Wideband stitching: recordings (or captures of one) at different centre
frequencies become one calibrated spectrum on a uniform grid.

Each hop is analysed by :class:`quenra.SpectrumAnalyser` at the requested RBW
and turned into a noise density (power per hertz, the analyser's realised
ENBW divided out, so hops recorded at different rates agree). The analyser is
asked for a display as wide as the part of the hop's band where the radio's
receive chain is flat (``usable`` of its rate); its own chain is flat over
whatever display it realises, so the hop contributes exactly the band its
frequency axis reports. Its DC bins are masked (the LO leakage and DC offset
every direct-conversion receiver puts there), and hops are cross-faded in
power with their neighbours wherever they overlap, so a flat floor stays flat
across the joins instead of dipping where one hop's filter rolls off. Every
hop keeps its timestamp.

The default window is the flat-top: its scalloping is under 0.01 dB, so a
tone reads its power on the stitched grid wherever it falls between points
(Blackman-Harris would read up to 0.8 dB low half-way between them); the
noise density does not depend on the window.
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field
from typing import Iterable, Iterator, Optional, Sequence

import numpy as np
import numpy.typing as npt

from ..engines import budget
from ..engines.spectrum_analyser import SpectrumAnalyser

FloatArray = npt.NDArray[np.float64]

DEFAULT_WINDOW = "flattop"
#: Input samples handed to the analyser per call: bounds its frames array.
CHUNK = 1 << 20


@dataclass(frozen=True)
class Hop:
    """One recording or capture to stitch.

    Attributes
    ----------
    chunks : iterable of ndarray
        complex64 sample blocks (read once).
    fs : float
        Sample rate, Hz.
    center_hz : float
        Frequency at DC, Hz.
    timestamp : str or None
        When it was recorded (e.g. the capture's ``core:datetime``).
    name : str
        For messages and the results.
    start_s : float
        Start within its recording, s.
    """

    chunks: Iterable[npt.NDArray[np.complex64]]
    fs: float
    center_hz: float
    timestamp: Optional[str] = None
    name: str = "hop"
    start_s: float = 0.0


@dataclass(frozen=True)
class HopInfo:
    """What became of one hop: the band it contributes, its DC mask, its
    realised ENBW and its timestamp."""

    name: str
    center_hz: float
    fs: float
    lower_hz: float
    upper_hz: float
    dc_lower_hz: float
    dc_upper_hz: float
    enbw_hz: float
    timestamp: Optional[str]
    start_s: float


@dataclass
class StitchedSpectrum:
    """The stitched result on a uniform grid.

    Attributes
    ----------
    freqs_hz : ndarray
        Uniform grid, Hz (absolute).
    density_db_hz : ndarray
        Noise density, dB per hertz (dBFS/Hz for full-scale samples); NaN
        where no hop contributes.
    level_db : ndarray
        The same as the level an analyser of ENBW `rbw_hz` reads (dB per
        RBW): a tone reads its power.
    rbw_hz : float
        Resolution bandwidth the levels are given in, Hz.
    coverage : ndarray
        Number of hops that contribute at each point.
    hops : list of HopInfo
        One per hop, in the order given.
    """

    freqs_hz: FloatArray
    density_db_hz: FloatArray
    level_db: FloatArray
    rbw_hz: float
    coverage: npt.NDArray[np.int64]
    hops: list[HopInfo] = field(default_factory=list)


@dataclass(frozen=True)
class HopSpectrum:
    """One hop's averaged spectrum, as the analyser realised it.

    Attributes
    ----------
    offsets_hz : ndarray
        Display points, Hz from the hop's centre, ascending; the first and
        last are the edges of the band the chain is flat over.
    power : ndarray
        Power per point, the mean over frames (a tone on a point reads its
        power).
    enbw_hz : float
        Realised noise bandwidth of one point, Hz.
    frames : int
        Frames averaged.
    """

    offsets_hz: FloatArray
    power: FloatArray
    enbw_hz: float
    frames: int


def hop_spectrum(chunks: Iterable[npt.NDArray[np.complex64]], fs: float, rbw: float, usable: float = 0.8,
                 window: str = DEFAULT_WINDOW) -> HopSpectrum:
    """The power-averaged spectrum of one hop from ``quenra.SpectrumAnalyser``.

    Parameters
    ----------
    chunks : iterable of ndarray
        complex64 blocks of any length (read once).
    fs : float
        Sample rate, Hz.
    rbw : float
        Requested resolution bandwidth, Hz.
    usable : float
        Fraction of `fs`, centred on the hop's centre, asked for as the
        analyser's display.
    window : str
        Analyser window (default flat-top).

    Returns
    -------
    HopSpectrum

    Raises
    ------
    ValueError
        When the analyser refuses the settings (with its reason), or the
        stream holds no whole frame.
    """
    with SpectrumAnalyser(fs, span=usable * fs, rbw=rbw, window=window, detector="sample",
                          trace="write", unit="dbfs") as sa:
        acc = np.zeros(sa.points)
        count = 0
        for chunk in chunks:
            data = np.ascontiguousarray(chunk, dtype=np.complex64).ravel()
            for at in range(0, data.size, CHUNK):
                frames = sa.execute(data[at:at + CHUNK])
                good = frames[~sa.last_flags]
                if good.shape[0]:
                    acc += np.power(10.0, good.astype(np.float64) / 10.0).sum(axis=0)
                    count += good.shape[0]
        if count == 0:
            need = sa.segment * sa.decimation + sa.memory
            raise ValueError(f"the recording is shorter than one analyser frame ({need} samples at "
                             f"RBW {sa.rbw:g} Hz)")
        return HopSpectrum(sa.frequencies, acc / count, sa.rbw, count)


# Float64 arrays over the stitched grid at once: the grid, sums, weights and
# their temporaries, the levels, the finite points the report and the plot take.
GRID_ARRAYS = 14
# Display points of one hop per RBW of its usable band (the flat-top's noise
# bandwidth is under 4 bins), kept as frequency and density until the grid is made.
POINTS_PER_RBW = 4


def stitch_need(hops: Sequence[Hop], rbw: float, usable: float, window: str, rbw_option: str) -> budget.Need:
    """Memory a stitch needs as a whole, from its sizes alone: the largest hop's
    analyser (they run one at a time), every hop's spectrum, and the grid."""
    need = budget.Need()
    largest = max(hops, key=lambda h: h.fs)
    for nbytes, what, option in budget.measurement_analyser_need(
            largest.fs, usable * largest.fs, rbw, window, None, 1, rbw_option, rbw_option).items:
        need.add(nbytes, f"{what} (the widest hop)", option)
    points = sum(POINTS_PER_RBW * usable * h.fs / rbw for h in hops)
    need.add(16.0 * points, f"{len(hops)} hop spectra of {points / len(hops):.0f} points", rbw_option)
    lo = min(h.center_hz - usable * h.fs / 2 for h in hops)
    hi = max(h.center_hz + usable * h.fs / 2 for h in hops)
    grid = (hi - lo) / (rbw / 4) + 1
    need.add(8.0 * GRID_ARRAYS * grid, f"a stitched grid of {grid:.0f} points", rbw_option)
    return need


def stitch(hops: Sequence[Hop], rbw: float, *, usable: float = 0.8, dc_width_hz: Optional[float] = None,
           step_hz: Optional[float] = None, taper_hz: Optional[float] = None,
           window: str = DEFAULT_WINDOW) -> StitchedSpectrum:
    """Stitches hops into one spectrum on a uniform grid.

    Parameters
    ----------
    hops : sequence of Hop
        The recordings, any order (the result follows frequency).
    rbw : float
        Resolution bandwidth, Hz: each hop is analysed at it, and `level_db`
        is given in it.
    usable : float
        Fraction of each hop's sample rate, centred on its centre, where its
        receive chain is flat (default 0.8): the analyser's display is asked
        for that wide, and the hop contributes the band it realises.
    dc_width_hz : float, optional
        Width of the masked band around each hop's centre (default 6 x RBW,
        the width of a DC spike's main lobe and its skirts).
    step_hz : float, optional
        Grid spacing (default RBW / 4: the flat-top reads a tone within
        0.02 dB up to an eighth of an RBW off its peak, so every tone lands
        near enough to a grid point).
    taper_hz : float, optional
        Width over which a hop fades in from its usable edge (default a
        tenth of the usable band): neighbours cross-fade in power there.
    window : str
        Analyser window (default flat-top, for tone levels between points).

    Returns
    -------
    StitchedSpectrum

    Raises
    ------
    ValueError
        For no hops, a bad parameter, or a hop the analyser refuses (the
        message names the hop).
    """
    if not hops:
        raise ValueError("nothing to stitch: no hops")
    if not (rbw > 0 and math.isfinite(rbw)):
        raise ValueError(f"RBW must be above 0, got {rbw:g}")
    if not 0 < usable <= 1:
        raise ValueError(f"usable fraction must lie in (0, 1], got {usable:g}")
    step = rbw / 4 if step_hz is None else step_hz
    dc_width = 6 * rbw if dc_width_hz is None else dc_width_hz
    if not (step > 0 and dc_width >= 0):
        raise ValueError("grid step must be above 0 and the DC width at least 0")
    pieces = []
    infos = []
    for h in hops:
        if not (h.fs > 0 and math.isfinite(h.fs)):
            raise ValueError(f"{h.name}: sample rate must be above 0")
        if not math.isfinite(h.center_hz):
            raise ValueError(f"{h.name}: centre frequency must be finite")
        try:
            hs = hop_spectrum(h.chunks, h.fs, rbw, usable, window)
        except ValueError as e:
            raise ValueError(f"{h.name}: {e}") from None
        offsets, enbw = hs.offsets_hz, hs.enbw_hz
        lo, hi = h.center_hz + float(offsets[0]), h.center_hz + float(offsets[-1])
        if dc_width / 2 >= min(-float(offsets[0]), float(offsets[-1])):
            raise ValueError(f"{h.name}: the DC mask ({dc_width:g} Hz) covers the whole usable band")
        taper = (hi - lo) / 10 if taper_hz is None else taper_hz
        pieces.append((h.center_hz + offsets, hs.power / enbw, lo, hi, taper))
        infos.append(HopInfo(h.name, h.center_hz, h.fs, lo, hi, h.center_hz - dc_width / 2,
                             h.center_hz + dc_width / 2, enbw, h.timestamp, h.start_s))
    f_lo = min(p[2] for p in pieces)
    f_hi = max(p[3] for p in pieces)
    grid = np.asarray(f_lo + step * np.arange(int(math.floor((f_hi - f_lo) / step + 1e-9)) + 1), dtype=np.float64)
    num = np.zeros(grid.size)
    den = np.zeros(grid.size)
    cover = np.zeros(grid.size, np.int64)
    for (freqs, density, lo, hi, taper), info in zip(pieces, infos):
        inside = (grid >= lo) & (grid <= hi)
        edge = np.minimum(grid - lo, hi - grid)
        weight = np.where(inside, np.clip(edge / taper, 0.0, 1.0) if taper > 0 else 1.0, 0.0)
        # Raised-cosine fade: the weights of two overlapping hops sum smoothly.
        weight = np.where(weight < 1.0, 0.5 - 0.5 * np.cos(np.pi * weight), 1.0) * inside
        weight[(grid > info.dc_lower_hz) & (grid < info.dc_upper_hz)] = 0.0
        # A hop's outermost point still counts where no neighbour covers it.
        weight[inside & (weight == 0.0) & ~((grid > info.dc_lower_hz) & (grid < info.dc_upper_hz))] = 1e-12
        d = np.interp(grid, freqs, density)
        num += weight * d
        den += weight
        cover += (weight > 0).astype(np.int64)
    with np.errstate(invalid="ignore", divide="ignore"):
        density = np.where(den > 0, num / np.where(den > 0, den, 1.0), np.nan)
        density_db = 10 * np.log10(np.where(density > 0, density, 1e-30))
    density_db[np.isnan(density)] = np.nan
    return StitchedSpectrum(grid, density_db, density_db + 10 * math.log10(rbw), rbw, cover, infos)


def hops_from_recording(rec: object, scale: float = 1.0) -> list[Hop]:
    """One hop per capture of a SigMF recording (``quenra.io.sigmf_io``), each
    with its centre and timestamp; a raw recording gives one hop."""
    caps = getattr(rec, "all_captures", None)
    fs = getattr(rec, "fs", None)
    name = str(getattr(rec, "name", "recording"))
    if fs is None:
        raise ValueError(f"{name}: the sample rate is not known")
    if caps is None:
        center = getattr(rec, "center", None) or 0.0
        return [Hop(rec.chunks(scale), float(fs), float(center), None, name)]  # type: ignore[attr-defined]
    out = []
    for c in caps:
        if c.frequency is None:
            raise ValueError(f"{name}: capture {c.index} gives no core:frequency to place it")
        sub = rec.select(c.index)  # type: ignore[attr-defined]
        out.append(Hop(_lazy(sub, scale), float(fs), float(c.frequency), c.datetime, f"{name} capture {c.index}",
                       c.sample_start / float(fs)))
    return out


def _lazy(rec: object, scale: float) -> Iterator[npt.NDArray[np.complex64]]:
    yield from rec.chunks(scale)  # type: ignore[attr-defined]
