"""A serial run's report from the results of parallel tasks, folded in task order.

The serial engines fold their trace in float64 in a fixed order: the
measurement-grade analyser adds one partial sum per reader chunk (the frames
one ``execute`` call returns), the ``Specan`` core keeps a running mean frame
by frame.  Neither is associative, so partial sums of tasks combined in any
other grouping differ from a serial run in the last bits.  A task therefore
returns its trace contribution in the serial grouping (:class:`Piece`): the
finished partial of every reader chunk that lies within the task, and the
frames themselves of a chunk that a task bound cuts (the next task brings the
rest); for the running mean, the powers of its frames.  :class:`Reduction`
folds them in task order with the serial code's own arithmetic, so the trace
equals a serial run's bit for bit.  Non-finite samples, clipping and frame
counts are merged in the same order, giving the serial report's text.

A store keeps the reduction's state after every task it folded
(:meth:`Reduction.save`), so a resumed run continues from there.
"""

from __future__ import annotations

import io
import os
import zipfile
from dataclasses import dataclass, field
from typing import Any, Callable, Optional

import numpy as np

from ..engines.analyser import _Fold as ChunkFold  # the analyser engine's own fold: the parts are computed by it
from ..io.errors import InputError
from ..io.nonfinite import MAX_REPORTED_RUNS, NonFiniteScan
from ..io.small_files import read_small_file

# One run more than the report lists: a task's first run may join the previous task's last.
KEPT_RUNS = MAX_REPORTED_RUNS + 1
STATE_FILE = "reduction.npz"
MAX_STATE_BYTES = 1 << 30   # traces of at most a few million points, several kinds


class ChunkGrid:
    """The serial reader's chunks: each extent of the recording cut from its start into ``chunk`` samples."""

    def __init__(self, lengths: tuple[int, ...], chunk: int) -> None:
        n = np.asarray(lengths, np.int64)
        self.starts = np.concatenate(([0], np.cumsum(n))).astype(np.int64)
        self.base = np.concatenate(([0], np.cumsum(-(-n // chunk)))).astype(np.int64)
        self.chunk = chunk

    def of(self, pos: Any) -> np.ndarray:
        """Chunk index of stream samples pos."""
        p = np.asarray(pos, np.int64)
        k = np.minimum(np.searchsorted(self.starts, p, side="right") - 1, self.starts.size - 2)
        return np.asarray(self.base[k] + (p - self.starts[k]) // self.chunk)

    def first(self, key: int) -> int:
        """First stream sample of chunk key."""
        k = int(np.searchsorted(self.base, key, side="right")) - 1
        return int(self.starts[k]) + (key - int(self.base[k])) * self.chunk

    def end(self, pos: int) -> int:
        """First sample after the chunk that holds sample pos."""
        k = min(int(np.searchsorted(self.starts, pos, side="right")) - 1, self.starts.size - 2)
        inner = (pos - int(self.starts[k])) // self.chunk
        return min(int(self.starts[k]) + (inner + 1) * self.chunk, int(self.starts[k + 1]))


@dataclass
class Runs:
    """Maximal runs of non-finite samples in a stretch of the recording, in absolute sample indices."""

    count: int = 0
    runs: int = 0
    first: list[tuple[int, int]] = field(default_factory=list)  # (start, stop), the first KEPT_RUNS
    last_stop: int = -1

    def scan(self, x: np.ndarray, at: int) -> None:
        idx = np.flatnonzero(~np.isfinite(x))
        if idx.size == 0:
            return
        breaks = np.flatnonzero(np.diff(idx) != 1)
        starts = np.concatenate(([idx[0]], idx[breaks + 1])).astype(np.int64) + at
        stops = np.concatenate((idx[breaks], [idx[-1]])).astype(np.int64) + at + 1
        self._add(int(idx.size), [(int(a), int(b)) for a, b in zip(starts[:KEPT_RUNS + 1], stops[:KEPT_RUNS + 1])],
                  int(starts.size), int(stops[-1]))

    def join(self, later: "Runs") -> None:
        """Appends the runs of the stretch that follows this one."""
        if later.count:
            self._add(later.count, later.first, later.runs, later.last_stop)

    def _add(self, count: int, first: list[tuple[int, int]], runs: int, last_stop: int) -> None:
        if first[0][0] == self.last_stop:
            # Continues the run this stretch ended with.
            if self.first and self.first[-1][1] == self.last_stop:
                self.first[-1] = (self.first[-1][0], first[0][1])
            first, runs = first[1:], runs - 1
        self.count += count
        self.runs += runs
        self.first += first[: KEPT_RUNS - len(self.first)]
        self.last_stop = last_stop

    def as_scan(self) -> NonFiniteScan:
        """The serial run's report of these runs."""
        return NonFiniteScan(count=self.count, runs=self.runs, first_runs=self.first[:MAX_REPORTED_RUNS])


@dataclass
class Piece:
    """A task's contribution to one fold: a finished partial, or rows still to be folded."""

    key: int                          # reader chunk (analyser engine); -1 for frame-by-frame folds
    count: int
    part: Optional[np.ndarray] = None  # float64, the chunk's fold
    rows: Optional[np.ndarray] = None  # rows still to fold (a cut chunk's, or the core's powers)


Levels = Callable[[np.ndarray], np.ndarray]


def power_levels(power: np.ndarray) -> np.ndarray:
    """Levels of mean powers for an engine that has no conversion of its own (a test's)."""
    return np.asarray(10 * np.log10(np.maximum(power, 1e-20)), np.float32)


def chunk_pieces(mode: str, rows: np.ndarray, keys: np.ndarray, cut: tuple[Optional[int], ...]) -> list[Piece]:
    """The analyser engine's pieces of rows completed in reader chunks keys (ascending).

    rows are what the serial fold adds (engines.fold_rows: detected powers for
    the power mean, levels otherwise); a chunk's part is the serial fold of
    the very rows the serial loop folds.
    """
    out: list[Piece] = []
    if rows.shape[0] == 0:
        return out
    edges = np.flatnonzero(np.diff(keys)) + 1
    for a, b in zip(np.concatenate(([0], edges)), np.concatenate((edges, [keys.size]))):
        key = int(keys[a])
        if key in cut:
            out.append(Piece(key, int(b - a), rows=np.ascontiguousarray(rows[a:b])))
        else:
            f = ChunkFold(mode)
            f.add(rows[a:b])
            assert f.acc is not None
            out.append(Piece(key, f.count, part=f.acc))
    return out


def core_powers(frames: np.ndarray) -> np.ndarray:
    """The Specan path's linear powers of its frames, row by row as the serial path computes them."""
    out = np.empty_like(frames)
    for i in range(frames.shape[0]):
        out[i] = np.power(10.0, frames[i] / np.float32(10), dtype=np.float32)
    return out


def core_pieces(mode: str, frames: np.ndarray) -> list[Piece]:
    """The Specan path's pieces: every power for the running mean, else the one row a hold or 'write' keeps."""
    if frames.shape[0] == 0:
        return []
    power = core_powers(frames)
    if mode == "average":
        return [Piece(-1, power.shape[0], rows=power)]
    # Holds and the latest frame fold exactly however they are grouped.
    one = power.max(axis=0) if mode == "maxhold" else power.min(axis=0) if mode == "minhold" else power[-1]
    return [Piece(-1, 1, rows=one[None, :].copy())]


class ChunkTrace:
    """The analyser engine's trace: parts per reader chunk, added in order as its serial loop adds them."""

    def __init__(self, mode: str, levels: Levels = power_levels) -> None:
        self.fold = ChunkFold(mode)
        self.levels = levels
        self.open_key: Optional[int] = None
        self.pending: list[np.ndarray] = []

    def add(self, p: Piece) -> None:
        if p.key != self.open_key:
            self.close()
        if p.rows is not None:
            self.open_key = p.key
            self.pending.append(p.rows)
        else:
            assert p.part is not None
            self._merge(p.part, p.count)

    def close(self) -> None:
        if self.pending:
            f = ChunkFold(self.fold.mode)
            f.add(np.concatenate(self.pending))
            assert f.acc is not None
            self._merge(f.acc, f.count)
        self.pending, self.open_key = [], None

    def _merge(self, part: np.ndarray, count: int) -> None:
        # _Fold.add after its part: the same operations in the same order.
        f = self.fold
        if f.acc is None or f.mode not in ("average", "logaverage", "maxhold", "minhold"):
            f.acc = part
        elif f.mode in ("average", "logaverage"):
            f.acc = f.acc + part
        elif f.mode == "maxhold":
            f.acc = np.maximum(f.acc, part)
        else:
            f.acc = np.minimum(f.acc, part)
        f.count += count

    def value(self) -> Optional[np.ndarray]:
        self.close()
        return self.fold.value(self.levels)

    def state(self, prefix: str) -> dict[str, Any]:
        d: dict[str, Any] = {f"{prefix}count": np.int64(self.fold.count),
             f"{prefix}open": np.int64(-2 if self.open_key is None else self.open_key)}
        if self.fold.acc is not None:
            d[f"{prefix}acc"] = self.fold.acc
        if self.pending:
            d[f"{prefix}pending"] = np.concatenate(self.pending)
        return d

    def restore(self, d: Any, prefix: str) -> None:
        self.fold.count = int(d[f"{prefix}count"])
        self.fold.acc = np.array(d[f"{prefix}acc"]) if f"{prefix}acc" in d else None
        key = int(d[f"{prefix}open"])
        self.open_key = None if key == -2 else key
        self.pending = [np.array(d[f"{prefix}pending"])] if f"{prefix}pending" in d else []


class CoreTrace:
    """The Specan path's trace averager (spectral/acc_trace.cpp), frame by frame in float64."""

    def __init__(self, mode: str) -> None:
        self.mode = mode
        self.acc: Optional[np.ndarray] = None
        self.frames = 0

    def add(self, p: Piece) -> None:
        assert p.rows is not None
        for x in p.rows:
            x64 = x.astype(np.float64)
            if self.acc is None:
                self.acc, self.frames = x64, 1
                continue
            self.frames += 1
            if self.mode == "average":
                x64 -= self.acc
                x64 *= 1.0 / float(self.frames)
                x64 += self.acc
                self.acc = x64
            elif self.mode == "maxhold":
                np.maximum(self.acc, x64, out=self.acc)
            elif self.mode == "minhold":
                np.minimum(self.acc, x64, out=self.acc)
            else:
                self.acc = x64

    def close(self) -> None:
        pass

    def value(self) -> Optional[np.ndarray]:
        return None if self.acc is None else self.acc.astype(np.float32)

    def state(self, prefix: str) -> dict[str, Any]:
        d: dict[str, Any] = {f"{prefix}count": np.int64(self.frames)}
        if self.acc is not None:
            d[f"{prefix}acc"] = self.acc
        return d

    def restore(self, d: Any, prefix: str) -> None:
        self.frames = int(d[f"{prefix}count"])
        self.acc = np.array(d[f"{prefix}acc"]) if f"{prefix}acc" in d else None


@dataclass
class TaskReport:
    """What a task adds to the report, beyond its frames."""

    trace: list[Piece] = field(default_factory=list)    # frames free of non-finite input
    flagged: list[Piece] = field(default_factory=list)  # frames that touch non-finite input
    frames: int = 0
    n_flagged: int = 0
    n_overflowed: int = 0
    runs: Runs = field(default_factory=Runs)
    clip_keys: list[int] = field(default_factory=list)  # reader chunks seen, with the largest |component|
    clip_max: list[float] = field(default_factory=list)
    # The task's persistence counts, when asked for: (first row, uint64 counts of the occupied rows).
    persistence: Optional[tuple[int, np.ndarray]] = None


class Reduction:
    """Task reports folded in task order into what a serial run reports."""

    def __init__(self, mode: str, core_fold: bool, levels: Levels = power_levels) -> None:
        self.core_fold = core_fold
        if core_fold:
            self.trace: Any = CoreTrace(mode)
            self.flagged_trace: Any = CoreTrace(mode)
        else:
            # levels: the engine's conversion of the power mean (the analyser's own).
            self.trace = ChunkTrace(mode, levels)
            self.flagged_trace = ChunkTrace(mode, levels)
        self.frames = self.flagged = self.overflowed = 0
        self.runs = Runs()
        self.clip_hit = False
        self.clip_key = -1
        self.clip_max = np.nan
        self.folded = -1  # the last task folded
        self.persistence: Optional[np.ndarray] = None  # integer counts: they add exactly in any order
        self.persistence_levels = 0  # rows of the grid (set by the run that asks for persistence)

    def add(self, index: int, r: TaskReport) -> None:
        for p in r.trace:
            self.trace.add(p)
        for p in r.flagged:
            self.flagged_trace.add(p)
        self.frames += r.frames
        self.flagged += r.n_flagged
        self.overflowed += r.n_overflowed
        self.runs.join(r.runs)
        for key, m in zip(r.clip_keys, r.clip_max):
            # The serial check takes the largest |component| of each chunk (NaN if it holds one).
            if key == self.clip_key:
                self.clip_max = float(np.maximum(self.clip_max, m))
            else:
                self.clip_hit = self.clip_hit or bool(self.clip_max >= 2.0)
                self.clip_key, self.clip_max = key, m
        if r.persistence is not None:
            first, rows = r.persistence
            if self.persistence is None:
                self.persistence = np.zeros((self.persistence_levels, rows.shape[1]), np.uint64)
            self.persistence[first:first + rows.shape[0]] += rows
        self.folded = index

    @property
    def clipped(self) -> bool:
        return self.clip_hit or bool(self.clip_max >= 2.0)

    def values(self) -> tuple[Optional[np.ndarray], bool]:
        """(the trace fold's value, whether it comes from flagged frames because every frame is)."""
        value = self.trace.value()
        if value is None and self.flagged > 0:
            return self.flagged_trace.value(), True
        return value, False

    def save(self, directory: str) -> None:
        d: dict[str, Any] = {"folded": np.int64(self.folded), "frames": np.int64(self.frames),
                             "flagged": np.int64(self.flagged), "overflowed": np.int64(self.overflowed),
                             "runs": np.asarray([self.runs.count, self.runs.runs, self.runs.last_stop], np.int64),
                             "first_runs": np.asarray(self.runs.first, np.int64).reshape(-1, 2),
                             "clip": np.asarray([float(self.clip_hit), float(self.clip_key), self.clip_max])}
        if self.persistence is not None:
            d["persistence"] = self.persistence
        d.update(self.trace.state("t_"))
        d.update(self.flagged_trace.state("f_"))
        path = os.path.join(directory, STATE_FILE)
        tmp = path + ".tmp"
        with open(tmp, "wb") as f:
            np.savez(f, **d)
        os.replace(tmp, path)

    def load(self, directory: str) -> bool:
        """Restores the saved state; False when there is none."""
        path = os.path.join(directory, STATE_FILE)
        if not os.path.lexists(path):
            return False
        try:
            data = read_small_file(path, "a saved report", MAX_STATE_BYTES)
            with np.load(io.BytesIO(data), allow_pickle=False) as d:
                self.folded = int(d["folded"])
                self.frames, self.flagged, self.overflowed = int(d["frames"]), int(d["flagged"]), int(d["overflowed"])
                count, runs, last = (int(v) for v in d["runs"])
                self.runs = Runs(count, runs, [(int(a), int(b)) for a, b in d["first_runs"]], last)
                hit, key, mx = (float(v) for v in d["clip"])
                self.clip_hit, self.clip_key, self.clip_max = bool(hit), int(key), mx
                self.persistence = np.array(d["persistence"]) if "persistence" in d else None
                self.trace.restore(d, "t_")
                self.flagged_trace.restore(d, "f_")
        except OSError as e:
            raise InputError(f"{path}: cannot read the saved report ({e.strerror or e})") from None
        except (ValueError, KeyError, IndexError, TypeError, EOFError, zipfile.BadZipFile) as e:
            # Not the report this tool saves (truncated, other keys, other shapes): a
            # guess at what it holds would give wrong levels.
            raise InputError(f"{path}: not a report this tool saved (truncated, or other contents: "
                             f"{type(e).__name__}); remove the store to run again") from None
        return True
