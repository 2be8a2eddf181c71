"""Non-finite input samples: found, counted, replaced by zero, and the frames
they touch flagged.

One NaN or infinity reaching the decimators would poison every later frame
(the CIC integrators never forget it) and the averaged trace with it. Every
chunk is therefore checked before it reaches the analyser (one vectorised
pass; a finite sum proves a clean chunk), its non-finite samples are set to
0, and their positions are kept: the first few for the report, and the
recent ones for telling which frames they reached.
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field

import numpy as np

MAX_REPORTED_RUNS = 8
# Runs kept for flagging frames; beyond this, nearby runs are merged (the
# union only grows, so no touched frame is missed).
MAX_RECENT_RUNS = 1 << 16


@dataclass
class NonFiniteScan:
    """Finds non-finite samples chunk by chunk, in absolute sample positions."""

    count: int = 0                                   # non-finite samples seen
    runs: int = 0                                    # maximal runs of them
    first_runs: list[tuple[int, int]] = field(default_factory=list)  # (start, stop), first few
    _starts: np.ndarray = field(default_factory=lambda: np.empty(0, np.int64))
    _stops: np.ndarray = field(default_factory=lambda: np.empty(0, np.int64))
    _last_stop: int = -1   # stop of the latest run, to join runs across chunks

    def clean(self, x: np.ndarray, start: int, replace: bool = True) -> np.ndarray:
        """x with its non-finite samples set to 0 (in place when x is writable).

        Parameters
        ----------
        x : ndarray of complex64
            One chunk of input.
        start : int
            Absolute index of x[0] in the input.
        replace : bool
            False: only record the positions and leave x as it is (for an
            analyser that replaces and flags them itself).

        Returns
        -------
        ndarray of complex64
            x itself, or a cleaned copy when x is read-only.
        """
        if x.size == 0:
            return x
        with np.errstate(over="ignore", invalid="ignore"):
            if np.isfinite(x.sum()):
                return x
        bad = ~np.isfinite(x)
        idx = np.flatnonzero(bad)
        if idx.size == 0:  # the sum overflowed on large finite samples
            return x
        if replace:
            if not x.flags.writeable:
                x = x.copy()
            x[bad] = 0
        self.count += int(idx.size)
        breaks = np.flatnonzero(np.diff(idx) != 1)
        starts = np.concatenate(([idx[0]], idx[breaks + 1])).astype(np.int64) + start
        stops = np.concatenate((idx[breaks], [idx[-1]])).astype(np.int64) + start + 1
        if starts[0] == self._last_stop and self._stops.size:
            # Continues the run that ended the previous chunk.
            self._stops[-1] = stops[0]
            if self.first_runs and self.first_runs[-1][1] == self._last_stop:
                self.first_runs[-1] = (self.first_runs[-1][0], int(stops[0]))
            starts, stops = starts[1:], stops[1:]
        self.runs += int(starts.size)
        room = MAX_REPORTED_RUNS - len(self.first_runs)
        self.first_runs += [(int(a), int(b)) for a, b in zip(starts[:room], stops[:room])]
        self._starts = np.concatenate((self._starts, starts))
        self._stops = np.concatenate((self._stops, stops))
        if self._stops.size:
            self._last_stop = int(self._stops[-1])
        if self._starts.size > MAX_RECENT_RUNS:
            self._coalesce()
        return x

    def _coalesce(self) -> None:
        gaps = self._starts[1:] - self._stops[:-1]
        limit = int(np.sort(gaps)[gaps.size - MAX_RECENT_RUNS // 2])
        keep = np.concatenate(([True], gaps >= limit))
        new_starts = self._starts[keep]
        last = np.concatenate((np.flatnonzero(keep)[1:] - 1, [self._stops.size - 1]))
        self._stops = self._stops[last]
        self._starts = new_starts

    def touches(self, lo: int, hi: int) -> bool:
        """True when a non-finite sample lies in [lo, hi); runs ending at or
        before lo are forgotten (frames are asked about in order)."""
        if self._stops.size == 0:
            return False
        first = int(np.searchsorted(self._stops, lo, side="right"))
        self._starts, self._stops = self._starts[first:], self._stops[first:]
        return bool(self._starts.size and self._starts[0] < hi)


@dataclass(frozen=True)
class FrameHistory:
    """Which input samples a frame of a block-averaging analyser depends on.

    Frame k is made from decimated samples [k·block, (k+1)·block); one
    decimated sample depends on the input from memory samples before its
    position to lead samples after it (the chain's filters).
    """

    rate: float    # decimated samples per input sample
    block: int     # decimated samples per frame
    memory: int    # input samples of filter history, a bound
    lead: int = 0  # input samples a decimated sample may look ahead of its position, a bound

    def window(self, k: int) -> tuple[int, int]:
        """[lo, hi) in input samples for frame k (conservative bounds)."""
        lo = math.floor(k * self.block / self.rate) - self.memory
        hi = math.ceil((k + 1) * self.block / self.rate) + self.lead + 1
        return max(lo, 0), hi


def describe(scan: NonFiniteScan, fs: float) -> str:
    """Where the non-finite samples were: 'sample 1000 (0.5 ms), 2000..2009 ...'."""
    parts = []
    for a, b in scan.first_runs:
        when = f"{a / fs * 1e3:.3f} ms"
        parts.append(f"{a} ({when})" if b - a == 1 else f"{a}..{b - 1} ({when})")
    more = scan.runs - len(scan.first_runs)
    if more > 0:
        parts.append(f"and {more} more place(s)")
    return ", ".join(parts)
