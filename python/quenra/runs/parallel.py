"""One recording on every core, or on a Dask cluster, with a serial run's frames bit for bit.

The recording's frames are cut into tasks of a power-of-two number of
frames.  A task that owns frames [first, end) starts its analyser at the
sample where frame ``first``'s history begins (its end, less one frame
length, less the chain's memory, aligned down to a frame boundary), feeds
the samples up to the end of frame ``end - 1`` and keeps exactly the frames
it owns; the analyser's promise (:mod:`quenra.engines.frame_engines`) makes them equal to
a serial run's.  Tasks read their samples with ``os.preadv`` into one reused
buffer per worker thread (native little-endian cf32 straight into the array
the analyser reads) and convert them with vectorised NumPy, so Python does no
per-sample work.  Tasks go out in batches of a few consecutive ones, through
which a worker feeds one analyser on instead of starting another per task.

Each task returns its waterfall rows and its share of the report in the
serial fold's grouping (:mod:`quenra.runs.reduction`: trace pieces, non-finite
runs, clipping), which the calling process folds in task order into the
serial run's report, bit for bit; with a store, a task writes its frames and
overview rows to it (:mod:`quenra.io.zarr_store`).  Tasks run in a local
process pool, in the calling process for one job, or as
``dask.distributed`` tasks.
"""

from __future__ import annotations

import dataclasses
import math
import os
from dataclasses import dataclass, field
from typing import Any, Callable, Optional

import numpy as np

from ..engines import frame_engines
from ..engines.analysis import MAX_WATERFALL_ROWS, Result, Settings, Waterfall, chain_calibration, chain_memory, make_specan
from ..engines.analyser import power_fold
from ..engines.frame_engines import Display, specan_display
from ..engines.spectrum_analyser import SpectrumAnalyser
from ..io import zarr_store
from ..io.nonfinite import FrameHistory
from ..io.readers import CHUNK_SAMPLES
from ..measurements.statistics import PersistenceGrid
from .reduction import ChunkGrid, Levels, Reduction, power_levels
from .task_runners import runner_for
# The driver's interface: callers describe the recording and catch the run's failures with these.
from .tasks import EngineFactory as EngineFactory, Job, ParallelError as ParallelError, Source as Source, Task, TaskResult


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
        core_fold: Optional[bool] = None, persistence: Optional[PersistenceGrid] = None) -> tuple[Plan, Outcome]:
    """Runs every task of the recording (only the missing ones of an interrupted store).

    on_frames(frames_shown, end_times_s) sees the frames in order (tasks
    complete out of order; at most a window of them is held).  display
    gives the offset and masked bins the serial path applies (its
    correction too, unless correction is given); core_fold says whether the
    trace folds as the Specan core's serial path does, else as the analyser's
    (default: the display's, else the Specan core's for its engine); with persistence,
    every task counts its frames as shown on that grid (the reduction's
    ``persistence``).
    """
    # Workers elsewhere (a cluster) resolve paths from their own directory.
    source = dataclasses.replace(source, path=os.path.abspath(source.path))
    store = os.path.abspath(store) if store is not None else None
    p = the_plan or plan(source, s, engine)
    if core_fold is None:
        core_fold = display.core_fold if display is not None else engine is frame_engines.make_engine
    reduction = Reduction(s.trace, core_fold, engine_levels(engine, s))
    if persistence is not None:
        reduction.persistence_levels = persistence.levels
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
    history = specan_history(s) if core_fold and np.dtype(source.dtype).kind == "f" else None
    if history is not None:
        tasks = [dataclasses.replace(t, scan_lo=min(t.start, history.window(t.first)[0])) for t in tasks]
    # Decided by the settings alone, so that a resumed store goes on as it was begun.
    whole = not core_fold and power_fold(s.trace) and p.direct
    if whole:
        tasks = _whole_chunk_tasks(p, source, tasks)
    todo = tasks
    if store is not None:
        freq = frequency if frequency is not None else np.zeros(p.points)
        work, done_flags, complete = zarr_store.prepare(store, p.layout, store_attrs or {}, freq, time_units)
        if not reduction.load(zarr_store.report_dir(work)) and complete:
            raise zarr_store.StoreError(f"{work}: is complete but holds no report; remove it to run again")
        if persistence is not None and reduction.folded >= 0 and (
                reduction.persistence is None or reduction.persistence.shape[0] != persistence.levels):
            raise zarr_store.StoreError(f"{work}: was begun without this persistence grid; its frames are "
                                        "counted by the tasks, so give the same options or a fresh store")
        # Tasks written already but not yet in the saved report run again for the report only;
        # tasks in the report whose chunks are missing or damaged, for their chunks only.
        todo = [dataclasses.replace(t, write=not done_flags[t.index]) for t in tasks
                if t.index > reduction.folded or not done_flags[t.index]]
    job = Job(source, s, corr, per_row, p.first_frame, work, p.first_frame, p.layout.depth,
              want_frames=on_frames is not None, engine=engine, check_clip=check_clip,
              offset=float(display.offset) if display is not None else 0.0,
              outside=display.outside if display is not None else None,
              floor=float(display.floor) if display is not None else 0.0,
              core_fold=core_fold, frames_end=p.first_frame + p.frames, history=history, whole_chunks=whole,
              persistence=persistence)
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
        if r.index <= reduction.folded:
            return   # rewritten for its chunks: its report is folded already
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
            if persistence is not None and reduction.persistence is not None:
                zarr_store.write_counts(work, "persistence", reduction.persistence, {
                    "long_name": "frames per level and frequency", "level_lo_db": persistence.lo_db,
                    "level_step_db": persistence.step_db, "frames": reduction.frames,
                    "axes": ["level", "frequency"]})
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


def result_of(s: Settings, p: Plan, out: Outcome, samples: int, d: Optional[Display] = None) -> Result:
    """The Result a serial run reports, from the reduction of a parallel one."""
    d = d or specan_display(s)
    red = out.reduction
    value, all_flagged = red.values()
    trace = None
    if value is not None:
        if d.core_fold:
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
