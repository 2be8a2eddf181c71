#!/usr/bin/env python3
"""Prints one table from the benchmark runs: quenra throughput per core, its
fraction of the machine's streaming limit at the same block size, heap
allocations per call in steady streaming, and the quenra / peer ratios.

usage: report.py RESULT.json [MORE.json ...] [--markdown]
Each file is Google Benchmark JSON (or the Python benchmark's, same shape);
names are "<impl>:<op>@<n>", or "<impl>:<op>@<n>#<offset>" for rows run at
several tuning offsets: those report the median over the offsets (with the
minimum and min/median beside it) and, against a peer, the smallest of the
per-offset ratios.
"""
import statistics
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
    "specan_execute span1M rbw2k": 200,
    "analyser span200k rbw1k": 1500,
    "analyser span1M rbw1k": 600,
    "analyser span200k rbw100": 1200,
    "analyser full band rbw1k": 500,
}
MIN_PEER_RATIO = {"liquid": 5.0}


def load(paths):
    """{(impl, op, n): {offset or None: best items/s}}, the allocation counts
    and the flops per item the plan asks for (rows that state it)."""
    rows = defaultdict(dict)
    allocs = {}
    flops = {}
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
            offset = None
            if "#" in n:
                n, offset = n.split("#", 1)
            key = (impl, op, int(n))
            # Best of the repetitions: on a shared machine other work only
            # ever slows a run down.
            rate = b["items_per_second"]
            if rate > rows[key].get(offset, 0.0):
                rows[key][offset] = rate
            if "allocs" in b:
                allocs[key] = max(allocs.get(key, 0.0), b["allocs"])
            if "flops" in b:
                flops[key] = b["flops"]
    return rows, allocs, flops


def median_rate(by_offset):
    return statistics.median(by_offset.values())


def min_ratio(q, p):
    """Smallest quenra / peer ratio over the offsets both ran at."""
    common = [o for o in q if o in p]
    return min(q[o] / p[o] for o in common) if common else None


def fmt_ratio(r):
    return "-" if r is None else (f"{r:.1f}x" if r >= 10 else f"{r:.2f}x")


def main(argv):
    markdown = "--markdown" in argv
    paths = [a for a in argv if not a.startswith("--")]
    rows, allocs, flops = load(paths)
    limits = {(op, n): median_rate(r) for (impl, op, n), r in rows.items() if impl == "limit"}
    arith = max((r for (op, _), r in limits.items() if op == "arith flops"), default=None)
    peers = sorted({impl for (impl, _, _) in rows if impl not in ("quenra", "limit")})
    header = ["operation", "n", "quenra Msps", "min Msps", "min/med", "of read", "of copy", "of DRAM", "of arith",
              "allocs/call"] + \
             [f"vs {p}" for p in peers] + ["target"]
    table = []
    ops = [(op, n) for (impl, op, n) in rows if impl == "quenra"]
    for op, n in ops:
        q = rows[("quenra", op, n)]
        qs = median_rate(q)
        swept = len(q) > 1
        low = min(q.values())
        cells = [op, str(n), f"{qs / 1e6:.1f}",
                 f"{low / 1e6:.1f}" if swept else "-", f"{low / qs:.2f}" if swept else "-"]
        for lim in ("read", "copy"):
            ls = limits.get((lim, n))
            cells.append(f"{qs / ls:.3f}" if ls else "-")
        # The DRAM and arithmetic fractions for the rows that read DRAM-resident
        # input (the swept ones) and state their plan's flops per sample.
        dram = limits.get(("read dram", n))
        cells.append(f"{qs / dram:.3f}" if dram and swept else "-")
        f = flops.get(("quenra", op, n))
        cells.append(f"{qs * f / arith:.3f}" if f and arith else "-")
        a = allocs.get(("quenra", op, n))
        cells.append("-" if a is None else f"{a:g}")
        notes = []
        for p in peers:
            pr = rows.get((p, op, n))
            r = min_ratio(q, pr) if pr else None
            cells.append(fmt_ratio(r))
            need = MIN_PEER_RATIO.get(p)
            if r is not None and need and r < need:
                notes.append(f"<{need:g}x {p}")
        t = TARGETS.get(op)
        if t is not None:
            notes.insert(0, f">={t} {'ok' if qs / 1e6 >= t else 'MISS'}")
        if swept and low / qs < 0.85:
            notes.append("min<0.85 med")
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
    print("the operation says out; FFT: transform points); rows with a 'min' ran at 25 tuning offsets from")
    print("DRAM-resident input: Msps is their median, 'vs peer' the smallest per-offset ratio;")
    print("'of read'/'of copy' = fraction of a read-only pass / a copy over the same number of samples;")
    print("'of DRAM' = fraction of a read pass walking the same DRAM-resident input; 'of arith' = fraction")
    print("of the arithmetic bound: the FMA limit (limit:arith flops) over the flops per sample of the plan;")
    print("ratios = quenra / peer on the same data; a ratio above 1 means quenra is faster.")


if __name__ == "__main__":
    main(sys.argv[1:])
