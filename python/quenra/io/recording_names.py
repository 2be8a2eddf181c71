"""What the SDR programs put in the names of their IQ recordings.

SDR++, gqrx, SDR# and HDSDR write no metadata file but name the recording
after its centre frequency (gqrx also after its sample rate and format).
The name fills only what the file itself does not say: a WAV header's rate
wins, and --fs or --src-center win over both.
"""

from __future__ import annotations

import os
import re
from dataclasses import dataclass
from typing import Optional


@dataclass(frozen=True)
class NameHints:
    center: Optional[float] = None  # Hz at DC
    fs: Optional[float] = None      # Hz
    fmt: Optional[str] = None       # a raw format name, when the name says


# (pattern over the base name, Hz per unit of its centre).
_PATTERNS = (
    # SDR++: baseband_1090000000Hz_12-34-56_05-01-2027.wav
    (re.compile(r"^baseband_(?P<center>\d+(?:\.\d+)?)Hz_", re.I), 1.0),
    # SDR#: SDRSharp_20270105_123456Z_1090000000Hz_IQ.wav
    (re.compile(r"^SDRSharp_\d{8}_\d{6}Z_(?P<center>\d+(?:\.\d+)?)Hz_IQ\b", re.I), 1.0),
    # HDSDR: HDSDR_20270105_123456Z_1090000kHz_RF.wav
    (re.compile(r"^HDSDR_\d{8}_\d{6}Z_(?P<center>\d+(?:\.\d+)?)kHz_RF\b", re.I), 1e3),
)
# gqrx: gqrx_20270105_123456_1090000000_2000000_fc.raw (interleaved complex float32).
_GQRX = re.compile(r"^gqrx_\d{8}_\d{6}_(?P<center>\d+)_(?P<fs>\d+)_fc\.raw$", re.I)


def hints(path: str) -> NameHints:
    """The centre, rate and format that the recording's name gives (None where it gives none)."""
    base = os.path.basename(path)
    m = _GQRX.match(base)
    if m:
        return NameHints(center=float(m["center"]), fs=float(m["fs"]) or None, fmt="cf32")
    for pattern, unit in _PATTERNS:
        m = pattern.match(base)
        if m:
            return NameHints(center=float(m["center"]) * unit)
    return NameHints()
