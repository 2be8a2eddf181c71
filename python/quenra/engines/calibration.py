"""Magnitude response of the analyser's decimation chain, for calibrated levels.

The analyser's frames carry the chain's passband droop (a single CIC stage
loses about 9 dB at the display edges) and its limited rejection of images
that fold in from outside the span. Both follow from the stages of the
converter the analyser builds, and each stage's response comes from the
library itself (``native.Converter``): for every display frequency we walk the
chain backwards from the output, collecting each input frequency that lands
there and its gain; the direct path gives the response, the others the
images.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Callable

import numpy as np
import numpy.typing as npt

from .. import native

IMAGE_REJECTION_LIMIT_DB = 40.0
MAX_CORRECTION_DB = 40.0
# The image search walks every alias of every display bin. Beyond this many
# (a span of a few hertz at MS/s rates has hundreds of thousands per bin)
# the search is skipped and the rejection reported as unknown; its working
# arrays are kept below MAX_SEARCH_ELEMENTS values by the block size.
MAX_IMAGE_CANDIDATES = 1 << 24
MAX_SEARCH_ELEMENTS = 1 << 20


@dataclass(frozen=True)
class Stage:
    """One stage of the chain at its own rates.

    ``response`` maps frequencies (Hz from the band centre at the stage input,
    any shape) to the stage's magnitude gain.
    """

    kind: str             # "halfband", "cic", "resampler"
    rate_in: float        # Hz
    rate_out: float       # Hz
    response: Callable[[np.ndarray], np.ndarray] = field(compare=False, repr=False)

    @property
    def ratio(self) -> float:
        return self.rate_out / self.rate_in


def build_stages(conv: native.Converter, fs: float) -> list[Stage]:
    """The converter's stages with their rates for input rate fs (Hz)."""
    stages = []
    r_in = fs
    for i in range(conv.num_stages):
        r_out = conv.rate_out(i, r_in)

        def response(f: np.ndarray, index: int = i, rate_in: float = r_in) -> np.ndarray:
            return conv.response(index, rate_in, f)

        stages.append(Stage(conv.kind(i), r_in, r_out, response))
        r_in = r_out
    return stages


def _wrap(f: npt.ArrayLike, rate: float) -> np.ndarray:
    return np.asarray((np.asarray(f) + rate / 2) % rate - rate / 2)


def candidates_per_bin(stages: list[Stage]) -> int:
    """An upper bound on the input frequencies the image search follows per display bin."""
    count = 1
    for st in stages:
        if st.ratio < 1.0:
            count *= 2 * (int(np.ceil(st.rate_in / st.rate_out)) + 1) + 1
    return count


def chain_response(stages: list[Stage], freqs: npt.ArrayLike, block: int = 64) -> tuple[np.ndarray, np.ndarray]:
    """(response, image_rejection_db) at display frequencies freqs (Hz from the centre).

    response is the direct path's magnitude gain; the rejection is how far the
    strongest image lies below it (inf when nothing folds in).
    """
    freqs = np.asarray(freqs, dtype=np.float64)
    block = max(1, min(block, MAX_SEARCH_ELEMENTS // candidates_per_bin(stages)))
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
                g = np.zeros(cand.shape)
                g[ok] = st.response(cand[ok])
                g = g * gain[:, :, None]
                d = direct[:, :, None] & (k == 0) & ok
                keep = ok.any(axis=(0, 1))
                src = cand[:, :, keep].reshape(f.size, -1)
                gain = g[:, :, keep].reshape(f.size, -1)
                direct = d[:, :, keep].reshape(f.size, -1)
            else:
                # Interpolating or 1:1: the output at f is the input at f folded
                # into the input band; a folded one is an image.
                w = _wrap(src, st.rate_in)
                gain = gain * st.response(src)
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
    rejection_db: np.ndarray   # NaN where not estimated
    kinds: list[str] = field(default_factory=list)  # stage kinds, as the library names them
    images_estimated: bool = True
    stages: list[Stage] = field(default_factory=list, repr=False)  # kinds and rates (no responses after calibrate)

    @property
    def low_rejection(self) -> np.ndarray:
        return self.rejection_db < IMAGE_REJECTION_LIMIT_DB


def calibrate(fs: float, rate: float, offsets_hz: np.ndarray,
              response_db: np.ndarray | None = None) -> Calibration:
    """Correction and image rejection at display offsets offsets_hz (Hz from the
    centre) for the converter of ratio rate behind input rate fs.

    response_db, when given, is the library's own per-bin response (dB, from
    ``specan_response_db``) and replaces the direct path walked here; the
    images always come from the walk.
    """
    with native.Converter(rate) as conv:
        labels = conv.labels()
        stages = build_stages(conv, fs)
        offsets_hz = np.asarray(offsets_hz, dtype=np.float64)
        estimated = candidates_per_bin(stages) * offsets_hz.size <= MAX_IMAGE_CANDIDATES
        if estimated or response_db is None:
            resp, rej = chain_response(stages, offsets_hz)
        else:
            resp, rej = np.ones(offsets_hz.size), np.full(offsets_hz.size, np.nan)
    if response_db is not None:
        resp = np.power(10.0, np.asarray(response_db, dtype=np.float64) / 20)
    # Bins the direct path hardly reaches hold images only (flagged): lifting
    # them would only make the images look real.
    reached = resp > 10 ** (-MAX_CORRECTION_DB / 20)
    with np.errstate(divide="ignore"):
        corr = np.where(reached, -20 * np.log10(np.where(reached, resp, 1.0)), 0.0)
    return Calibration(labels, corr.astype(np.float32), rej, [st.kind for st in stages], estimated, stages)
