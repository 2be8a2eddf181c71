#!/usr/bin/env python3
"""End-to-end rows: quenra-specan over a generated file per format (512 Mi samples by default) on
1, 2, 4, 8 and all workers, against the analyser core's own rate measured in the same run.

usage: bench_scale.py OUT.json [--size-mib 1024] [--data DIR] [--jobs N] [--cpu K] [--equal-bytes]
       [--engines analyser,specan] [--formats cu8,cs8,cs16,cf32]

One worker's row against the core gives the cost of reading and converting
(the target is 70 %); the N-worker rows against N times one worker give the
scaling (the target is 0.75 N), and the "read" column the rate at which N
processes only read their shares of the file from the page cache: the
memory-bandwidth ceiling the scaling can reach. --jobs N sets "all".
--cpu K pins the core-rate measurement and the one-worker runs to CPU K
(the N-worker runs stay unpinned). Every format's file holds as many
samples as a cu8 file of --size-mib (cs16 twice and cf32 four times the
bytes), so that every row streams the same work and the fixed cost of a run
weighs alike on every format; --equal-bytes gives every format a file of
--size-mib instead (a 1 GiB cf32 file is 0.23 s of core work, against a
fixed cost near 0.1 s). Each engine and format ends with the two targets:
one worker's share of the core (70 %), and per worker count the rate beyond
the fixed cost over N times one worker's (0.75).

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
    from quenra.io import readers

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
    from quenra.engines.spectrum_analyser import SpectrumAnalyser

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
    from quenra.engines.analysis import Settings, make_specan
    from quenra.engines.resolve import default_rbw
    from quenra.engines.frame_engines import SpecanFrames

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


def cli_seconds(path: Path, jobs: int, engine: str, reps: int = 2, cpu: int | None = None) -> float:
    best = float("inf")
    pin = ["taskset", "-c", str(cpu)] if cpu is not None else []
    for _ in range(reps):
        t = time.perf_counter()
        subprocess.run(pin + CLI + [str(path), "--fs", "2.048M", "--span", "200k", "--no-plots", "--quiet",
                              "--jobs", str(jobs), "--engine", engine], check=True, stdout=subprocess.DEVNULL)
        best = min(best, time.perf_counter() - t)
    return best


def cli_rate(path: Path, fmt: str, jobs: int, small: Path, engine: str, cpu: int | None = None
             ) -> tuple[float, float, float]:
    """(Msps end to end, seconds of a near-empty run with as many workers, Msps beyond that fixed cost)."""
    n = path.stat().st_size // BYTES_PER_SAMPLE[fmt]
    whole = cli_seconds(path, jobs, engine, cpu=cpu)
    fixed = cli_seconds(small, jobs, engine, 3, cpu=cpu)
    # A run hardly longer than its fixed cost says nothing about the streaming rate.
    stream = n / (whole - fixed) / 1e6 if whole > 1.2 * fixed else float("nan")
    return n / whole / 1e6, fixed, stream


def main(argv: list[str]) -> int:
    out_path = Path(argv[0])
    size = 1024 << 20
    data = ROOT / "build-bench" / "scale-data"
    from quenra.runs.parallel import default_jobs

    jobs = default_jobs()
    cpu: int | None = None
    equal = True
    engines, formats = ENGINES, FORMATS
    i = 1
    while i < len(argv):
        if argv[i] == "--equal-bytes":
            equal = False
            i += 1
            continue
        if argv[i] == "--size-mib":
            size = int(argv[i + 1]) << 20
        elif argv[i] == "--data":
            data = Path(argv[i + 1])
        elif argv[i] == "--jobs":
            jobs = int(argv[i + 1])
        elif argv[i] == "--cpu":
            cpu = int(argv[i + 1])
        elif argv[i] == "--engines":
            engines = tuple(argv[i + 1].split(","))
        elif argv[i] == "--formats":
            formats = tuple(argv[i + 1].split(","))
        i += 2
    data.mkdir(parents=True, exist_ok=True)
    counts = sorted({n for n in (1, 2, 4, 8) if n < jobs} | {jobs})
    results = []
    rows = []
    for engine in engines:
        for fmt in formats:
            nbytes = size * BYTES_PER_SAMPLE[fmt] // BYTES_PER_SAMPLE["cu8"] if equal else size
            path = data / f"bench_{nbytes >> 20}MiB.{fmt}"
            make_file(path, fmt, nbytes)
            warm(path)
            small = data / f"bench_small.{fmt}"
            make_file(small, fmt, 1 << 20)
            mask = os.sched_getaffinity(0)
            if cpu is not None:
                os.sched_setaffinity(0, {cpu})
            try:
                core = core_rate()[0] if engine == "specan" else analyser_rate()
            finally:
                os.sched_setaffinity(0, mask)
            n = path.stat().st_size // BYTES_PER_SAMPLE[fmt]
            results.append({"name": f"quenra:{engine} core {fmt}@{n}", "run_type": "iteration",
                            "items_per_second": core * 1e6})
            one = 0.0
            one_stream = float("nan")
            targets = []
            for workers in counts:
                rate, fixed, stream = cli_rate(path, fmt, workers, small, engine, cpu if workers == 1 else None)
                if workers == 1:
                    one, one_stream = rate, stream
                    targets.append(f"one worker {rate / core:.0%} of the core (target 70 %), "
                                   f"{stream / core:.0%} beyond its fixed cost {fixed:.2f} s")
                else:
                    targets.append(f"{workers}: {stream / (workers * one_stream):.2f}")
                ceiling = read_rate(path, workers) * 1e3 / BYTES_PER_SAMPLE[fmt]  # Msps that reading alone allows
                results.append({"name": f"quenra:{engine} cli {fmt} jobs {workers}@{n}", "run_type": "iteration",
                                "items_per_second": rate * 1e6})
                rows.append((engine, fmt, workers, core, rate, rate / core, rate / (workers * one), ceiling,
                             fixed, None if stream != stream else stream))  # JSON has no NaN
                print(f"  {engine} {fmt} jobs {workers}: core {core:.0f} Msps; CLI {rate:.0f} Msps = "
                      f"{rate / core:.0%} of the core, {rate / one:.2f}x one worker ({rate / (workers * one):.2f} "
                      f"of {workers}x); read alone on {workers} processes {ceiling:.0f} Msps; fixed cost "
                      f"{fixed:.2f} s, beyond it {stream:.0f} Msps; load average {os.getloadavg()[0]:.1f}",
                      flush=True)
            print(f"  targets {engine} {fmt} ({n} samples): {targets[0]}; beyond the fixed cost, N workers over "
                  f"N x one (target 0.75): {', '.join(targets[1:])}", flush=True)
    with open(out_path, "w") as f:
        json.dump({"benchmarks": results, "scale_rows": rows, "jobs": jobs,
                   "scale_columns": ["engine", "format", "workers", "core Msps", "cli Msps", "of core",
                                     "of workers x one", "read Msps", "fixed s", "beyond fixed Msps"]}, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
