#!/usr/bin/env python3
"""Measures what each engine guarantees at fs 2.048 MS/s, span 200 kHz, with
known signals: image rejection (a full-scale tone outside the span, the
strongest level it leaves inside), flatness (a tone swept across the span,
spread of its peak reading), spur-free range (a -6 dBFS tone inside the span,
the strongest level outside its main lobe) and the zero-input floor.

usage: engine_guarantees.py     (prints a Markdown table; about a minute)
"""
import numpy as np

from quenra import SpectrumAnalyser
from quenra.analyzer import Specan

FS, SPAN = 2.048e6, 200e3


def tone(f, n, amp=1.0):
    k = np.arange(n, dtype=np.float64)
    return (amp * np.exp(2j * np.pi * f / FS * k + 0.3j)).astype(np.complex64)


class Engine:
    def __init__(self, name, make, freqs):
        self.name, self.make, self.freqs = name, make, freqs

    def frame(self, x):
        a = self.make()
        try:
            if isinstance(a, SpectrumAnalyser):
                return a.execute(x)[-1].astype(np.float64)
            frames = [f for f in (a.execute(x[i:i + 65536]) for i in range(0, x.size, 65536)) if f is not None]
            return frames[-1].astype(np.float64)
        finally:
            (a.close if isinstance(a, SpectrumAnalyser) else a.destroy)()


def specan(window="kaiser", rbw=700.0):
    return lambda: Specan(FS, SPAN, rbw, window=window)


def specan_freqs():
    s = Specan(FS, SPAN, 700.0)
    half = s.display_size // 2
    return (np.arange(s.display_size) - half) * s.fs_out / s.nfft


def analyser(**kw):
    return lambda: SpectrumAnalyser(FS, span=SPAN, rbw=1e3, **kw)


N = 1 << 19
outside = np.concatenate([np.linspace(SPAN / 2 + 10e3, FS / 2 - 1e3, 60), -np.linspace(SPAN / 2 + 10e3, FS / 2 - 1e3, 60)])
inside = np.linspace(-0.49 * SPAN, 0.49 * SPAN, 41)


def measure(e, flat_engine):
    image = max(e.frame(tone(f, N)).max() for f in outside)
    readings = [flat_engine.frame(tone(f, N, 0.5)).max() + 6.0206 for f in inside]
    spur = -1e9
    for f in (-77.7e3, 12.345e3, 61e3):
        fr = e.frame(tone(f, N, 0.5))
        away = np.abs(e.freqs - f) > 12e3
        spur = max(spur, fr[away].max() - fr.max())
    zero = e.frame(np.zeros(N, np.complex64)).max()
    return image, max(readings) - min(readings), spur, zero


rows = [
    ("analyser, Kaiser beta 20 (the chain alone)",
     Engine("a", analyser(window="kaiser", kaiser_beta=20.0), SpectrumAnalyser(FS, span=SPAN, rbw=1e3, window="kaiser",
                                                                               kaiser_beta=20.0).frequencies),
     Engine("a", analyser(window="flattop"), None)),
    ("analyser, default Blackman-Harris",
     Engine("a", analyser(), SpectrumAnalyser(FS, span=SPAN, rbw=1e3).frequencies),
     Engine("a", analyser(window="flattop"), None)),
    ("specan (design), Kaiser rbw 700", Engine("s", specan(), specan_freqs()), Engine("s", specan(), None)),
]
print("| engine | worst level inside the span from a 0 dBFS tone outside | flatness (peak spread across the span) "
      "| spur-free range, -6 dBFS tone | all-zero input |")
print("|---|---|---|---|---|")
for label, e, flat in rows:
    image, spread, spur, zero = measure(e, flat)
    print(f"| {label} | {image:.1f} dBc | {spread:.3f} dB | {-spur:.1f} dB | {zero:.1f} dBFS |")
