"""One recording on every core, or on a Dask cluster, with a serial run's frames bit for bit.

The recording's frames are cut into tasks of a power-of-two number of
frames.  A task that owns frames [first, end) starts its analyser at the
sample where frame ``first``'s history begins (its end, less one frame
length, less the chain's memory, aligned down to a frame boundary), feeds
the samples up to the end of frame ``end - 1`` and keeps exactly the frames
it owns; the analyser's promise (:mod:`quenra.frame_engines`) makes them equal to
a serial run's.  Tasks read their samples with ``os.preadv`` into one reused
buffer per worker and convert them with vectorised NumPy (a 256-entry table
for the byte formats), so Python does no per-sample or per-frame work.

Each task returns small partial results (power sum, max, min, last frame,
waterfall rows) and, with a store, writes its frames and overview rows to it
(:mod:`quenra.zarr_store`).  Tasks run in a local process pool, in the
calling process for one job, or as ``dask.distributed`` tasks.
"""

from __future__ import annotations

import concurrent.futures as cf
import contextlib
import dataclasses
import math
import multiprocessing as mp
import os
import sys
from dataclasses import dataclass, field
from typing import Any, Callable, Iterator, Optional, Sequence

import numpy as np

from . import frame_engines, zarr_store
from .analysis import Result, Settings, Waterfall, chain_calibration, make_specan, MAX_WATERFALL_ROWS
from .readers import InputError

# Samples per read: small enough that the raw bytes, the converted samples and the
# core's input stay in the L2 cache between the passes.
BLOCK_SAMPLES = 1 << 16
LN10_10 = np.float32(np.log(10.0) / 10.0)
PARTIAL_SUM, PARTIAL_MAX, PARTIAL_MIN, PARTIAL_LAST = range(4)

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
        self._direct = (comp == np.dtype("<f4") and not self._centre and source.complex_
                        and not (source.wide and self._wide_mult != 1.0))
        self._raw = self._out.view(np.uint8) if self._direct else np.empty(block * source.sample_bytes, np.uint8)
        per = 2 if source.complex_ else 1
        self._wide = np.empty(block * per, np.float64) if source.wide else None
        starts = np.cumsum([0] + [n for _, n in source.extents])
        self._starts = starts  # stream index of each extent's first sample

    def read(self, fd: int, first: int, n: int) -> np.ndarray:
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
        # cache-resident block (a fused mixed-type ufunc is slower).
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
    """Frames [first, end) of the recording, from samples [start, stop)."""

    index: int
    first: int
    end: int
    start: int
    stop: int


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


@dataclass
class TaskResult:
    index: int
    frames: int
    partials: np.ndarray          # (4, points) float64
    clipped: bool
    row_index: np.ndarray         # waterfall rows touched
    rows: np.ndarray              # their max, as shown
    shown: Optional[np.ndarray] = None  # the frames as shown, when asked for
    good: int = 0                 # frames that count in the trace


_counter: Any = None
_converters: dict[Source, Converter] = {}


def _converter(source: Source) -> Converter:
    """This process's converter for a source (its buffers are reused from task to task)."""
    conv = _converters.get(source)
    if conv is None:
        _converters.clear()
        conv = _converters[source] = Converter(source)
    return conv


def _init_worker(counter: Any) -> None:
    global _counter
    _counter = counter


def run_task(job: Job, task: Task) -> TaskResult:
    """Analyses one task; writes it to the store when there is one."""
    engine = job.engine(job.settings, task.start)
    first_end, engine_hop = engine.frame_end(task.first), engine.hop
    try:
        n = task.end - task.first
        frames = np.empty((n, engine.points), np.float32)
        # Frames whose history held non-finite samples: shown, but left out of the trace.
        flagged = np.zeros(n, bool)
        if engine.frames > task.first:
            raise RuntimeError(f"the analyser started at sample {task.start} emits frames from "
                               f"{engine.frames} on, not {task.first}")
        conv = _converter(job.source)
        filled = 0
        clipped = False
        fd = os.open(job.source.path, os.O_RDONLY)
        try:
            pos = task.start
            while pos < task.stop:
                count = min(conv.block, task.stop - pos)
                x = conv.read(fd, pos, count)
                if job.check_clip and not clipped and np.abs(x.view(np.float32)).max() >= 2.0:
                    clipped = True
                k0 = engine.frames
                got = engine.execute(x)
                lo, hi = max(task.first, k0), min(task.end, k0 + got.shape[0])
                if hi > lo:
                    frames[lo - task.first:hi - task.first] = got[lo - k0:hi - k0]
                    flags = getattr(engine, "last_flags", None)
                    if flags is not None:
                        flagged[lo - task.first:hi - task.first] = np.asarray(flags, bool)[lo - k0:hi - k0]
                    filled += hi - lo
                pos += count
                if _counter is not None:
                    with _counter.get_lock():
                        _counter.value += count
        finally:
            os.close(fd)
    finally:
        engine.close()
    if filled != n:
        raise RuntimeError(f"the analyser gave {filled} of the {n} frames of samples {task.start}..{task.stop}")
    good = int(n - flagged.sum())
    partials = _partials(frames[~flagged] if good < n else frames, job.settings.trace)
    # Rows before the correction: max(a + c) is max(a) + c in float32 too.
    row_index, rows = _rows(frames, task.first - job.row_base, job.frames_per_row)
    rows += job.correction
    shown = frames + job.correction if (job.store is not None or job.want_frames) else frames
    if job.store is not None:
        times = (np.arange(task.first, task.end, dtype=np.int64) - task.first) * engine_hop + first_end
        zarr_store.TaskWriter(job.store).write(task.index, task.first - job.first_frame, shown, job.depth,
                                               partials, (n, int(clipped), good), times / job.settings.fs)
    return TaskResult(task.index, n, partials, clipped, row_index, rows, shown if job.want_frames else None,
                      good)


def _partials(frames: np.ndarray, trace: str) -> np.ndarray:
    """The partial result the trace needs (sum of linear power, max, min or last frame); NaN elsewhere."""
    partials = np.full((4, frames.shape[1]), np.nan)
    if frames.shape[0] == 0:
        partials[PARTIAL_SUM] = 0.0
        partials[PARTIAL_MAX] = -np.inf
        partials[PARTIAL_MIN] = np.inf
        return partials
    if trace == "average":
        # In blocks that stay in the cache: scale, exp and sum are three passes.
        step = max(1, (256 << 10) // (4 * frames.shape[1]))
        power = np.empty((min(step, frames.shape[0]), frames.shape[1]), np.float32)
        total = np.zeros(frames.shape[1])
        for a in range(0, frames.shape[0], step):
            block = power[: min(step, frames.shape[0] - a)]
            np.multiply(frames[a:a + step], LN10_10, out=block)
            np.exp(block, out=block)
            total += block.sum(axis=0, dtype=np.float64)
        partials[PARTIAL_SUM] = total
    elif trace == "logaverage":
        partials[PARTIAL_SUM] = frames.sum(axis=0, dtype=np.float64)
    elif trace == "maxhold":
        partials[PARTIAL_MAX] = frames.max(axis=0)
    elif trace == "minhold":
        partials[PARTIAL_MIN] = frames.min(axis=0)
    partials[PARTIAL_LAST] = frames[-1]
    return partials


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
        end0 = e.frame_end(first)
        # Frame ends step by hop from the first frame; the analyser reports them.
        count = 0 if source.num_samples < end0 else (source.num_samples - end0) // hop + 1
        ends = np.asarray([e.frame_end(first + k) for k in (0, max(0, count - 1))], np.int64)
        if count and ends[-1] != end0 + (count - 1) * hop:
            raise RuntimeError("frame ends do not step by the hop")
    finally:
        e.close()
    layout = zarr_store.make_layout(count, points)
    p = Plan(hop, memory, points, first, count, layout, end0)
    lead = end0 - first * hop  # history of the first frame from sample 0
    for i in range(layout.tasks):
        a = first + i * layout.task_frames
        b = min(first + count, a + layout.task_frames)
        begin = end0 + (a - first) * hop - lead - memory
        begin = max(0, (begin // hop) * hop)
        p.tasks.append(Task(i, a, b, begin, end0 + (b - 1 - first) * hop))
    return p


def default_jobs() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


@dataclass
class Outcome:
    """What a parallel run found, before it is folded into a Result."""

    partials: np.ndarray           # (4, points)
    frames: int
    clipped: bool
    rows: Optional[np.ndarray]     # waterfall rows, as shown
    store: Optional[str]
    good: int = 0                  # frames in the trace (no non-finite samples in their history)


def _runner(jobs: int, scheduler: Any) -> "Runner":
    if scheduler is not None:
        return DaskRunner(scheduler)
    if jobs <= 1:
        return InlineRunner()
    return PoolRunner(jobs)


class Runner:
    """Runs tasks; yields results as they complete; counts samples fed where it can."""

    on_ready: Optional[Callable[[], None]] = None  # called once the tasks are under way

    def run(self, job: Job, tasks: Sequence[Task], on_done: Callable[[TaskResult], None],
            on_progress: Callable[[int], None]) -> None:
        raise NotImplementedError


class InlineRunner(Runner):
    def run(self, job: Job, tasks: Sequence[Task], on_done: Callable[[TaskResult], None],
            on_progress: Callable[[int], None]) -> None:
        fed = 0
        if self.on_ready is not None:
            self.on_ready()
        for t in tasks:
            try:
                r = run_task(job, t)
            except Exception as e:
                raise _task_failed(job, t, e) from None
            fed += t.stop - t.start
            on_progress(fed)
            on_done(r)


def _task_failed(job: Job, t: Task, e: BaseException) -> ParallelError:
    what = str(e) or e.__class__.__name__
    return ParallelError(f"{job.source.name}: samples {t.start}..{t.stop} failed: {what}")


@contextlib.contextmanager
def _main_not_rerun() -> Iterator[None]:
    """Workers start without running the caller's main script again.

    A new worker process otherwise imports the parent's ``__main__`` (a
    script without a main guard would run again in every worker, and a
    script read from stdin cannot be found at all); the tasks need only
    importable modules.
    """
    main = sys.modules.get("__main__")
    saved = {k: getattr(main, k) for k in ("__file__", "__spec__") if main is not None and hasattr(main, k)}
    try:
        if main is not None:
            for k in saved:
                if k == "__spec__":
                    main.__spec__ = None
                else:
                    delattr(main, k)
        yield
    finally:
        for k, v in saved.items():
            setattr(main, k, v)


class PoolRunner(Runner):
    """A local pool of worker processes; results are taken in task order."""

    def __init__(self, jobs: int) -> None:
        self.jobs = jobs

    def run(self, job: Job, tasks: Sequence[Task], on_done: Callable[[TaskResult], None],
            on_progress: Callable[[int], None]) -> None:
        ctx = mp.get_context("forkserver")
        ctx.set_forkserver_preload(["quenra.parallel"])
        counter = ctx.Value("q", 0)
        pool = cf.ProcessPoolExecutor(max_workers=min(self.jobs, len(tasks)), mp_context=ctx,
                                      initializer=_init_worker, initargs=(counter,))
        pending: dict[int, cf.Future[TaskResult]] = {}
        try:
            with _main_not_rerun():
                self._drive(pool, pending, counter, job, list(tasks), on_done, on_progress)
        except cf.process.BrokenProcessPool:
            raise ParallelError(f"{job.source.name}: a worker process ended abruptly (killed, or "
                                "out of memory) while analysing it") from None
        finally:
            # The running tasks finish (a worker killed mid-message could hang the pool); no new one starts.
            for f in pending.values():
                f.cancel()
            pool.shutdown(wait=True, cancel_futures=True)

    def _drive(self, pool: cf.ProcessPoolExecutor, pending: dict[int, "cf.Future[TaskResult]"], counter: Any,
               job: Job, order: list[Task], on_done: Callable[[TaskResult], None],
               on_progress: Callable[[int], None]) -> None:
        window = 2 * self.jobs
        nxt = 0
        submitted = 0
        while nxt < len(order):
            while submitted < len(order) and submitted - nxt < window:
                t = order[submitted]
                pending[t.index] = pool.submit(run_task, job, t)
                submitted += 1
            if self.on_ready is not None:
                # Every worker is started: a signal from here on meets no half-started process.
                self.on_ready()
                self.on_ready = None
            head = order[nxt]
            try:
                r = pending[head.index].result(timeout=0.2)
            except cf.TimeoutError:
                on_progress(counter.value)
                continue
            except cf.process.BrokenProcessPool:
                raise
            except Exception as e:
                raise _task_failed(job, head, e) from None
            del pending[head.index]
            nxt += 1
            on_progress(counter.value)
            on_done(r)


class DaskRunner(Runner):
    """The same tasks on a dask.distributed cluster (an address or a Client)."""

    def __init__(self, scheduler: Any) -> None:
        self.scheduler = scheduler

    def run(self, job: Job, tasks: Sequence[Task], on_done: Callable[[TaskResult], None],
            on_progress: Callable[[int], None]) -> None:
        from distributed import Client, as_completed

        own = not isinstance(self.scheduler, Client)
        try:
            client = Client(self.scheduler, timeout="10s") if own else self.scheduler  # type: ignore[no-untyped-call]
        except OSError as e:
            raise ParallelError(f"cannot reach the Dask scheduler at {self.scheduler}: {e}") from None
        try:
            if self.on_ready is not None:
                self.on_ready()
            futures = {client.submit(run_task, job, t, pure=False, key=f"quenra-{job.source.name}-{t.index}"
                                     f"-{os.getpid()}-{id(job)}"): t for t in tasks}
            done: dict[int, TaskResult] = {}
            nxt = 0
            fed = 0
            try:
                for fut in as_completed(futures):  # type: ignore[no-untyped-call]
                    t = futures[fut]
                    try:
                        r = fut.result()
                    except Exception as e:
                        raise _task_failed(job, t, e) from None
                    fed += t.stop - t.start
                    on_progress(fed)
                    done[t.index] = r
                    while nxt < len(tasks) and tasks[nxt].index in done:
                        on_done(done.pop(tasks[nxt].index))
                        nxt += 1
            finally:
                for fut in futures:
                    fut.cancel()
        finally:
            if own:
                client.close()


def run(source: Source, s: Settings, *, jobs: Optional[int] = None, scheduler: Any = None,
        store: Optional[str] = None, store_attrs: Optional[dict[str, Any]] = None,
        time_units: str = "s", frequency: Optional[np.ndarray] = None,
        correction: Optional[np.ndarray] = None, on_frames: Optional[Callable[[np.ndarray, np.ndarray], None]] = None,
        on_progress: Optional[Callable[[int], None]] = None, engine: EngineFactory = frame_engines.make_engine,
        check_clip: bool = False, the_plan: Optional[Plan] = None,
        on_ready: Optional[Callable[[], None]] = None) -> tuple[Plan, Outcome]:
    """Runs every task of the recording (only the missing ones of an interrupted store).

    on_frames(frames_shown, end_times_s) sees the frames in order (tasks
    complete out of order; at most a window of them is held).
    """
    # Workers elsewhere (a cluster) resolve paths from their own directory.
    source = dataclasses.replace(source, path=os.path.abspath(source.path))
    store = os.path.abspath(store) if store is not None else None
    p = the_plan or plan(source, s, engine)
    if p.frames == 0:
        if on_ready is not None:
            on_ready()
        return p, Outcome(np.zeros((4, p.points)), 0, False, None, None)
    corr = np.zeros(p.points, np.float32) if correction is None else np.asarray(correction, np.float32)
    per_row = 1
    while -(-p.frames // per_row) >= MAX_WATERFALL_ROWS:
        per_row *= 2
    work = None
    todo = list(p.tasks)
    done_flags = None
    if store is not None:
        freq = frequency if frequency is not None else np.zeros(p.points)
        work, done_flags, complete = zarr_store.prepare(store, p.layout, store_attrs or {}, freq, time_units)
        if complete:
            todo = []
        else:
            todo = [t for t in p.tasks if not done_flags[t.index]]
    job = Job(source, s, corr, per_row, p.first_frame, work, p.first_frame, p.layout.depth,
              want_frames=on_frames is not None, engine=engine, check_clip=check_clip)
    if on_frames is not None and len(todo) != len(p.tasks):
        raise ParallelError("frame dumps need every frame: a resumed store has some already; "
                            "give --csv/--npy on a fresh run")
    rows_count = -(-p.frames // per_row)
    rows = None if store is not None else np.full((rows_count, p.points), -np.inf, np.float32)
    partial_sum = np.zeros((4, p.points))
    partial_sum[PARTIAL_MAX] = -np.inf
    partial_sum[PARTIAL_MIN] = np.inf
    state = {"frames": 0, "clipped": False, "last": -1, "good": 0}

    def take(parts: np.ndarray, frames: int, clip: bool, index: int, good: int) -> None:
        state["frames"] += frames
        state["clipped"] = state["clipped"] or clip
        if not good:
            return
        partial_sum[PARTIAL_SUM] += np.nan_to_num(parts[PARTIAL_SUM])
        np.fmax(partial_sum[PARTIAL_MAX], parts[PARTIAL_MAX], out=partial_sum[PARTIAL_MAX])
        np.fmin(partial_sum[PARTIAL_MIN], parts[PARTIAL_MIN], out=partial_sum[PARTIAL_MIN])
        state["good"] += good
        if index > state["last"]:
            state["last"] = index
            partial_sum[PARTIAL_LAST] = parts[PARTIAL_LAST]

    def on_done(r: TaskResult) -> None:
        if rows is not None:
            np.maximum(rows[r.row_index], r.rows, out=r.rows)
            rows[r.row_index] = r.rows
        if on_frames is not None and r.shown is not None:
            t = p.tasks[r.index]
            on_frames(r.shown, p.end_seconds(np.arange(t.first, t.end), s.fs))
        if store is None:
            take(r.partials, r.frames, r.clipped, r.index, r.good)

    running = {t.index for t in todo}
    base = sum(t.stop - t.start for t in p.tasks if t.index not in running)
    progress = on_progress or (lambda n: None)
    if not todo and on_ready is not None:
        on_ready()
    if todo:
        try:
            runner = _runner(jobs or default_jobs(), scheduler)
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
        parts = zarr_store.read_partials(store)
        for i in range(p.layout.tasks):
            take(parts.sums[i], int(parts.counts[i, 0]), bool(parts.counts[i, 1]), i, int(parts.counts[i, 2]))
        level = int(math.log2(per_row))
        view = zarr_store.open_overview(store, rows_count)
        rows = view.max_db if view.level == level else None
    return p, Outcome(partial_sum, state["frames"], bool(state["clipped"]), rows, store, state["good"])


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


def specan_display(s: Settings) -> Display:
    sp = make_specan(s)
    try:
        half = sp.display_size // 2
        bin_hz = sp.fs_out / sp.nfft
        offsets = (np.arange(sp.display_size) - half) * bin_hz
        cal = chain_calibration(sp, s, offsets)
        correction = np.zeros(sp.display_size, np.float32) if s.raw else cal.correction_db
        return Display(sp.fs_out, sp.rbw, sp.beta, sp.n, sp.nfft, sp.display_size, offsets, bin_hz, cal,
                       np.asarray(correction, np.float32))
    finally:
        sp.destroy()


def result_of(s: Settings, p: Plan, out: Outcome, samples: int, d: Optional[Display] = None) -> Result:
    """The Result a serial run reports, from the partials of a parallel one."""
    d = d or specan_display(s)
    trace = None
    if out.good:
        if s.trace == "average":
            mean = (out.partials[PARTIAL_SUM] / out.good).astype(np.float32)
            trace = (10 * np.log10(np.maximum(mean, np.float32(1e-20)))).astype(np.float32)
        elif s.trace == "logaverage":
            trace = (out.partials[PARTIAL_SUM] / out.good).astype(np.float32)
        elif s.trace == "maxhold":
            trace = out.partials[PARTIAL_MAX].astype(np.float32)
        elif s.trace == "minhold":
            trace = out.partials[PARTIAL_MIN].astype(np.float32)
        else:
            trace = out.partials[PARTIAL_LAST].astype(np.float32)
        trace = trace + d.correction
    per_row = 1
    while -(-p.frames // per_row) >= MAX_WATERFALL_ROWS:
        per_row *= 2
    wf = Waterfall(frames_per_row=per_row)
    if out.rows is not None and p.frames:
        wf.rows = list(out.rows)
        last = np.minimum((np.arange(len(wf.rows)) + 1) * per_row, p.frames) - 1
        wf.times = list(p.end_seconds(last + p.first_frame, s.fs))
    return Result(s, d.fs_out, d.rbw, d.beta, d.n, d.nfft, d.points, d.offsets, d.bin_hz, d.calibration,
                  trace, out.frames, samples, wf)
