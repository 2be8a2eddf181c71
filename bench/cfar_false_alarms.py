"""The detector's false-alarm rate at small settings over many cells: too
long for the test run (1e8 cells and more), so a soak of its own.

    .venv/bin/python bench/cfar_false_alarms.py [--cells 1e8] [--pfa 1e-6 1e-7] [--method ca]

Feeds unit exponential cells (white) and the same with a 20 dB slope across
the band, 1024 frames of 256 bins at a time, and prints the measured rate,
its ratio to the setting and the binomial 95 % interval of that ratio.
"""

from __future__ import annotations

import argparse
import math
import time

import numpy as np

from quenra.measurements import detection

BINS = 256
FRAMES = 4096


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--cells", type=float, default=1e8)
    ap.add_argument("--pfa", type=float, nargs="+", default=[1e-6, 1e-7])
    ap.add_argument("--method", choices=["ca", "os"], default="ca")
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()
    slope = 10.0 ** (2.0 * np.arange(BINS) / (BINS - 1))
    for pfa in args.pfa:
        for name, scale in (("white", 1.0), ("20 dB slope", slope)):
            rng = np.random.default_rng(args.seed)
            hits = cells = 0
            start = time.perf_counter()
            with detection.Cfar(BINS, detection.CfarSettings(method=args.method, pfa=pfa)) as c:
                while cells < args.cells:
                    plane = rng.standard_exponential(size=(FRAMES, BINS)) * scale
                    h, _ = c.detect(plane)
                    hits += int(h.sum())
                    cells += h.size
            expected = pfa * cells
            half = 1.96 * math.sqrt(expected) / expected
            print(f"{args.method} pfa {pfa:.0e} {name:12s} cells {cells:.3e} hits {hits:6d} "
                  f"rate/pfa {hits / expected:.3f} (binomial 95 %: +-{half:.3f}) "
                  f"{time.perf_counter() - start:.1f} s", flush=True)


if __name__ == "__main__":
    main()
