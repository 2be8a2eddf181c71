"""Runs a sample stream through the analyser and folds its frames into a trace.

Memory stays bounded whatever the input length: samples arrive in chunks, the
trace is one running average (the library's trace averager), the waterfall
keeps at most MAX_WATERFALL_ROWS rows (older rows are merged pairwise by
max-hold when it fills), and frame dumps go straight to their files.
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Callable, Iterable, Optional

import numpy as np

from .. import native
from .calibration import Calibration, Stage, calibrate
from ..io.nonfinite import FrameHistory, NonFiniteScan
from .levels import DBFS, LevelUnit

if TYPE_CHECKING:
    from ..analyzer import Specan

TRACE_MODES = {
    "write": native.ACC_TRACE_EXP,       # alpha 1: the latest frame
    "average": native.ACC_TRACE_MEAN,    # power mean of all frames
    "maxhold": native.ACC_TRACE_MAX_HOLD,
    "minhold": native.ACC_TRACE_MIN_HOLD,
}

MAX_WATERFALL_ROWS = 1024
# The waterfall image is a few hundred pixels wide: wider frames are folded
# by max-hold into at most this many columns, so that it stays small.
MAX_WATERFALL_COLUMNS = 4096
MAX_CHUNK = 1 << 20
# The analyser's lowest level: linear power is floored at 1e-20. Display
# bins outside the recorded band show this floor (plus the offset).
FLOOR_DB = -200.0


@dataclass
class Settings:
    fs: float
    span: float
    rbw: float
    src_center: float = 0.0
    center: float = 0.0
    navg: int = 1
    window: str = "kaiser"
    offset_db: float = 0.0
    full_scale: float = 1.0   # handed to the analyser, relative to the samples as fed
    trace: str = "average"
    raw: bool = False


@dataclass
class Waterfall:
    """Frames over time, bounded: each row holds the max of frames_per_row frames."""

    rows: list[np.ndarray] = field(default_factory=list)
    times: list[float] = field(default_factory=list)   # end time of each row, s
    frames_per_row: int = 1
    _acc: Optional[np.ndarray] = None
    _acc_count: int = 0

    def add(self, frame: np.ndarray, t_end: float) -> None:
        frame = fold_columns(frame, MAX_WATERFALL_COLUMNS)
        self._acc = frame.copy() if self._acc is None else np.maximum(self._acc, frame)
        self._acc_count += 1
        if self._acc_count == self.frames_per_row:
            self._push(self._acc, t_end)
            self._acc, self._acc_count = None, 0

    def _push(self, row: np.ndarray, t_end: float) -> None:
        self.rows.append(row)
        self.times.append(t_end)
        if len(self.rows) >= MAX_WATERFALL_ROWS:
            self.rows = [np.maximum(a, b) for a, b in zip(self.rows[0::2], self.rows[1::2])]
            self.times = self.times[1::2]
            self.frames_per_row *= 2

    def finish(self, t_end: float) -> None:
        if self._acc is not None:
            self.rows.append(self._acc)
            self.times.append(t_end)
            self._acc, self._acc_count = None, 0

    def image(self) -> np.ndarray:
        return np.vstack(self.rows) if self.rows else np.empty((0, 0), np.float32)


def fold_columns(row: np.ndarray, limit: int) -> np.ndarray:
    """row folded by max-hold into at most limit columns (unchanged when it fits)."""
    if row.size <= limit:
        return row
    per = -(-row.size // limit)
    pad = np.full(per * (-(-row.size // per)) - row.size, -np.inf, row.dtype)
    return np.asarray(np.concatenate((row, pad)).reshape(-1, per).max(axis=1))


def outside_band(freqs_hz: np.ndarray, src_center: float, fs: float) -> np.ndarray:
    """True for display frequencies the recording does not hold: beyond
    src_center +- fs/2, where the mixing shows aliases of the other edge."""
    rel = np.asarray(freqs_hz, dtype=np.float64) - src_center
    return ~((rel >= -fs / 2) & (rel < fs / 2))


@dataclass
class Result:
    settings: Settings
    fs_out: float
    rbw: float            # realised, Hz
    beta: float
    n: int
    nfft: int
    display_size: int
    offsets_hz: np.ndarray  # display bin frequencies relative to the centre
    bin_hz: float
    calibration: Calibration
    trace_db: Optional[np.ndarray]  # final trace (calibrated unless raw); None: no frame
    frames: int
    samples: int
    waterfall: Waterfall
    clipped_warning: bool = False
    nonfinite: NonFiniteScan = field(default_factory=NonFiniteScan)
    flagged_frames: int = 0        # frames whose history held non-finite samples
    flagged_in_trace: bool = False  # every frame was flagged, so the trace uses them
    overflowed_frames: int = 0      # frames with non-finite levels (samples beyond float32 powers)
    outside: Optional[np.ndarray] = None  # display bins beyond the recorded band
    unit: LevelUnit = DBFS  # what a trace value is: a power per RBW or a density, and its reference
    detector: str = "sample"  # how a point combines its bins (one bin per point: its value)

    @property
    def inside(self) -> np.ndarray:
        """Display bins within the recorded band."""
        if self.outside is None:
            return np.ones(self.display_size, bool)
        return ~self.outside

    @property
    def freqs_hz(self) -> np.ndarray:
        return self.settings.center + self.offsets_hz

    @property
    def seconds(self) -> float:
        return self.samples / self.settings.fs

    @property
    def bins_per_point(self) -> float:
        """Transform bins one display point spans (1 when every point is a bin)."""
        return float(self.bin_hz / (self.fs_out / self.nfft))

    @property
    def display_span(self) -> float:
        return (self.display_size - 1) * self.bin_hz


def decimated_block_input(s: Settings) -> float:
    """Input samples one frame takes: a block of n·navg samples at the decimated rate (the library's plan)."""
    plan = native.specan_plan(s.fs, s.span, s.rbw, s.navg)
    if plan is None:
        raise ValueError(f"the analyser core refuses span {s.span:g} Hz, rbw {s.rbw:g} Hz at {s.fs:g} Hz")
    return float(plan.block * s.fs / plan.fs_out)


def make_specan(s: Settings) -> Specan:
    """The analyser core; it works in dBFS, the offset is added after the trace's floor."""
    from ..analyzer import Specan

    return Specan(fs=s.fs, span=s.span, rbw=s.rbw, src_center=s.src_center, center=s.center,
                  offset_db=0.0, full_scale=s.full_scale, bits=0, window=s.window,
                  navg=s.navg)


def chain_memory(stages: list[Stage], fs: float) -> tuple[int, int]:
    """(history, lead) in input samples: bounds on how far before and after
    its own position a decimated sample's inputs reach."""
    memory = 0.0
    for st in stages:
        scale = fs / st.rate_in  # input samples per sample at this stage's input
        if st.kind == "halfband":
            memory += 35 * scale
        elif st.kind == "cic":
            factor = round(st.rate_in / st.rate_out)
            memory += (4 + 7) * factor * scale  # order-4 integrators, 7-tap compensator
        else:
            memory += 20 * scale / min(st.ratio, 1.0)
    lead = math.ceil(fs / stages[-1].rate_out) + 2 if stages else 2
    return math.ceil(memory) + 2, lead


def chain_calibration(sp: Specan, s: Settings, offsets_hz: Any) -> Calibration:
    rate = sp.fs_out / s.fs
    response = native.chain_response_db(s.fs, s.span, s.rbw, s.src_center, s.center, s.window, s.navg)
    return calibrate(s.fs, rate, offsets_hz, response_db=response)


def analyse(chunks: Iterable[np.ndarray], s: Settings,
            on_frame: Optional[Callable[[np.ndarray, float], None]] = None,
            on_progress: Optional[Callable[[int], None]] = None,
            on_start: Optional[Callable[[np.ndarray], None]] = None,
            restarts: Optional[Callable[[int], bool]] = None) -> Result:
    """Feeds every chunk to the analyser; returns the trace and the waterfall.

    on_frame(frame_db, t_end) sees every frame as displayed (calibrated unless
    raw); on_progress(samples_so_far) is called once per input chunk;
    on_start(offsets_hz) gets the display's frequency axis before any frame;
    restarts(i) true at a chunk's first sample i: the frame in progress is
    dropped and the analyser starts anew at i (an outage just before it).
    """
    sp = make_specan(s)
    try:
        half = sp.display_size // 2
        bin_hz = sp.fs_out / sp.nfft
        offsets = (np.arange(sp.display_size) - half) * bin_hz
        cal = chain_calibration(sp, s, offsets)
        if on_start is not None:
            on_start(offsets)
        correction = np.zeros(sp.display_size, np.float32) if s.raw else cal.correction_db
        outside = outside_band(s.center + offsets, s.src_center, s.fs)
        masked = bool(outside.any())
        offset = np.float32(s.offset_db)
        floor_shown = np.float32(FLOOR_DB) + offset
        avg = native.TraceAverager(sp.display_size, TRACE_MODES[s.trace], 1.0)
        # Frames that touch non-finite input, kept aside in case every frame does.
        flagged_avg = native.TraceAverager(sp.display_size, TRACE_MODES[s.trace], 1.0)
        wf = Waterfall()
        scan = NonFiniteScan()
        # At most one frame may complete per call, or the analyser would skip
        # all but the newest: keep each call's decimated output below a block.
        rate = sp.fs_out / s.fs
        block = sp.n * sp.navg
        memory, lead = chain_memory(cal.stages, s.fs)
        history = FrameHistory(rate, block, memory, lead)
        step = max(1, min(MAX_CHUNK, int(math.floor((block - 1) / rate))))
        frames = 0
        flagged = 0
        overflowed = 0
        consumed = 0
        t_last = 0.0
        base = 0      # input index where the analyser last started
        since = 0     # frames since then
        for chunk in chunks:
            if consumed and restarts is not None and restarts(consumed):
                # An outage: a frame of samples from both sides would be no real spectrum.
                sp.reset()
                base, since = consumed, 0
            chunk = scan.clean(chunk, consumed)
            for start in range(0, chunk.size, step):
                piece = chunk[start:start + step]
                frame = sp.execute(piece)
                consumed += piece.size
                if frame is None:
                    continue
                lo, hi = history.window(since)
                touched = scan.count > 0 and scan.touches(base + lo, base + hi)
                frames += 1
                since += 1
                # Frames hold consecutive blocks of decimated samples since the last start.
                t_last = base / s.fs + since * block / sp.fs_out
                power = np.power(10.0, frame / np.float32(10), dtype=np.float32)
                if not np.isfinite(frame).all():
                    # Finite samples too large for float32 powers: the frame
                    # holds infinities and takes no part in any trace.
                    overflowed += 1
                elif touched:
                    flagged += 1
                    flagged_avg.accumulate(power)
                else:
                    avg.accumulate(power)
                shown = frame + correction + offset
                if masked:
                    shown[outside] = floor_shown
                wf.add(shown, t_last)
                if on_frame is not None:
                    on_frame(shown, t_last)
            if on_progress is not None:
                on_progress(consumed)
        wf.finish(t_last)
        value = avg.value()
        all_flagged = value is None and flagged > 0
        if all_flagged:
            value = flagged_avg.value()
        avg.close()
        flagged_avg.close()
        trace = None
        if value is not None:
            # The floor belongs to the analyser's dBFS levels; the offset
            # only relabels them, so it comes after the clamp.
            with np.errstate(divide="ignore"):
                trace = (10 * np.log10(np.maximum(value, np.float32(1e-20)))).astype(np.float32)
            trace += correction
            trace += offset
            if masked:
                trace[outside] = floor_shown
        return Result(s, sp.fs_out, sp.rbw, sp.beta, sp.n, sp.nfft, sp.display_size, offsets,
                      bin_hz, cal, trace, frames, consumed, wf, nonfinite=scan,
                      flagged_frames=flagged, flagged_in_trace=all_flagged, overflowed_frames=overflowed,
                      outside=outside if masked else None)
    finally:
        sp.destroy()
