"""Memory a run's settings need, reckoned before anything is allocated.

A fine RBW or a narrow span can ask for gigabytes (a segment of millions of
points, in two analyser cores) or for an image search over hundreds of
thousands of aliases per bin. The command line adds up what the settings
need from their sizes alone and refuses settings above the budget with a
message that names the setting and the limit; ``--max-memory`` raises it.
"""

from __future__ import annotations

import re
from dataclasses import dataclass, field

from ..io.readers import InputError

DEFAULT_MAX_MEMORY = 2 << 30

# Resident bytes per segment sample of one analyser core, as measured with
# getrusage (2^18 and 2^20 points: 460-466 bytes): the transform's plans and
# buffers, the window and the averager.
CORE_BYTES_PER_SEGMENT_SAMPLE = 480
# A run builds two cores: the one that analyses and one that reports the
# chain's own response for the calibration.
CORES = 2
# Python-side arrays per display bin: trace, calibration, measurements,
# a CSV row's text, the plot's line.
BYTES_PER_DISPLAY_BIN = 256
# Interpreter, NumPy, matplotlib and the reader's buffers.
BASELINE_BYTES = 160 << 20

_UNITS = {"": 1, "k": 1 << 10, "m": 1 << 20, "g": 1 << 30, "t": 1 << 40}


class BudgetError(InputError):
    """Settings that need more than the budget allows."""


def parse_bytes(text: str) -> int:
    """'2G', '512M', '1.5g', '4096' (bytes; k/M/G/T are powers of 1024).

    Raises
    ------
    ValueError
        When text is not such an amount or is not above 0.
    """
    m = re.fullmatch(r"\s*(\d+(?:\.\d*)?|\.\d+)\s*([kKmMgGtT]?)(?:i?B)?\s*", text)
    if not m:
        raise ValueError(f"not an amount of memory: '{text}' (e.g. 2G, 512M)")
    value = float(m.group(1)) * _UNITS[m.group(2).lower()]
    if not (1 <= value < 2.0**62):
        raise ValueError(f"not a usable amount of memory: '{text}'")
    return int(value)


def format_bytes(n: float) -> str:
    for name, scale in (("GiB", 1 << 30), ("MiB", 1 << 20), ("KiB", 1 << 10)):
        if n >= scale:
            return f"{n / scale:.3g} {name}"
    return f"{n:.0f} B"


@dataclass
class Need:
    """What a run's settings need, item by item: (bytes, what, which option drives it)."""

    items: list[tuple[float, str, str]] = field(default_factory=list)

    def add(self, nbytes: float, what: str, option: str) -> None:
        self.items.append((float(nbytes), what, option))

    @property
    def total(self) -> float:
        return BASELINE_BYTES + sum(b for b, _, _ in self.items)

    def check(self, limit: int) -> "Need":
        """Itself; raises BudgetError naming the largest item when the total exceeds limit."""
        if self.total <= limit:
            return self
        nbytes, what, option = max(self.items)
        raise BudgetError(
            f"{option} needs about {format_bytes(self.total)} of memory ({what}: "
            f"{format_bytes(nbytes)}), above the {format_bytes(limit)} budget; "
            f"change {option} or give --max-memory {_round_up(self.total)}")


def _round_up(nbytes: float) -> str:
    gib = nbytes / (1 << 30)
    if gib >= 1:
        return f"{int(gib) + 1}G"
    return f"{int(nbytes / (1 << 20)) + 1}M"


def analyser_need(segment: int, navg: int, display: int, rbw_option: str, navg_option: str) -> Need:
    """Memory of the analyser cores and of the per-bin arrays.

    Parameters
    ----------
    segment : int
        Transform input length, samples (a power of two).
    navg : int
        Segments per frame: the core keeps segment * navg pending samples.
    display : int
        Display bins per frame.
    rbw_option, navg_option : str
        The options as the user gave them, for the message (e.g. "--rbw 0.25").
    """
    need = Need()
    need.add(CORES * CORE_BYTES_PER_SEGMENT_SAMPLE * segment,
             f"{CORES} analyser cores of {segment}-point segments", rbw_option)
    need.add(8.0 * segment * navg, f"{segment} x {navg} pending samples per frame",
             navg_option if navg > 1 else rbw_option)
    need.add(BYTES_PER_DISPLAY_BIN * display, f"{display} display bins", rbw_option)
    return need


# The measurement-grade analyser: resident bytes per transform point (as
# measured with getrusage: 170-177 bytes per segment sample at 62636 and
# 250000 points, whose transforms are 2-4 % longer). Its segment, transform
# and display lengths are asked of the library (the analyser's plan).
ANALYSER_BYTES_PER_TRANSFORM_POINT = 190


def measurement_analyser_need(fs: float, span: float, rbw: float, window: str, points: int | None,
                              navg: int, rbw_option: str, navg_option: str, kaiser_beta: float | None = None,
                              overlap: float | None = None, center: float = 0.0) -> Need:
    """Memory of one measurement-grade analyser and of the per-point arrays,
    from the lengths the library plans for these settings."""
    from .spectrum_analyser import plan

    need = Need()
    try:
        p = plan(fs, span=span, rbw=rbw, window=window, kaiser_beta=kaiser_beta if window == "kaiser" else None,
                 overlap=overlap, points=points, center=center)
    except (TypeError, ValueError):
        return need  # refused by the analyser with its own reason; no budget would help
    need.add(ANALYSER_BYTES_PER_TRANSFORM_POINT * p.nfft, f"an analyser of {p.segment}-point segments", rbw_option)
    need.add(BYTES_PER_DISPLAY_BIN * p.points, f"{p.points} display points",
             "--points" if points is not None else rbw_option)
    if navg > 1:
        need.add(8.0 * navg * p.points, f"{navg} frames averaged per shown frame", navg_option)
    return need
