#!/usr/bin/env python3
"""End-to-end rows: quenra-specan over a generated 1 GiB file per format, one worker and all
workers, against the analyser core's own rate measured in the same run.

usage: bench_scale.py OUT.json [--size-mib 1024] [--data DIR] [--jobs N]

The files (noise and a tone, cu8, cs8, cs16 and cf32) are written once into
DIR and read once before timing, so every run reads from the page cache.
Both engines run with the command line's settings (fs 2.048 MS/s, span
200 kHz, default RBW). The core rate of each is measured in the same run on
resident complex64 samples: the measurement-grade analyser in 1 Mi-sample
calls, the Specan core one frame per call (the only way it emits every
frame; it decimates by 8 through its CIC). A near-empty 1 MiB file gives a
run's fixed cost (interpreter, imports, starting the workers), so the rows
also show the streaming rate beyond it.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

FS = 2.048e6
SPAN = 200e3
FORMATS = ("cu8", "cs8", "cs16", "cf32")
ENGINES = ("analyser", "specan")
BYTES_PER_SAMPLE = {"cu8": 2, "cs8": 2, "cs16": 4, "cf32": 8}
ROOT = Path(__file__).resolve().parents[1]
CLI = [str(ROOT / ".venv" / "bin" / "quenra-specan")]


def make_file(path: Path, fmt: str, nbytes: int) -> None:
    if path.exists() and path.stat().st_size == nbytes:
        return
    from quenra import readers

    n = nbytes // BYTES_PER_SAMPLE[fmt]
    rng = np.random.default_rng(1)
    block = 1 << 22
    tmp = path.with_suffix(path.suffix + ".tmp")
    with open(tmp, "wb") as f:
        for a in range(0, n, block):
            m = min(block, n - a)
            t = np.arange(a, a + m)
            x = 0.1 * (rng.standard_normal(m) + 1j * rng.standard_normal(m)) + 0.3 * np.exp(2j * np.pi * 0.0123 * t)
            f.write(readers.encode(x, fmt))
    os.replace(tmp, path)


def warm(path: Path) -> None:
    with open(path, "rb") as f:
        while f.read(1 << 24):
            pass


def analyser_rate() -> float:
    """Msps of the measurement-grade analyser's core on resident samples (1 Mi-sample calls;
    it emits every frame of a call), with the command line's default settings at span 200 kHz."""
    from quenra.spectrum_analyser import SpectrumAnalyser

    rng = np.random.default_rng(0)
    n = 1 << 25
    x = (0.1 * (rng.standard_normal(n) + 1j * rng.standard_normal(n))).astype(np.complex64)
    best = 0.0
    with SpectrumAnalyser(FS, span=SPAN, rbw=SPAN / 500, window="blackman-harris") as sa:
        for _ in range(3):
            t = time.perf_counter()
            for a in range(0, n, 1 << 20):
                sa.execute(x[a:a + (1 << 20)])
            best = max(best, n / (time.perf_counter() - t))
    return best / 1e6


def core_rate() -> tuple[float, float]:
    """(Msps one frame per call, Msps on 65536-sample calls that skip frames)."""
    from quenra.analysis import Settings, make_specan
    from quenra.cli import default_rbw
    from quenra.frame_engines import SpecanFrames

    s = Settings(fs=FS, span=SPAN, rbw=default_rbw(FS, SPAN))
    rng = np.random.default_rng(0)
    n = 1 << 25
    x = (0.1 * (rng.standard_normal(n) + 1j * rng.standard_normal(n))).astype(np.complex64)
    e = SpecanFrames(s, 0)
    sp, hop = e.core, e.hop
    out = np.empty(max(hop, sp.display_size), np.float32)
    best = 0.0
    for _ in range(3):
        t = time.perf_counter()
        for a in range(0, n - hop + 1, hop):
            sp.execute(x[a:a + hop], out=out)
        best = max(best, n / (time.perf_counter() - t))
    e.close()
    sp = make_specan(s)
    big = 0.0
    for _ in range(3):
        t = time.perf_counter()
        for a in range(0, n, 65536):
            sp.execute(x[a:a + 65536])
        big = max(big, n / (time.perf_counter() - t))
    sp.destroy()
    return best / 1e6, big / 1e6


def _read_share(args: tuple[str, int, int]) -> int:
    path, first, last = args
    buf = bytearray(1 << 20)
    view = memoryview(buf)
    fd = os.open(path, os.O_RDONLY)
    try:
        pos = first
        while pos < last:
            n = os.preadv(fd, [view[: min(len(buf), last - pos)]], pos)
            if n <= 0:
                break
            pos += n
    finally:
        os.close(fd)
    return pos - first


def read_rate(path: Path, jobs: int) -> float:
    """GB/s of jobs processes that only read their share of the file from the page cache:
    the machine's ceiling for the end-to-end rows."""
    import concurrent.futures as cf

    size = path.stat().st_size
    shares = [(str(path), size * i // jobs, size * (i + 1) // jobs) for i in range(jobs)]
    with cf.ProcessPoolExecutor(jobs) as pool:
        list(pool.map(_read_share, shares))  # start the workers
        best = 0.0
        for _ in range(3):
            t = time.perf_counter()
            list(pool.map(_read_share, shares))
            best = max(best, size / (time.perf_counter() - t))
    return best / 1e9


def cli_seconds(path: Path, jobs: int, engine: str, reps: int = 2) -> float:
    best = float("inf")
    for _ in range(reps):
        t = time.perf_counter()
        subprocess.run(CLI + [str(path), "--fs", "2.048M", "--span", "200k", "--no-plots", "--quiet",
                              "--jobs", str(jobs), "--engine", engine], check=True, stdout=subprocess.DEVNULL)
        best = min(best, time.perf_counter() - t)
    return best


def cli_rate(path: Path, fmt: str, jobs: int, small: Path, engine: str) -> tuple[float, float, float]:
    """(Msps end to end, seconds of a near-empty run with as many workers, Msps beyond that fixed cost)."""
    n = path.stat().st_size // BYTES_PER_SAMPLE[fmt]
    whole = cli_seconds(path, jobs, engine)
    fixed = cli_seconds(small, jobs, engine, 3)
    return n / whole / 1e6, fixed, n / max(whole - fixed, 1e-9) / 1e6


def main(argv: list[str]) -> int:
    out_path = Path(argv[0])
    size = 1024 << 20
    data = ROOT / "build-bench" / "scale-data"
    from quenra.parallel import default_jobs

    jobs = default_jobs()
    i = 1
    while i < len(argv):
        if argv[i] == "--size-mib":
            size = int(argv[i + 1]) << 20
        elif argv[i] == "--data":
            data = Path(argv[i + 1])
        elif argv[i] == "--jobs":
            jobs = int(argv[i + 1])
        i += 2
    data.mkdir(parents=True, exist_ok=True)
    results = []
    rows = []
    for engine in ENGINES:
        for fmt in FORMATS:
            path = data / f"bench_{size >> 20}MiB.{fmt}"
            make_file(path, fmt, size)
            warm(path)
            small = data / f"bench_small.{fmt}"
            make_file(small, fmt, 1 << 20)
            core = core_rate()[0] if engine == "specan" else analyser_rate()
            one, fixed_one, stream_one = cli_rate(path, fmt, 1, small, engine)
            many, fixed_many, stream_many = cli_rate(path, fmt, jobs, small, engine)
            n = path.stat().st_size // BYTES_PER_SAMPLE[fmt]
            ceiling = read_rate(path, jobs) * 1e3 / BYTES_PER_SAMPLE[fmt]  # Msps that reading alone allows
            for name, v in ((f"{engine} core {fmt}", core), (f"{engine} cli {fmt} jobs 1", one),
                            (f"{engine} cli {fmt} jobs {jobs}", many)):
                results.append({"name": f"quenra:{name}@{n}", "run_type": "iteration",
                                "items_per_second": v * 1e6})
            rows.append((engine, fmt, core, one, many, one / core, many / (jobs * one), ceiling,
                         fixed_one, fixed_many, stream_one, stream_many))
            print(f"  {engine} {fmt}: core {core:.0f} Msps; CLI 1 worker {one:.0f} Msps = {one / core:.0%} of "
                  f"the core; {jobs} workers {many:.0f} Msps = {many / one:.1f}x one worker "
                  f"({many / (jobs * one):.2f} of {jobs}x); reading alone on {jobs} processes {ceiling:.0f} "
                  f"Msps; load average {os.getloadavg()[0]:.1f}", flush=True)
            print(f"        fixed cost of a run (a 1 MiB file): {fixed_one:.2f} s with 1 worker, {fixed_many:.2f} "
                  f"s with {jobs}; beyond it 1 worker streams {stream_one:.0f} Msps ({stream_one / core:.0%} of "
                  f"the core), {jobs} workers {stream_many:.0f} Msps ({stream_many / (jobs * stream_one):.2f} "
                  f"of {jobs}x)", flush=True)
    with open(out_path, "w") as f:
        json.dump({"benchmarks": results, "scale_rows": rows, "jobs": jobs}, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
