"""The built-in demo scene: known carriers over known noise at 2.048 MS/s.

The scene is made deterministically (fixed seed) so that the analyser's report
can be checked against what was put in: CW carriers at known offsets and
levels, one FM carrier of known deviation (its occupied bandwidth follows
Carson's rule), a strong carrier beyond the span edge whose image folds into
the display, and complex white noise of known density.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import TYPE_CHECKING, Iterator, Optional

import numpy as np

if TYPE_CHECKING:
    from ..engines.analysis import Result
    from ..measurements.summary import Measurements, Peak

FS = 2.048e6
CENTER = 0.0
SPAN = 200e3
DURATION = 2.0
NAVG = 4
SEED = 20261218


@dataclass(frozen=True)
class Carrier:
    offset_hz: float
    level_dbfs: float


@dataclass(frozen=True)
class FmCarrier:
    offset_hz: float
    level_dbfs: float
    deviation_hz: float
    tone_hz: float

    @property
    def carson_hz(self) -> float:
        return 2 * (self.deviation_hz + self.tone_hz)


CARRIERS = (
    Carrier(-61.3e3, -20.0),
    Carrier(12.7e3, -35.0),
    Carrier(87.9e3, -30.0),   # near the edge: about 6 dB of chain droop to correct
    Carrier(-80.2e3, -45.0),
)
FM = FmCarrier(45.0e3, -20.0, 10.0e3, 2.0e3)
OUTSIDE = Carrier(158.0e3, -10.0)  # beyond the +100 kHz edge; folds to -98 kHz
NOISE_DBFS = -40.0                 # total over the input band


def noise_density_dbfs_hz() -> float:
    return NOISE_DBFS - 10 * float(np.log10(FS))


def num_samples() -> int:
    return int(round(DURATION * FS))


def chunks(chunk_samples: int = 1 << 18) -> Iterator[np.ndarray]:
    """Yields the scene as complex64 blocks (full scale 1.0)."""
    rng = np.random.default_rng(SEED)
    total = num_samples()
    noise_rms = 10 ** (NOISE_DBFS / 20) / np.sqrt(2)
    start = 0
    while start < total:
        n = min(chunk_samples, total - start)
        t = (start + np.arange(n)) / FS
        x = (rng.standard_normal(n) + 1j * rng.standard_normal(n)) * noise_rms
        for c in CARRIERS + (OUTSIDE,):
            x += 10 ** (c.level_dbfs / 20) * np.exp(2j * np.pi * c.offset_hz * t)
        beta = FM.deviation_hz / FM.tone_hz
        phase = 2 * np.pi * FM.offset_hz * t + beta * np.sin(2 * np.pi * FM.tone_hz * t)
        x += 10 ** (FM.level_dbfs / 20) * np.exp(1j * phase)
        yield x.astype(np.complex64)
        start += n


def samples() -> np.ndarray:
    return np.concatenate(list(chunks()))


def check(result: Result, meas: Optional[Measurements]) -> tuple[list[str], bool]:
    """Compares the report with the scene: every CW carrier within one display
    bin and 0.5 dB, the FM carrier's 99 % bandwidth within 10 % of Carson's rule."""
    from ..measurements.summary import format_hz

    lines = ["", "Demo scene check (made -> found)"]
    ok = True
    peaks = meas.peaks if meas is not None else []
    bin_hz = result.bin_hz

    def nearest(offset: float) -> Optional[Peak]:
        return min(peaks, key=lambda p: abs(p.offset_hz - offset), default=None)

    unit = result.unit
    # The scene is made in dBFS: a density trace shows a tone's power over the RBW;
    # a dBm trace's reference is the user's, so only the frequencies are checked.
    levels_checked = unit.reference != "dBm"
    for c in CARRIERS:
        p = nearest(c.offset_hz)
        made = c.level_dbfs - (10 * math.log10(result.rbw) if unit.per_hz else 0.0)
        if p is None or abs(p.offset_hz - c.offset_hz) > bin_hz:
            lines.append(f"  CW {format_hz(c.offset_hz, 100):>12} {made:7.2f} {unit.level} -> not found   FAIL")
            ok = False
            continue
        good = abs(p.level_db - made) <= 0.5 or not levels_checked
        ok &= good
        error = f"{p.level_db - made:+.2f} dB" if levels_checked else "level not checked"
        lines.append(f"  CW {format_hz(c.offset_hz, 100):>12} {made:7.2f} {unit.level if levels_checked else 'dBFS'} -> "
                     f"{format_hz(p.offset_hz, bin_hz / 10):>14} {p.level_db:7.2f} {unit.level}  "
                     f"(error {p.offset_hz - c.offset_hz:+.1f} Hz, {error})  "
                     f"{'ok' if good else 'FAIL'}")
    p = nearest(FM.offset_hz)
    if p is None or abs(p.offset_hz - FM.offset_hz) > FM.carson_hz / 2:
        lines.append(f"  FM {format_hz(FM.offset_hz, 100)}: not found   FAIL")
        ok = False
    else:
        err = p.obw_hz / FM.carson_hz - 1
        good = abs(err) <= 0.10
        ok &= good
        lines.append(f"  FM {format_hz(FM.offset_hz, 100)}, deviation {format_hz(FM.deviation_hz)}, "
                     f"tone {format_hz(FM.tone_hz)}: Carson {format_hz(FM.carson_hz, 1)} -> "
                     f"99 % bandwidth {format_hz(p.obw_hz, 1)} ({err * 100:+.1f} %)  {'ok' if good else 'FAIL'}")
    image = (OUTSIDE.offset_hz + result.fs_out / 2) % result.fs_out - result.fs_out / 2
    p = nearest(image)
    if p is not None and abs(p.offset_hz - image) <= bin_hz:
        state = "flagged as a possible image" if p.low_rejection else "NOT flagged"
        lines.append(f"  carrier beyond the span at {format_hz(OUTSIDE.offset_hz, 100)} "
                     f"{OUTSIDE.level_dbfs:.0f} dBFS: image at {format_hz(p.offset_hz, bin_hz / 10)} "
                     f"{p.level_db:.1f} {unit.level}, {state}")
    else:
        lines.append(f"  carrier beyond the span at {format_hz(OUTSIDE.offset_hz, 100)}: no image in the display")
    if meas is not None:
        lines.append(f"  noise made at {noise_density_dbfs_hz():.2f} dBFS/Hz -> median point "
                     f"{meas.noise_density_db_hz:.2f} {unit.density}")
    lines.append("  result: " + ("all checks passed" if ok else "CHECK FAILED"))
    return lines, ok
