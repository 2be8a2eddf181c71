"""Frequency axes read at a glance: one engineering unit for the whole axis,
absolute frequencies in full (never matplotlib's offset text "+1.09e6"), and
as many decimals as the tick step needs.

matplotlib's EngFormatter picks a prefix per tick, so a baseband axis would
mix "-400 k", "0" and "400 k" with no unit in its label; this formatter keeps
matplotlib's tick locator and only writes the numbers in one unit.
"""

from __future__ import annotations

import math
from typing import Any

import numpy as np

UNITS = (("GHz", 1e9), ("MHz", 1e6), ("kHz", 1e3), ("Hz", 1.0))


def unit_for(lo_hz: float, hi_hz: float) -> tuple[str, float]:
    """The unit of an axis from lo to hi: radio frequencies in MHz up to 10 GHz
    (1090 MHz, not 1.09 GHz), GHz above or for spans of a GHz and more;
    baseband offsets in kHz or Hz by their size."""
    magnitude = max(abs(lo_hz), abs(hi_hz))
    if magnitude >= 10e9 or abs(hi_hz - lo_hz) >= 1e9:
        return UNITS[0]
    for name, scale in UNITS[1:]:
        if magnitude >= scale:
            return name, scale
    return UNITS[-1]


def decimals_for(step_hz: float, scale: float) -> int:
    """Decimals that write values step_hz apart exactly, in the unit of scale
    (a 25 kHz step in MHz needs three: 100.025, not 100.03)."""
    if not (step_hz > 0 and math.isfinite(step_hz)):
        return 0
    step = step_hz / scale
    first = max(0, math.ceil(-math.log10(step) - 1e-9))  # enough for the step's leading digit
    for d in range(first, 10):
        if abs(round(step, d) - step) <= 1e-6 * step:
            return d
    return first


def format_in(hz: float, scale: float, step_hz: float) -> str:
    """A tick: written exactly for ticks step_hz apart."""
    return f"{hz / scale:.{decimals_for(step_hz, scale)}f}"


def format_near(hz: float, scale: float, resolution_hz: float) -> str:
    """A measured frequency: to the leading digit of its resolution (a bin), no further."""
    digits = 0
    if resolution_hz > 0 and math.isfinite(resolution_hz):
        digits = int(min(9, max(0, math.ceil(-math.log10(resolution_hz / scale) - 1e-9))))
    return f"{hz / scale:.{digits}f}"


def _formatter(scale: float) -> Any:
    from matplotlib import ticker

    class FrequencyFormatter(ticker.Formatter):
        """Ticks in Hz written in one unit, decimals from the tick step."""

        def __init__(self) -> None:
            self.step = 0.0

        def set_locs(self, locs: Any) -> None:
            super().set_locs(locs)
            d = np.diff(np.sort(np.asarray(locs, float)))
            self.step = float(d[d > 0].min()) if np.any(d > 0) else 0.0

        def __call__(self, x: float, pos: Any = None) -> str:
            return format_in(x, scale, self.step or abs(x) or 1.0)

    return FrequencyFormatter()


def apply(axis: Any, lo_hz: float, hi_hz: float, what: str = "Frequency") -> tuple[str, float]:
    """Formats a matplotlib axis (ax.xaxis) whose data are in Hz; labels it; returns (unit, scale)."""
    name, scale = unit_for(lo_hz, hi_hz)
    axis.set_major_formatter(_formatter(scale))
    axis.set_label_text(f"{what} ({name})")
    return name, scale


def place_labels(ax: Any, texts: list[Any], pad_px: float = 2.0) -> None:
    """Moves annotations (most important first) up until none overlaps an earlier one.

    A few labels at most, each tried at rising heights above its marker: the
    result is the same on every run, and the peak stays under its label.
    """
    fig = ax.figure
    fig.canvas.draw()
    renderer = fig.canvas.get_renderer()
    placed: list[Any] = []
    for t in texts:
        x0, y0 = t.get_position()  # the text's offset from its marker, in points
        box = t.get_window_extent(renderer)
        lift = 0.0
        for _ in range(12):
            if not any(box.overlaps(p) for p in placed):
                break
            lift += (box.height + pad_px) * 72.0 / fig.dpi
            t.set_position((x0, y0 + lift))
            box = t.get_window_extent(renderer)
        placed.append(box)
