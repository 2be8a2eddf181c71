"""Gated spectrum: the power average of only the analyser's frames inside
gates, so a TDMA burst's spectrum is not diluted by the silence around it.

A frame is inside a gate when its whole window (the signal it saw, after
the chain's delay) lies within one occurrence of the gate; gates taken
from detected emissions take the frames that detected each emission.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Optional, Sequence

import numpy as np
import numpy.typing as npt

from ..measurements import emissions
from ..analyzer import SpectrumAnalyserCore
from .detect import UNIT_LABELS, AnalyserSettings

FloatArray = npt.NDArray[np.float64]


@dataclass(frozen=True)
class Gate:
    """Open from start_s for length_s, again every period_s when given (seconds from the recording's start)."""

    start_s: float
    length_s: float
    period_s: Optional[float] = None

    @staticmethod
    def parse(text: str) -> "Gate":
        """START:LENGTH[:PERIOD] in seconds.

        Raises
        ------
        ValueError
            For anything else, or a negative start, a length that is not
            positive, or a period shorter than the length.
        """
        parts = text.split(":")
        if len(parts) not in (2, 3):
            raise ValueError(f"a gate is START:LENGTH[:PERIOD] in seconds, got {text!r}")
        try:
            values = [float(p) for p in parts]
        except ValueError:
            raise ValueError(f"a gate is START:LENGTH[:PERIOD] in seconds, got {text!r}") from None
        if not all(math.isfinite(v) for v in values):
            raise ValueError(f"gate values must be finite, got {text!r}")
        start, length = values[0], values[1]
        period = values[2] if len(values) == 3 else None
        if start < 0 or not length > 0 or (period is not None and period < length):
            raise ValueError(f"a gate needs START >= 0, LENGTH > 0 and PERIOD >= LENGTH, got {text!r}")
        return Gate(start, length, period)

    def holds(self, t0: FloatArray, t1: FloatArray) -> npt.NDArray[np.bool_]:
        """Whether each interval [t0, t1] lies inside one occurrence."""
        if self.period_s is None:
            return (t0 >= self.start_s) & (t1 <= self.start_s + self.length_s)
        k = np.floor((t0 - self.start_s) / self.period_s)
        open_at = self.start_s + k * self.period_s
        return (t0 >= self.start_s) & (t0 >= open_at) & (t1 <= open_at + self.length_s)


@dataclass(frozen=True)
class GatedSpectrum:
    freqs_hz: FloatArray
    power: FloatArray   # mean linear power per point over the frames used
    levels: FloatArray  # the same in the analyser's unit
    unit: str
    frames: int         # frames averaged
    rbw_hz: float


def _frames(x: npt.ArrayLike, settings: AnalyserSettings) -> tuple[FloatArray, int, SpectrumAnalyserCore]:
    core = settings.core()
    a = np.ascontiguousarray(x, dtype=np.complex64)
    n = core.max_frames(a.size)
    out = np.zeros(n * core.points, np.float32)
    power = np.zeros(n * core.points, np.float64)
    got = core.execute_power(a, out, power, np.zeros(n, np.uint8))
    first = core.frames - got
    return power[: got * core.points].reshape(got, core.points), first, core


def gated_spectrum(x: npt.ArrayLike, settings: AnalyserSettings, gates: Sequence[Gate] = (),
                   emissions_of: Sequence[emissions.Emission] = ()) -> GatedSpectrum:
    """The spectrum of the frames inside any gate, or that detected any of emissions_of.

    Raises
    ------
    ValueError
        When no frame is inside a gate (a gate shorter than one window, or
        beyond the recording).
    """
    plane, first, core = _frames(x, settings)
    k = first + np.arange(plane.shape[0])
    window = core.segment * core.decimation
    end = (np.array([core.frame_end(0)]) + k * core.hop - core.delay) / settings.fs
    start = end - window / settings.fs
    use = np.zeros(k.size, dtype=bool)
    for g in gates:
        use |= g.holds(start, end)
    for e in emissions_of:
        use |= (k >= e.first_frame) & (k <= e.last_frame)
    if not use.any():
        raise ValueError(f"no frame lies inside the gates (a frame's window is {window / settings.fs:.6g} s)")
    mean = plane[use].mean(axis=0)
    levels = np.zeros(core.points, np.float32)
    core.levels(mean, levels)
    freqs = np.frombuffer(core.frequencies(), np.float64) + settings.src_centre_hz
    return GatedSpectrum(freqs_hz=freqs, power=mean, levels=levels.astype(np.float64) + settings.level_offset_db,
                         unit=UNIT_LABELS[settings.unit], frames=int(use.sum()), rbw_hz=core.rbw)
