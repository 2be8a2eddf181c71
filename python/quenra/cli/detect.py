"""--detect: the emission table of a recording, with the false-alarm rate
per cell the user sets and the run's probability of intercept stated."""

from __future__ import annotations

import argparse
import datetime as _dt
import json
import math
from typing import IO, Any, Optional, Sequence

import numpy as np

from ..engines.engine import engine_kind
from ..engines.options import Options
from ..io import argtypes
from ..io.errors import InputError
from ..io.outputs import OutputSet, check_paths, shown
from ..measurements import detection
from ..reports import emission_table, specan_measure
from ..runs import detect as detect_run
from . import whole_recording


def _pfa(text: str) -> float:
    v = argtypes.finite(text)
    if not 1e-15 <= v <= 0.5:
        raise argparse.ArgumentTypeError(f"must lie in [1e-15, 0.5], got {text}")
    return v


def add_options(p: argparse.ArgumentParser) -> None:
    g = p.add_argument_group("detection")
    g.add_argument("--detect", action="store_true",
                   help="find every emission: a CFAR detector over the analyser's frames, its hits grouped "
                        "into an emission table (printed, or --emissions, --json, --annotate)")
    g.add_argument("--pfa", type=_pfa, default=1e-6, help="false-alarm probability per cell (default 1e-6)")
    g.add_argument("--detect-method", choices=sorted(detection.METHODS), default="ca",
                   help="ca: cell averaging (default); os: ordered statistic, robust to neighbours and clutter")
    g.add_argument("--gap", type=argtypes.finite, default=0.0, metavar="SECONDS",
                   help="silence an emission may hold without being split (default: one frame)")
    g.add_argument("--emissions", metavar="PATH", help="write the emission table to this CSV file "
                                                       "(--json and --annotate take it too)")


def wanted(args: Options) -> bool:
    return bool(getattr(args, "detect", False))


def _start_utc(rec: Any) -> Optional[_dt.datetime]:
    for cap in getattr(rec, "captures", [])[:1]:
        if cap.datetime:
            try:
                return _dt.datetime.fromisoformat(cap.datetime.replace("Z", "+00:00"))
            except ValueError:
                return None
    return None


def run(args: Options, s: Any, rec: Any, scale: float, inputs: Sequence[str], stdout: IO[str],
        stderr: IO[str]) -> int:
    """Detects over the whole recording and writes the table's forms, all or none."""
    if not engine_kind(args.engine).measurement_grade:
        raise InputError("--detect runs on the measurement-grade analyser (--engine analyser)")
    targets = [(p, opt) for p, opt in ((args.emissions, "--emissions"), (args.json, "--json")) if p]
    check_paths(inputs, targets)
    x = whole_recording.read_all(args, rec, scale)
    analyser = whole_recording.analyser_settings(args, s)
    det = whole_recording.detect_settings(args, analyser)
    jobs = args.jobs or 1
    try:
        rows, plan = detect_run.detect(x, analyser, det, jobs=jobs, start_utc=_start_utc(rec))
    except ValueError as e:
        raise InputError(f"--detect: {e}") from None
    statement = plan.statement()
    with OutputSet() as outs:
        if args.emissions:
            emission_table.to_csv(rows, outs.open(args.emissions, text=True), statement)
        if args.json:
            doc = {"source": shown(rec.name), "plan": statement, "emissions": emission_table.to_json(rows)}
            outs.open(args.json, text=True).write(json.dumps(doc, indent=1, allow_nan=False) + "\n")
        outs.commit()
    if args.annotate and args.input is not None:  # prepare() refused --annotate without a file
        path = specan_measure.write_annotation_file(
            args.input, s.fs, s.src_center,
            lambda first: emission_table.sigmf_annotations(rows, s.fs, first, "; ".join(statement)), args.format)
        print(f"annotations: {shown(path)}", file=stdout)
    for line in statement:
        print(f"# {line}", file=stdout)
    print(f"{len(rows)} emissions", file=stdout)
    if not args.emissions:
        emission_table.to_csv(rows, stdout)
    return 0
