"""Spectrogram stores: every frame of a recording in a chunked Zarr (format 3) group.

Layout of a store (a directory):

- ``levels``      float32 (time, frequency): every frame, in the run's unit;
  one chunk per analysis task, so a task writes whole chunks and no two
  tasks touch the same file.
- ``time``        float64 (time,): end of each frame, seconds since the first
  sample, written with the frames (CF units "seconds since <UTC start>" when the recording says when).
- ``frequency``   float64 (frequency,): absolute frequency of each bin, Hz.
- ``overview/max_L``, ``overview/mean_L``: level L of the overview (max and
  power mean of 2^L frames per row, :mod:`quenra.io.overview`).
- ``task_done``   uint8 (tasks,): 1 once a task's chunks and overview rows
  are written; a restart writes only the others.
- ``report/reduction.npz`` (a file in an empty group, so that readers of the
  store pass it by): the run's report folded in task order up to the last
  task it has reached (:mod:`quenra.runs.reduction`), saved after every task, so
  a resumed or finished run reports the whole recording as a serial run
  does; written tasks beyond it are analysed again for the report only.

A store is built under ``PATH.partial`` and renamed to ``PATH`` only when
complete, so a store at ``PATH`` is always whole.  The group's attributes
hold every setting; a store from other settings is refused, not appended to.
"""

from __future__ import annotations

import json
import os
from dataclasses import dataclass
from typing import Any

import numpy as np

from . import overview, store_checks
from .readers import InputError

# 3: the analyser's average trace is folded from its detected powers, so the
# report a version-2 store holds cannot be continued.
# 4: a task sums the reader chunk it shares with the task before whole (the
# report of a version-3 store holds that chunk's rows from the task before).
# 5: every chunk carries a CRC-32C, and the store the identity of its recording.
FORMAT_VERSION = 5
PARTIAL_SUFFIX = ".partial"
RECORDING_ATTR = "quenra:recording"   # store_checks.recording_identity of the input
REPORT_GROUP = "report"


class StoreError(InputError):
    """A store that cannot be used for this run (other settings, damaged, not a store)."""


def _zarr() -> Any:
    import zarr

    return zarr


def _compressors() -> Any:
    from zarr.codecs import BloscCodec, Crc32cCodec

    # Fast enough to keep up with many workers; dB noise compresses little anyway.
    # The checksum makes a damaged chunk fail its read (store_checks).
    return [BloscCodec(cname="lz4", clevel=1, shuffle="shuffle"), Crc32cCodec()]


@dataclass(frozen=True)
class Layout:
    """The shape of a store, fixed by the settings and the recording."""

    frames: int
    points: int
    task_frames: int   # a power of two
    depth: int         # overview halvings within one task

    @property
    def tasks(self) -> int:
        return -(-self.frames // self.task_frames)

    @property
    def levels(self) -> int:
        return overview.depth_for(self.frames)


MIN_TASKS = 64


def make_layout(frames: int, points: int, task_bytes: int = 16 << 20) -> Layout:
    """Task length: a power of two of frames, within task_bytes and short enough for
    MIN_TASKS tasks, at least 16 frames.  It depends on the recording and the
    settings only, so a restart on another machine finds the same tasks."""
    per = min(max(1, task_bytes // max(1, 4 * points)), max(1, frames // MIN_TASKS))
    task = max(16, 1 << int(np.floor(np.log2(per))))
    depth = int(np.log2(task))
    return Layout(frames, points, task, depth)


def settings_key(attrs: dict[str, Any]) -> str:
    """The part of the attributes that must match for a restart to continue a store."""
    keep = {k: attrs[k] for k in sorted(attrs) if k.startswith("quenra:")}
    return json.dumps(keep, sort_keys=True, default=str)


def prepare(path: str, layout: Layout, attrs: dict[str, Any], frequency: np.ndarray,
            time_units: str) -> tuple[str, np.ndarray, bool]:
    """Creates the store, or reopens one an interrupted run left.

    Returns (path being written, done flags per task, already complete).
    Raises StoreError for a store of other settings or a path that is not a store.
    """
    zarr = _zarr()
    work = path + PARTIAL_SUFFIX
    for candidate, complete in ((path, True), (work, False)):
        if os.path.exists(candidate):
            done = _reopen(candidate, layout, attrs)
            if complete:
                return path, done, True
            return work, _redo_damaged(work, layout, done), False
    root = zarr.open_group(work, mode="w", zarr_format=3)
    root.attrs.update({**attrs, "quenra:format_version": FORMAT_VERSION,
                       "quenra:frames": layout.frames, "quenra:task_frames": layout.task_frames,
                       "complete": False})
    t = layout.task_frames
    levels = root.create_array("levels", shape=(layout.frames, layout.points), chunks=(t, layout.points),
                               dtype="float32", fill_value=np.nan, compressors=_compressors(),
                               dimension_names=("time", "frequency"))
    levels.attrs.update({"units": attrs.get("unit", "dB"), "long_name": "level"})
    ta = root.create_array("time", shape=(layout.frames,), chunks=(t,), dtype="float64",
                           fill_value=np.nan, compressors=_compressors(), dimension_names=("time",))
    ta.attrs.update({"units": time_units, "long_name": "end of frame", "calendar": "proleptic_gregorian"}
                    if time_units.startswith("seconds since") else {"units": "s", "long_name": "end of frame"})
    fa = root.create_array("frequency", shape=(layout.points,), chunks=(layout.points,), dtype="float64",
                           dimension_names=("frequency",))
    fa[:] = frequency
    fa.attrs.update({"units": "Hz", "long_name": "frequency"})
    root.create_array("task_done", shape=(layout.tasks,), chunks=(1,), dtype="uint8", fill_value=0,
                      dimension_names=("task",))
    root.create_group(REPORT_GROUP)
    ov = root.create_group("overview")
    for level in range(1, layout.levels + 1):
        rows = overview.rows_at(layout.frames, level)
        chunk = (t >> level) if level <= layout.depth else min(rows, 4096)
        for kind in ("max", "mean"):
            a = ov.create_array(f"{kind}_{level}", shape=(rows, layout.points),
                                chunks=(max(1, chunk), layout.points), dtype="float32", fill_value=np.nan,
                                compressors=_compressors(), dimension_names=(f"time_{level}", "frequency"))
            a.attrs.update({"units": attrs.get("unit", "dB"), "frames_per_row": 1 << level})
    return work, np.zeros(layout.tasks, np.uint8), False


def _reopen(path: str, layout: Layout, attrs: dict[str, Any]) -> np.ndarray:
    zarr = _zarr()
    try:
        root = zarr.open_group(path, mode="r")
        have = dict(root.attrs)
    except Exception as e:  # zarr raises several kinds for a path that is not a group
        raise StoreError(f"{path}: exists and is not a spectrogram store ({e.__class__.__name__}); "
                         "remove it or choose another path") from None
    want = {**attrs, "quenra:format_version": FORMAT_VERSION, "quenra:frames": layout.frames,
            "quenra:task_frames": layout.task_frames}
    if settings_key(have) != settings_key(want):
        diff = sorted(k for k in set(have) | set(want) if k.startswith("quenra:")
                      and json.dumps(have.get(k), default=str) != json.dumps(want.get(k), default=str))
        if diff == [RECORDING_ATTR]:
            was, now = have.get(RECORDING_ATTR) or {}, want.get(RECORDING_ATTR) or {}
            what = [k for k in ("size", "mtime_ns", "sha256_of_stretches") if was.get(k) != now.get(k)]
            raise StoreError(f"{path}: made from another recording, or this one changed since "
                             f"({', '.join(what) or 'its identity'} differ); remove it or choose another path")
        raise StoreError(f"{path}: written with other settings ({', '.join(diff)} differ); "
                         "remove it or choose another path")
    return np.asarray(root["task_done"][:], np.uint8)


def _redo_damaged(work: str, layout: Layout, done: np.ndarray) -> np.ndarray:
    """The done flags with those of damaged tasks cleared (in the store too), so they run again."""
    root = _zarr().open_group(work, mode="r+")
    bad = store_checks.damaged_tasks(root, work, done, layout.task_frames, layout.depth)
    if bad:
        done = done.copy()
        done[bad] = 0
        for task in bad:
            root["task_done"][task] = 0
    return done


class TaskWriter:
    """What one task writes: its chunks of frames, its overview rows, then its flag."""

    def __init__(self, path: str) -> None:
        self.root = _zarr().open_group(path, mode="r+")

    def write(self, task: int, first: int, frames_db: np.ndarray, depth: int, times_s: np.ndarray) -> None:
        n = frames_db.shape[0]
        self.root["levels"][first:first + n] = frames_db
        self.root["time"][first:first + n] = times_s
        ov = self.root["overview"]
        for level, h in enumerate(overview.pyramid(frames_db, depth), start=1):
            r0 = first >> level
            ov[f"max_{level}"][r0:r0 + h.max_db.shape[0]] = h.max_db
            ov[f"mean_{level}"][r0:r0 + h.max_db.shape[0]] = h.mean_db
        self.root["task_done"][task] = 1


def finish(work: str, path: str, layout: Layout) -> None:
    """Upper overview levels from the per-task level, then the rename that marks it complete."""
    root = _zarr().open_group(work, mode="r+")
    done = np.asarray(root["task_done"][:])
    if not done.all():
        raise StoreError(f"{work}: {int((done == 0).sum())} task(s) not written")
    bad = store_checks.damaged_tasks(root, work, done, layout.task_frames, layout.depth)
    if bad:   # a complete store must read back whole: never rename one that does not
        raise StoreError(f"{work}: {len(bad)} task(s) do not read back (first: task {bad[0]}); "
                         "the same command writes them again")
    ov = root["overview"]
    if layout.levels > layout.depth:
        level = layout.depth
        if level == 0:
            frames = np.asarray(root["levels"][:], np.float32)
            h = overview.Halving(frames, overview.power_of(frames), np.ones(frames.shape[0], np.int64))
        else:
            mx = np.asarray(ov[f"max_{level}"][:], np.float32)
            mean = np.asarray(ov[f"mean_{level}"][:], np.float32)
            count = overview.counts_at(layout.frames, level)
            h = overview.Halving(mx, overview.power_of(mean) * count[:, None], count)
        for level in range(layout.depth + 1, layout.levels + 1):
            h = overview.halve(h)
            ov[f"max_{level}"][:] = h.max_db
            ov[f"mean_{level}"][:] = h.mean_db
    root.attrs["complete"] = True
    if os.path.exists(path):
        raise StoreError(f"{path}: appeared while the run was writing {work}")
    os.replace(work, path)


def write_counts(work: str, name: str, counts: np.ndarray, attrs: dict[str, Any]) -> None:
    """A whole-run histogram (integer counts, one chunk) beside the frames, before the store is finished."""
    root = _zarr().open_group(work, mode="r+")
    a = root.create_array(name, shape=counts.shape, chunks=counts.shape, dtype=counts.dtype, overwrite=True)
    a[...] = counts
    a.attrs.update(attrs)


def report_dir(path: str) -> str:
    """Where a store keeps the report folded so far."""
    return os.path.join(path, REPORT_GROUP)


def done_flags(path: str) -> np.ndarray:
    """Per task: 1 when it is completely written."""
    return np.asarray(_zarr().open_group(path, mode="r")["task_done"][:], np.uint8)


@dataclass
class OverviewView:
    level: int
    max_db: np.ndarray
    mean_db: np.ndarray
    time: np.ndarray       # end of each row, s since the first sample
    frequency: np.ndarray  # Hz
    unit: str


def open_overview(path: str, height: int) -> OverviewView:
    """The overview level of a store that fits height rows (the frames themselves if few)."""
    root = _zarr().open_group(path, mode="r")
    frames = int(root.attrs["quenra:frames"])
    level = overview.level_for_height(frames, height)
    times = root["time"]
    unit = str(root.attrs.get("unit", "dB"))
    freq = np.asarray(root["frequency"][:])
    if level == 0:
        mx = np.asarray(root["levels"][:], np.float32)
        return OverviewView(0, mx, mx, np.asarray(times[:]), freq, unit)
    ov = root["overview"]
    ends = np.minimum((np.arange(overview.rows_at(frames, level)) + 1) << level, frames) - 1
    return OverviewView(level, np.asarray(ov[f"max_{level}"][:]), np.asarray(ov[f"mean_{level}"][:]),
                        np.asarray(times.get_coordinate_selection(ends)), freq, unit)


def open_dataarray(path: str) -> Any:
    """The frames of a complete store as an xarray.DataArray (lazy, backed by the store).

    Coordinates: ``time`` (datetime64 when the recording gave its UTC start,
    else seconds since the first sample) and ``frequency`` (Hz); the
    attributes carry every setting.
    """
    import xarray as xr

    if path.endswith(PARTIAL_SUFFIX) or not os.path.isdir(path):
        raise StoreError(f"{path}: no complete spectrogram store there")
    root = _zarr().open_group(path, mode="r")
    if not root.attrs.get("complete"):
        raise StoreError(f"{path}: the store is not complete")
    ds = xr.open_zarr(path, consolidated=False, zarr_format=3)
    da = ds["levels"]
    da.attrs.update({k: v for k, v in root.attrs.items()})
    return da
