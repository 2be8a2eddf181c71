"""The options of the bench measurements, the wideband stitching and the results files."""

from __future__ import annotations

import argparse

from ..io import argtypes

_hz = argtypes.frequency
_positive_hz = argtypes.positive_frequency
_db = argtypes.decibels
_count = argtypes.whole_number(0)


def add_options(parser: argparse.ArgumentParser) -> None:
    """Adds the measurement, mask, stitching, JSON and annotation options."""
    g = parser.add_argument_group("measurements (frequencies absolute, as --center)")
    g.add_argument("--marker", type=_hz, action="append", default=[], metavar="FREQ",
                   help="marker at a frequency, with its delta from the peak marker (repeatable)")
    g.add_argument("--next-peaks", type=_count, default=0, metavar="N",
                   help="markers on the next N peaks left and right of the highest (default 0)")
    g.add_argument("--excursion", type=_db, default=6.0, metavar="DB",
                   help="least prominence of a peak for --next-peaks and the SFDR spur (default 6 dB)")
    g.add_argument("--noise-marker", type=_hz, action="append", default=[], metavar="FREQ",
                   help="noise density at a frequency, dB/Hz, corrected for the trace's statistic (repeatable)")
    g.add_argument("--noise-width", type=_positive_hz, metavar="HZ",
                   help="band a noise marker averages over (default 10 x RBW)")
    g.add_argument("--channel-bw", type=_positive_hz, metavar="HZ",
                   help="main channel integration bandwidth: channel power, OBW and SNR within it, ACPR")
    g.add_argument("--channel-center", type=_hz, metavar="FREQ", help="main channel centre (default: --center)")
    g.add_argument("--acp-offset", type=_positive_hz, action="append", default=[], metavar="HZ",
                   help="adjacent channel spacing, centre to centre (repeat for alternate channels)")
    g.add_argument("--acp-bw", type=_positive_hz, action="append", default=[], metavar="HZ",
                   help="bandwidth of each --acp-offset pair, in order (default: --channel-bw)")
    g.add_argument("--obw-percent", type=argtypes.percentage, default=99.0, metavar="P",
                   help="occupied bandwidth holding P %% of the power (default 99)")
    g.add_argument("--obw-xdb", type=_db, metavar="DB", help="also the bandwidth x dB down from the peak (e.g. 26)")
    g.add_argument("--sfdr-exclusion", type=_hz, metavar="HZ",
                   help="half-width around the carrier not searched for the SFDR spur (default 3 x RBW)")
    g.add_argument("--channels", metavar="FILE",
                   help="channel list CSV (NAME,CENTRE_HZ,BANDWIDTH_HZ a line): power, OBW and SNR of each")
    g.add_argument("--mask", action="append", default=[], metavar="FILE",
                   help="limit line or emission mask CSV (see the README); exit status 1 when it fails (repeatable)")
    w = parser.add_argument_group("wideband stitching")
    w.add_argument("--stitch", action="store_true",
                   help="stitch the input's captures and every --hop recording into one wideband spectrum")
    w.add_argument("--hop", action="append", default=[], metavar="FILE[@FREQ]",
                   help="another recording to stitch (repeatable); @FREQ gives a raw recording's centre")
    w.add_argument("--usable", type=argtypes.fraction, default=0.8, metavar="F",
                   help="fraction of each hop's rate where its receive chain is flat (default 0.8)")
    w.add_argument("--dc-width", type=_positive_hz, metavar="HZ",
                   help="band masked around each hop's centre (default 6 x RBW)")
    w.add_argument("--capture", type=_count, metavar="N",
                   help="analyse capture N of a multi-capture SigMF recording (default: all when they share "
                        "a centre, else the first)")
    o = parser.add_argument_group("results")
    o.add_argument("--json", metavar="PATH", help="write every result, with units, to this JSON file")
    o.add_argument("--annotate", action="store_true",
                   help="write the detected signals as SigMF annotations to a new .sigmf-meta beside the input")
