"""Statistics over every frame or sample of a run: persistence and the CCDF of power.

Both are integer counts made by the library (``meas_persistence_add``,
``meas_power_histogram_add``), so the counts of a run's parts, added in any
order, are the counts of the whole run: a parallel run's tasks each count
their own frames or samples and the sums equal a serial run's exactly.

Persistence is a histogram of display level against frequency: every frame
adds one count per point, in the row of its level (levels beyond the range
in the edge rows). Density of a cell is its count over the frames, in
percent: a steady carrier reads 100 % in one cell, a pulse present in one
frame of a thousand 0.1 %.

The CCDF of instantaneous power is read from a histogram of float32 powers
``re*re + im*im`` in cells of at most 1 + 2^-9 in power (0.0085 dB, the
resolution of every level it reports), and the exact sum of those powers
(whole mantissas per exponent, added as Python integers): the mean is known
only at the end, so the counts are kept against absolute power and read
relative to the mean afterwards.

Examples
--------
>>> import numpy as np
>>> grid = PersistenceGrid(lo_db=-100.0, step_db=0.5, levels=200)
>>> p = Persistence(grid, points=3)
>>> p.add(np.array([[-50.0, -20.0, -80.0], [-50.0, -30.0, -80.0]], np.float32))
>>> p.density_percent()[grid.row(-50.0)].tolist()
[100.0, 0.0, 0.0]
"""

from __future__ import annotations

import ctypes
import functools
import math
from ctypes import POINTER, c_double, c_float, c_int, c_size_t, c_uint64, c_void_p
from dataclasses import dataclass
from typing import Any, Optional, Sequence

import numpy as np
import numpy.typing as npt

from .. import native

MANTISSA_BITS = 9                  # MEAS_POWER_MANTISSA_BITS
POWER_CELLS = 256 << MANTISSA_BITS  # MEAS_POWER_CELLS
FINITE_CELLS = 255 << MANTISSA_BITS
#: Level resolution of the CCDF: the widest power cell, dB.
CCDF_RESOLUTION_DB = 10 * math.log10(1 + 2.0 ** -MANTISSA_BITS)
#: The probabilities the peak-to-average ratio is reported at (where the run has the samples).
PAPR_PROBABILITIES = (1e-2, 1e-3, 1e-4, 1e-5, 1e-6, 1e-7, 1e-8, 1e-9)
# One call adds fewer than 2^40 samples to an exponent's 64-bit sum; flushed well before.
_FLUSH_SAMPLES = 1 << 38

_SIGNATURES = {
    "meas_persistence_add": (c_int, [POINTER(c_float), c_size_t, c_size_t, c_double, c_double, c_size_t,
                                     POINTER(c_uint64)]),
    "meas_power_histogram_add": (c_int, [POINTER(c_float), c_size_t, POINTER(c_uint64), POINTER(c_uint64)]),
    "ddc_create": (c_void_p, [c_double, c_double]),
    "ddc_destroy": (None, [c_void_p]),
    "ddc_execute": (c_size_t, [c_void_p, POINTER(c_float), c_size_t, POINTER(c_float), c_size_t]),
    "ddc_execute_max_out": (c_size_t, [c_void_p, c_size_t]),
}


@functools.lru_cache(maxsize=None)
def _lib() -> ctypes.CDLL:
    handle = native.lib()
    for name, (restype, argtypes) in _SIGNATURES.items():
        fn = getattr(handle, name)
        fn.restype = restype
        fn.argtypes = argtypes
    return handle


def _u64(a: npt.NDArray[np.uint64]) -> Any:
    return a.ctypes.data_as(POINTER(c_uint64))


# ---- persistence ------------------------------------------------------------------

#: The default level grid: 0.5 dB over every level the analyser can show (its -200 dB floor to +20).
DEFAULT_STEP_DB = 0.5
DEFAULT_RANGE_DB = (-200.0, 20.0)


@dataclass(frozen=True)
class PersistenceGrid:
    """Rows of level: row l holds [lo_db + l * step_db, lo_db + (l + 1) * step_db)."""

    lo_db: float
    step_db: float
    levels: int

    @classmethod
    def over(cls, lo_db: float, hi_db: float, step_db: float = DEFAULT_STEP_DB) -> "PersistenceGrid":
        """The rows that cover [lo_db, hi_db] at step_db."""
        if not (math.isfinite(lo_db) and math.isfinite(hi_db) and hi_db > lo_db):
            raise ValueError("the persistence range needs a finite low level below a finite high one")
        if not (math.isfinite(step_db) and step_db > 0):
            raise ValueError("the persistence step must be a positive number of dB")
        levels = int(math.ceil((hi_db - lo_db) / step_db - 1e-9))
        if levels > 100_000:
            raise ValueError(f"{levels} persistence rows: widen the step or narrow the range")
        return cls(float(lo_db), float(step_db), max(levels, 1))

    @property
    def hi_db(self) -> float:
        return self.lo_db + self.levels * self.step_db

    def row(self, level_db: float) -> int:
        """The row a level counts in."""
        return int(min(max(math.floor((level_db - self.lo_db) / self.step_db), 0), self.levels - 1))

    def edges_db(self) -> npt.NDArray[np.float64]:
        return self.lo_db + self.step_db * np.arange(self.levels + 1, dtype=np.float64)


class Persistence:
    """Counts of level against frequency over every frame added."""

    def __init__(self, grid: PersistenceGrid, points: Optional[int] = None) -> None:
        self.grid = grid
        self.frames = 0
        self._counts: Optional[npt.NDArray[np.uint64]] = None
        self.points = 0
        if points is not None:
            self._shape(points)

    def _shape(self, points: int) -> None:
        # Made by the first frames when the points are not known before the run.
        if self._counts is None:
            self.points = points
            self._counts = np.zeros((self.grid.levels, points), np.uint64)
        elif points != self.points:
            raise ValueError(f"frames of {points} points for a persistence of {self.points}")

    @property
    def counts(self) -> npt.NDArray[np.uint64]:
        if self._counts is None:
            raise ValueError("no frame has been counted, so the persistence has no points")
        return self._counts

    def add(self, frames: npt.ArrayLike) -> None:
        """Adds display frames (one per row, levels in dB)."""
        f = np.ascontiguousarray(frames, np.float32)
        if f.ndim == 1:
            f = f[None, :]
        if f.shape[0] == 0:
            return
        self._shape(f.shape[1])
        g = self.grid
        if _lib().meas_persistence_add(f.ctypes.data_as(POINTER(c_float)), f.shape[0], self.points, g.lo_db,
                                       g.step_db, g.levels, _u64(self.counts)) != 0:
            raise ValueError("the library refused the persistence grid")
        self.frames += f.shape[0]

    def merge(self, counts: npt.NDArray[np.uint64], frames: int) -> None:
        """Adds another part's counts (the same grid and points)."""
        self._shape(counts.shape[1])
        self.counts[...] += counts
        self.frames += frames

    def density_percent(self) -> npt.NDArray[np.float64]:
        """Per cell, the share of frames whose level fell in it, %."""
        return np.asarray(self.counts * (100.0 / max(self.frames, 1)), np.float64)

    def summary(self, freqs_hz: npt.ArrayLike) -> dict[str, Any]:
        """The JSON document's part: the grid and, per point, its most frequent level."""
        top = np.argmax(self.counts, axis=0) if self.frames else np.zeros(self.points, np.int64)
        dens = self.density_percent()
        freqs = np.asarray(freqs_hz, np.float64)
        return {"frames": self.frames, "level_lo_db": self.grid.lo_db, "level_step_db": self.grid.step_db,
                "levels": self.grid.levels, "points": self.points,
                "freq_start_hz": float(freqs[0]), "freq_stop_hz": float(freqs[-1]),
                "max_density_percent": float(dens.max()) if self.frames else 0.0,
                "note": "levels below the range count in the lowest row, above it in the highest"}


# ---- CCDF of instantaneous power -------------------------------------------------

def _cell_edges() -> npt.NDArray[np.float64]:
    """Lower edge of every finite cell, and the upper edge of the last: the float32 power at each cell's first bits."""
    bits = (np.arange(FINITE_CELLS + 1, dtype=np.uint32) << np.uint32(23 - MANTISSA_BITS))
    return bits.view(np.float32).astype(np.float64)


_EDGES: Optional[npt.NDArray[np.float64]] = None


def cell_edges() -> npt.NDArray[np.float64]:
    global _EDGES
    if _EDGES is None:
        _EDGES = _cell_edges()
    return _EDGES


class PowerHistogram:
    """Counts of instantaneous power in log cells, and the exact power sum."""

    def __init__(self) -> None:
        self.counts = np.zeros(POWER_CELLS, np.uint64)
        self._sums = np.zeros(256, np.uint64)
        self._pending = 0
        self.mantissa_sums = [0] * 256  # Python integers: exact whatever the run's length

    def add(self, iq: npt.ArrayLike) -> None:
        """Adds complex samples (complex64)."""
        x = np.ascontiguousarray(iq, np.complex64)
        if x.size == 0:
            return
        if self._pending + x.size >= _FLUSH_SAMPLES:
            self._flush()
        f = x.view(np.float32)
        if _lib().meas_power_histogram_add(f.ctypes.data_as(POINTER(c_float)), x.size, _u64(self.counts),
                                           _u64(self._sums)) != 0:
            raise ValueError("the library refused the samples")
        self._pending += x.size

    def _flush(self) -> None:
        for e in np.flatnonzero(self._sums):
            self.mantissa_sums[e] += int(self._sums[e])
        self._sums[:] = 0
        self._pending = 0

    def merge(self, other: "PowerHistogram") -> None:
        other._flush()
        self._flush()
        self.counts += other.counts
        self.mantissa_sums = [a + b for a, b in zip(self.mantissa_sums, other.mantissa_sums)]

    def state(self) -> tuple[npt.NDArray[np.uint64], list[int]]:
        """(counts, mantissa sums): what a part hands on."""
        self._flush()
        return self.counts, list(self.mantissa_sums)

    @classmethod
    def of_state(cls, counts: npt.ArrayLike, sums: Sequence[int]) -> "PowerHistogram":
        h = cls()
        h.counts = np.array(counts, np.uint64)
        h.mantissa_sums = [int(v) for v in sums]
        return h

    @property
    def samples(self) -> int:
        """Samples of finite power counted."""
        return int(self.counts[:FINITE_CELLS].sum(dtype=np.uint64))

    @property
    def nonfinite(self) -> int:
        return int(self.counts[FINITE_CELLS:].sum(dtype=np.uint64))

    def mean_power(self) -> float:
        """The exact mean of the finite powers, rounded once."""
        self._flush()
        n = self.samples
        if n == 0:
            return math.nan
        total = sum(v << (max(e, 1) - 1) for e, v in enumerate(self.mantissa_sums) if v)  # in units of 2^-149
        return float(total / (n << 149)) if total else 0.0

    def ccdf(self, x_db: npt.ArrayLike) -> npt.NDArray[np.float64]:
        """P(power >= mean * 10^(x/10)) for each x: the cells wholly at or above the level."""
        n = self.samples
        x = np.asarray(x_db, np.float64)
        if n == 0:
            return np.full(x.shape, math.nan)
        edges = cell_edges()
        tail = np.concatenate((np.cumsum(self.counts[:FINITE_CELLS][::-1].astype(np.float64))[::-1], [0.0]))
        level = self.mean_power() * np.power(10.0, x / 10)
        k = np.searchsorted(edges, level, side="left")  # first cell whose lower edge is >= the level
        return np.asarray(tail[np.minimum(k, FINITE_CELLS)] / n)

    def level_at(self, probability: float) -> float:
        """Power over the mean, dB, that a fraction `probability` of the samples reaches: the lower edge of
        the highest cell that, with the cells above it, holds that fraction (so at most one cell, 0.0085 dB,
        below the exact level); NaN when the run has too few samples to tell."""
        n = self.samples
        if n == 0 or probability * n < 1:
            return math.nan
        edges = cell_edges()
        c = self.counts[:FINITE_CELLS]
        tail = np.cumsum(c[::-1].astype(np.float64))[::-1]  # samples in cell k and above
        k = int(np.flatnonzero(tail >= probability * n)[-1])
        mean = self.mean_power()
        return 10 * math.log10(edges[k] / mean) if mean > 0 else math.nan

    def peak_db(self) -> float:
        """The largest power over the mean, dB (the lower edge of the highest occupied cell, as level_at)."""
        occupied = np.flatnonzero(self.counts[:FINITE_CELLS])
        mean = self.mean_power()
        if occupied.size == 0 or not mean > 0:
            return math.nan
        return 10 * math.log10(cell_edges()[int(occupied[-1])] / mean)

    def table(self, step_db: float = 0.1) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
        """(x_db, CCDF) from 0 dB in step_db up to the peak."""
        peak = self.peak_db()
        top = peak if math.isfinite(peak) and peak > 0 else 0.0
        x = np.round(np.arange(0.0, top + step_db, step_db), 6)
        return x, self.ccdf(x)

    def summary(self, what: str, rate_hz: float) -> dict[str, Any]:
        """The JSON document's part: mean, peak, the PAPR at each probability and the CCDF table."""
        x, p = self.table()
        mean = self.mean_power()
        keep = p > 0
        return {"of": what, "rate_hz": rate_hz, "samples": self.samples, "nonfinite_samples": self.nonfinite,
                "mean_power_db": 10 * math.log10(mean) if mean > 0 else None,
                "peak_to_average_db": self.peak_db(),
                "resolution_db": CCDF_RESOLUTION_DB,
                "papr_db": [{"probability": q, "level_db": self.level_at(q)} for q in PAPR_PROBABILITIES
                            if q * self.samples >= 1],
                "table": [{"x_db": float(a), "probability": float(b)} for a, b in zip(x[keep], p[keep])]}


# ---- a channel's samples -----------------------------------------------------------

#: Output rate over channel bandwidth: the library's down-converter keeps the channel inside its
#: flat passband at this ratio (the rule the Specan core applies to its span).
CHANNEL_RATE_FACTOR = 1.28


class ChannelFilter:
    """The library's down-converter (``ddc_create``): the channel moved to DC and filtered to its band.

    Its output is independent of how the input is cut into calls, so a
    channel's CCDF is the same from any reader. The outputs whose inputs
    reach before the first sample (the converter's start, where its stages
    ring up from zero) are dropped: ``settle`` of them, from the converter's
    memory as the calibration models its stages.
    """

    def __init__(self, fs: float, offset_hz: float, bandwidth_hz: float) -> None:
        self._h: Any = None
        if not (math.isfinite(bandwidth_hz) and bandwidth_hz > 0):
            raise ValueError("the channel needs a positive bandwidth")
        if abs(offset_hz) + bandwidth_hz / 2 > fs / 2:
            raise ValueError(f"the channel ({bandwidth_hz:g} Hz at {offset_hz:+g} Hz from the source centre) "
                             f"reaches beyond the recording's band (+-{fs / 2:g} Hz)")
        self.rate = min(1.0, CHANNEL_RATE_FACTOR * bandwidth_hz / fs)
        self.fs_out = fs * self.rate
        self._h = _lib().ddc_create(-offset_hz / fs, self.rate) or None
        if self._h is None:
            raise ValueError(f"the library refused a down-converter at rate {self.rate:g}")
        self._out = np.empty(0, np.complex64)
        from ..engines.analysis import chain_memory
        from ..engines.calibration import calibrate

        memory, _ = chain_memory(calibrate(fs, self.rate, np.zeros(1)).stages, fs)
        self.settle = int(math.ceil(memory * self.rate)) + 1
        self._to_drop = self.settle

    def execute(self, iq: npt.ArrayLike) -> npt.NDArray[np.complex64]:
        """The channel's samples for these input samples (a view of a reused buffer)."""
        x = np.ascontiguousarray(iq, np.complex64)
        cap = int(_lib().ddc_execute_max_out(self._h, x.size))
        if self._out.size < cap:
            self._out = np.empty(cap, np.complex64)
        n = int(_lib().ddc_execute(self._h, x.view(np.float32).ctypes.data_as(POINTER(c_float)), x.size,
                                   self._out.view(np.float32).ctypes.data_as(POINTER(c_float)), cap))
        drop = min(self._to_drop, n)
        self._to_drop -= drop
        return self._out[drop:n]

    def close(self) -> None:
        if self._h is not None:
            _lib().ddc_destroy(self._h)
            self._h = None

    def __del__(self) -> None:
        self.close()
