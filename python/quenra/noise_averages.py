"""How many independent noise powers one trace value of the analyser engine
holds, for the noise marker's bias correction.

A trace value is a power mean over overlapping frames (``navg``, or the whole
power-averaged trace) and, with the rms detector, over the neighbouring bins
of one display point. Overlapping windows and zero-padded bins are correlated,
so the value is not a mean of that many independent powers: for white
complex Gaussian noise its spread is that of a Gamma variable with

    K = N^2 / sum over pairs (a, b) of |rho_ab|^2,

N the powers averaged and rho_ab the correlation of the complex bin values a
and b, which the window alone fixes (the analyser's chain is flat). K is what
a log-average's and a median's bias depend on (see
:func:`quenra.measure.noise_bias_db`); a power mean needs no correction.
"""

from __future__ import annotations

import math

import numpy as np
import numpy.typing as npt

FloatArray = npt.NDArray[np.float64]


def analyser_window(name: str, n: int, kaiser_beta: float = 18.0) -> FloatArray:
    """The analyser's periodic window of length n, in float64 (its closed forms).

    Raises
    ------
    ValueError
        For a window name the analyser does not have.
    """
    x = 2.0 * np.pi * np.arange(n) / n
    if name == "rect":
        return np.ones(n)
    if name == "hann":
        return 0.5 - 0.5 * np.cos(x)
    if name == "blackman-harris":
        return 0.35875 - 0.48829 * np.cos(x) + 0.14128 * np.cos(2 * x) - 0.01168 * np.cos(3 * x)
    if name == "flattop":
        return (0.21557895 - 0.41663158 * np.cos(x) + 0.277263158 * np.cos(2 * x)
                - 0.083578947 * np.cos(3 * x) + 0.006947368 * np.cos(4 * x))
    if name == "kaiser":
        r = 2.0 * np.arange(n) / n - 1.0
        return np.asarray(np.i0(kaiser_beta * np.sqrt(np.maximum(1.0 - r * r, 0.0))) / np.i0(kaiser_beta),
                          dtype=np.float64)
    if name == "gaussian":
        d = (np.arange(n) - 0.5 * n) / (0.125 * n)
        return np.exp(-0.5 * d * d)
    raise ValueError(f"no analyser window {name!r}")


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
