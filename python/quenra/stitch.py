"""Wideband stitching: recordings (or captures of one) at different centre
frequencies become one calibrated spectrum on a uniform grid.

Each hop's averaged spectrum is turned into a noise density (power per hertz,
its own ENBW divided out, so hops recorded at different rates agree), cropped
to the part of its band where the receive chain is flat, its DC bins masked
(the LO leakage and DC offset every direct-conversion receiver puts there),
and cross-faded in power with its neighbours wherever they overlap, so a flat
floor stays flat across the joins instead of dipping where one hop's filter
rolls off. Every hop keeps its timestamp.

The per-hop spectrum is a Welch average in NumPy (Blackman-Harris window,
half-overlapped segments, zero-padded fourfold so that interpolation onto the
output grid loses under 0.05 dB on a tone). A different engine may be passed
as ``engine``.
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field
from typing import Callable, Iterable, Iterator, Optional, Sequence

import numpy as np
import numpy.typing as npt
import scipy.signal

FloatArray = npt.NDArray[np.float64]
# engine(chunks, fs, rbw) -> (offsets from the hop centre in Hz, power per bin
# such that a tone reads its power, realised ENBW in Hz)
Engine = Callable[[Iterable[npt.NDArray[np.complex64]], float, float], tuple[FloatArray, FloatArray, float]]

BLACKMAN_HARRIS_ENBW_BINS = 2.0043  # 4-term, -92 dB sidelobes
ZERO_PAD = 4


@dataclass(frozen=True)
class Hop:
    """One recording or capture to stitch.

    Attributes
    ----------
    chunks : iterable of ndarray
        complex64 sample blocks (read once).
    fs : float
        Sample rate, Hz.
    centre_hz : float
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
    centre_hz: float
    timestamp: Optional[str] = None
    name: str = "hop"
    start_s: float = 0.0


@dataclass(frozen=True)
class HopInfo:
    """What became of one hop: the band it contributes, its DC mask, its
    realised ENBW and its timestamp."""

    name: str
    centre_hz: float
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


def welch_engine(chunks: Iterable[npt.NDArray[np.complex64]], fs: float,
                 rbw: float) -> tuple[FloatArray, FloatArray, float]:
    """Averaged spectrum of a sample stream, streamed segment by segment.

    Parameters
    ----------
    chunks : iterable of ndarray
        complex64 blocks of any length.
    fs : float
        Sample rate, Hz.
    rbw : float
        Requested ENBW, Hz.

    Returns
    -------
    (ndarray, ndarray, float)
        Offsets from the centre (DC-centred, Hz), power per bin scaled so a
        tone reads its power (mean over segments), realised ENBW in Hz.

    Raises
    ------
    ValueError
        For an RBW that gives fewer than 16 points, or a stream shorter than
        one segment.
    """
    n = int(math.ceil(BLACKMAN_HARRIS_ENBW_BINS * fs / rbw))
    if n < 16:
        raise ValueError(f"RBW {rbw:g} Hz is too coarse for {fs:g} S/s")
    w = scipy.signal.get_window("blackmanharris", n, fftbins=True)
    nfft = ZERO_PAD * n
    hop = n // 2
    acc = np.zeros(nfft)
    count = 0
    tail = np.empty(0, np.complex128)
    for chunk in chunks:
        buf = np.concatenate((tail, np.asarray(chunk, dtype=np.complex128)))
        k = (buf.size - n) // hop + 1 if buf.size >= n else 0
        if k > 0:
            idx = np.arange(n)[None, :] + hop * np.arange(k)[:, None]
            spec = np.fft.fft(buf[idx] * w, nfft, axis=1)
            acc += (spec.real**2 + spec.imag**2).sum(axis=0)
            count += k
            tail = buf[k * hop:]
        else:
            tail = buf
    if count == 0:
        raise ValueError(f"the recording is shorter than one {n}-sample segment")
    power = np.fft.fftshift(acc / count) / w.sum() ** 2
    offsets = np.fft.fftshift(np.fft.fftfreq(nfft, 1.0 / fs))
    enbw = fs * float(np.sum(w**2)) / float(w.sum()) ** 2
    return offsets, power, enbw


def _analyser_class() -> type:
    """quenra.SpectrumAnalyser, the measurement-grade analyser, where this
    build has it."""
    from . import spectrum_analyser  # type: ignore[attr-defined]

    cls: type = spectrum_analyser.SpectrumAnalyser
    return cls


def analyser_engine(chunks: Iterable[npt.NDArray[np.complex64]], fs: float,
                    rbw: float) -> tuple[FloatArray, FloatArray, float]:
    """A hop's spectrum from ``quenra.SpectrumAnalyser``: the whole band at the
    requested RBW, Blackman-Harris window, one point per bin, every frame
    averaged here in power (its chain is flat, so no per-bin correction).

    Raises
    ------
    ValueError
        When this build has no SpectrumAnalyser, or it refuses the settings,
        or the stream holds no whole frame.
    """
    try:
        cls = _analyser_class()
    except ImportError:
        raise ValueError("this build has no quenra.SpectrumAnalyser; use the NumPy engine") from None
    sa = cls(fs, rbw=rbw, window="blackman-harris", detector="sample", trace="write", unit="dbfs")
    try:
        acc: Optional[FloatArray] = None
        count = 0
        for chunk in chunks:
            frames = np.asarray(sa.execute(np.ascontiguousarray(chunk, dtype=np.complex64)))
            if frames.shape[0] == 0:
                continue
            power = np.power(10.0, frames.astype(np.float64) / 10.0).sum(axis=0)
            acc = power if acc is None else acc + power
            count += frames.shape[0]
        if acc is None:
            raise ValueError("the recording is shorter than one analyser frame")
        freqs = np.asarray(sa.frequencies, dtype=np.float64)
        return freqs, acc / count, float(sa.rbw)
    finally:
        sa.close()


ENGINES: dict[str, Engine] = {"numpy": welch_engine, "analyser": analyser_engine}


def stitch(hops: Sequence[Hop], rbw: float, *, usable: float = 0.8, dc_width_hz: Optional[float] = None,
           step_hz: Optional[float] = None, taper_hz: Optional[float] = None,
           engine: Engine = welch_engine) -> StitchedSpectrum:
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
        chain is flat; the rest of its band is cropped (default 0.8).
    dc_width_hz : float, optional
        Width of the masked band around each hop's centre (default 6 x RBW,
        the width of a DC spike's main lobe and its skirts).
    step_hz : float, optional
        Grid spacing (default RBW / 2).
    taper_hz : float, optional
        Width over which a hop fades in from its usable edge (default a
        tenth of the usable band): neighbours cross-fade in power there.
    engine : callable
        Makes one hop's spectrum (default :func:`welch_engine`).

    Returns
    -------
    StitchedSpectrum

    Raises
    ------
    ValueError
        For no hops, a bad parameter, or a hop the engine refuses.
    """
    if not hops:
        raise ValueError("nothing to stitch: no hops")
    if not (rbw > 0 and math.isfinite(rbw)):
        raise ValueError(f"RBW must be above 0, got {rbw:g}")
    if not 0 < usable <= 1:
        raise ValueError(f"usable fraction must lie in (0, 1], got {usable:g}")
    step = rbw / 2 if step_hz is None else step_hz
    dc_width = 6 * rbw if dc_width_hz is None else dc_width_hz
    if not (step > 0 and dc_width >= 0):
        raise ValueError("grid step must be above 0 and the DC width at least 0")
    pieces = []
    infos = []
    for h in hops:
        if not (h.fs > 0 and math.isfinite(h.fs)):
            raise ValueError(f"{h.name}: sample rate must be above 0")
        offsets, power, enbw = engine(h.chunks, h.fs, rbw)
        half = usable * h.fs / 2
        if dc_width / 2 >= half:
            raise ValueError(f"{h.name}: the DC mask ({dc_width:g} Hz) covers the whole usable band")
        taper = half / 5 if taper_hz is None else taper_hz
        lo, hi = h.centre_hz - half, h.centre_hz + half
        pieces.append((h.centre_hz + offsets, power / enbw, lo, hi, taper))
        infos.append(HopInfo(h.name, h.centre_hz, h.fs, lo, hi, h.centre_hz - dc_width / 2,
                             h.centre_hz + dc_width / 2, enbw, h.timestamp, h.start_s))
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
    """One hop per capture of a SigMF recording (``quenra.sigmf_io``), each
    with its centre and timestamp; a raw recording gives one hop."""
    caps = getattr(rec, "all_captures", None)
    fs = getattr(rec, "fs", None)
    name = str(getattr(rec, "name", "recording"))
    if fs is None:
        raise ValueError(f"{name}: the sample rate is not known")
    if caps is None:
        centre = getattr(rec, "center", None) or 0.0
        return [Hop(rec.chunks(scale), float(fs), float(centre), None, name)]  # type: ignore[attr-defined]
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
