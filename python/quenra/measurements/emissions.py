"""The emission table: the detector's hit cells grouped into emissions.

Hit cells (frame, bin) belong to one emission when a chain of hits joins
them, each step at most ``gap_frames + 1`` frames and ``gap_bins + 1`` bins
apart (the gap rule: a fade of ``gap_frames`` frames, or a notch of
``gap_bins`` bins, does not split an emission). The table is a pure
function of the sorted hit cells, so runs cut anywhere (``--jobs``) that
find the same cells give the same table.

Times: frame k stands for the signal around the centre of its window
(the analyser's frame end less its chain delay and half a window), and an
emission lasts from half a hop before its first frame's centre to half a
hop after its last: times are resolved to one hop. Bandwidths are measured
on the emission's detected excess power (power less the noise estimate,
summed over its frames per bin), so they are resolved to one bin and leave
out skirts below the detection threshold.
"""

from __future__ import annotations

import datetime as _dt
import math
from dataclasses import asdict, dataclass
from typing import Any, Optional, Sequence

import numpy as np
import numpy.typing as npt

from . import measure

FloatArray = npt.NDArray[np.float64]
IntArray = npt.NDArray[np.int64]


@dataclass(frozen=True)
class Hits:
    """Hit cells sorted by (frame, bin): global frame index, bin, linear
    power, and the noise per cell of the cell's frame (the frame's median
    power less the median's bias: robust to the emissions in it, unlike the
    detector's local estimate, which a long emission's own training cells
    raise)."""

    frame: IntArray
    bin: IntArray
    power: FloatArray
    noise: FloatArray

    @staticmethod
    def from_plane(hits: npt.NDArray[np.uint8], power: npt.ArrayLike, first_frame: int,
                   cell_averages: float = 1.0) -> "Hits":
        """The hit cells of a plane (frames x bins) whose first row is frame `first_frame`."""
        f, b = np.nonzero(hits)
        p = np.asarray(power, dtype=np.float64).reshape(hits.shape)
        rows = np.unique(f)
        bias = 10.0 ** (measure.noise_bias_db("median", cell_averages) / 10.0)
        per_row = np.zeros(hits.shape[0])
        per_row[rows] = np.median(p[rows], axis=1) / bias
        return Hits((f + first_frame).astype(np.int64), b.astype(np.int64), p[f, b], per_row[f])

    @staticmethod
    def join(parts: Sequence["Hits"]) -> "Hits":
        """Parts in frame order (each sorted, frames not overlapping) as one."""
        if not parts:
            return Hits(np.zeros(0, np.int64), np.zeros(0, np.int64), np.zeros(0), np.zeros(0))
        return Hits(*(np.concatenate([getattr(p, name) for p in parts]) for name in ("frame", "bin", "power", "noise")))

    @property
    def count(self) -> int:
        return int(self.frame.size)


@dataclass(frozen=True)
class PlaneAxes:
    """Where the plane's cells sit: what the analyser says about its frames and points."""

    freqs_hz: FloatArray          # per bin, absolute (the source centre added)
    frame_time_s: Any             # frame index -> seconds from the start of the recording (vectorised)
    hop_s: float                  # seconds between frames
    fs: float                     # input rate, S/s
    rbw_hz: float                 # the analyser's realised noise bandwidth
    level_offset_db: FloatArray   # per bin: a power of 1 reads this many dB in `unit`
    unit: str                     # "dBFS", "dBm", ...
    start_utc: Optional[_dt.datetime] = None


@dataclass(frozen=True)
class Emission:
    """One row of the table."""

    start_s: float
    start_utc: Optional[str]
    duration_s: float
    freq_low_hz: float
    freq_high_hz: float
    freq_centre_hz: float
    freq_peak_hz: float
    peak_level: float
    mean_level: float
    unit: str
    snr_db: float
    bandwidth_99_hz: float
    bandwidth_xdb_hz: float
    cells: int
    first_frame: int
    last_frame: int
    repetition_s: float = math.nan
    repeats: int = 1
    family: int = 0  # index of the family's first emission in the table


def group(hits: Hits, gap_frames: int = 1, gap_bins: int = 1) -> IntArray:
    """Emission label of every hit cell, numbered by first cell in (frame, bin) order."""
    n = hits.count
    if n == 0:
        return np.zeros(0, np.int64)
    import scipy.sparse
    import scipy.sparse.csgraph
    import scipy.spatial

    # Chebyshev distance <= 1 in cells scaled by the gap rule's reach.
    points = np.column_stack([hits.frame / (gap_frames + 1.0), hits.bin / (gap_bins + 1.0)])
    pairs = scipy.spatial.cKDTree(points).query_pairs(r=1.0 + 1e-9, p=np.inf, output_type="ndarray")
    graph = scipy.sparse.coo_matrix((np.ones(len(pairs)), (pairs[:, 0], pairs[:, 1])), shape=(n, n))
    _, labels = scipy.sparse.csgraph.connected_components(graph, directed=False)
    # Renumber by first appearance so the labels depend on the cells alone.
    _, first = np.unique(labels, return_index=True)
    order = np.argsort(first)
    rank = np.empty_like(order)
    rank[order] = np.arange(order.size)
    return np.asarray(rank[labels], dtype=np.int64)


def _bandwidths(freqs: FloatArray, excess: FloatArray, rbw: float, x_db: float) -> tuple[float, float]:
    if freqs.size < 2 or not np.any(excess > 0):
        return math.nan, math.nan
    s = measure.Spectrum(freqs, excess, rbw, is_db=False)
    try:
        lo, hi = measure.obw_percent(s, 0.99)
        bw99 = hi - lo
    except ValueError:
        bw99 = math.nan
    try:
        lo, hi = measure.obw_xdb(s, x_db)
        bwx = hi - lo
    except ValueError:
        bwx = math.nan
    return bw99, bwx


def _level(power: float, offset_db: float) -> float:
    return 10.0 * math.log10(power) + offset_db if power > 0 else -math.inf


def emission_table(hits: Hits, axes: PlaneAxes, gap_frames: int = 1, gap_bins: int = 1, x_db: float = 26.0,
                   min_cells: int = 1) -> list[Emission]:
    """The emissions of the hit cells, in order of their first cell, with
    repeating ones (same frequency band, two or more) given their repetition
    interval (median of the start differences) and count."""
    labels = group(hits, gap_frames, gap_bins)
    rows: list[Emission] = []
    spacing = float(axes.freqs_hz[1] - axes.freqs_hz[0]) if axes.freqs_hz.size > 1 else axes.rbw_hz
    for label in range(int(labels.max()) + 1 if labels.size else 0):
        idx = np.flatnonzero(labels == label)
        if idx.size < min_cells:
            continue
        f, b, p, nz = hits.frame[idx], hits.bin[idx], hits.power[idx], hits.noise[idx]
        first, last = int(f.min()), int(f.max())
        lo, hi = int(b.min()), int(b.max())
        peak = int(np.argmax(p))
        start = float(axes.frame_time_s(first)) - axes.hop_s / 2
        duration = (last - first + 1) * axes.hop_s
        # Per-bin excess power over the emission's frames, on its bins and one each side.
        span = np.arange(max(lo - 1, 0), min(hi + 2, axes.freqs_hz.size))
        excess = np.zeros(span.size)
        np.add.at(excess, b - span[0], np.maximum(p - nz, 0.0))
        bw99, bwx = _bandwidths(axes.freqs_hz[span], excess, axes.rbw_hz, x_db)
        offsets = axes.level_offset_db[b]
        mean_power = float(np.mean(p * 10.0 ** (offsets / 10.0)))
        utc = None
        if axes.start_utc is not None:
            utc = (axes.start_utc + _dt.timedelta(seconds=start)).isoformat().replace("+00:00", "Z")
        rows.append(Emission(
            start_s=start, start_utc=utc, duration_s=duration,
            freq_low_hz=float(axes.freqs_hz[lo] - spacing / 2), freq_high_hz=float(axes.freqs_hz[hi] + spacing / 2),
            freq_centre_hz=float((axes.freqs_hz[lo] + axes.freqs_hz[hi]) / 2), freq_peak_hz=float(axes.freqs_hz[b[peak]]),
            peak_level=_level(float(p[peak]), float(offsets[peak])), mean_level=_level(mean_power, 0.0),
            unit=axes.unit, snr_db=10.0 * math.log10(p[peak] / nz[peak]) if nz[peak] > 0 else math.inf,
            bandwidth_99_hz=bw99, bandwidth_xdb_hz=bwx, cells=int(idx.size), first_frame=first, last_frame=last))
    return _with_repetition(rows, spacing)


def _with_repetition(rows: list[Emission], spacing: float) -> list[Emission]:
    """Families: emissions whose bands overlap, centres within two bins and
    durations within a factor of two (a lone false alarm on a burst's band
    is not one of its repeats)."""
    family = list(range(len(rows)))
    for i, r in enumerate(rows):
        for j in range(i):
            q = rows[family[j]]
            if family[j] == j and abs(q.freq_centre_hz - r.freq_centre_hz) <= 2 * spacing \
                    and q.freq_low_hz < r.freq_high_hz and r.freq_low_hz < q.freq_high_hz \
                    and 0.5 <= q.duration_s / r.duration_s <= 2.0:
                family[i] = j
                break
    out = []
    for i, r in enumerate(rows):
        members = [k for k, fam in enumerate(family) if fam == family[i]]
        starts = np.array([rows[k].start_s for k in members])
        interval = float(np.median(np.diff(starts))) if len(members) > 1 else math.nan
        out.append(Emission(**{**asdict(r), "repetition_s": interval, "repeats": len(members),
                                "family": family[i]}))
    return out
