"""--zero-span FREQ --channel-bw BW: one channel's power against time and
its pulse parameters."""

from __future__ import annotations

import argparse
import json
import math
from typing import IO, Any, Sequence

import numpy as np

from ..engines.options import Options
from ..io import argtypes
from ..io.errors import InputError
from ..io.outputs import OutputSet, check_paths, shown
from ..measurements import zero_span


def add_options(p: argparse.ArgumentParser) -> None:
    g = p.add_argument_group("zero span")
    g.add_argument("--zero-span", type=argtypes.frequency, metavar="FREQ",
                   help="the power of one channel against time at this frequency, Hz, --channel-bw wide (flat to "
                        "0.01 dB, 110 dB stopband), and its pulse parameters (--csv writes the trace, --json "
                        "the results)")


def wanted(args: Options) -> bool:
    return getattr(args, "zero_span", None) is not None


def _db(p: float, offset_db: float) -> float:
    return 10 * math.log10(p) + offset_db if p > 0 else -math.inf


def run(args: Options, s: Any, rec: Any, scale: float, inputs: Sequence[str], stdout: IO[str],
        stderr: IO[str]) -> int:
    """Runs the channel over the whole recording and writes its outputs, all or none."""
    if args.channel_bw is None:
        raise InputError("--zero-span needs --channel-bw")
    check_paths(inputs, [(p, opt) for p, opt in ((args.csv, "--csv"), (args.json, "--json")) if p])
    try:
        z = zero_span.ZeroSpan(s.fs, args.zero_span - s.src_center, args.channel_bw)
    except ValueError as e:
        raise InputError(f"--zero-span: {e}") from None
    parts = [z.execute(chunk) for chunk in rec.chunks(scale)]
    power = np.concatenate(parts) if parts else np.zeros(0)
    if power.size < 2:
        raise InputError("--zero-span: the recording is shorter than the channel filter")
    times = z.times(0, power.size)
    offset = s.offset_db - 20 * math.log10(s.full_scale)
    train = zero_span.pulse_train(power, times)
    unit = "dBFS"
    lines = [f"zero span at {args.zero_span:.6g} Hz, channel {args.channel_bw:g} Hz: {power.size} samples at "
             f"{z.rate:g} S/s ({z.taps} taps)",
             f"pulses {len(train.pulses)}; peak {_db(train.peak_power, offset):.2f} {unit}, average "
             f"{_db(train.average_power, offset):.2f} {unit}, PRI {train.pri_s * 1e6:.3f} us "
             f"(jitter {train.pri_jitter_s * 1e6:.3f} us), duty {train.duty:.4f}"]
    if train.pulses:
        w = np.array([q.width_s for q in train.pulses])
        r = np.array([q.rise_s for q in train.pulses])
        f = np.array([q.fall_s for q in train.pulses])
        lines.append(f"width {w.mean() * 1e6:.3f} us, rise {r.mean() * 1e6:.3f} us, fall {f.mean() * 1e6:.3f} us "
                     f"(10-90 %)")
    with OutputSet() as outs:
        if args.csv:
            out = outs.open(args.csv, text=True)
            out.write(f"time_s,level_{unit}\n")
            for t, p in zip(times, power):
                out.write(f"{float(t)!r},{_db(float(p), offset)!r}\n")
        if args.json:
            doc = {"source": shown(rec.name), "zero_span_hz": args.zero_span, "channel_bw_hz": args.channel_bw,
                   "rate": z.rate, "unit": unit, "peak_level": _db(train.peak_power, offset),
                   "average_level": _db(train.average_power, offset), "pri_s": train.pri_s, "duty": train.duty,
                   "pulses": [{"start_s": q.start_s, "width_s": q.width_s, "rise_s": q.rise_s, "fall_s": q.fall_s,
                               "level": _db(q.pulse_power, offset)} for q in train.pulses]}
            clean = json.loads(json.dumps(doc), parse_constant=lambda c: None)
            outs.open(args.json, text=True).write(json.dumps(clean, indent=1, allow_nan=False) + "\n")
        outs.commit()
    for line in lines:
        print(line, file=stdout)
    return 0
