"""Recordings to results on every core or a cluster: the command line's and Python's way in.

The command line hands a file input here when it can be split (see
:func:`engaged`); :func:`analyse` runs it through :mod:`quenra.runs.parallel`
and gives the command line the Result a serial run gives.
:func:`spectrogram` is the Python interface: a recording in, an
``xarray.DataArray`` backed by its Zarr store out.
"""

from __future__ import annotations

import datetime as dt
import glob
import json
import os
from typing import Any, Callable, Optional, Sequence

import numpy as np

from ..engines.options import Options
from ..io import store_checks, zarr_store
from . import parallel
from ..engines.analysis import Result, Settings
from ..engines.analyser import ANALYSER_ONLY
from ..engines.engine import engine_for, engine_kind
from ..io.readers import InputError
from ..measurements.statistics import Persistence

SMALL_RECORDING = 1 << 22  # samples: a worker pool costs more than it saves below this


class BatchError(InputError):
    pass


def expand_inputs(first: Optional[str], more: Sequence[str]) -> list[str]:
    """Inputs as given, each glob pattern (that names no file itself, nor a live
    source's URL) expanded in order; a SigMF pair counts once."""
    out: list[str] = []
    for item in ([first] if first is not None else []) + list(more):
        if item == "-" or "://" in item or os.path.exists(item) or not glob.has_magic(item):
            out.append(item)
            continue
        hits: list[str] = []
        for h in sorted(glob.glob(item)):
            if h.endswith(".sigmf-data"):
                h = h[: -len(".sigmf-data")] + ".sigmf-meta"
            if h not in hits:
                hits.append(h)
        if not hits:
            raise BatchError(f"{item}: matches no file")
        out += hits
    return out


def store_for(args: Options, stem: str, several: bool) -> Optional[str]:
    """The store of one recording: --zarr itself, or a store per recording inside it."""
    path: Optional[str] = getattr(args, "zarr", None)
    if path is None:
        return None
    return os.path.join(path, f"{stem}.zarr") if several else path


def engine_attrs(args: Options) -> dict[str, Any]:
    """The engine's own options (they change the frames, so a store keeps them)."""
    return {k: getattr(args, k) for k in ANALYSER_ONLY}


def display_unit(args: Options, offset_db: float = 0.0) -> str:
    """The label of the store's levels: the run's own unit (see :func:`quenra.engines.analyser.level_unit`);
    an engine without units reads dBFS."""
    from ..engines.analyser import level_unit
    from ..engines.levels import LevelUnit

    if not engine_kind(args.engine).takes_units:
        return LevelUnit.named("dbfs", offset_db).level
    return level_unit(args, offset_db).level


def engaged(args: Options, rec: Any, s: Settings) -> bool:
    """Whether this run goes through the parallel path.

    Files go there (float files too: the workers report non-finite samples
    as the serial run does) unless the Specan core's settings need a
    fractional resampler (not exact from a later start); then --zarr and
    --scheduler are refused and the run stays serial.
    """
    if rec.path is None or rec.num_samples is None:
        for opt in ("zarr", "scheduler"):
            if getattr(args, opt, None):
                raise BatchError(f"--{opt} needs a recording file, not a stream")
        return False
    if not engine_for(args).exact_in_parallel(s):
        for opt in ("zarr", "scheduler"):
            if getattr(args, opt, None):
                raise BatchError(f"--{opt} needs a span that the analyser decimates to by a power of two "
                                 f"(or the whole band); span {s.span:g} Hz at {s.fs:g} S/s resamples by a "
                                 "fraction, whose frames depend on the whole history")
        return False
    return True


def start_datetime(rec: Any) -> Optional[str]:
    """UTC time of a recording's first sample, when its metadata says (SigMF core:datetime)."""
    captures = getattr(rec, "captures", None)
    if captures:
        text = captures[0].datetime
        return _utc(text) if isinstance(text, str) else None
    return sigmf_datetime(rec.path) if getattr(rec, "path", None) else None


def _utc(text: str) -> Optional[str]:
    try:
        when = dt.datetime.fromisoformat(text.replace("Z", "+00:00"))
    except ValueError:
        return None
    if when.tzinfo is not None:
        when = when.astimezone(dt.timezone.utc).replace(tzinfo=None)
    return when.isoformat()


def sigmf_datetime(path: str) -> Optional[str]:
    """core:datetime of a SigMF recording's first capture (or its global), as UTC ISO text."""
    base = path
    for ext in (".sigmf-meta", ".sigmf-data"):
        if path.endswith(ext):
            base = path[: -len(ext)]
    meta = base + ".sigmf-meta"
    if not os.path.exists(meta):
        return None
    try:
        with open(meta, encoding="utf-8") as f:
            doc = json.load(f)
        caps = doc.get("captures") or [{}]
        text = caps[0].get("core:datetime") or doc.get("global", {}).get("core:datetime")
        if not isinstance(text, str):
            return None
        when = dt.datetime.fromisoformat(text.replace("Z", "+00:00"))
    except (OSError, ValueError, AttributeError, IndexError, TypeError):
        return None
    if when.tzinfo is not None:
        when = when.astimezone(dt.timezone.utc).replace(tzinfo=None)
    return when.isoformat()


def store_attrs(s: Settings, rec: Any, hop: int, memory: int, rbw: float, unit: str,
                start_utc: Optional[str]) -> dict[str, Any]:
    """Every setting of the run; the 'quenra:' ones must match for a restart to continue."""
    attrs: dict[str, Any] = {f"quenra:{k}": v for k, v in vars(s).items()}
    attrs.update({
        "quenra:engine": "specan",
        "quenra:hop": hop, "quenra:memory": memory,
        "quenra:source": os.path.basename(rec.path or rec.name),
        "quenra:num_samples": rec.num_samples, "quenra:format": rec.fmt.name,
        "quenra:start_utc": start_utc,
        "unit": unit, "fs": s.fs, "rbw_realised": rbw, "source": rec.name,
        "frame_time": "end of frame: (k + 1) * hop / fs seconds after the first sample",
    })
    return attrs


def analyse(args: Options, s: Settings, rec: Any, scale: float,
            on_start: Optional[Callable[[np.ndarray], None]] = None,
            on_frame: Optional[Callable[[np.ndarray, float], None]] = None,
            on_progress: Optional[Callable[[int], None]] = None,
            store: Optional[str] = None, persistence: Optional[Persistence] = None) -> tuple[Result, bool]:
    """The recording through the parallel path: (Result, whether samples reached the clip level).

    persistence, when given, gets the counts of every frame (each task counts its own).
    """
    source = parallel.Source.of(rec, scale)
    chosen = engine_for(args)
    engine, display = chosen.parallel_parts(s)
    p = parallel.plan(source, s, engine)
    offsets, correction, rbw = display.offsets, display.correction, display.rbw
    jobs = getattr(args, "jobs", None)
    if jobs is None:
        small = rec.num_samples is not None and rec.num_samples < SMALL_RECORDING
        jobs = 1 if small else parallel.default_jobs()

    def each_frame(block: np.ndarray, ends: np.ndarray) -> None:
        assert on_frame is not None
        for row, t in zip(block, ends):
            on_frame(row, float(t))

    start_utc = start_datetime(rec)
    units = f"seconds since {start_utc}" if start_utc else "s"
    attrs = store_attrs(s, rec, p.hop, p.memory, rbw, display_unit(args, s.offset_db), start_utc)
    if store is not None and rec.path:
        attrs[zarr_store.RECORDING_ATTR] = store_checks.recording_identity(rec.path)
    attrs["quenra:engine"] = args.engine
    attrs.update({f"quenra:{k}": v for k, v in engine_attrs(args).items()})
    # Only the Specan core's CIC saturates; the serial path warns only for it.
    check_clip = np.dtype(rec.fmt.dtype).kind == "f" and chosen.saturates
    p, out = parallel.run(source, s, jobs=jobs, scheduler=getattr(args, "scheduler", None), store=store,
                          store_attrs=attrs, time_units=units, frequency=s.center + offsets,
                          correction=correction, on_frames=each_frame if on_frame is not None else None, on_progress=on_progress,
                          check_clip=check_clip, the_plan=p, engine=engine, display=display,
                          # Outputs are opened once the workers run (or before the run, if none is left).
                          on_ready=(lambda: on_start(offsets)) if on_start is not None else None,
                          persistence=persistence.grid if persistence is not None else None)
    if persistence is not None and out.reduction.persistence is not None:
        persistence.merge(out.reduction.persistence, out.reduction.frames)
    samples = rec.num_samples or 0
    return parallel.result_of(s, p, out, samples, display), out.clipped
