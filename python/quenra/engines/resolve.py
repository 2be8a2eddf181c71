"""A run's analyser settings from its options: the defaults, the checks and the memory budget.

Every way in (the command line, a live source, the Python spectrogram) turns
its options into :class:`~quenra.engines.analysis.Settings` here, so that
each refuses the same settings with the same message.
"""

from __future__ import annotations

import math
from typing import TYPE_CHECKING

from .options import Options
from .. import native
from . import budget
from .engine import engine_kind
from ..io.errors import UsageError

if TYPE_CHECKING:
    from .analysis import Settings

MAX_FRAME_SAMPLES = 1 << 26  # 512 MiB of pending cf32 samples per frame
MAX_SEGMENT_RATIO = 1 << 27  # fs_out / rbw: longer segments are refused by the core
MIN_SEGMENT_RATIO = 16       # shorter segments leave a handful of bins and no room for a window
# Levels are float32: beyond this an offset swamps the 0.01 dB they resolve.
MAX_OFFSET_DB = 1000.0


def decimated_rate(fs: float, span: float) -> float:
    """The rate the Specan core decimates to (just above the span, at most fs), asked of the library."""
    plan = native.specan_plan(fs, span, fs)
    if plan is None:
        raise UsageError(f"the analyser core takes no span of {span:g} Hz at {fs:g} Hz")
    return float(plan.fs_out)


def default_rbw(fs: float, span: float) -> float:
    """An RBW that gives a 512-point segment and a Kaiser window of ENBW 1.9 bins
    (sidelobes near -75 dB), instead of a rectangular one at a power of two."""
    return 1.9 * decimated_rate(fs, span) / 512


def settings_for(args: Options, fs: float, src_center: float) -> Settings:
    from .analysis import Settings

    navg = args.navg if args.navg is not None else 1
    if not (fs > 0):
        raise UsageError(f"--fs must be above 0, got {fs:g}")
    center = args.center if args.center is not None else src_center
    span = args.span if args.span is not None else fs
    if not (span > 0):
        raise UsageError(f"--span must be above 0, got {span:g}")
    kind = engine_kind(args.engine)
    kind.check_options(args)
    if abs(args.offset_db) > MAX_OFFSET_DB:
        raise UsageError(f"--offset-db must lie within +-{MAX_OFFSET_DB:g} dB, got {args.offset_db:g}")
    window = args.window or kind.default_window
    if kind.checks_own_settings:
        # The measurement-grade analyser checks its own settings (with the reason).
        rbw = args.rbw if args.rbw is not None else span / 500
        if not (rbw > 0):
            raise UsageError(f"--rbw must be above 0, got {rbw:g}")
        if abs(center - src_center) > fs / 2:
            raise UsageError(f"--center {center:g} Hz lies outside the recorded band "
                             f"({src_center - fs / 2:g} .. {src_center + fs / 2:g} Hz)")
        s = Settings(fs=fs, span=span, rbw=rbw, src_center=src_center, center=center, navg=navg,
                     window=window, offset_db=args.offset_db, trace=args.trace, raw=args.raw)
        run_need(args, s).check(args.max_memory)
        return s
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
    plan = native.specan_plan(fs, span, rbw, navg)
    if plan is None or plan.block > MAX_FRAME_SAMPLES:
        seg = plan.n if plan is not None else 2 ** math.ceil(math.log2(fs_out / rbw))
        raise UsageError(f"a frame of {seg} x {navg} samples is too large; lower --navg or raise --rbw")
    if abs(center - src_center) > fs / 2:
        raise UsageError(f"--center {center:g} Hz lies outside the recorded band "
                         f"({src_center - fs / 2:g} .. {src_center + fs / 2:g} Hz)")
    s = Settings(fs=fs, span=span, rbw=rbw, src_center=src_center, center=center, navg=navg,
                 window=window, offset_db=args.offset_db, trace=args.trace, raw=args.raw)
    run_need(args, s).check(args.max_memory)
    return s


def run_need(args: Options, s: Settings) -> budget.Need:
    """Memory the run's analyser needs at these settings, from their sizes alone
    (settings_for refuses what is above --max-memory; a live run leaves the
    rest to its source and its view)."""
    if engine_kind(args.engine).measurement_grade:
        return budget.measurement_analyser_need(s.fs, s.span, s.rbw, s.window, getattr(args, "points", None),
                                                s.navg, _rbw_option(args, s.span), f"--navg {s.navg}",
                                                kaiser_beta=getattr(args, "kaiser_beta", None),
                                                overlap=getattr(args, "overlap", None),
                                                center=s.center - s.src_center)
    plan = native.specan_plan(s.fs, s.span, s.rbw, s.navg)
    assert plan is not None   # settings_for refused the settings without one
    return budget.analyser_need(plan.n, s.navg, plan.display_size, _rbw_option(args, s.span), f"--navg {s.navg}")


def _rbw_option(args: Options, span: float) -> str:
    """The option that sets the RBW, as given (for budget messages)."""
    if args.rbw is not None:
        return f"--rbw {args.rbw:g}"
    return f"--span {span:g}" if args.span is not None else "the default RBW"


def sample_scaling(args: Options, fmt_full_scale: float) -> tuple[float, float]:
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
