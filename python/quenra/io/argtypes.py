"""Value types for quenra-specan's options, shared by every option group.

Each parses one command-line value or raises the ArgumentTypeError that
argparse reports as a one-line usage error for the option.
"""

from __future__ import annotations

import argparse
import math
import re
from typing import Callable

_SUFFIX = {"": 1.0, "k": 1e3, "K": 1e3, "M": 1e6, "G": 1e9}
_FREQUENCY = re.compile(r"\s*([-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?)\s*([kKMG]?)(?:Hz|S/s|sps)?\s*")


def frequency(text: str) -> float:
    """A frequency or rate: plain (2048000, 2.048e6) or with k/M/G (2.048M, 200k)."""
    m = _FREQUENCY.fullmatch(text)
    if not m:
        raise argparse.ArgumentTypeError(f"not a frequency: '{text}' (e.g. 2.048M, 200k, 1090e6)")
    value = float(m.group(1)) * _SUFFIX[m.group(2)]
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError(f"not a finite frequency: '{text}'")
    return value


def positive_frequency(text: str) -> float:
    """A frequency above 0 Hz."""
    v = frequency(text)
    if not v > 0:
        raise argparse.ArgumentTypeError(f"must be above 0 Hz, got '{text}'")
    return v


def finite(text: str) -> float:
    """Any finite number."""
    try:
        v = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: '{text}'") from None
    if not math.isfinite(v):
        raise argparse.ArgumentTypeError(f"not a finite number: '{text}'")
    return v


def whole_number(minimum: int) -> Callable[[str], int]:
    """The type of a whole number of at least minimum."""
    def parse(text: str) -> int:
        try:
            v = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not a whole number: '{text}'") from None
        if v < minimum:
            raise argparse.ArgumentTypeError(f"must be at least {minimum}, got {v}")
        return v
    return parse


def positive_seconds(text: str) -> float:
    """A finite number of seconds above 0."""
    try:
        v = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number of seconds: '{text}'") from None
    if not (v > 0 and math.isfinite(v)):
        raise argparse.ArgumentTypeError(f"must be a positive number of seconds, got '{text}'")
    return v


#: What a value type raises: callers below the command line catch it without argparse.
ValueTypeError = argparse.ArgumentTypeError


def decibels(text: str) -> float:
    """A finite number of dB, at least 0."""
    try:
        v = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number of dB: '{text}'") from None
    if not (math.isfinite(v) and v >= 0):
        raise argparse.ArgumentTypeError(f"must be a finite dB value of at least 0, got '{text}'")
    return v


def percentage(text: str) -> float:
    """A percentage strictly between 0 and 100."""
    try:
        v = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a percentage: '{text}'") from None
    if not 0 < v < 100:
        raise argparse.ArgumentTypeError(f"must lie between 0 and 100, got '{text}'")
    return v


def fraction(text: str) -> float:
    """A fraction in (0, 1]."""
    try:
        v = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: '{text}'") from None
    if not 0 < v <= 1:
        raise argparse.ArgumentTypeError(f"must lie in (0, 1], got '{text}'")
    return v


def level_range(text: str) -> tuple[float, float]:
    """LO:HI in dB, the high level above the low one."""
    try:
        lo, hi = (float(v) for v in text.split(":"))
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r}: give LO:HI in dB, e.g. -120:0") from None
    if not (math.isfinite(lo) and math.isfinite(hi) and hi > lo):
        raise argparse.ArgumentTypeError(f"{text!r}: the high level must lie above the low one")
    return lo, hi


def level_step(text: str) -> float:
    """A positive number of dB."""
    try:
        v = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r}: not a number of dB") from None
    if not (math.isfinite(v) and v > 0):
        raise argparse.ArgumentTypeError(f"{text!r}: the step must be a positive number of dB")
    return v
