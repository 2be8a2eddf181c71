#!/usr/bin/env python3
"""Specan from Python against the pipeline a NumPy/SciPy user would write for
the same span and resolution: NumPy mixing with a precomputed block oscillator and a running phase, decimation by
8 (scipy.signal.resample_poly, or scipy.signal.decimate with its FIR), then
scipy.signal.welch with a Kaiser window, dB conversion and the central crop.
Both run at 20 random centres and the power-of-two ones, on input walked
through a buffer larger than the caches.

usage: bench_specan.py OUT.json   (writes Google-Benchmark-shaped JSON)
"""
import json
import sys
import time

import numpy as np
import scipy.signal

from quenra.analyzer import Specan

FS, SPAN = 2.048e6, 200e3
BLOCK = 65536
DRAM_SAMPLES = 1 << 25  # 256 MiB of complex64
DECIM = 8
FS_OUT = FS / DECIM


def sweep_centres():
    rng = np.random.default_rng(7)
    return [float(round(c)) for c in rng.uniform(-900e3, 900e3, 20)] + [8e3, 16e3, 32e3, 64e3, 128e3]


class DramInput:
    """Successive BLOCK-sample views of one buffer larger than the caches."""

    def __init__(self, x):
        self.x, self.pos = x, 0

    def next(self):
        v = self.x[self.pos:self.pos + BLOCK]
        self.pos = (self.pos + BLOCK) % len(self.x)
        return v


def best_rate(fn, samples, min_time=0.2, repeats=3):
    """Best samples/s over a few timed runs of fn() (a shared machine adds noise, never speed)."""
    fn()  # warm-up: first-call allocations, plan caches
    best = 0.0
    for _ in range(repeats):
        calls, start = 0, time.perf_counter()
        while True:
            fn()
            calls += 1
            elapsed = time.perf_counter() - start
            if elapsed >= min_time / repeats:
                break
        best = max(best, calls * samples / elapsed)
    return best


class NumpyPipeline:
    def __init__(self, rbw, method, center):
        self.nperseg = 1
        while self.nperseg < FS_OUT / rbw:
            self.nperseg *= 2
        self.method = method
        self.phase = 0.0
        self.w = -2.0 * np.pi * center / FS
        # The oscillator for one block, computed once; each call rotates it by
        # the running phase (one complex scalar) instead of calling exp per sample.
        self.lo_block = np.exp(1j * self.w * np.arange(BLOCK)).astype(np.complex64)
        self.display = int(round(SPAN / FS_OUT * self.nperseg))

    def __call__(self, x):
        mixed = x * (self.lo_block * np.complex64(np.exp(1j * self.phase)))
        self.phase = (self.phase + self.w * len(x)) % (2.0 * np.pi)
        if self.method == "resample_poly":
            y = scipy.signal.resample_poly(mixed, 1, DECIM)
        else:
            y = scipy.signal.decimate(mixed, DECIM, ftype="fir")
        _, p = scipy.signal.welch(y, fs=FS_OUT, window=("kaiser", 10.0), nperseg=self.nperseg,
                                  return_onesided=False, detrend=False)
        db = 10.0 * np.log10(np.maximum(np.fft.fftshift(p), 1e-20))
        mid = len(db) // 2
        return db[mid - self.display // 2: mid + self.display // 2 + 1].astype(np.float32)


def main(out_path):
    rng = np.random.default_rng(1)
    x = ((rng.standard_normal(DRAM_SAMPLES, np.float32) + 1j * rng.standard_normal(DRAM_SAMPLES, np.float32))
         * np.float32(0.3)).astype(np.complex64)
    results = []
    for rbw in (500.0, 300.0):
        op = f"Specan.execute rbw{rbw:g} (Python)"
        worst = None
        for center in sweep_centres():
            src = DramInput(x)
            s = Specan(FS, SPAN, rbw, center=center, window="kaiser")
            q = best_rate(lambda: s.execute(src.next()), BLOCK)
            peers = {m: best_rate(lambda p=NumpyPipeline(rbw, m, center): p(src.next()), BLOCK)
                     for m in ("resample_poly", "decimate")}
            best = max(peers.values())
            tag = f"@{BLOCK}#{int(center)}"
            results.append({"name": f"quenra:{op}{tag}", "run_type": "iteration", "items_per_second": q})
            results.append({"name": f"numpy:{op}{tag}", "run_type": "iteration", "items_per_second": best})
            worst = q / best if worst is None else min(worst, q / best)
        print(f"  rbw {rbw:g}: smallest Specan / NumPy-SciPy ratio over the centres {worst:.1f}x")
    with open(out_path, "w") as f:
        json.dump({"benchmarks": results}, f, indent=1)


if __name__ == "__main__":
    main(sys.argv[1])
