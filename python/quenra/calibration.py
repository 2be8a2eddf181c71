"""Magnitude response of the analyser's decimation chain, for calibrated levels.

The analyser's frames carry the chain's passband droop (a single CIC stage
loses about 9 dB at the display edges) and its limited rejection of images
that fold in from outside the span. Both follow from the stage plan alone:
the CIC's closed-form response, the taps of the half-band and compensation
filters, and the resampler's prototype. For every display frequency we walk
the chain backwards from the output, collecting each input frequency that
lands there and its gain; the direct path gives the response, the others the
images.
"""

from __future__ import annotations

import functools
from dataclasses import dataclass
from typing import Any, Callable, Iterable, Optional

import numpy as np
import numpy.typing as npt

Floats = npt.NDArray[np.float64]

# The half-band stage's coefficient table (the other polyphase branch; the
# centre tap is 0.5). Tap v[i] sits at offsets +-(17 - 2i) with weight v[i]/2.
HALFBAND_TAPS = np.array([
    0.0015790532, -0.0046757734, 0.010443179, -0.020174624, 0.035798926,
    -0.06086637, 0.10411341, -0.19753781, 0.6316009], dtype=np.float32).astype(np.float64)

CIC_ORDER = 4

# The resampler's standard bank: 4096 phases x 19 taps from one Kaiser-windowed sinc.
RESAMP_PHASES = 4096
RESAMP_TAPS = 19
RESAMP_BETA = 5.65326

IMAGE_REJECTION_LIMIT_DB = 40.0
MAX_CORRECTION_DB = 40.0


@dataclass(frozen=True)
class Stage:
    kind: str             # "halfband", "cic", "resampler"
    rate_in: float        # Hz
    rate_out: float       # Hz
    factor: int = 1       # CIC decimation
    comp_taps: tuple[float, ...] = ()  # CIC compensation FIR, float32 values as float

    @property
    def ratio(self) -> float:
        return self.rate_out / self.rate_in


def build_stages(labels: Iterable[str], fs: float, rate: float,
                 comp_taps_for: Optional[Callable[[int], Any]] = None) -> list[Stage]:
    """Stages with their rates from the converter's labels (see native.parse_stage).

    The resampler's ratio is what the planner left over (rate times the
    decimation before it), not the label's rounded text.
    """
    from .native import parse_stage

    stages = []
    r_in = fs
    decim = 1
    for label in labels:
        parsed = parse_stage(label)
        if parsed[0] == "halfband":
            stages.append(Stage("halfband", r_in, r_in / 2, 2))
            decim *= 2
        elif parsed[0] == "cic":
            factor, has_fir = int(parsed[1]), bool(parsed[2])
            taps: tuple[float, ...] = ()
            if has_fir:
                raw = comp_taps_for(factor) if comp_taps_for else ()
                taps = tuple(float(np.float32(t)) for t in raw)
            stages.append(Stage("cic", r_in, r_in / factor, factor, taps))
            decim *= factor
        else:
            ratio = rate * decim
            stages.append(Stage("resampler", r_in, r_in * ratio))
        r_in = stages[-1].rate_out
    return stages


# ---- per-stage magnitude responses (frequencies in Hz, at the stage input) ----

def halfband_response(f: npt.ArrayLike, rate_in: float) -> Floats:
    w = 2 * np.pi * np.asarray(f) / rate_in
    h = np.full(np.shape(w), 0.5)
    for i, v in enumerate(HALFBAND_TAPS):
        h = h + v * np.cos(w * (17 - 2 * i))
    return np.asarray(np.abs(h), dtype=np.float64)


def cic_response(f: npt.ArrayLike, rate_in: float, factor: int, comp_taps: tuple[float, ...] = ()) -> Floats:
    x = np.pi * np.asarray(f, dtype=np.float64) / rate_in
    num = np.sin(x * factor)
    den = factor * np.sin(x)
    with np.errstate(invalid="ignore", divide="ignore"):
        h = np.where(np.abs(den) < 1e-300, 1.0, num / den)
    h = np.abs(h) ** CIC_ORDER
    if comp_taps:
        # The compensator runs at the CIC's output rate.
        w = 2 * np.pi * np.asarray(f) * factor / rate_in
        k = np.arange(len(comp_taps)) - (len(comp_taps) - 1) / 2
        c = np.asarray(comp_taps)
        h = h * np.abs(np.cos(np.multiply.outer(w, k)) @ c)
    return h


@functools.lru_cache(maxsize=1)
def _resampler_prototype() -> np.ndarray:
    p = RESAMP_PHASES
    centre = 9.5 * p
    j = np.arange(int(2 * centre) + 1, dtype=np.float64)
    l = (j - centre) / centre
    w = np.i0(RESAMP_BETA * np.sqrt(np.clip(1 - l * l, 0, None))) / np.i0(RESAMP_BETA)
    a = (j - centre) * np.pi / p
    with np.errstate(invalid="ignore", divide="ignore"):
        s = np.where(a == 0, 1.0, np.sin(a) / a)
    return (w * s).astype(np.float32).astype(np.float64)


@functools.lru_cache(maxsize=1)
def _resampler_grid() -> tuple[Floats, Floats]:
    """|H| of the continuous prototype on a fine grid, in cycles per base sample."""
    h = _resampler_prototype()
    n = 1 << 21
    magnitude = np.asarray(np.abs(np.fft.rfft(h, n)) / RESAMP_PHASES, dtype=np.float64)
    grid = np.arange(magnitude.size, dtype=np.float64) * (RESAMP_PHASES / n)
    return grid, magnitude


def resampler_prototype_response(cycles: npt.ArrayLike) -> Floats:
    grid, magnitude = _resampler_grid()
    return np.interp(np.abs(cycles), grid, magnitude, right=0.0)


def resampler_row0_response(cycles: npt.ArrayLike) -> Floats:
    """Rate exactly 1: every output uses row 0, a fixed 19-tap interpolator."""
    taps = _resampler_prototype()[:: RESAMP_PHASES][:RESAMP_TAPS]
    w = 2 * np.pi * np.asarray(cycles)
    t = np.arange(RESAMP_TAPS)
    re = np.cos(np.multiply.outer(w, t)) @ taps
    im = np.sin(np.multiply.outer(w, t)) @ taps
    return np.asarray(np.hypot(re, im), dtype=np.float64)


def stage_response(stage: Stage, f: npt.ArrayLike) -> Floats:
    if stage.kind == "halfband":
        return halfband_response(f, stage.rate_in)
    if stage.kind == "cic":
        return cic_response(f, stage.rate_in, stage.factor, stage.comp_taps)
    if stage.ratio == 1.0:
        return resampler_row0_response(np.asarray(f) / stage.rate_in)
    if stage.ratio > 1.0:  # direct form: prototype in input samples
        return resampler_prototype_response(np.asarray(f) / stage.rate_in)
    return resampler_prototype_response(np.asarray(f) / stage.rate_out)  # transposed form


def _wrap(f: npt.ArrayLike, rate: float) -> Floats:
    return (np.asarray(f) + rate / 2) % rate - rate / 2


def chain_response(stages: list[Stage], freqs: npt.ArrayLike, block: int = 64) -> tuple[Floats, Floats]:
    """(response, image_rejection_db) at display frequencies freqs (Hz from the centre).

    response is the direct path's magnitude gain; the rejection is how far the
    strongest image lies below it (inf when nothing folds in).
    """
    freqs = np.asarray(freqs, dtype=np.float64)
    resp = np.ones(freqs.size)
    worst = np.zeros(freqs.size)
    for start in range(0, freqs.size, block):
        f = freqs[start:start + block]
        src = f[:, None]
        gain = np.ones_like(src)
        direct = np.ones(src.shape, dtype=bool)
        for st in reversed(stages):
            if st.ratio < 1.0:
                # Decimating: every input frequency f + k*rate_out folds onto f.
                kmax = int(np.ceil(st.rate_in / st.rate_out)) + 1
                k = np.arange(-kmax, kmax + 1)
                cand = src[:, :, None] + k * st.rate_out
                ok = (cand >= -st.rate_in / 2) & (cand < st.rate_in / 2)
                g = np.where(ok, stage_response(st, cand), 0.0) * gain[:, :, None]
                d = direct[:, :, None] & (k == 0) & ok
                keep = ok.any(axis=(0, 1))
                src = cand[:, :, keep].reshape(f.size, -1)
                gain = g[:, :, keep].reshape(f.size, -1)
                direct = d[:, :, keep].reshape(f.size, -1)
            else:
                # Interpolating or 1:1: the output at f is the input at f folded
                # into the input band; a folded one is an image.
                w = _wrap(src, st.rate_in)
                gain = gain * stage_response(st, src)
                direct = direct & np.isclose(w, src, rtol=0, atol=1e-9 * st.rate_in)
                src = w
        r = np.where(direct, gain, 0.0).sum(axis=1)
        im = np.where(direct, 0.0, gain).max(axis=1, initial=0.0)
        resp[start:start + block] = r
        worst[start:start + block] = im
    with np.errstate(divide="ignore"):
        rejection = 20 * np.log10(resp / worst)
    return resp, rejection


@dataclass
class Calibration:
    """Per-display-bin correction (dB to add) and image-rejection estimate."""

    labels: list[str]
    correction_db: np.ndarray
    rejection_db: np.ndarray

    @property
    def low_rejection(self) -> np.ndarray:
        return self.rejection_db < IMAGE_REJECTION_LIMIT_DB


def calibrate(labels: Iterable[str], fs: float, rate: float, offsets_hz: npt.ArrayLike,
              comp_taps_for: Optional[Callable[[int], Any]] = None,
              response_db: Optional[npt.ArrayLike] = None) -> Calibration:
    """response_db, when given, is the library's own per-bin response (dB) and
    replaces the modelled direct path; the images still come from the model."""
    stages = build_stages(labels, fs, rate, comp_taps_for)
    resp, rej = chain_response(stages, offsets_hz)
    if response_db is not None:
        resp = np.power(10.0, np.asarray(response_db, dtype=np.float64) / 20)
    # Bins the direct path hardly reaches hold images only (flagged): lifting
    # them would only make the images look real.
    reached = resp > 10 ** (-MAX_CORRECTION_DB / 20)
    with np.errstate(divide="ignore"):
        corr = np.where(reached, -20 * np.log10(np.where(reached, resp, 1.0)), 0.0)
    return Calibration(list(labels), corr.astype(np.float32), rej)
