"""What the command's whole-recording modes (--detect, --gate) share: the
recording read into memory, and the analyser and detector settings from the
command line."""

from __future__ import annotations

import math
from typing import Any

import numpy as np

from ..engines.options import Options
from ..io.errors import InputError
from ..measurements import detection
from ..runs import detect as detect_run


def read_all(args: Options, rec: Any, scale: float) -> np.ndarray:
    """The whole recording in memory (refused beyond --max-memory, or for a stream)."""
    total = rec.num_samples
    if total is None:
        raise InputError("this needs a recording of known length (not a stream)")
    need = total * 8 * 2
    if need > args.max_memory:
        raise InputError(f"the recording would take {need >> 20} MiB in memory, beyond --max-memory")
    x = np.empty(total, np.complex64)
    at = 0
    for chunk in rec.chunks(scale):
        x[at: at + chunk.size] = chunk
        at += chunk.size
    return x[:at]


def detect_settings(args: Options, analyser: detect_run.AnalyserSettings) -> detect_run.DetectSettings:
    core = analyser.core()
    gap = 1 if args.gap <= 0 else max(1, int(math.ceil(args.gap * analyser.fs / core.hop)))
    return detect_run.DetectSettings(cfar=detection.CfarSettings(method=args.detect_method, pfa=args.pfa),
                                     gap_frames=gap)


def analyser_settings(args: Options, s: Any) -> detect_run.AnalyserSettings:
    return detect_run.AnalyserSettings(
        fs=s.fs, span=s.span, centre=s.center - s.src_center, rbw=s.rbw, window=s.window,
        overlap=args.overlap if args.overlap is not None else -1.0, points=args.points or 0,
        detector=args.detector or "peak", unit=args.unit or "dbfs",
        ref_dbm=args.ref_dbm if args.ref_dbm is not None else 0.0, src_centre_hz=s.src_center,
        level_offset_db=s.offset_db - 20 * math.log10(s.full_scale))
