"""The measurement-grade analyser's chain against a full-rate float64 analyser
(full_rate_reference.py).

A decimating analyser may show less than a full-rate analyser with the same
window (its chain removes what lies far outside the span), never more: at
every display point the max hold stays within 1.5 dB of the full-rate
reading or below -137 dBc, and where the full-rate skirt of a tone near
the span is strong (above -120 dBc, on a main lobe) the display shows it within 1 dB.
"""

from __future__ import annotations

from typing import Tuple

import numpy as np
import numpy.typing as npt
import pytest

import full_rate_reference as ref
from quenra import SpectrumAnalyser

FS = 2.048e6
FLOOR = -140.0
ABOVE_DB = 1.5
NEAR_FLOOR_TOP = -137.0
WINDOWS = ["rect", "hann", "blackman-harris", "flattop", "gaussian", "kaiser"]
Floats = npt.NDArray[np.float64]


def reference(window: str, sa: SpectrumAnalyser, f: float) -> Tuple[Floats, Floats]:
    return ref.reading(window, sa.frequencies, f, FS, sa.fs_out, sa.segment)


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


@pytest.mark.parametrize("window", WINDOWS)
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
