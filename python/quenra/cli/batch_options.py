"""The options of long and many recordings."""

from __future__ import annotations

import argparse

from ..io import argtypes


def add_options(p: argparse.ArgumentParser) -> None:
    g = p.add_argument_group("long recordings")
    g.add_argument("--jobs", type=argtypes.whole_number(1),
                   help="worker processes (default: all cores; 1: this process)")
    g.add_argument("--zarr", metavar="PATH",
                   help="write every frame and a max/mean overview to this Zarr store (with several "
                        "inputs: a directory of one store per recording); a run interrupted and "
                        "started again continues it")
    g.add_argument("--scheduler", metavar="ADDRESS",
                   help="run the analysis on this Dask scheduler (e.g. tcp://10.0.0.5:8786)")
