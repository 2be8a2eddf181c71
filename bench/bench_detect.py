#!/usr/bin/env python3
"""Detection and zero span against the analyser and against SciPy, in one run.

- The analyser's frames (2.048 MS/s, RBW 10 kHz, Blackman-Harris) per input
  sample, then the library's detector (cell averaging, and the ordered
  statistic) over those frames, and the emission table of their hits: the
  detector's share of the analyser's time. Beside it the same
  cell-averaging detector in SciPy (scipy.ndimage sums over the window and
  the guard, the same factor).
- Zero span at 2.048 MS/s (a 200 kHz and a 20 kHz channel) in samples per
  second, against NumPy mixing and scipy.signal.upfirdn with the same taps
  and decimation.

usage: bench_detect.py OUT.json   (writes Google-Benchmark-shaped JSON)
"""
import json
import math
import sys
import time

import numpy as np
import scipy.ndimage
import scipy.signal

from quenra.analyzer import SpectrumAnalyserCore
from quenra.measurements import detection, emissions, zero_span

FS = 2.048e6


def best_time(fn, repeats=3):
    fn()
    best = math.inf
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def scipy_ca(plane, cfg, factor):
    """Cell averaging in SciPy: window sum less guard sum over the counts, edges by counting present cells."""
    wt, wf = cfg.guard_frames + cfg.train_frames, cfg.guard_bins + cfg.train_bins
    outer = np.ones((2 * wt + 1, 2 * wf + 1))
    guard = np.zeros_like(outer)
    guard[cfg.train_frames:cfg.train_frames + 2 * cfg.guard_frames + 1,
          cfg.train_bins:cfg.train_bins + 2 * cfg.guard_bins + 1] = 1
    train = outer - guard
    s = scipy.ndimage.correlate(plane, train, mode="constant")
    n = scipy.ndimage.correlate(np.ones_like(plane), train, mode="constant")
    return plane > factor * s / n


def main(out_path):
    rng = np.random.default_rng(1)
    n = 1 << 22
    x = ((rng.standard_normal(n, np.float32) + 1j * rng.standard_normal(n, np.float32)) * 0.01).astype(np.complex64)
    results = []

    core = SpectrumAnalyserCore(FS, rbw=10e3)
    frames = core.max_frames(n)
    out = np.zeros(frames * core.points, np.float32)
    power = np.zeros(frames * core.points, np.float64)

    def analyse():
        core.reset()
        core.execute_power(x, out, power, np.zeros(frames, np.uint8))

    t_analyser = best_time(analyse)
    plane = power.reshape(frames, core.points)
    spacing = float(np.diff(np.frombuffer(core.frequencies(), np.float64)[:2])[0])
    results.append({"name": "quenra:analyser frames (rbw 10k)@0", "run_type": "iteration", "items_per_second": n / t_analyser})
    for method in ("ca", "os"):
        st = detection.sized(detection.CfarSettings(method=method), core.rbw, spacing, core.segment,
                             core.hop // core.decimation, core.points)
        with detection.Cfar(core.points, st) as c:
            t_cfar = best_time(lambda: c.detect(plane), repeats=1 if method == "os" else 3)
            hits, _ = c.detect(plane)
            cfg = c.config
            factor = c.threshold_factor()
        t_table = best_time(lambda: emissions.group(emissions.Hits.from_plane(hits, plane, 0)))
        results.append({"name": f"quenra:cfar {method} over the analyser's frames@0", "run_type": "iteration",
                        "items_per_second": n / t_cfar})
        print(f"  cfar {method}: {100 * t_cfar / t_analyser:.1f} % of the analyser's time, the table's grouping "
              f"{100 * t_table / t_analyser:.2f} % ({plane.size} cells, {int(hits.sum())} hits)")
        if method == "ca":
            t_scipy = best_time(lambda: scipy_ca(plane, cfg, factor))
            results.append({"name": "scipy:cfar ca over the analyser's frames@0", "run_type": "iteration",
                            "items_per_second": n / t_scipy})
            print(f"  cfar ca: quenra {t_cfar * 1e3:.1f} ms, SciPy {t_scipy * 1e3:.1f} ms")

    for bw in (200e3, 20e3):
        z = zero_span.ZeroSpan(FS, 300e3, bw)
        t_z = best_time(lambda: z.execute(x))
        # The same design: a Kaiser-windowed sinc of the same length, cutoff and attenuation.
        f_pass = bw / 2 / FS
        taps = scipy.signal.firwin(z.taps, f_pass * (1 + 0.25 / 2) * 2, window=("kaiser", scipy.signal.kaiser_beta(110)))
        lo = np.exp(-2j * np.pi * 300e3 / FS * np.arange(n)).astype(np.complex64)

        def peer():
            y = scipy.signal.upfirdn(taps, x * lo, down=z.decimation)
            return (y.real ** 2 + y.imag ** 2)

        t_peer = best_time(peer)
        name = f"zero span {int(bw / 1e3)} kHz channel@0"
        results.append({"name": f"quenra:{name}", "run_type": "iteration", "items_per_second": n / t_z})
        results.append({"name": f"scipy:{name}", "run_type": "iteration", "items_per_second": n / t_peer})
        print(f"  zero span {bw:g} Hz ({z.taps} taps, decimation {z.decimation}): quenra {n / t_z / 1e6:.1f} Msps, "
              f"SciPy {n / t_peer / 1e6:.1f} Msps")
    with open(out_path, "w") as f:
        json.dump({"benchmarks": results}, f, indent=1)


if __name__ == "__main__":
    main(sys.argv[1])
