"""The analysis engines behind quenra-specan.

``analyser`` (the default) runs :class:`quenra.SpectrumAnalyser`: a flat,
spur-free chain whose frames need no correction. ``specan`` keeps the
original ``Specan`` core with its chain correction and image shading
(:mod:`quenra.engines.analysis`). This module reads the options that only the
measurement-grade engine has, and turns its frames into the same
:class:`quenra.engines.analysis.Result` the report, plots and dumps read.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any, Callable, Iterable, List, Optional, Tuple

import numpy as np
import numpy.typing as npt

from .options import Options
from ..io.nonfinite import NonFiniteScan
from ..io.small_files import read_small_text
from .levels import LevelUnit

DETECTORS = ("peak", "negpeak", "sample", "rms", "average")
TRACES = ("write", "average", "logaverage", "maxhold", "minhold")
UNITS = ("dbfs", "dbfs-hz", "dbm", "dbm-hz")
#: Input samples handed to the analyser per call: bounds the frames array.
CHUNK = 1 << 20


#: The options only the measurement-grade analyser has.
ANALYSER_ONLY = ("kaiser_beta", "overlap", "points", "detector", "unit", "ref_dbm", "cal")


def read_cal(path: str, src_center: float, usage_error: Callable[[str], Exception]
             ) -> "npt.NDArray[np.float64]":
    """(n, 2) rows of (frequency relative to the source centre, gain dB)."""
    try:
        text = read_small_text(path, "a calibration table")
    except OSError as e:
        raise usage_error(f"cannot read --cal {path}: {e.strerror}") from None
    except ValueError as e:
        raise usage_error(f"--cal {e}") from None
    rows: List[Tuple[float, float]] = []
    for number, line in enumerate(text.splitlines(), 1):
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        parts = line.replace(",", " ").split()
        try:
            if len(parts) != 2:
                raise ValueError
            f_hz, g_db = float(parts[0]), float(parts[1])
        except ValueError:
            raise usage_error(f"--cal {path}:{number}: expected 'frequency_hz gain_db', got '{line}'") from None
        if not (math.isfinite(f_hz) and math.isfinite(g_db)):
            raise usage_error(f"--cal {path}:{number}: values must be finite")
        rows.append((f_hz - src_center, g_db))
    if not rows:
        raise usage_error(f"--cal {path}: no calibration points")
    table = np.array(rows, dtype=np.float64)
    if np.any(np.diff(table[:, 0]) <= 0):
        raise usage_error(f"--cal {path}: frequencies must increase from line to line")
    return table


@dataclass
class AnalyserOptions:
    kaiser_beta: Optional[float] = None
    overlap: Optional[float] = None
    points: Optional[int] = None
    detector: str = "peak"
    unit: str = "dbfs"
    ref_dbm: Optional[float] = None
    cal: Optional["npt.NDArray[np.float64]"] = None
    level_offset_db: float = 0.0  # full-scale and --offset-db, added to every level


def options_from_args(args: Options, src_center: float,
                      usage_error: Callable[[str], Exception]) -> AnalyserOptions:
    cal = read_cal(args.cal, src_center, usage_error) if args.cal is not None else None
    unit = args.unit or "dbfs"
    if (args.ref_dbm is not None or cal is not None) and unit in ("dbfs", "dbfs-hz") and args.unit is None:
        unit = "dbm"  # a calibration given means dBm unless a unit says otherwise
    return AnalyserOptions(args.kaiser_beta, args.overlap, args.points, args.detector or "peak", unit,
                           args.ref_dbm, cal)


def level_unit(args: Options, offset_db: float, takes_units: bool = True) -> LevelUnit:
    """The unit the run's trace is read in (the specan core reads dBFS, or dB with an offset)."""
    if not takes_units:
        return LevelUnit.named("dbfs", offset_db)
    unit = args.unit or "dbfs"
    if (args.ref_dbm is not None or args.cal is not None) and args.unit is None:
        unit = "dbm"
    return LevelUnit.named(unit, offset_db)


def power_fold(mode: str) -> bool:
    """True when the trace folds the analyser's linear powers (the power mean), not its levels."""
    return mode == "average"


def fold_rows(mode: str, frames: "npt.NDArray[np.float32]",
              power: Optional["npt.NDArray[np.float64]"]) -> np.ndarray:
    """The rows a trace of this mode folds: the frames' detected powers for the power mean, else their levels."""
    if not power_fold(mode):
        return frames
    assert power is not None
    return power


class _Fold:
    """The final trace over frames (power mean, log mean, holds or the last).

    ``add`` takes the rows :func:`fold_rows` gives: the analyser's detected
    powers (float64) for the power mean, so the fold is plain float64
    additions, frame after frame per column, with no conversion that could
    round apart on another machine; levels (float32 dB) for the others.
    """

    def __init__(self, mode: str):
        self.mode = mode
        self.acc: Optional[npt.NDArray[np.float64]] = None
        self.count = 0

    def add(self, rows: np.ndarray) -> None:
        if rows.shape[0] == 0:
            return
        f = rows.astype(np.float64, copy=False)
        if self.mode in ("average", "logaverage"):
            # Along the frames: each column is summed in frame order.
            part = f.sum(axis=0)
            self.acc = part if self.acc is None else self.acc + part
        elif self.mode == "maxhold":
            part = f.max(axis=0)
            self.acc = part if self.acc is None else np.maximum(self.acc, part)
        elif self.mode == "minhold":
            part = f.min(axis=0)
            self.acc = part if self.acc is None else np.minimum(self.acc, part)
        else:
            self.acc = f[-1].copy()
        self.count += f.shape[0]

    def value(self, levels: Callable[[np.ndarray], "npt.NDArray[np.float32]"]
              ) -> Optional["npt.NDArray[np.float32]"]:
        """The trace in levels; ``levels`` turns mean powers into them (the analyser's own conversion)."""
        if self.acc is None:
            return None
        if self.mode == "average":
            return levels(self.acc / self.count)
        if self.mode == "logaverage":
            return (self.acc / self.count).astype(np.float32)
        return self.acc.astype(np.float32)


def make_analyser(s: Any, o: AnalyserOptions) -> Any:
    from .spectrum_analyser import SpectrumAnalyser

    return SpectrumAnalyser(
        s.fs, span=s.span, center=s.center - s.src_center, rbw=s.rbw,
        window=s.window, kaiser_beta=o.kaiser_beta if s.window == "kaiser" else None,
        overlap=o.overlap, points=o.points, detector=o.detector, unit=o.unit,
        ref_dbm=o.ref_dbm if o.unit in ("dbm", "dbm-hz") else None,
        cal=o.cal if o.unit in ("dbm", "dbm-hz") else None)


def analyse(chunks: Iterable[npt.NDArray[np.complex64]], s: Any, o: AnalyserOptions,
            on_frame: Optional[Callable[[npt.NDArray[np.float32], float], None]] = None,
            on_progress: Optional[Callable[[int], None]] = None,
            on_start: Optional[Callable[[npt.NDArray[np.float64]], None]] = None,
            restarts: Optional[Callable[[int], bool]] = None) -> Any:
    """Runs the measurement-grade analyser; same callbacks and Result as
    :func:`quenra.engines.analysis.analyse`. Frames whose history held non-finite
    samples are dumped and shown but left out of the trace. With navg > 1
    each frame is the power mean of navg consecutive analyser frames.
    restarts(i) true at a chunk's first sample i: the frame (and the navg
    group) in progress is dropped and the analyser starts anew at i."""
    from .analysis import Result, Waterfall
    from .calibration import Calibration

    with make_analyser(s, o) as sa:
        offsets = sa.frequencies - sa.center
        points = sa.points
        bin_hz = sa.span / (points - 1)
        flat = np.zeros(points, np.float32)
        cal = Calibration([f"{sa.decimation}x half-band" if sa.decimation > 1 else "none"], flat,
                          np.full(points, np.inf))
        if on_start is not None:
            on_start(offsets)
        fold = _Fold(s.trace)
        # Frames that touch non-finite input, kept aside in case every frame does.
        flagged_fold = _Fold(s.trace)
        wf = Waterfall()
        # The trace is folded in the analyser's own levels and the offset added
        # after: the -200 dB floor belongs to those levels, not to relabelled ones.
        offset = np.float32(o.level_offset_db)
        scan = NonFiniteScan()  # positions for the report; the analyser zeroes and flags them itself
        group: List[npt.NDArray[np.float64]] = []
        group_bad = False
        frames = 0
        flagged = 0
        overflowed = 0
        consumed = 0
        base = 0          # input index where the analyser last started
        t_last = 0.0
        # Powers straight from the analyser where a fold or a group needs them.
        with_power = power_fold(s.trace) or s.navg > 1
        for chunk in chunks:
            if consumed and restarts is not None and restarts(consumed):
                # An outage: a frame of samples from both sides would be no real spectrum.
                sa.reset()
                base = consumed
                group, group_bad = [], False
            scan.clean(chunk, consumed, replace=False)
            for start in range(0, chunk.size, CHUNK):
                power: Optional[npt.NDArray[np.float64]] = None
                if with_power:
                    block, power = sa.execute_power(chunk[start:start + CHUNK])
                else:
                    block = sa.execute(chunk[start:start + CHUNK])
                consumed += min(CHUNK, chunk.size - start)
                if sa.frames:
                    t_last = (base + sa.frame_end(sa.frames - 1)) / s.fs
                if block.shape[0] == 0:
                    continue
                first = sa.frames - block.shape[0]
                flags = sa.last_flags
                if s.navg > 1:
                    assert power is not None
                    rows, means, keep, ends = [], [], [], []
                    for i in range(block.shape[0]):
                        group.append(power[i])
                        group_bad |= bool(flags[i])
                        if len(group) == s.navg:
                            # A group is the power mean of its frames, in the analyser's levels.
                            mean = np.mean(group, axis=0)
                            means.append(mean)
                            rows.append(sa.levels(mean))
                            keep.append(not group_bad)
                            ends.append(first + i)
                            group, group_bad = [], False
                    if not rows:
                        continue
                    block = np.stack(rows)
                    power = np.stack(means)
                    good = np.array(keep)
                    last_index = np.array(ends)
                else:
                    good = ~flags
                    last_index = first + np.arange(block.shape[0])
                finite = np.isfinite(block).all(axis=1)
                overflowed += int((~finite).sum())
                flagged += int((finite & ~good).sum())
                rows_folded = fold_rows(s.trace, block, power)
                fold.add(rows_folded[good & finite])
                flagged_fold.add(rows_folded[~good & finite])
                shown = block + offset if offset else block
                for row, k in zip(shown, last_index):
                    t_end = (base + sa.frame_end(int(k))) / s.fs
                    wf.add(row, t_end)
                    if on_frame is not None:
                        on_frame(row, t_end)
                frames += block.shape[0]
            if on_progress is not None:
                on_progress(consumed)
        wf.finish(t_last)
        beta = o.kaiser_beta if s.window == "kaiser" and o.kaiser_beta is not None else (
            18.0 if s.window == "kaiser" else 0.0)
        trace = fold.value(sa.levels)
        all_flagged = trace is None and flagged > 0
        if all_flagged:
            trace = flagged_fold.value(sa.levels)
        if trace is not None and offset:
            trace = trace + offset
        return Result(s, sa.fs_out, sa.rbw, beta, sa.segment, sa.nfft, points, offsets, bin_hz, cal,
                      trace, frames, consumed, wf, nonfinite=scan, flagged_frames=flagged,
                      flagged_in_trace=all_flagged, overflowed_frames=overflowed)
