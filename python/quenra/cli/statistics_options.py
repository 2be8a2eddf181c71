"""The options of the run statistics: persistence and the CCDF of power."""

from __future__ import annotations

import argparse

from ..io import argtypes
from ..measurements import statistics as st


def add_options(parser: argparse.ArgumentParser) -> None:
    g = parser.add_argument_group("statistics over every frame and sample")
    g.add_argument("--persistence", action="store_true",
                   help="count every frame's level at every point: density %% per cell, "
                        "<name>_persistence.png and the JSON document's statistics")
    g.add_argument("--persistence-step", type=argtypes.level_step, default=st.DEFAULT_STEP_DB, metavar="DB",
                   help=f"level resolution of the persistence (default {st.DEFAULT_STEP_DB})")
    g.add_argument("--persistence-range", type=argtypes.level_range, metavar="LO:HI",
                   help="levels the persistence rows cover; levels beyond count in the edge rows "
                        "(default %g:%g plus --offset-db)" % st.DEFAULT_RANGE_DB)
    g.add_argument("--persistence-npy", metavar="PATH",
                   help="write the persistence counts to this NPY file (uint64, levels x points, row 0 the lowest)")
    g.add_argument("--ccdf", nargs="?", const="band", choices=("band", "channel"),
                   help="CCDF of instantaneous power over its mean, from every sample: of the recording's "
                        "whole band (the default), or of the channel of --channel-bw at --channel-center "
                        "after the down-converter's filter; table and peak-to-average ratios in the JSON "
                        "document, <name>_ccdf.png")
