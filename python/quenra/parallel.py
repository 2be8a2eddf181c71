"""One recording on every core, or on a Dask cluster, with a serial run's frames bit for bit.

The recording's frames are cut into tasks of a power-of-two number of
frames.  A task that owns frames [first, end) starts its analyser at the
sample where frame ``first``'s history begins (its end, less one frame
length, less the chain's memory, aligned down to a frame boundary), feeds
the samples up to the end of frame ``end - 1`` and keeps exactly the frames
it owns; the analyser's promise (:mod:`quenra.frame_engines`) makes them equal to
a serial run's.  Tasks read their samples with ``os.preadv`` into one reused
buffer per worker thread (native little-endian cf32 straight into the array
the analyser reads) and convert them with vectorised NumPy, so Python does no
per-sample work.  Tasks go out in batches of a few consecutive ones, through
which a worker feeds one analyser on instead of starting another per task.

Each task returns its waterfall rows and its share of the report in the
serial fold's grouping (:mod:`quenra.reduction`: trace pieces, non-finite
runs, clipping), which the calling process folds in task order into the
serial run's report, bit for bit; with a store, a task writes its frames and
overview rows to it (:mod:`quenra.zarr_store`).  Tasks run in a local
process pool, in the calling process for one job, or as
``dask.distributed`` tasks.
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

from . import frame_engines, zarr_store
from .analysis import (MAX_WATERFALL_ROWS, Result, Settings, Waterfall, chain_calibration, chain_memory, make_specan,
                       outside_band)
from .nonfinite import FrameHistory, NonFiniteScan
from .readers import CHUNK_SAMPLES, InputError
from .spectrum_analyser import IQ_FORMATS, PowerSums, SpectrumAnalyser
from .engines import fold_rows, power_fold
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
    centre: float      # raw value of zero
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
        return cls(rec.path, rec.name, ((rec.offset, rec.num_samples),), rec.fmt.dtype, rec.fmt.centre,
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
        self._centre = np.float32(source.centre)
        self._direct = self.reads_direct(source)
        self._raw = self._out.view(np.uint8) if self._direct else np.empty(block * source.sample_bytes, np.uint8)
        per = 2 if source.complex_ else 1
        self._wide = np.empty(block * per, np.float64) if source.wide else None
        starts = np.cumsum([0] + [n for _, n in source.extents])
        self._starts = starts  # stream index of each extent's first sample

    @staticmethod
    def reads_direct(source: Source) -> bool:
        """Native little-endian cf32 with nothing to subtract: read straight into the samples' array."""
        return (np.dtype(source.dtype) == np.dtype("<f4") and not source.centre and source.complex_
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
            if self.source.centre:
                w -= self.source.centre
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
        if self._centre:
            np.subtract(dst, self._centre, out=dst)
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
    kind: str = "analyser"        # whose serial fold the trace follows: "analyser" or "specan"
    frames_end: int = 0           # frame index after the recording's last frame
    history: Optional[FrameHistory] = None  # Specan path: samples each frame depends on
    progress_topic: Optional[str] = None    # Dask: where workers report samples done
    # The analyser sums each reader chunk's powers whole: a task folds the chunk its first frame
    # completes in from that chunk's first frame on (the frames before are the last task's, made
    # again), and leaves the chunk it shares with the next task to that one.
    whole_chunks: bool = False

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
            job.kind == "analyser" and power_fold(job.settings.trace) and hasattr(engine, "execute_power")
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
        centre, mult = float(np.float32(src.centre)), float(np.float32(src.scale / src.full_scale))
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
                    c, f = centre, mult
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
    shown = job.show(frames) if ((job.store is not None and task.write) or job.want_frames) else frames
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
    """The task's frames in the serial fold's grouping (:mod:`quenra.reduction`).

    With whole-chunk sums, summed holds the analyser's own sums per reader chunk.
    """
    finite = np.isfinite(frames).all(axis=1)
    good = ~flagged & finite
    bad = flagged & finite
    report.frames = frames.shape[0]
    report.n_flagged = int(bad.sum())
    report.n_overflowed = int((~finite).sum())
    mode = job.settings.trace
    if job.kind == "specan":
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


@dataclass
class Plan:
    hop: int
    memory: int
    points: int
    first_frame: int
    frames: int                    # frames of the whole recording
    layout: zarr_store.Layout
    first_end: int = 0             # end of the first frame, samples
    tasks: list[Task] = field(default_factory=list)
    direct: bool = False           # the engine is the library's SpectrumAnalyser (it sums powers itself)

    def frame_ends(self, k: np.ndarray) -> np.ndarray:
        """Ends of frames k (absolute frame indices), samples; a formula, so memory stays flat."""
        return self.first_end + self.hop * (np.asarray(k, np.int64) - self.first_frame)

    def end_seconds(self, k: np.ndarray, fs: float) -> np.ndarray:
        return np.asarray(self.frame_ends(k), np.float64) / fs


def plan(source: Source, s: Settings, engine: EngineFactory = frame_engines.make_engine) -> Plan:
    """Frames of the recording and the tasks that make them."""
    e = engine(s, 0)
    try:
        hop, memory, points, first = e.hop, e.memory, e.points, e.frames
        direct = isinstance(e, SpectrumAnalyser)
        end0 = e.frame_end(first)
        # Frame ends step by hop from the first frame; the analyser reports them.
        count = 0 if source.num_samples < end0 else (source.num_samples - end0) // hop + 1
        ends = np.asarray([e.frame_end(first + k) for k in (0, max(0, count - 1))], np.int64)
        if count and ends[-1] != end0 + (count - 1) * hop:
            raise RuntimeError("frame ends do not step by the hop")
    finally:
        e.close()
    layout = zarr_store.make_layout(count, points)
    p = Plan(hop, memory, points, first, count, layout, end0, direct=direct)
    lead = end0 - first * hop  # history of the first frame from sample 0
    own = 0
    for i in range(layout.tasks):
        a = first + i * layout.task_frames
        b = min(first + count, a + layout.task_frames)
        begin = end0 + (a - first) * hop - lead - memory
        begin = max(0, (begin // hop) * hop)
        stop = end0 + (b - 1 - first) * hop
        hi = source.num_samples if i == layout.tasks - 1 else stop
        p.tasks.append(Task(i, a, b, begin, stop, own, hi))
        own = stop
    return p


def default_jobs() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


@dataclass
class Outcome:
    """What a parallel run found, before it is folded into a Result."""

    reduction: Reduction
    rows: Optional[np.ndarray]     # waterfall rows, as shown
    store: Optional[str]

    @property
    def frames(self) -> int:
        return self.reduction.frames

    @property
    def clipped(self) -> bool:
        return self.reduction.clipped


def run(source: Source, s: Settings, *, jobs: Optional[int] = None, scheduler: Any = None,
        store: Optional[str] = None, store_attrs: Optional[dict[str, Any]] = None,
        time_units: str = "s", frequency: Optional[np.ndarray] = None,
        correction: Optional[np.ndarray] = None, on_frames: Optional[Callable[[np.ndarray, np.ndarray], None]] = None,
        on_progress: Optional[Callable[[int], None]] = None, engine: EngineFactory = frame_engines.make_engine,
        check_clip: bool = False, the_plan: Optional[Plan] = None,
        on_ready: Optional[Callable[[], None]] = None, display: Optional["Display"] = None,
        kind: Optional[str] = None) -> tuple[Plan, Outcome]:
    """Runs every task of the recording (only the missing ones of an interrupted store).

    on_frames(frames_shown, end_times_s) sees the frames in order (tasks
    complete out of order; at most a window of them is held).  display
    gives the offset and masked bins the serial path applies (its
    correction too, unless correction is given); kind names the serial path
    whose fold the trace follows ("specan" or "analyser"; default: the
    display's, else "specan" for the Specan core's engine).
    """
    # Workers elsewhere (a cluster) resolve paths from their own directory.
    source = dataclasses.replace(source, path=os.path.abspath(source.path))
    store = os.path.abspath(store) if store is not None else None
    p = the_plan or plan(source, s, engine)
    if kind is None:
        kind = display.kind if display is not None else (
            "specan" if engine is frame_engines.make_engine else "analyser")
    reduction = Reduction(s.trace, kind, engine_levels(engine, s))
    if p.frames == 0:
        if on_ready is not None:
            on_ready()
        return p, Outcome(reduction, None, None)
    corr = (np.zeros(p.points, np.float32) if display is None else display.correction) if correction is None \
        else np.asarray(correction, np.float32)
    per_row = 1
    while -(-p.frames // per_row) >= MAX_WATERFALL_ROWS:
        per_row *= 2
    work = None
    tasks = list(p.tasks)
    history = specan_history(s) if kind == "specan" and np.dtype(source.dtype).kind == "f" else None
    if history is not None:
        tasks = [dataclasses.replace(t, scan_lo=min(t.start, history.window(t.first)[0])) for t in tasks]
    # Decided by the settings alone, so that a resumed store goes on as it was begun.
    whole = kind == "analyser" and power_fold(s.trace) and p.direct
    if whole:
        tasks = _whole_chunk_tasks(p, source, tasks)
    todo = tasks
    if store is not None:
        freq = frequency if frequency is not None else np.zeros(p.points)
        work, done_flags, complete = zarr_store.prepare(store, p.layout, store_attrs or {}, freq, time_units)
        if not reduction.load(zarr_store.report_dir(work)) and complete:
            raise zarr_store.StoreError(f"{work}: is complete but holds no report; remove it to run again")
        # Tasks written already but not yet in the saved report run again for the report only.
        todo = [dataclasses.replace(t, write=not done_flags[t.index]) for t in tasks if t.index > reduction.folded]
    job = Job(source, s, corr, per_row, p.first_frame, work, p.first_frame, p.layout.depth,
              want_frames=on_frames is not None, engine=engine, check_clip=check_clip,
              offset=float(display.offset) if display is not None else 0.0,
              outside=display.outside if display is not None else None,
              floor=float(display.floor) if display is not None else 0.0,
              kind=kind, frames_end=p.first_frame + p.frames, history=history, whole_chunks=whole)
    if on_frames is not None and len(todo) != len(p.tasks):
        raise ParallelError("frame dumps need every frame: a resumed store has some already; "
                            "give --csv/--npy on a fresh run")
    rows_count = -(-p.frames // per_row)
    rows = None if store is not None else np.full((rows_count, p.points), -np.inf, np.float32)

    def on_done(r: TaskResult) -> None:
        if rows is not None:
            np.maximum(rows[r.row_index], r.rows, out=r.rows)
            rows[r.row_index] = r.rows
        if on_frames is not None and r.shown is not None:
            t = p.tasks[r.index]
            on_frames(r.shown, p.end_seconds(np.arange(t.first, t.end), s.fs))
        reduction.add(r.index, r.report)
        if work is not None:
            reduction.save(zarr_store.report_dir(work))

    running = {t.index for t in todo}
    base = sum(t.stop - t.start for t in p.tasks if t.index not in running)
    progress = on_progress or (lambda n: None)
    if not todo and on_ready is not None:
        on_ready()
    if todo:
        try:
            from .task_runners import runner_for

            runner = runner_for(jobs or default_jobs(), scheduler)
            runner.on_ready = on_ready
            runner.run(job, todo, on_done, lambda n: progress(base + n))
        except ParallelError as e:
            if work is None:
                raise
            kept = int(np.asarray(zarr_store.done_flags(work)).sum())
            raise ParallelError(f"{e}; {work} keeps {kept} of {p.layout.tasks} tasks, and the same "
                                "command continues it") from None
    if store is not None and work is not None:
        if work != store:
            zarr_store.finish(work, store, p.layout)
        level = int(math.log2(per_row))
        view = zarr_store.open_overview(store, rows_count)
        rows = view.max_db if view.level == level else None
    return p, Outcome(reduction, rows, store)


def _whole_chunk_tasks(p: Plan, source: Source, tasks: list[Task]) -> list[Task]:
    """Tasks that fold their first reader chunk whole: from its first frame, started early enough for it."""
    grid = ChunkGrid(tuple(n for _, n in source.extents), CHUNK_SAMPLES)
    lead = p.first_end - p.first_frame * p.hop  # history of the first frame from sample 0
    out = []
    for t in tasks:
        end = p.first_end + p.hop * (t.first - p.first_frame)  # of the task's first frame
        chunk_start = grid.first(int(grid.of(end - 1)))
        # The first frame whose last sample falls in the chunk.
        f = p.first_frame + max(0, -(-(chunk_start + 1 - p.first_end) // p.hop))
        f = min(f, t.first)
        begin = p.first_end + (f - p.first_frame) * p.hop - lead - p.memory
        begin = max(0, (begin // p.hop) * p.hop)
        out.append(dataclasses.replace(t, fold_from=f, start=min(t.start, begin)))
    return out


def engine_levels(engine: EngineFactory, s: Settings) -> Levels:
    """The engine's own conversion of mean powers into levels (made when the trace is read)."""

    def levels(power: np.ndarray) -> np.ndarray:
        e: Any = engine(s, 0)
        try:
            conv = getattr(e, "levels", None)
            return np.asarray(conv(power) if conv is not None else power_levels(power))
        finally:
            e.close()

    return levels


def specan_history(s: Settings) -> FrameHistory:
    """Which samples each frame of the Specan path depends on (the serial path's bounds)."""
    sp = make_specan(s)
    try:
        offsets = (np.arange(sp.display_size) - sp.display_size // 2) * (sp.fs_out / sp.nfft)
        cal = chain_calibration(sp, s, offsets)
        memory, lead = chain_memory(cal.stages, s.fs)
        return FrameHistory(sp.fs_out / s.fs, sp.n * sp.navg, memory, lead)
    finally:
        sp.destroy()


@dataclass
class Display:
    """What a Result says about the engine's display (from the engine, not from the frames)."""

    fs_out: float
    rbw: float
    beta: float
    n: int
    nfft: int
    points: int
    offsets: np.ndarray     # Hz from the display centre
    bin_hz: float
    calibration: Any
    correction: np.ndarray  # float32 dB added to every frame as shown
    offset: float = 0.0     # dB added after the correction
    outside: Optional[np.ndarray] = None  # bins beyond the recorded band, shown at the floor
    floor: float = 0.0
    kind: str = "specan"    # whose serial path the trace follows


def specan_display(s: Settings) -> Display:
    from .analysis import FLOOR_DB

    sp = make_specan(s)
    try:
        half = sp.display_size // 2
        bin_hz = sp.fs_out / sp.nfft
        offsets = (np.arange(sp.display_size) - half) * bin_hz
        cal = chain_calibration(sp, s, offsets)
        correction = np.zeros(sp.display_size, np.float32) if s.raw else cal.correction_db
        outside = outside_band(s.center + offsets, s.src_center, s.fs)
        offset = np.float32(s.offset_db)
        return Display(sp.fs_out, sp.rbw, sp.beta, sp.n, sp.nfft, sp.display_size, offsets, bin_hz, cal,
                       np.asarray(correction, np.float32), float(offset), outside if outside.any() else None,
                       float(np.float32(FLOOR_DB) + offset))
    finally:
        sp.destroy()


def result_of(s: Settings, p: Plan, out: Outcome, samples: int, d: Optional[Display] = None) -> Result:
    """The Result a serial run reports, from the reduction of a parallel one."""
    d = d or specan_display(s)
    red = out.reduction
    value, all_flagged = red.values()
    trace = None
    if value is not None:
        if d.kind == "specan":
            with np.errstate(divide="ignore"):
                trace = (10 * np.log10(np.maximum(value, np.float32(1e-20)))).astype(np.float32)
            trace += d.correction
            trace += np.float32(d.offset)
            if d.outside is not None:
                trace[d.outside] = np.float32(d.floor)
        else:
            trace = value + np.float32(d.offset) if d.offset else value
    per_row = 1
    while -(-p.frames // per_row) >= MAX_WATERFALL_ROWS:
        per_row *= 2
    wf = Waterfall(frames_per_row=per_row)
    if out.rows is not None and p.frames:
        wf.rows = list(out.rows)
        last = np.minimum((np.arange(len(wf.rows)) + 1) * per_row, p.frames) - 1
        wf.times = list(p.end_seconds(last + p.first_frame, s.fs))
    return Result(s, d.fs_out, d.rbw, d.beta, d.n, d.nfft, d.points, d.offsets, d.bin_hz, d.calibration,
                  trace, red.frames, samples, wf, nonfinite=red.runs.as_scan(), flagged_frames=red.flagged,
                  flagged_in_trace=all_flagged, overflowed_frames=red.overflowed, outside=d.outside)
