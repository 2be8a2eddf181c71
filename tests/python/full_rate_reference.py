"""A full-rate float64 analyser's reading of a tone, independent of quenra:
the window's transform, computed from a 2^18-point sampling of the same
shape (periodic windows, as SciPy defines them), read at each display
point's offset from the tone. Used by the tests and by bench/chain_floor.py.
"""

from __future__ import annotations

from functools import lru_cache
from typing import Tuple

import numpy as np
import numpy.typing as npt
from scipy.ndimage import maximum_filter1d, minimum_filter1d
from scipy.signal import get_window

REF_POINTS = 1 << 18
PAD = 8
Floats = npt.NDArray[np.float64]


def scipy_window(window: str, n: int, beta: float = 20.0) -> Floats:
    spec = {
        "rect": "boxcar",
        "hann": "hann",
        "blackman-harris": "blackmanharris",
        "flattop": "flattop",
        "gaussian": ("gaussian", n / 8),
        "kaiser": ("kaiser", beta),
    }[window]
    return np.asarray(get_window(spec, n), dtype=np.float64)


@lru_cache(maxsize=None)
def window_skirt(window: str, beta: float = 20.0) -> Tuple[Floats, Floats]:
    """|W|^2 / W(0)^2 on a grid of 1/PAD window bins: its envelope over
    +-1.5 bins (the display's window, sampled at fs_out, moves the
    sidelobes' cancellations near -140 dBc by a dB or so), and its smallest
    value over +-0.5 bin."""
    w = scipy_window(window, REF_POINTS, beta)
    power = np.abs(np.fft.fft(w, PAD * REF_POINTS)[: PAD * REF_POINTS // 2]) ** 2 / w.sum() ** 2
    return maximum_filter1d(power, 3 * PAD + 1), minimum_filter1d(power, PAD + 1)


def reading(window: str, freqs: Floats, f: float, fs: float, fs_out: float, segment: int,
            beta: float = 20.0) -> Tuple[Floats, Floats]:
    """Full-rate readings (dBc) at freqs of a tone at f, for an analyser whose
    window spans segment samples at fs_out: the envelope and the smallest
    value near each point."""
    hi, lo = window_skirt(window, beta)
    # The full-rate transform is periodic in fs: offsets wrap there, and an
    # edge step's 1/k skirt rises towards fs/2 by pi x / sin(pi x).
    x = np.abs(np.abs((freqs - f) / fs + 0.5) % 1.0 - 0.5)
    k = x * fs * segment / fs_out  # window bins
    # Beyond a quarter of the reference's length the skirt is carried on at
    # 6 dB per octave (the slowest decay, an edge step's): an upper bound.
    reach = REF_POINTS / 4
    kk = np.minimum(k, reach)
    idx = np.round(kk * PAD).astype(np.int64)
    xs = np.maximum(x, 1e-12)
    rise = 20 * np.log10(np.pi * xs / np.sin(np.pi * xs)) + 20 * np.log10(kk / np.maximum(k, 1e-12))
    return 10 * np.log10(hi[idx] + 1e-300) + rise, np.where(k > reach, -400.0, 10 * np.log10(lo[idx] + 1e-300))
