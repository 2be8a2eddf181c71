"""How many independent noise powers one trace value of the analyser engine
holds, for the noise marker's bias correction.

A trace value is a power mean over overlapping frames (``navg``, or the whole
power-averaged trace) and, with the rms detector, over the neighbouring bins
of one display point. Overlapping windows and zero-padded bins are correlated,
so the value is not a mean of that many independent powers: for white
complex Gaussian noise its spread is that of a Gamma variable with::

    K = N^2 / sum over pairs (a, b) of |rho_ab|^2,

N the powers averaged and rho_ab the correlation of the complex bin values a
and b, which the window alone fixes (the analyser's chain is flat). K is what
a median's bias depends on (see :func:`quenra.measurements.measure.noise_bias_db`); a
power mean needs no correction. A log-average's bias is computed exactly
(:func:`log_bias_db`): for correlated bins the Gamma law with that K would
overstate it by up to 0.25 dB.
"""

from __future__ import annotations

import math

import numpy as np
import numpy.typing as npt

FloatArray = npt.NDArray[np.float64]


def equivalent_averages(window: FloatArray, hop: int, nfft: int, frames: int, bins: int = 1) -> float:
    """K of a power mean over `frames` consecutive frames (frame starts `hop`
    samples apart) and `bins` adjacent bins of an `nfft`-point transform.

    Parameters
    ----------
    window : ndarray
        The analysis window (the segment's length).
    hop : int
        Samples between frame starts (>= 1), at the transform's rate.
    nfft : int
        Transform length (>= the window's length; longer is zero padding).
    frames, bins : int
        Frames and bins averaged (>= 1).

    Returns
    -------
    float
        Between 1 and frames * bins; frames * bins when nothing overlaps.
    """
    w = np.asarray(window, dtype=np.float64)
    length = w.size
    if hop < 1 or frames < 1 or bins < 1 or nfft < length or length < 1:
        raise ValueError("hop, frames and bins must be at least 1, and nfft at least the window's length")
    norm = float(np.sum(w * w))
    lags = np.arange(-(bins - 1), bins)
    total = 0.0
    reach = min(frames - 1, (length - 1) // hop)
    for d in range(-reach, reach + 1):
        shift = abs(d) * hop
        prod = w[shift:] * w[: length - shift]
        spectrum = np.fft.fft(prod, nfft)
        rho2 = np.abs(spectrum[lags % nfft]) ** 2 / norm**2
        total += (frames - abs(d)) * float(np.sum((bins - np.abs(lags)) * rho2))
    n = float(frames * bins)
    return max(1.0, min(n, n * n / total)) if total > 0 and math.isfinite(total) else n


#: Above this many powers in a value the Gamma law with
#: :func:`equivalent_averages` is used (its log-bias error is then far
#: below 0.01 dB); at or below it the bias is computed exactly.
EXACT_LIMIT = 256


def log_bias_db(window: FloatArray, hop: int, nfft: int, frames: int, bins: int = 1) -> float:
    """Bias of a log-average of values that are power means over `frames`
    overlapping frames and `bins` adjacent bins, for white complex Gaussian
    noise: 10 log10(e) (E[ln V] - ln E[V]), dB.

    Exact for up to EXACT_LIMIT powers: V is sum_i lambda_i E_i with E_i
    independent unit exponentials and lambda_i the eigenvalues of the
    covariance of the complex bin values (windows and bins correlate), and
    E[ln V] = integral over t > 0 of (exp(-t) - prod_i 1 / (1 + lambda_i t)) / t
    when sum lambda_i = 1. Beyond, the Gamma law of :func:`equivalent_averages`.
    """
    import scipy.integrate
    import scipy.special

    w = np.asarray(window, dtype=np.float64)
    length = w.size
    count = frames * bins
    if count > EXACT_LIMIT:
        k = equivalent_averages(w, hop, nfft, frames, bins)
        return float(10 * math.log10(math.e) * (scipy.special.digamma(k) - math.log(k)))
    # Cov(X[j, q], X[j + d, q']) = exp(-2 pi i q' d hop / nfft) * sum_u p_d[u] exp(-2 pi i (q - q') u / nfft)
    # with p_d[u] = w[u] w[u - d hop]: one transform per lag, O(nfft) memory.
    cov = np.zeros((count, count), dtype=np.complex128)
    q = np.arange(bins)
    diff = (q[:, None] - q[None, :]) % nfft
    for d in range(-(frames - 1), frames):
        shift = abs(d) * hop
        if shift >= length:
            continue
        if d >= 0:
            prod, start = w[shift:] * w[: length - shift], shift
        else:
            prod, start = w[: length - shift] * w[shift:], 0
        spectrum = np.fft.fft(prod, nfft) * np.exp(-2j * np.pi * np.arange(nfft) * start / nfft)
        block = spectrum[diff] * np.exp(-2j * np.pi * q[None, :] * d * hop / nfft)
        for j in range(max(0, -d), min(frames, frames - d)):
            cov[j * bins:(j + 1) * bins, (j + d) * bins:(j + d + 1) * bins] = block
    lam = np.linalg.eigvalsh(cov)
    lam = np.clip(lam, 0.0, None)
    lam = lam[lam > 1e-12 * lam.max()] / lam.sum()

    def integrand(t: float) -> float:
        return float((math.exp(-t) - np.prod(1.0 / (1.0 + lam * t))) / t) if t > 0 else 0.0

    head, _ = scipy.integrate.quad(integrand, 0.0, 1.0, limit=200)
    tail, _ = scipy.integrate.quad(integrand, 1.0, math.inf, limit=200)
    return float(10 * math.log10(math.e) * (head + tail))
