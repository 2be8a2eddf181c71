"""The options only the measurement-grade engine has, and --engine itself."""

from __future__ import annotations

import argparse

from ..engines.analyser import DETECTORS, UNITS
from ..engines.engine import ENGINES
from ..io import argtypes


def add_options(group: "argparse._ArgumentGroup") -> None:
    """Into the analyser group: the default engine is the first of the table."""
    engines = tuple(ENGINES)
    group.add_argument("--engine", choices=engines, default=engines[0],
                       help="analyser (default: flat, spur-free chain, no correction needed) or "
                            "specan (the original core with chain correction and image shading)")
    group.add_argument("--kaiser-beta", type=argtypes.finite, help="beta of --window kaiser (default 18)")
    group.add_argument("--overlap", type=argtypes.finite,
                       help="fraction of a segment shared by neighbours, 0 <= overlap < 1 "
                            "(default per window: hann 0.5, blackman-harris 0.661, flattop 0.8)")
    group.add_argument("--points", type=argtypes.whole_number(1), help="display points (default: one per bin)")
    group.add_argument("--detector", choices=DETECTORS,
                       help="how the bins of one display point combine (default peak)")
    group.add_argument("--unit", choices=UNITS, help="level unit (default dbfs); dBm needs --ref-dbm or --cal")
    group.add_argument("--ref-dbm", type=argtypes.finite, help="level of 0 dBFS in dBm")
    group.add_argument("--cal", metavar="FILE",
                       help="calibration table: lines 'frequency_hz gain_db' (absolute frequency, comma or "
                            "space separated, # comments), gain added after detection in dBm units")
