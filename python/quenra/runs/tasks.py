"""One task of a parallel run, in whatever process runs it (this one, a pool worker, a Dask worker).

A task owns frames [first, end) of the recording (:mod:`quenra.runs.parallel`
cuts the tasks); it starts its analyser where frame ``first``'s history
begins and keeps exactly the frames it owns.  It reads its samples with
``os.preadv`` into one reused buffer per worker thread (native little-endian
cf32 straight into the array the analyser reads) and converts them with
vectorised NumPy, so Python does no per-sample work; its result is its
waterfall rows and its share of the report in the serial fold's grouping
(:mod:`quenra.runs.reduction`), and with a store it writes its frames and
overview rows itself (:mod:`quenra.io.zarr_store`).
"""

from __future__ import annotations

import dataclasses
import math
import os
import threading
import time
from dataclasses import dataclass, field
from typing import Any, Callable, Iterator, Optional

import numpy as np

from ..engines import frame_engines
from ..io import zarr_store
from ..engines.analysis import (MAX_WATERFALL_ROWS, Result, Settings, Waterfall, chain_calibration, chain_memory,
                                make_specan, outside_band)
from ..io.nonfinite import FrameHistory, NonFiniteScan
from ..io.readers import CHUNK_SAMPLES, InputError
from ..engines.spectrum_analyser import IQ_FORMATS, PowerSums, SpectrumAnalyser
from ..engines.analyser import fold_rows, power_fold
from ..measurements.statistics import Persistence, PersistenceGrid
from .reduction import ChunkGrid, Levels, Piece, Reduction, TaskReport, chunk_pieces, core_pieces, power_levels

# Samples per read: one reader chunk.  Smaller blocks kept the conversion's passes in
# L2 but cost more in Python per call than they saved (1 GiB cu8 on one worker:
# 1.57 s with 2^16, 1.48 s with 2^18).
BLOCK_SAMPLES = CHUNK_SAMPLES

EngineFactory = Callable[[Settings, int], frame_engines.FrameEngine]


class ParallelError(InputError):
    """A run that failed in a worker; the message says what and what is kept."""


@dataclass(frozen=True)
class Source:
    """Where the samples are and how they become complex64 in the analyser's units.

    ``extents`` are the recording's runs of samples in the file, in order:
    (byte offset, samples); a SigMF recording has one per capture.
    ``wide`` selects the arithmetic of the reader that a serial run uses:
    float32 for raw files (component, less the centre, times scale / full
    scale) and float64 then rounded for SigMF, so both give the samples a
    serial run sees, bit for bit.
    """

    path: str
    name: str
    extents: tuple[tuple[int, int], ...]
    dtype: str         # NumPy dtype of one component
    center: float      # raw value of zero
    full_scale: float  # raw value of 0 dBFS
    scale: float = 1.0
    complex_: bool = True
    wide: bool = False

    @property
    def num_samples(self) -> int:
        return sum(n for _, n in self.extents)

    @property
    def sample_bytes(self) -> int:
        return (2 if self.complex_ else 1) * np.dtype(self.dtype).itemsize

    @classmethod
    def of(cls, rec: Any, scale: float = 1.0) -> "Source":
        """The source of an opened recording (a raw Recording or a SigMF one)."""
        if getattr(rec, "path", None) is None or rec.num_samples is None:
            raise InputError(f"{rec.name}: a stream cannot be split; parallel analysis needs a file")
        captures = getattr(rec, "captures", None)
        if captures is not None:
            dt = rec.datatype
            return cls(rec.path, rec.name, tuple((c.byte_offset, c.num_samples) for c in captures), dt.dtype,
                       dt.zero, dt.full_scale, scale, dt.complex, wide=True)
        return cls(rec.path, rec.name, ((rec.offset, rec.num_samples),), rec.fmt.dtype, rec.fmt.center,
                   rec.fmt.full_scale, scale)


class Converter:
    """Reads samples [first, first + n) of a source into a reused complex64 buffer."""

    def __init__(self, source: Source, block: int = BLOCK_SAMPLES) -> None:
        self.source = source
        self.block = block
        comp = np.dtype(source.dtype)
        self._comp = comp
        self._out = np.empty(block, np.complex64)
        self._out_f = self._out.view(np.float32)
        self._wide_mult = source.scale / source.full_scale
        self._mult = np.float32(self._wide_mult)
        self._center = np.float32(source.center)
        self._direct = self.reads_direct(source)
        self._raw = self._out.view(np.uint8) if self._direct else np.empty(block * source.sample_bytes, np.uint8)
        per = 2 if source.complex_ else 1
        self._wide = np.empty(block * per, np.float64) if source.wide else None
        starts = np.cumsum([0] + [n for _, n in source.extents])
        self._starts = starts  # stream index of each extent's first sample

    @staticmethod
    def reads_direct(source: Source) -> bool:
        """Native little-endian cf32 with nothing to subtract: read straight into the samples' array."""
        return (np.dtype(source.dtype) == np.dtype("<f4") and not source.center and source.complex_
                and not (source.wide and source.scale / source.full_scale != 1.0))

    @staticmethod
    def reads_codes(source: Source) -> bool:
        """Integer components in native order with the raw reader's float32 arithmetic: the analyser
        converts them itself (:meth:`SpectrumAnalyser.execute_iq`, the same bits)."""
        comp = np.dtype(source.dtype)
        return (comp.kind in "ui" and comp.isnative and source.complex_ and not source.wide
                and (comp.kind, comp.itemsize) in IQ_FORMATS)

    def read_codes(self, fd: int, first: int, n: int) -> np.ndarray:
        """The raw components of samples [first, first + n) (a view of the reused buffer)."""
        self._fill(fd, first, n)
        return self._raw[: n * self.source.sample_bytes].view(self._comp)

    def read(self, fd: int, first: int, n: int) -> np.ndarray:
        self._fill(fd, first, n)
        return self._convert(n)

    def _fill(self, fd: int, first: int, n: int) -> None:
        if n > self.block:
            raise ValueError("read longer than the block")
        sb = self.source.sample_bytes
        view = self._raw.data
        at = 0
        k = int(np.searchsorted(self._starts, first, side="right")) - 1
        while at < n:
            if k >= len(self.source.extents):
                raise InputError(f"{self.source.name}: has no sample {first + at}")
            offset, count = self.source.extents[k]
            inner = first + at - int(self._starts[k])
            take = min(n - at, count - inner)
            self._pread(fd, view[at * sb:(at + take) * sb], offset + inner * sb, first + at + take)
            at += take
            k += 1

    def _convert(self, n: int) -> np.ndarray:
        sb = self.source.sample_bytes
        dst = self._out_f[: 2 * n]
        if self._direct:
            if self._mult != 1:
                dst *= self._mult
            return self._out[:n]
        comps = self._raw[: n * sb].view(self._comp)
        if self._wide is not None:
            # The SigMF reader's arithmetic: float64, then rounded into complex64.
            w = self._wide[: comps.size]
            np.copyto(w, comps, casting="unsafe")
            if self.source.center:
                w -= self.source.center
            if self._wide_mult != 1.0:
                w *= self._wide_mult
            if self.source.complex_:
                np.copyto(dst, w, casting="unsafe")
            else:
                dst[0::2] = w
                dst[1::2] = 0.0
            return self._out[:n]
        # The raw reader's three steps; each is a SIMD NumPy loop on a
        # cache-resident block (a fused mixed-type ufunc is slower).  cf64
        # values beyond float32 become infinities, as in the stream reader.
        with np.errstate(over="ignore"):
            np.copyto(dst, comps, casting="unsafe")
        if self._center:
            np.subtract(dst, self._center, out=dst)
        if self._mult != 1:
            np.multiply(dst, self._mult, out=dst)
        return self._out[:n]

    def _pread(self, fd: int, view: memoryview, pos: int, until: int) -> None:
        got = 0
        while got < len(view):
            k = os.preadv(fd, [view[got:]], pos + got)
            if k == 0:
                raise InputError(f"{self.source.name}: ends at byte {pos + got}, before sample "
                                 f"{until} (was it truncated while being read?)")
            got += k


@dataclass(frozen=True)
class Task:
    """Frames [first, end) of the recording, from samples [start, stop).

    Samples [own_lo, own_hi) are the task's share of the report (non-finite
    samples, clipping): the shares cover the recording once, in order.
    ``write`` is False for a task of a resumed store that is written already
    and is run again only for its share of the report.
    """

    index: int
    first: int
    end: int
    start: int
    stop: int
    own_lo: int = 0
    own_hi: int = 0
    scan_lo: int = -1  # first sample whose non-finite values can flag its frames (Specan path); -1: start
    fold_from: int = -1  # first frame of the reader chunk this task folds whole (Job.whole_chunks); -1: first
    write: bool = True


@dataclass(frozen=True)
class Job:
    """What every task of one run shares."""

    source: Source
    settings: Settings
    correction: np.ndarray        # float32 dB added to every frame as shown
    frames_per_row: int           # waterfall rows
    row_base: int                 # frame index of waterfall row 0
    store: Optional[str] = None   # store being written
    first_frame: int = 0          # frame index of store row 0
    depth: int = 0                # overview halvings within one task
    want_frames: bool = False
    engine: EngineFactory = frame_engines.make_engine
    check_clip: bool = False
    offset: float = 0.0           # dB added after the correction (the serial paths' order)
    outside: Optional[np.ndarray] = None  # display bins shown at the floor
    floor: float = 0.0
    core_fold: bool = False       # the trace folds as the Specan core's serial path does, else the analyser's
    frames_end: int = 0           # frame index after the recording's last frame
    history: Optional[FrameHistory] = None  # Specan path: samples each frame depends on
    progress_topic: Optional[str] = None    # Dask: where workers report samples done
    # The analyser sums each reader chunk's powers whole: a task folds the chunk its first frame
    # completes in from that chunk's first frame on (the frames before are the last task's, made
    # again), and leaves the chunk it shares with the next task to that one.
    whole_chunks: bool = False
    persistence: Optional[PersistenceGrid] = None  # each task counts its frames as shown

    def show(self, frames: np.ndarray) -> np.ndarray:
        """Frames as the serial paths show them: correction, then offset, then the masked bins."""
        shown: np.ndarray = frames + self.correction
        shown += np.float32(self.offset)
        if self.outside is not None:
            shown[:, self.outside] = np.float32(self.floor)
        return shown


@dataclass
class TaskResult:
    index: int
    frames: int
    report: TaskReport
    row_index: np.ndarray         # waterfall rows touched
    rows: np.ndarray              # their max, as shown
    shown: Optional[np.ndarray] = None  # the frames as shown, when asked for


_counter: Any = None
# Set by the pool's parent when it abandons the run (a signal, a failed task): the running tasks
# end at their next block instead of running to the end while the parent waits for them.
_stop: Any = None
PROGRESS_INTERVAL_S = 0.25
# Per thread (a Dask worker may run several tasks at once): the converter, whose buffers are
# reused from task to task, and the engine kept from the last task.
_local = threading.local()


def _converter(source: Source, block: int) -> Converter:
    """This thread's converter for a source."""
    key = (source, block)
    conv: Optional[Converter] = getattr(_local, "converter", None)
    if conv is None or getattr(_local, "converter_key", None) != key:
        conv = _local.converter = Converter(source, block)
        _local.converter_key = key
    return conv


class TaskStopped(Exception):
    """The pool's parent abandoned the run while this task was running."""


def init_worker(counter: Any, stop: Any = None) -> None:
    """A pool worker's start: the shared counter of samples fed and the stop flag.

    A worker forked from the command line drops its SIGTERM handler: it ends
    as a fork server's worker would, without a message of its own.  It
    ignores SIGINT: a Ctrl-C reaches the whole process group, and the parent
    stops the workers through the flag, never one torn mid-message.
    """
    global _counter, _stop
    _counter, _stop = counter, stop
    import signal

    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    signal.signal(signal.SIGINT, signal.SIG_IGN)


class _Reporter:
    """Samples fed, to the pool's shared counter or (throttled) to the Dask client."""

    def __init__(self, job: Job, task: Task) -> None:
        self.topic = job.progress_topic
        self.index = task.index
        self.done = 0
        self.sent = time.monotonic()
        self.worker: Any = None
        if self.topic is not None:
            try:
                from distributed import get_worker

                self.worker = get_worker()
            except (ImportError, ValueError):
                self.worker = None

    def add(self, n: int) -> None:
        if _stop is not None and _stop.value:
            raise TaskStopped("the run was abandoned")
        self.done += n
        if _counter is not None:
            with _counter.get_lock():
                _counter.value += n
        elif self.worker is not None:
            now = time.monotonic()
            if now - self.sent >= PROGRESS_INTERVAL_S:
                self.sent = now
                self.worker.log_event(self.topic, (self.index, self.done))


def _block_bounds(job: Job, task: Task, grid: ChunkGrid, block: int) -> Iterator[tuple[int, int]]:
    """Blocks of samples to read: within one reader chunk, and before or after the task's start."""
    float_src = np.dtype(job.source.dtype).kind == "f"
    lo = min(task.start, task.own_lo) if float_src else task.start
    if float_src and task.scan_lo >= 0:
        lo = min(lo, task.scan_lo)
    hi = max(task.stop, task.own_hi) if float_src else task.stop
    if float_src and task.scan_lo >= 0:
        hi = max(hi, grid.end(task.stop - 1))  # the serial loop scans the whole chunk before feeding it
    pos = lo
    while pos < hi:
        cut = min(hi, pos + block, grid.end(pos))
        if pos < task.start < cut:
            cut = task.start
        yield pos, cut
        pos = cut


@dataclass
class _Kept:
    """The engine of this thread's last task, kept where it stopped."""

    job: Job
    engine: Any
    position: int
    # Whole-chunk sums: the last task's sums of the chunk it shares with the next (key, sums).
    carry: Optional[tuple[int, PowerSums]] = None


def _engine_for(job: Job, task: Task, flag_scan: Optional[NonFiniteScan]
                ) -> tuple[Any, Task, Optional[tuple[int, PowerSums]]]:
    """An engine for the task: the last task's, when it stopped where this task's frames begin.

    An analyser fed on from there gives the frames a fresh one started at the
    task's start gives (its frames do not depend on how the samples are split
    into calls), without its creation and warm-up.  Only the library's own
    engines are kept (a test's engine is asked for every task), and not with
    a scan of non-finite samples, whose state belongs to one task.
    """
    k: Optional[_Kept] = getattr(_local, "kept", None)
    _local.kept = None
    exact = job.engine is frame_engines.make_engine or isinstance(job.engine, frame_engines.AnalyserFactory)
    if (k is not None and exact and flag_scan is None and k.position == task.own_lo and task.start <= k.position
            and k.engine.frames == task.first and k.job.engine == job.engine and k.job.source == job.source
            and k.job.settings == job.settings):
        # The frames before this task's own in its first chunk are in the carried sums.
        return k.engine, dataclasses.replace(task, start=k.position, fold_from=task.first), k.carry
    if k is not None:
        k.engine.close()
    return job.engine(job.settings, task.start), task, None


def drop_kept_engine() -> None:
    """Closes the engine this thread kept from its last task."""
    k: Optional[_Kept] = getattr(_local, "kept", None)
    _local.kept = None
    if k is not None:
        k.engine.close()


def run_task(job: Job, task: Task) -> TaskResult:
    """Analyses one task; writes it to the store when there is one."""
    float_src = np.dtype(job.source.dtype).kind == "f"
    # The Specan path replaces non-finite samples by 0 and flags the frames they reach, from the
    # whole reader chunk scanned before its first sample is fed (as the serial loop does).
    flag_scan = NonFiniteScan() if (float_src and job.history is not None) else None
    progress = _Reporter(job, task)
    whole = task.stop - task.start
    engine, task, carry = _engine_for(job, task, flag_scan)
    progress.add(whole - (task.stop - task.start))  # a kept engine skips the warm-up
    first_end, engine_hop = engine.frame_end(task.first), engine.hop
    grid = ChunkGrid(tuple(n for _, n in job.source.extents), CHUNK_SAMPLES)
    report = TaskReport()
    block = BLOCK_SAMPLES
    keep = False
    try:
        n = task.end - task.first
        # Frames [fold_from, first) are made for the whole-chunk sums only.
        base = task.fold_from if (job.whole_chunks and 0 <= task.fold_from < task.first) else task.first
        made = np.empty((task.end - base, engine.points), np.float32)
        frames = made[task.first - base:]
        # The power mean folds the analyser's detected powers (an engine without them: see _fold_pieces).
        power = np.empty((n, engine.points), np.float64) if (
            not job.core_fold and power_fold(job.settings.trace) and hasattr(engine, "execute_power")
            and not job.whole_chunks) else None
        # Frames whose history held non-finite samples: shown, but left out of the trace.
        flagged = np.zeros(n, bool)
        if engine.frames > base:
            raise RuntimeError(f"the analyser started at sample {task.start} emits frames from "
                               f"{engine.frames} on, not {base}")
        direct = isinstance(engine, SpectrumAnalyser)
        conv = _converter(job.source, block)
        codes = direct and Converter.reads_codes(job.source)
        src = job.source
        center, mult = float(np.float32(src.center)), float(np.float32(src.scale / src.full_scale))
        # Whole-chunk sums: the analyser sums every reader chunk's frames as it goes (serial order).
        # The first chunk is this task's whole; the last, shared with the next task, is summed too,
        # for that task to go on with (through a kept engine) or to make again.
        sums: Optional[PowerSums] = None
        shared: Optional[int] = None
        if job.whole_chunks:
            if not direct:
                raise RuntimeError("whole-chunk sums need the analyser's own engine")
            shared = _cut_chunks(job, task, engine_hop, first_end, grid, n)[1]
            sums = carry[1] if carry is not None else PowerSums(engine.points)
        summed: list[tuple[int, np.ndarray, int, np.ndarray, int]] = []
        open_key = carry[0] if carry is not None else -1
        filled = 0
        fd = os.open(job.source.path, os.O_RDONLY)
        try:
            for pos, cut in _block_bounds(job, task, grid, block):
                count = cut - pos
                feed = min(count, task.stop - pos)
                fed = task.start <= pos < task.stop
                k0 = engine.frames
                seen = engine.nonfinite if direct else 0
                # The analyser writes straight into the task's rows when they are all the task's.
                m = engine.max_frames(feed) if (direct and fed) else -1
                at = k0 - base
                into = direct and at >= 0 and k0 + m <= task.end
                key = int(grid.of(pos))
                summing = sums is not None and into
                counted = False  # the block's non-finite samples left to the analyser's count
                if codes and fed and (power is None or summing):
                    data: Optional[np.ndarray] = conv.read_codes(fd, pos, count)[: 2 * feed]
                    c, f = center, mult
                else:
                    x = conv.read(fd, pos, count)
                    # The analyser counts the non-finite samples it is fed: an owned stretch within
                    # them is looked at only when it saw one (else the scan's own finite check).
                    counted = direct and fed and min(pos + count, task.own_hi) <= pos + feed
                    if float_src and not counted:
                        _scan_block(job, task, grid, x, pos, report, flag_scan)
                    if not fed:
                        continue
                    xs = x[:feed]
                    data = xs.view(np.float32) if direct else None
                    c, f = 0.0, 1.0
                if summing:
                    assert sums is not None and data is not None
                    if key != open_key:
                        _close_sums(sums, open_key, summed)
                        open_key = key
                    got = engine.execute_iq(data, c, f, made[at:at + m], sums)
                elif power is not None:
                    got, got_power = engine.execute_power(xs, made[at:at + m], power[at:at + m]) if into \
                        else engine.execute_power(xs)
                elif data is not None:
                    got = engine.execute_iq(data, c, f, made[at:at + m] if into else None)
                else:
                    got = engine.execute(xs)
                if float_src and counted and engine.nonfinite != seen:
                    a, b = max(pos, task.own_lo), min(pos + count, task.own_hi)
                    if b > a:
                        report.runs.scan(x[a - pos:b - pos], a)
                lo, hi = max(task.first, k0), min(task.end, k0 + got.shape[0])
                if hi > lo:
                    if not into:
                        frames[lo - task.first:hi - task.first] = got[lo - k0:hi - k0]
                        if power is not None:
                            power[lo - task.first:hi - task.first] = got_power[lo - k0:hi - k0]
                    flags = getattr(engine, "last_flags", None)
                    if flags is not None:
                        flagged[lo - task.first:hi - task.first] = np.asarray(flags, bool)[lo - k0:hi - k0]
                    filled += hi - lo
                if flag_scan is not None and flag_scan.count and job.history is not None:
                    for k in range(k0, k0 + got.shape[0]):
                        if flag_scan.touches(*job.history.window(k)) and task.first <= k < task.end:
                            flagged[k - task.first] = True
                progress.add(feed)
        finally:
            os.close(fd)
        handed: Optional[tuple[int, PowerSums]] = None
        if sums is not None:
            if shared is not None and open_key == shared:
                # The chunk shared with the next task: its sums go on with the kept engine, or the
                # next task makes these frames again.
                handed = (open_key, sums)
            else:
                _close_sums(sums, open_key, summed)
        keep = filled == n
    finally:
        if keep:
            _local.kept = _Kept(job, engine, task.stop, handed)
        else:
            engine.close()
    if filled != n:
        raise RuntimeError(f"the analyser gave {filled} of the {n} frames of samples {task.start}..{task.stop}")
    _fold_pieces(job, task, engine_hop, first_end, grid, frames, power, flagged, report,
                 summed if sums is not None else None)
    # Rows before the correction: max(a + c) is max(a) + c in float32 too.
    row_index, rows = _rows(frames, task.first - job.row_base, job.frames_per_row)
    rows = job.show(rows)
    shown = job.show(frames) if ((job.store is not None and task.write) or job.want_frames
                                 or job.persistence is not None) else frames
    if job.persistence is not None:
        levels = Persistence(job.persistence, shown.shape[1])
        levels.add(shown)
        # Only the rows the task's frames reach travel back (a grid is mostly empty).
        occupied = np.flatnonzero(levels.counts.any(axis=1))
        lo, hi = (int(occupied[0]), int(occupied[-1]) + 1) if occupied.size else (0, 0)
        report.persistence = (lo, levels.counts[lo:hi].copy())
    if job.store is not None and task.write:
        times = (np.arange(task.first, task.end, dtype=np.int64) - task.first) * engine_hop + first_end
        zarr_store.TaskWriter(job.store).write(task.index, task.first - job.first_frame, shown, job.depth,
                                               times / job.settings.fs)
    return TaskResult(task.index, n, report, row_index, rows, shown if job.want_frames else None)


def _scan_block(job: Job, task: Task, grid: ChunkGrid, x: np.ndarray, pos: int, report: TaskReport,
                flag_scan: Optional[NonFiniteScan]) -> None:
    """Clipping and non-finite samples of one block of a float recording (one reader chunk at most)."""
    a, b = max(pos, task.own_lo), min(pos + x.size, task.own_hi)
    whole = x.view(np.float32)
    if b > a:
        comps = whole[2 * (a - pos):2 * (b - pos)]
        if job.check_clip:
            # The serial check: the largest |component| of the chunk (NaN when it holds a NaN).
            top, bottom = comps.max(), comps.min()
            m = float(np.nan if (np.isnan(top) or np.isnan(bottom)) else max(float(top), -float(bottom)))
            key = int(grid.of(a))
            if report.clip_keys and report.clip_keys[-1] == key:
                report.clip_max[-1] = float(np.maximum(report.clip_max[-1], m))
            else:
                report.clip_keys.append(key)
                report.clip_max.append(m)
            clean = bool(np.isfinite(m))
        else:
            # One pass: a finite sum proves finite samples (an overflow only costs the exact look).
            with np.errstate(over="ignore", invalid="ignore"):
                clean = bool(np.isfinite(comps.sum()))
        if not clean:
            report.runs.scan(x[a - pos:b - pos], a)
    if flag_scan is not None and pos >= task.scan_lo:
        flag_scan.clean(x, pos)


def _cut_chunks(job: Job, task: Task, hop: int, first_end: int, grid: ChunkGrid, n: int) -> tuple[Optional[int], ...]:
    """The reader chunks whose frames this task shares with the one before and the one after."""
    cut: list[Optional[int]] = [None, None]
    if task.first > job.first_frame:
        cut[0] = int(grid.of(first_end - hop - 1))
    if task.end < job.frames_end:
        cut[1] = int(grid.of(first_end + hop * n - 1))
    return tuple(cut)


def _close_sums(sums: PowerSums, key: int, out: list[tuple[int, np.ndarray, int, np.ndarray, int]]) -> None:
    """Keeps the sums of reader chunk key (when it summed anything) and starts them afresh."""
    if key >= 0 and (sums.frames or sums.flagged_frames):
        out.append((key, sums.sums[0].copy(), sums.frames, sums.sums[1].copy(), sums.flagged_frames))
    sums.clear()


def _fold_pieces(job: Job, task: Task, hop: int, first_end: int, grid: ChunkGrid, frames: np.ndarray,
                 power: Optional[np.ndarray], flagged: np.ndarray, report: TaskReport,
                 summed: Optional[list[tuple[int, np.ndarray, int, np.ndarray, int]]] = None) -> None:
    """The task's frames in the serial fold's grouping (:mod:`quenra.runs.reduction`).

    With whole-chunk sums, summed holds the analyser's own sums per reader chunk.
    """
    finite = np.isfinite(frames).all(axis=1)
    good = ~flagged & finite
    bad = flagged & finite
    report.frames = frames.shape[0]
    report.n_flagged = int(bad.sum())
    report.n_overflowed = int((~finite).sum())
    mode = job.settings.trace
    if job.core_fold:
        report.trace = core_pieces(mode, frames[good])
        report.flagged = core_pieces(mode, frames[bad])
        return
    if job.whole_chunks and summed is not None:
        report.trace = [Piece(k, c, part=p) for k, p, c, _, _ in summed if c]
        report.flagged = [Piece(k, c, part=p) for k, _, _, p, c in summed if c]
        return
    # A frame joins the fold of the reader chunk in which the serial loop completes it.
    ends = first_end + hop * np.arange(frames.shape[0], dtype=np.int64)
    keys = grid.of(ends - 1)
    cut = _cut_chunks(job, task, hop, first_end, grid, frames.shape[0])
    if power is None and power_fold(mode):
        # An engine that gives only levels (a test's): their powers.
        power = np.power(10.0, frames.astype(np.float64) / 10)
    rows = fold_rows(mode, frames, power)
    report.trace = chunk_pieces(mode, rows[good], keys[good], cut)
    report.flagged = chunk_pieces(mode, rows[bad], keys[bad], cut)


def _rows(shown: np.ndarray, first: int, per_row: int) -> tuple[np.ndarray, np.ndarray]:
    """Waterfall rows (max of per_row frames) that these frames, from index first, touch."""
    r0 = first // per_row
    lead = min(shown.shape[0], (r0 + 1) * per_row - first)
    parts = [shown[:lead].max(axis=0, keepdims=True)]
    rest = shown[lead:]
    whole = rest.shape[0] // per_row
    if whole:
        parts.append(rest[: whole * per_row].reshape(whole, per_row, -1).max(axis=1))
    if rest.shape[0] % per_row:
        parts.append(rest[whole * per_row:].max(axis=0, keepdims=True))
    rows = np.concatenate(parts)
    return np.arange(r0, r0 + rows.shape[0]), rows

