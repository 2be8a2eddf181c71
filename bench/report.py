#!/usr/bin/env python3
"""Prints one table from the benchmark runs: quenra throughput per core, its
fraction of the machine's streaming limit at the same block size, heap
allocations per call in steady streaming, and the quenra / peer ratios.

usage: report.py RESULT.json [MORE.json ...] [--markdown]
Each file is Google Benchmark JSON (or the Python benchmark's, same shape);
names are "<impl>:<op>@<n>".
"""
import json
import sys
from collections import defaultdict

# Per-core targets in Msamples/s (None: no absolute target); "in"/"out" says
# which side the figure counts.
TARGETS = {
    "fir_execute real19": 300,
    "hbdecim_execute": 400,
    "cic_decimate R8": 500,
    "resamp_execute 1.7 direct (out)": 100,
    "resamp_execute 0.7071 transposed": 200,
    "specan_execute rbw500": 300,
}
MIN_PEER_RATIO = {"liquid": 5.0}


def load(paths):
    rows = {}
    for path in paths:
        with open(path) as f:
            data = json.load(f)
        for b in data.get("benchmarks", []):
            if b.get("run_type") == "aggregate" or "items_per_second" not in b:
                continue
            name = b.get("run_name", b["name"])
            if "@" not in name or ":" not in name:
                continue
            impl, rest = name.split(":", 1)
            op, n = rest.rsplit("@", 1)
            key = (impl, op, int(n))
            # Best of the repetitions: on a shared machine other work only
            # ever slows a run down.
            if key not in rows or b["items_per_second"] > rows[key]["items_per_second"]:
                rows[key] = b
    return rows


def fmt_ratio(r):
    return "-" if r is None else (f"{r:.1f}x" if r >= 10 else f"{r:.2f}x")


def main(argv):
    markdown = "--markdown" in argv
    paths = [a for a in argv if not a.startswith("--")]
    rows = load(paths)
    limits = {(op, n): b["items_per_second"] for (impl, op, n), b in rows.items() if impl == "limit"}
    peers = sorted({impl for (impl, _, _) in rows if impl not in ("quenra", "limit")})
    header = ["operation", "n", "quenra Msps", "of read", "of copy", "allocs/call"] + \
             [f"vs {p}" for p in peers] + ["target"]
    table = []
    ops = [(op, n) for (impl, op, n) in rows if impl == "quenra"]
    for op, n in ops:
        q = rows[("quenra", op, n)]
        qs = q["items_per_second"]
        cells = [op, str(n), f"{qs / 1e6:.1f}"]
        for lim in ("read", "copy"):
            ls = limits.get((lim, n))
            cells.append(f"{qs / ls:.3f}" if ls else "-")
        allocs = q.get("allocs")
        cells.append("-" if allocs is None else f"{allocs:g}")
        notes = []
        for p in peers:
            pb = rows.get((p, op, n))
            r = qs / pb["items_per_second"] if pb else None
            cells.append(fmt_ratio(r))
            need = MIN_PEER_RATIO.get(p)
            if r is not None and need and r < need:
                notes.append(f"<{need:g}x {p}")
        t = TARGETS.get(op)
        if t is not None:
            notes.insert(0, f">={t} {'ok' if qs / 1e6 >= t else 'MISS'}")
        cells.append(", ".join(notes) if notes else "")
        table.append(cells)
    widths = [max(len(h), *(len(r[i]) for r in table)) if table else len(h) for i, h in enumerate(header)]
    if markdown:
        print("| " + " | ".join(header) + " |")
        print("|" + "|".join("---" for _ in header) + "|")
        for r in table:
            print("| " + " | ".join(r) + " |")
    else:
        line = "  ".join(h.ljust(w) for h, w in zip(header, widths))
        print(line)
        print("-" * len(line))
        for r in table:
            print("  ".join(c.ljust(w) for c, w in zip(r, widths)))
    print()
    print("Msps = million samples per second on one core, best of the repetitions (input samples unless")
    print("the operation says out; FFT: transform points);")
    print("'of read'/'of copy' = fraction of a read-only pass / a copy over the same number of samples;")
    print("ratios = quenra / peer on the same data; a ratio above 1 means quenra is faster.")


if __name__ == "__main__":
    main(sys.argv[1:])
