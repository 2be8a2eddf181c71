"""--gate START:LENGTH[:PERIOD] (or --gate emissions): the spectrum of only
the frames inside the gates."""

from __future__ import annotations

import argparse
import json
from typing import IO, Any, Sequence

import numpy as np

from ..engines.options import Options
from ..io.errors import InputError
from ..io.outputs import OutputSet, check_paths, shown
from ..runs import detect as detect_run
from ..runs import gated
from . import whole_recording


def _gate(text: str) -> Any:
    if text == "emissions":
        return text
    try:
        return gated.Gate.parse(text)
    except ValueError as e:
        raise argparse.ArgumentTypeError(str(e)) from None


def add_options(p: argparse.ArgumentParser) -> None:
    g = p.add_argument_group("gated spectrum")
    g.add_argument("--gate", type=_gate, action="append", metavar="START:LENGTH[:PERIOD]",
                   help="average only the frames inside this gate (seconds from the start; repeatable), or, "
                        "given the word emissions, the frames of the emissions --detect finds (--pfa and "
                        "--detect-method apply); --csv writes the gated spectrum, --json it and the frames used")


def wanted(args: Options) -> bool:
    return bool(getattr(args, "gate", None))


def run(args: Options, s: Any, rec: Any, scale: float, inputs: Sequence[str], stdout: IO[str],
        stderr: IO[str]) -> int:
    """The gated spectrum of the whole recording; its outputs written all or none."""
    check_paths(inputs, [(p, opt) for p, opt in ((args.csv, "--csv"), (args.json, "--json")) if p])
    x = whole_recording.read_all(args, rec, scale)
    analyser = whole_recording.analyser_settings(args, s)
    chosen = args.gate or ()
    gates = [g for g in chosen if g != "emissions"]
    found: list[Any] = []
    if "emissions" in chosen:
        found, _ = detect_run.detect(x, analyser, whole_recording.detect_settings(args, analyser), jobs=1)
    try:
        spec = gated.gated_spectrum(x, analyser, gates, found)
    except ValueError as e:
        raise InputError(f"--gate: {e}") from None
    peak = int(np.argmax(spec.levels))
    with OutputSet() as outs:
        if args.csv:
            out = outs.open(args.csv, text=True)
            out.write(f"freq_hz,level_{spec.unit}\n")
            for f, v in zip(spec.freqs_hz, spec.levels):
                out.write(f"{float(f)!r},{float(v)!r}\n")
        if args.json:
            doc = {"source": shown(rec.name), "frames": spec.frames, "unit": spec.unit, "rbw_hz": spec.rbw_hz,
                   "freqs_hz": spec.freqs_hz.tolist(), "levels": spec.levels.tolist()}
            outs.open(args.json, text=True).write(json.dumps(doc, allow_nan=False) + "\n")
        outs.commit()
    print(f"gated spectrum: {spec.frames} frames inside the gates; peak {spec.levels[peak]:.2f} {spec.unit} at "
          f"{spec.freqs_hz[peak]:.6g} Hz", file=stdout)
    return 0
