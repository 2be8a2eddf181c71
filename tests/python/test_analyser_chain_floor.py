"""The measurement-grade analyser's chain against a full-rate float64 analyser.

A decimating analyser may show less than a full-rate analyser with the same
window (its chain removes what lies far outside the span), never more: at
every display point the max hold stays within 1.5 dB of the full-rate
reading or below -137 dBc, and where the full-rate skirt of a tone near the span is
strong (above -120 dBc, on a main lobe) the display shows it within 1 dB. The reference is
the window's own transform, computed in float64 from a 2^18-point sampling
of the same shape, read at each display point's offset from the tone.
"""

from __future__ import annotations

from functools import lru_cache
from typing import Tuple

import numpy as np
import numpy.typing as npt
import pytest
from scipy.signal import get_window

from quenra import SpectrumAnalyser

FS = 2.048e6
FLOOR = -140.0
ABOVE_DB = 1.5
NEAR_FLOOR_TOP = -137.0
REF_POINTS = 1 << 18
PAD = 8
Floats = npt.NDArray[np.float64]

WINDOWS = {
    "rect": "boxcar",
    "hann": "hann",
    "blackman-harris": "blackmanharris",
    "flattop": "flattop",
    "gaussian": ("gaussian", REF_POINTS / 8),
    "kaiser": ("kaiser", 20.0),
}


@lru_cache(maxsize=None)
def window_skirt(window: str) -> Tuple[Floats, Floats]:
    """|W|^2 / W(0)^2 of the window on a grid of 1/PAD window bins: its
    envelope over +-1.5 bins (the display's window, sampled at fs_out, moves
    the sidelobes' cancellations near -140 dBc by up to a dB), and its
    smallest value over +-0.5 bin."""
    w = np.asarray(get_window(WINDOWS[window], REF_POINTS), dtype=np.float64)
    power = np.abs(np.fft.fft(w, PAD * REF_POINTS)[: PAD * REF_POINTS // 2]) ** 2 / w.sum() ** 2
    from scipy.ndimage import maximum_filter1d, minimum_filter1d

    return maximum_filter1d(power, 3 * PAD + 1), minimum_filter1d(power, PAD + 1)


def reference(window: str, sa: SpectrumAnalyser, f: float) -> Tuple[Floats, Floats]:
    """Full-rate readings (dBc) of a tone at f at every display point: the
    highest and lowest within half a window bin of the point."""
    hi, lo = window_skirt(window)
    # The full-rate analyser's transform is periodic in fs: offsets wrap
    # there, and its sampled window's skirt (an edge step's, 1/k) rises
    # towards fs/2 by the sampled kernel's pi x / sin(pi x).
    x = np.abs((sa.frequencies - f) / FS + 0.5) % 1.0 - 0.5
    k = np.abs(x) * FS * sa.segment / sa.fs_out  # window bins
    idx = np.minimum(np.round(k * PAD).astype(np.int64), hi.size - 1)
    assert k.max() < REF_POINTS / 4, "offsets beyond the reference's accurate range"
    rise = 20 * np.log10(np.pi * np.maximum(np.abs(x), 1e-12) / np.sin(np.pi * np.maximum(np.abs(x), 1e-12)))
    return 10 * np.log10(hi[idx] + 1e-300) + rise, 10 * np.log10(lo[idx] + 1e-300)


def max_hold(sa: SpectrumAnalyser, f: float) -> Floats:
    n = sa.memory + sa.segment * sa.decimation + 4 * sa.hop
    k = np.arange(n, dtype=np.float64)
    x = np.exp(1j * (2 * np.pi * (f / FS) * k + 0.3)).astype(np.complex64)
    frames = sa.execute(x)
    assert frames.shape[0] >= 3
    return np.asarray(frames[-1], dtype=np.float64)


def analyser(window: str, span: float, centre: float = 0.0) -> SpectrumAnalyser:
    extra = {"kaiser_beta": 20.0} if window == "kaiser" else {}
    return SpectrumAnalyser(FS, span=span, centre=centre, window=window, trace="maxhold", **extra)


def check(window: str, sa: SpectrumAnalyser, f: float) -> None:
    shown = max_hold(sa, f)
    hi, lo = reference(window, sa, f)
    # Near the floor the display's window, sampled at fs_out, has skirts a
    # little above the full-rate window's (its transform is periodic in
    # fs_out): what the full-rate analyser does not show stays under
    # NEAR_FLOOR_TOP.
    extra = (shown > NEAR_FLOOR_TOP) & (shown > hi + ABOVE_DB)
    assert not extra.any(), (window, sa.span, f, sa.frequencies[extra][:3], shown[extra][:3], hi[extra][:3])
    # Where the skirt is strong and smooth (main lobes, not between sidelobes).
    strong = (lo > -120.0) & (hi - lo < 3.0)
    missing = strong & (shown < lo - 1.0)
    assert not missing.any(), (window, sa.span, f, sa.frequencies[missing][:3], shown[missing][:3], lo[missing][:3])


@pytest.mark.parametrize("window", ["blackman-harris", "kaiser"])
@pytest.mark.parametrize("span", [100e3, 25e3, 12.5e3, 3e3, 1e3])
def test_the_input_nyquist_zone_leaves_nothing_above_the_floor(window: str, span: float) -> None:
    # A 0 dBFS tone at +-fs/2 (one tone: exp(j pi n)) and 1 Hz inside either
    # edge folds, stage after stage, onto the display's DC.
    for f in (FS / 2, FS / 2 - 1.0, -FS / 2 + 1.0):
        sa = analyser(window, span)
        assert sa.decimation > 1
        shown = max_hold(sa, f)
        assert shown.max() < FLOOR, (window, span, f, sa.decimation, shown.max())


def transition_tones(sa: SpectrumAnalyser) -> Floats:
    """Tones from just inside each display edge out past fs_out / 2 (where
    the last half-band's images start), geometric in their distance."""
    edge = sa.span / 2
    d = np.geomspace(sa.rbw / 3, max(sa.fs_out, 2 * sa.rbw), 9)
    out = np.concatenate([edge - sa.rbw / 2 + np.zeros(1), edge + d])
    out = out[out < FS / 2]
    return np.concatenate([out, -out])


@pytest.mark.parametrize("window", list(WINDOWS))
@pytest.mark.parametrize("span", [200e3, 12.5e3])
def test_tones_through_the_transition_band_show_no_more_than_a_full_rate_analyser(window: str, span: float) -> None:
    sa = analyser(window, span)
    for f in transition_tones(sa):
        sa.reset()
        check(window, sa, float(f))


@pytest.mark.parametrize("window", ["blackman-harris", "kaiser", "hann"])
def test_an_off_centre_display_keeps_the_floor(window: str) -> None:
    # The display near the band edge: the chain's bands move with the mix.
    span = 50e3
    sa = analyser(window, span, centre=FS / 2 - span / 2 - 20e3)
    for f in (FS / 2 - 1.0, sa.centre + span / 2 + 3 * sa.rbw, sa.centre - span / 2 - 7 * sa.rbw, -FS / 4):
        sa.reset()
        check(window, sa, float(f))
