"""An independent model of the plain converter's stages, from their labels and
closed forms (float64 NumPy): the half-band table, the CIC's sinc^4, and the
resampler's Kaiser-windowed sinc prototype built here from its design. Tests
check the library's own stage responses against it."""

from __future__ import annotations

import functools
import re

import numpy as np

from quenra.engines import calibration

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

_LABEL = re.compile(r"^(HalfbandDecimator|CIC\((\d+)\)|Resampler\(([^,)]+)\))$")


def halfband_response(f, rate_in):
    w = 2 * np.pi * np.asarray(f) / rate_in
    h = np.full(np.shape(w), 0.5)
    for i, v in enumerate(HALFBAND_TAPS):
        h = h + v * np.cos(w * (17 - 2 * i))
    return np.abs(h)


def cic_response(f, rate_in, factor):
    x = np.pi * np.asarray(f, dtype=np.float64) / rate_in
    num = np.sin(x * factor)
    den = factor * np.sin(x)
    with np.errstate(invalid="ignore", divide="ignore"):
        h = np.where(np.abs(den) < 1e-300, 1.0, num / den)
    return np.abs(h) ** CIC_ORDER


@functools.lru_cache(maxsize=1)
def _resampler_prototype() -> np.ndarray:
    p = RESAMP_PHASES
    center = 9.5 * p
    j = np.arange(int(2 * center) + 1, dtype=np.float64)
    l = (j - center) / center
    w = np.i0(RESAMP_BETA * np.sqrt(np.clip(1 - l * l, 0, None))) / np.i0(RESAMP_BETA)
    a = (j - center) * np.pi / p
    with np.errstate(invalid="ignore", divide="ignore"):
        s = np.where(a == 0, 1.0, np.sin(a) / a)
    return (w * s).astype(np.float32).astype(np.float64)


@functools.lru_cache(maxsize=1)
def _resampler_grid():
    """|H| of the continuous prototype on a fine grid, in cycles per base sample."""
    h = _resampler_prototype()
    n = 1 << 21
    magnitude = np.abs(np.fft.rfft(h, n)) / RESAMP_PHASES
    grid = np.arange(magnitude.size) * (RESAMP_PHASES / n)
    return grid, magnitude


def resampler_prototype_response(cycles):
    grid, magnitude = _resampler_grid()
    return np.interp(np.abs(cycles), grid, magnitude, right=0.0)


def resampler_row0_response(cycles):
    """Rate exactly 1: every output uses row 0, a fixed 19-tap interpolator."""
    taps = _resampler_prototype()[:: RESAMP_PHASES][:RESAMP_TAPS]
    w = 2 * np.pi * np.asarray(cycles)
    t = np.arange(RESAMP_TAPS)
    re = np.cos(np.multiply.outer(w, t)) @ taps
    im = np.sin(np.multiply.outer(w, t)) @ taps
    return np.hypot(re, im)


def resampler_response(f, rate_in, ratio):
    if ratio == 1.0:
        return resampler_row0_response(np.asarray(f) / rate_in)
    if ratio > 1.0:  # direct form: prototype in input samples
        return resampler_prototype_response(np.asarray(f) / rate_in)
    return resampler_prototype_response(np.asarray(f) / (rate_in * ratio))  # transposed form


def build_stages(labels, fs: float, rate: float) -> list[calibration.Stage]:
    """Model stages from the converter's labels. The resampler's ratio is what
    the planner left over (rate times the decimation before it), not the
    label's rounded text."""
    stages = []
    r_in = fs
    decim = 1
    for label in labels:
        m = _LABEL.match(label)
        if not m:
            raise ValueError(f"unmodelled stage label {label!r}")
        if m.group(1) == "HalfbandDecimator":
            st = calibration.Stage("halfband", r_in, r_in / 2,
                                   functools.partial(halfband_response, rate_in=r_in))
            decim *= 2
        elif m.group(2):
            factor = int(m.group(2))
            st = calibration.Stage("cic", r_in, r_in / factor,
                                   functools.partial(cic_response, rate_in=r_in, factor=factor))
            decim *= factor
        else:
            ratio = rate * decim
            st = calibration.Stage("resampler", r_in, r_in * ratio,
                                   functools.partial(resampler_response, rate_in=r_in, ratio=ratio))
        stages.append(st)
        r_in = st.rate_out
    return stages
