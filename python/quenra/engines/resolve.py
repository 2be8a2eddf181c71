"""A run's analyser settings from its options: the defaults, the checks and the memory budget.

Every way in (the command line, a live source, the Python spectrogram) turns
its options into :class:`~quenra.engines.analysis.Settings` here, so that
each refuses the same settings with the same message.
"""

from __future__ import annotations

import argparse
import math
from typing import TYPE_CHECKING

from . import budget
from . import analyser as engines
from ..io.errors import UsageError

if TYPE_CHECKING:
    from .analysis import Settings

MAX_FRAME_SAMPLES = 1 << 26  # 512 MiB of pending cf32 samples per frame
MAX_SEGMENT_RATIO = 1 << 27  # fs_out / rbw: longer segments are refused by the core
MIN_SEGMENT_RATIO = 16       # shorter segments leave a handful of bins and no room for a window
# Levels are float32: beyond this an offset swamps the 0.01 dB they resolve.
MAX_OFFSET_DB = 1000.0


def decimated_rate(fs: float, span: float) -> float:
    """The rate the analyser decimates to: just above the span, at most fs."""
    return fs if fs < 1.28 * span else 1.28 * span


def default_rbw(fs: float, span: float) -> float:
    """An RBW that gives a 512-point segment and a Kaiser window of ENBW 1.9 bins
    (sidelobes near -75 dB), instead of a rectangular one at a power of two."""
    return 1.9 * decimated_rate(fs, span) / 512


def settings_for(args: argparse.Namespace, fs: float, src_center: float) -> Settings:
    from .analysis import Settings

    if not (fs > 0):
        raise UsageError(f"--fs must be above 0, got {fs:g}")
    center = args.center if args.center is not None else src_center
    span = args.span if args.span is not None else fs
    if not (span > 0):
        raise UsageError(f"--span must be above 0, got {span:g}")
    engines.check_engine_options(args, UsageError)
    if abs(args.offset_db) > MAX_OFFSET_DB:
        raise UsageError(f"--offset-db must lie within +-{MAX_OFFSET_DB:g} dB, got {args.offset_db:g}")
    window = args.window or ("kaiser" if args.engine == "specan" else "blackman-harris")
    if args.engine != "specan":
        # The measurement-grade analyser checks its own settings (with the reason).
        rbw = args.rbw if args.rbw is not None else span / 500
        if not (rbw > 0):
            raise UsageError(f"--rbw must be above 0, got {rbw:g}")
        if abs(center - src_center) > fs / 2:
            raise UsageError(f"--center {center:g} Hz lies outside the recorded band "
                             f"({src_center - fs / 2:g} .. {src_center + fs / 2:g} Hz)")
        budget.measurement_analyser_need(fs, span, rbw, window, getattr(args, "points", None), args.navg,
                                         _rbw_option(args, span), f"--navg {args.navg}").check(args.max_memory)
        return Settings(fs=fs, span=span, rbw=rbw, src_center=src_center, center=center, navg=args.navg,
                        window=window, offset_db=args.offset_db, trace=args.trace, raw=args.raw)
    rbw = args.rbw if args.rbw is not None else default_rbw(fs, span)
    if not (rbw > 0):
        raise UsageError(f"--rbw must be above 0, got {rbw:g}")
    fs_out = decimated_rate(fs, span)
    if fs_out / rbw > MAX_SEGMENT_RATIO:
        raise UsageError(f"--rbw {rbw:g} Hz is too fine for a {fs_out:g} Hz decimated rate "
                         f"(at most {MAX_SEGMENT_RATIO} points per segment)")
    if fs_out / rbw < MIN_SEGMENT_RATIO:
        raise UsageError(f"--rbw {rbw:g} Hz is too coarse for this span: at most "
                         f"{fs_out / MIN_SEGMENT_RATIO:g} Hz ({MIN_SEGMENT_RATIO}-point segments)")
    seg = 2
    while seg < math.ceil(fs_out / rbw):
        seg *= 2
    if seg * args.navg > MAX_FRAME_SAMPLES:
        raise UsageError(f"a frame of {seg} x {args.navg} samples is too large; lower --navg or raise --rbw")
    if abs(center - src_center) > fs / 2:
        raise UsageError(f"--center {center:g} Hz lies outside the recorded band "
                         f"({src_center - fs / 2:g} .. {src_center + fs / 2:g} Hz)")
    half = min(seg, round(2 * seg * 0.390625))
    budget.analyser_need(seg, args.navg, 2 * half + 1, _rbw_option(args, span),
                         f"--navg {args.navg}").check(args.max_memory)
    return Settings(fs=fs, span=span, rbw=rbw, src_center=src_center, center=center, navg=args.navg,
                    window=window, offset_db=args.offset_db, trace=args.trace, raw=args.raw)


def _rbw_option(args: argparse.Namespace, span: float) -> str:
    """The option that sets the RBW, as given (for budget messages)."""
    if args.rbw is not None:
        return f"--rbw {args.rbw:g}"
    return f"--span {span:g}" if args.span is not None else "the default RBW"


def sample_scaling(args: argparse.Namespace, fmt_full_scale: float) -> tuple[float, float]:
    """(sample scale for the reader, full scale for the analyser).

    Samples go into the analyser in units of the larger of the format's and
    the user's full scale, so that the decimator's +-2 range is not exceeded
    by data that is within its full scale; the analyser's full scale carries
    the rest, so the dBFS reference is exactly the user's.
    """
    if args.bits is not None:
        if args.bits > 64:
            raise UsageError(f"--bits must be at most 64, got {args.bits}")
        user = 2.0 ** (args.bits - 1)
    elif args.full_scale is not None:
        if not (args.full_scale > 0):
            raise UsageError(f"--full-scale must be above 0, got {args.full_scale:g}")
        user = args.full_scale
    else:
        user = fmt_full_scale
    pre = max(user, fmt_full_scale)
    return fmt_full_scale / pre, user / pre
