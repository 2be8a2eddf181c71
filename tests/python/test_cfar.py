"""The detector against theory: its false-alarm rate on noise-only planes
(exponential and Gamma cells, white and with a 20 dB slope, and the
analyser's own frames of white noise), its closed form and its
ordered-statistic integral against SciPy, and its detection probability at
the SNR theory gives for Pd = 0.9.

Monte Carlo counts are checked against the expected count pfa x cells with
five binomial standard deviations (seeds fixed); the runs with 1e-6 and
1e-7 over 1e8 cells are bench/soak work (bench/bench_cfar_soak.py).
"""

from __future__ import annotations

import math

import numpy as np
import pytest
import scipy.integrate
import scipy.optimize
import scipy.special
import scipy.stats

from quenra.measurements import detection
from quenra.engines.spectrum_analyser import SpectrumAnalyserCore

BINS = 256


def gamma_plane(rng: np.random.Generator, frames: int, k: float, mean: np.ndarray | float = 1.0) -> np.ndarray:
    """frames x BINS cells, each a mean of k unit exponentials times `mean`."""
    return rng.gamma(k, 1.0 / k, size=(frames, BINS)) * mean


def count_hits(cfar: detection.Cfar, planes) -> tuple[int, int]:
    """Hits and cells over planes fed one after another (each flushed)."""
    hits = cells = 0
    for p in planes:
        h, _ = cfar.detect(p)
        hits += int(h.sum())
        cells += h.size
    return hits, cells


def assert_rate(hits: int, cells: int, pfa: float) -> None:
    expected = pfa * cells
    spread = 5.0 * math.sqrt(expected * (1 - pfa))
    assert abs(hits - expected) <= spread, f"{hits} hits, {expected:.1f} expected (+-{spread:.1f})"


# pfa, frames per plane, planes: about 300 expected false alarms each.
RATE_CASES = [(1e-3, 1200, 1), (1e-4, 3000, 4), (1e-5, 4000, 30)]


# The ordered statistic at 1e-5 and below runs in the soak script (its
# 3e7 cells take half a minute).
@pytest.mark.parametrize("method,pfa,frames,planes", [("ca", *c) for c in RATE_CASES] +
                         [("os", *c) for c in RATE_CASES if c[0] >= 1e-4])
@pytest.mark.parametrize("k", [1.0, 4.0])
def test_false_alarm_rate_on_white_noise(method: str, k: float, pfa: float, frames: int, planes: int) -> None:
    rng = np.random.default_rng(31 + int(k) + int(-math.log10(pfa)))
    with detection.Cfar(BINS, detection.CfarSettings(method=method, pfa=pfa, cell_averages=k)) as c:
        hits, cells = count_hits(c, (gamma_plane(rng, frames, k) for _ in range(planes)))
    assert_rate(hits, cells, pfa)


@pytest.mark.parametrize("method", ["ca", "os"])
@pytest.mark.parametrize("pfa", [1e-3, 1e-4])
def test_false_alarm_rate_on_a_20_db_slope_within_a_factor_of_two(method: str, pfa: float) -> None:
    rng = np.random.default_rng(7)
    slope = 10.0 ** (2.0 * np.arange(BINS) / (BINS - 1))  # 20 dB across the band
    frames = int(300 / pfa / BINS)
    with detection.Cfar(BINS, detection.CfarSettings(method=method, pfa=pfa)) as c:
        hits, cells = count_hits(c, [gamma_plane(rng, frames, 1.0, slope)])
    assert 0.5 * pfa * cells <= hits <= 2.0 * pfa * cells, (hits, pfa * cells)


def test_false_alarm_rate_on_the_analysers_frames_of_white_noise() -> None:
    # Rect window, no overlap, no padding: each bin of each frame an
    # independent exponential power.
    fs = 1.024e6
    core = SpectrumAnalyserCore(fs, rbw=fs / 256, window=0, overlap=0.0)
    rng = np.random.default_rng(11)
    x = ((rng.standard_normal(2_000_000) + 1j * rng.standard_normal(2_000_000)) / math.sqrt(2)).astype(np.complex64)
    frames = core.max_frames(x.size)
    points = int(np.frombuffer(core.frequencies(), dtype=np.float64).size)
    out = np.zeros(frames * points, np.float32)
    power = np.zeros(frames * points, np.float64)
    got = core.execute_power(x, out, power, np.zeros(frames, np.uint8))
    assert got > 7000
    pfa = 1e-3
    with detection.Cfar(points, detection.CfarSettings(pfa=pfa)) as c:
        hits, _ = c.detect(power[: got * points])
    assert_rate(int(hits.sum()), hits.size, pfa)


def test_cell_averaging_closed_form_against_scipy() -> None:
    # P(X > c Z) for X ~ Gamma(K), Z ~ Gamma(S): integrated by SciPy.
    for alpha, k, s in [(5.0, 1.0, 40.0), (2.5, 3.0, 60.0), (12.0, 1.0, 8.0)]:
        c = alpha * k / s
        ref, _ = scipy.integrate.quad(lambda z: scipy.stats.gamma.pdf(z, s) * scipy.stats.gamma.sf(c * z, k),
                                      0, np.inf, epsabs=0, epsrel=1e-12, limit=400)
        assert detection.ca_false_alarm(alpha, k, s) == pytest.approx(ref, rel=1e-8)


@pytest.mark.parametrize("k", [1.0, 4.0, 0.5 * 7])
@pytest.mark.parametrize("n,rank", [(24, 18), (132, 99), (16, 1), (16, 16)])
def test_ordered_statistic_integral_against_scipy(k: float, n: int, rank: int) -> None:
    # P(X > alpha Y_(rank)) by SciPy's quadrature over the order statistic's
    # density, and for K = 1 the product form prod (n - j) / (n - j + alpha).
    dist = scipy.stats.gamma(k)
    log_c = scipy.special.gammaln(n + 1) - scipy.special.gammaln(rank) - scipy.special.gammaln(n - rank + 1)
    for alpha in (0.5, 3.0, 8.0):
        def integrand(y: float) -> float:
            log_f = log_c + dist.logpdf(y)
            log_f += (rank - 1) * dist.logcdf(y) if rank > 1 else 0.0
            log_f += (n - rank) * dist.logsf(y) if rank < n else 0.0
            return float(np.exp(log_f) * dist.sf(alpha * y))

        mean = dist.ppf(rank / (n + 1))
        ref = sum(scipy.integrate.quad(integrand, lo, hi, epsabs=0, epsrel=1e-11, limit=400)[0]
                  for lo, hi in [(0, mean), (mean, np.inf)])
        got = detection.os_false_alarm(alpha, k, n, rank)
        assert got == pytest.approx(ref, rel=1e-6, abs=1e-21)  # the detector's pfa is at least 1e-15
        if k == 1.0:
            assert got == pytest.approx(math.prod((n - j) / (n - j + alpha) for j in range(rank)), rel=1e-9)


def _pd_noise_like(snr: float, alpha: float, k: float, s: float) -> float:
    # The cell is Gamma(K) with mean 1 + snr: the closed form with c / (1 + snr).
    c = alpha * k / s / (1.0 + snr)
    return float(scipy.special.betainc(s, k, 1.0 / (1.0 + c)))


def _pd_tone(snr: float, alpha: float, n: int) -> float:
    # One bin (K = 1) holding a tone of power snr x noise: 2X ~ ncx2(2, 2 snr);
    # the estimate Z / n ~ Gamma(n, 1 / n).
    return float(scipy.integrate.quad(
        lambda z: scipy.stats.gamma.pdf(z, n, scale=1.0 / n) * scipy.stats.ncx2.sf(2 * alpha * z, 2, 2 * snr),
        0, np.inf, limit=400)[0])


def _plane_with_targets(rng: np.random.Generator, target, frames: int = 930) -> tuple[np.ndarray, np.ndarray]:
    """A unit exponential plane with 1000 targets placed beyond each other's reach."""
    p = rng.exponential(size=(frames, BINS))
    rows, cols = np.meshgrid(np.arange(5, frames - 5, 9), np.arange(12, BINS - 12, 24), indexing="ij")
    rows, cols = rows.ravel()[:1000], cols.ravel()[:1000]
    assert rows.size == 1000
    p[rows, cols] = target(rng, rows.size)
    return p, (rows, cols)


@pytest.mark.parametrize("pfa", [1e-4, 1e-6])
def test_detection_probability_at_the_snr_theory_gives_for_pd_0_9(pfa: float) -> None:
    rng = np.random.default_rng(19)
    with detection.Cfar(BINS, detection.CfarSettings(pfa=pfa)) as c:
        n = c.training_cells
        alpha = c.threshold_factor()
        assert (1 + alpha / n) ** -n == pytest.approx(pfa, rel=1e-9)
        snr_noise = scipy.optimize.brentq(lambda s: _pd_noise_like(s, alpha, 1.0, n) - 0.9, 1e-3, 1e7)
        snr_tone = scipy.optimize.brentq(lambda s: _pd_tone(s, alpha, n) - 0.9, 1e-3, 1e4)
        for target in (lambda r, m: r.exponential(size=m) * (1.0 + snr_noise),
                       lambda r, m: np.abs(math.sqrt(snr_tone) + (r.standard_normal(m) + 1j * r.standard_normal(m))
                                           / math.sqrt(2)) ** 2):
            plane, where = _plane_with_targets(rng, target)
            hits, _ = c.detect(plane)
            pd = hits[where].mean()
            assert abs(pd - 0.9) <= 0.05, pd
