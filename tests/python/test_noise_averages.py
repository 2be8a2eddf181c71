"""Independent powers in a trace value, against closed forms."""

from __future__ import annotations

import math

import numpy as np
import pytest

from quenra import SpectrumAnalyser
from quenra.engines.spectrum_analyser import window_values
from quenra.measurements.noise_averages import equivalent_averages


@pytest.mark.parametrize("frames", [1, 2, 7, 1000])
def test_frames_without_overlap_are_independent(frames):
    assert equivalent_averages(np.ones(64), 64, 64, frames) == pytest.approx(frames)


def test_half_overlapped_hann_frames():
    # Over the shared half, sum w[n] w[n + N/2] = (1/4) sum sin^2 = N/16, and
    # sum w^2 = 3N/8: amplitude correlation 1/6 (the textbook 16.7 %), power 1/36.
    w = window_values("hann", 256)
    assert equivalent_averages(w, 128, 256, 2) == pytest.approx(4 / (2 + 2 / 36), rel=1e-9)
    # Three frames: neighbours correlate, frames two apart do not touch.
    assert equivalent_averages(w, 128, 256, 3) == pytest.approx(9 / (3 + 4 / 36), rel=1e-9)


def test_adjacent_bins_of_a_zero_padded_rectangle():
    n = 100
    rho2 = 1 / (n * math.sin(math.pi / (2 * n))) ** 2  # |sum e^{i pi u / n}|^2 / n^2
    assert equivalent_averages(np.ones(n), n, 2 * n, 1, 2) == pytest.approx(4 / (2 + 2 * rho2), rel=1e-9)


@pytest.mark.parametrize("window", ["rect", "hann", "blackman-harris", "flattop", "kaiser", "gaussian"])
def test_windows_are_the_analysers(window):
    """The window the library reports is the textbook one (SciPy's periodic
    form), and the analyser's realised noise bandwidth follows from it."""
    from scipy.signal import get_window

    sa = SpectrumAnalyser(1e6, span=500e3, rbw=2e3, window=window)
    w = window_values(window, sa.segment)
    n = sa.segment
    spec = {"rect": "boxcar", "hann": "hann", "blackman-harris": "blackmanharris", "flattop": "flattop",
            "kaiser": ("kaiser", 18.0), "gaussian": ("gaussian", 0.125 * n)}[window]
    assert np.allclose(w, get_window(spec, n, fftbins=True), rtol=2e-7, atol=1e-7)
    assert sa.fs_out * np.sum(w**2) / np.sum(w) ** 2 == pytest.approx(sa.rbw, rel=1e-6)


def test_log_bias_of_independent_powers_is_the_gamma_law():
    from scipy.special import digamma

    from quenra.measurements.noise_averages import log_bias_db

    for k in (1, 2, 5):
        want = 10 * math.log10(math.e) * (digamma(k) - math.log(k))  # -2.507 dB for one power
        assert log_bias_db(np.ones(32), 32, 32, k) == pytest.approx(want, abs=1e-9)


def test_log_bias_of_two_correlated_powers_in_closed_form():
    """Two adjacent bins of a zero-padded rectangle: V = (l1 E1 + l2 E2), l = (1 +- |rho|) / 2,
    E[ln V] = (l1 ln l1 - l2 ln l2) / (l1 - l2) - gamma."""
    from quenra.measurements.noise_averages import log_bias_db

    n = 50
    rho = 1 / (n * math.sin(math.pi / (2 * n)))
    l1, l2 = (1 + rho) / 2, (1 - rho) / 2
    want = 10 * math.log10(math.e) * ((l1 * math.log(l1) - l2 * math.log(l2)) / (l1 - l2) - np.euler_gamma)
    assert log_bias_db(np.ones(n), n, 2 * n, 1, 2) == pytest.approx(want, abs=1e-6)
