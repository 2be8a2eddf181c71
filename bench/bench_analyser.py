#!/usr/bin/env python3
"""quenra.SpectrumAnalyser from Python against the SciPy pipeline a user would
write for the same span and resolution: NumPy mixing with a running phase,
scipy.signal.resample_poly down to the analyser's output rate (Kaiser beta 5,
SciPy's default), then scipy.signal.welch with a Blackman-Harris window at
the analyser's segment length and overlap, dB and the crop to the span. Both
at 20 random centres (within the band the span allows), input walked through
a buffer larger than the caches.

usage: bench_analyser.py OUT.json   (writes Google-Benchmark-shaped JSON)
"""
import json
import sys

import numpy as np
import scipy.signal

from quenra import SpectrumAnalyser

FS = 2.048e6
BLOCK = 65536
DRAM_SAMPLES = 1 << 25
SETTINGS = [(200e3, 1e3, "span200k rbw1k"), (1e6, 1e3, "span1M rbw1k"), (200e3, 100.0, "span200k rbw100")]

sys.path.insert(0, __file__.rsplit("/", 1)[0])
from bench_specan import DramInput, best_rate  # noqa: E402


def centers(span):
    rng = np.random.default_rng(7)
    return [float(round(c)) for c in rng.uniform(-1, 1, 20) * (FS / 2 - span / 2) * 0.999]


class ScipyPipeline:
    def __init__(self, sa, center):
        self.decim = sa.decimation
        self.fs_out = sa.fs_out
        self.nperseg = sa.segment
        self.noverlap = sa.segment - sa.hop // sa.decimation
        self.nfft = sa.nfft
        self.w = -2.0 * np.pi * center / FS
        self.lo_block = np.exp(1j * self.w * np.arange(BLOCK)).astype(np.complex64)
        self.phase = 0.0
        self.keep = sa.points

    def __call__(self, x):
        mixed = x * (self.lo_block * np.complex64(np.exp(1j * self.phase)))
        self.phase = (self.phase + self.w * len(x)) % (2.0 * np.pi)
        y = scipy.signal.resample_poly(mixed, 1, self.decim) if self.decim > 1 else mixed
        _, p = scipy.signal.welch(y, fs=self.fs_out, window="blackmanharris", nperseg=self.nperseg,
                                  noverlap=self.noverlap, nfft=self.nfft, return_onesided=False,
                                  detrend=False, average="mean")
        db = 10.0 * np.log10(np.maximum(np.fft.fftshift(p), 1e-20))
        mid = len(db) // 2
        return db[mid - self.keep // 2: mid + self.keep // 2 + 1].astype(np.float32)


def main(out_path):
    rng = np.random.default_rng(1)
    x = ((rng.standard_normal(DRAM_SAMPLES, np.float32) + 1j * rng.standard_normal(DRAM_SAMPLES, np.float32))
         * np.float32(0.3)).astype(np.complex64)
    results = []
    for span, rbw, name in SETTINGS:
        op = f"SpectrumAnalyser {name} (Python)"
        worst = None
        for center in centers(span):
            src = DramInput(x)
            sa = SpectrumAnalyser(FS, span=span, rbw=rbw, center=center)
            q = best_rate(lambda: sa.execute(src.next()), BLOCK)
            peer = best_rate(lambda p=ScipyPipeline(sa, center): p(src.next()), BLOCK)
            tag = f"@{BLOCK}#{int(center)}"
            results.append({"name": f"quenra:{op}{tag}", "run_type": "iteration", "items_per_second": q})
            results.append({"name": f"scipy:{op}{tag}", "run_type": "iteration", "items_per_second": peer})
            worst = q / peer if worst is None else min(worst, q / peer)
        print(f"  {name}: smallest SpectrumAnalyser / SciPy ratio over the centres {worst:.1f}x")
    with open(out_path, "w") as f:
        json.dump({"benchmarks": results}, f, indent=1)


if __name__ == "__main__":
    main(sys.argv[1])
