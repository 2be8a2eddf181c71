"""How a run's final trace was formed: the statistic the floor and the noise
markers correct for, from the engine's traits and the analyser's geometry."""

from __future__ import annotations

import math
from typing import Any

from ..engines.engine import engine_kind
from ..engines.levels import NoiseStatistic
from ..engines.options import Options
from . import measure as qm


def _noise_statistic(settings: Any, frames: int) -> tuple[str, float, bool]:
    """(statistic, powers averaged per value, corrected) of the final trace.

    A power-averaged trace is unbiased whatever the count; a log-averaged one
    is biased by its per-frame averages; max/min hold are not corrected.
    """
    trace = str(getattr(settings, "trace", "average"))
    navg = float(getattr(settings, "navg", 1) or 1)
    if trace in ("average", "write"):
        return "mean", navg * (frames if trace == "average" else 1), True
    if trace == "logaverage":
        return "logmean", navg, True
    return "mean", navg, False


def noise_statistic(args: Options, result: Any) -> NoiseStatistic:
    """How the run's final trace was formed: what the floor and the noise markers correct for."""
    if engine_kind(args.engine).core_fold:
        return _specan_noise_statistic(result.settings, int(result.frames))
    return _analyser_noise_statistic(args, result)


def _analyser_noise_statistic(args: Options, result: Any) -> NoiseStatistic:
    """The statistic of the analyser engine's trace, from the analyser's own
    geometry (window, segment, transform length, hop, bins per point), its
    detector and the trace mode: each value is a power mean over navg
    overlapping frames (all frames for the average trace) and, with the rms
    detector, over a point's bins; :mod:`quenra.measurements.noise_averages` turns that
    into independent powers."""
    from ..engines import analyser as engines
    from ..engines.spectrum_analyser import window_values
    from .noise_averages import equivalent_averages, log_bias_db

    s = result.settings
    detector = getattr(args, "detector", None) or "peak"
    opts = engines.AnalyserOptions(getattr(args, "kaiser_beta", None), getattr(args, "overlap", None),
                                   getattr(args, "points", None), detector)
    with engines.make_analyser(s, opts) as sa:
        span_bins = sa.span / (sa.fs_out / sa.nfft)
        share = span_bins / (sa.points - 1)  # bins per point, as the analyser spreads them
        beta = opts.kaiser_beta if opts.kaiser_beta is not None else 18.0
        window = window_values(str(s.window), sa.segment, beta)
        hop = max(1, sa.hop // sa.decimation)
        nfft = sa.nfft
    navg = int(getattr(s, "navg", 1) or 1)
    trace = str(getattr(s, "trace", "average"))
    if share > 1.0 and detector in ("peak", "negpeak", "average"):
        return NoiseStatistic("mean", 1.0, False, f"the {detector} detector over {share:.3g} bins per point "
                                                  "is not corrected; use --detector rms or sample")
    if trace in ("maxhold", "minhold"):
        return NoiseStatistic("mean", 1.0, False, f"a {trace} trace is not corrected")
    in_value = share if detector == "rms" and share > 1.0 else 1.0
    few = int(math.floor(in_value))
    more = in_value - few  # rms points hold `few` bins, or one more
    if trace == "logaverage":
        # The exact bias of each kind of point, averaged as the marker
        # averages dB values; handed on as the K whose Gamma bias it is.
        bias = (1 - more) * log_bias_db(window, hop, nfft, navg, few)
        if more > 0:
            bias += more * log_bias_db(window, hop, nfft, navg, few + 1)
        return NoiseStatistic("logmean", _gamma_k("logmean", bias, navg * (few + 1)), True)
    # A power mean: unbiased; K only sets the median floor's (small) bias.
    frames = navg * (int(result.frames) if trace == "average" else 1)
    k = equivalent_averages(window, hop, nfft, max(1, frames), max(1, few))
    return NoiseStatistic("mean", k, True)


def _gamma_k(statistic: qm.Statistic, bias_db: float, k_max: float) -> float:
    """The K in [1, k_max] whose Gamma-law bias is bias_db (the bias rises with K)."""
    lo, hi = 1.0, max(1.0, float(k_max))
    for _ in range(60):
        mid = 0.5 * (lo + hi)
        lo, hi = (mid, hi) if qm.noise_bias_db(statistic, mid) < bias_db else (lo, mid)
    return 0.5 * (lo + hi)


def _specan_noise_statistic(settings: Any, frames: int) -> NoiseStatistic:
    """The original core's trace: navg non-overlapping segments per frame."""
    statistic, averages, corrected = _noise_statistic(settings, frames)
    return NoiseStatistic(statistic, averages, corrected,
                          "" if corrected else f"a {getattr(settings, 'trace', '')} trace is not corrected")
