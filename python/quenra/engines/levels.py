"""The unit a level is read in, carried from the engine to every output.

A trace value is either the power in one resolution bandwidth ("dBFS",
"dBm") or a density ("dBFS/Hz", "dBm/Hz"). The measurements need to know
which: a power (a channel, the span, an ACPR channel) sums the values over
the bandwidth each one stands for, so a per-RBW trace is divided by the RBW
and a per-hertz one is not divided again. Every label a report prints is
derived from this one value.
"""

from __future__ import annotations

import math
from dataclasses import dataclass

UNIT_NAMES = ("dbfs", "dbfs-hz", "dbm", "dbm-hz")


@dataclass(frozen=True)
class LevelUnit:
    """reference: "dBFS", "dBm", or "dB" (dBFS moved by a user offset);
    per_hz: the trace holds densities rather than powers per RBW."""

    reference: str = "dBFS"
    per_hz: bool = False

    @classmethod
    def named(cls, name: str, offset_db: float = 0.0) -> "LevelUnit":
        """The unit of a command-line or API name ("dbfs", "dbm-hz", ...)."""
        if name not in UNIT_NAMES:
            raise ValueError(f"unknown unit {name!r}; known: {', '.join(UNIT_NAMES)}")
        dbm = name.startswith("dbm")
        reference = "dBm" if dbm else ("dB" if offset_db else "dBFS")
        return cls(reference, name.endswith("-hz"))

    @property
    def name(self) -> str:
        """The command-line spelling ("dbfs", "dbm-hz"; a "dB" trace is dbfs moved by an offset)."""
        base = "dbm" if self.reference == "dBm" else "dbfs"
        return base + ("-hz" if self.per_hz else "")

    @property
    def level(self) -> str:
        """Label of a trace value, a peak or a marker."""
        return self.density if self.per_hz else self.reference

    @property
    def power(self) -> str:
        """Label of an integrated power: never per hertz."""
        return self.reference

    @property
    def density(self) -> str:
        """Label of a noise density."""
        return f"{self.reference}/Hz"

    def value_bandwidth_hz(self, rbw_hz: float) -> float:
        """The bandwidth one trace value holds the power of: the RBW, or 1 Hz for a density."""
        return 1.0 if self.per_hz else float(rbw_hz)

    def density_db(self, level_db: float, rbw_hz: float) -> float:
        """A noise level in this unit as a density per hertz."""
        return level_db - 10 * math.log10(self.value_bandwidth_hz(rbw_hz))

    def per_rbw_db(self, level_db: float, rbw_hz: float) -> float:
        """A noise level in this unit as the power in one RBW."""
        return level_db + (10 * math.log10(rbw_hz) if self.per_hz else 0.0)

    def doc(self) -> dict[str, object]:
        """The JSON "units" entries for levels."""
        return {"level": self.level, "power": self.power, "density": self.density,
                "level_per_hz": self.per_hz}


DBFS = LevelUnit()


@dataclass(frozen=True)
class NoiseStatistic:
    """How the final trace's values were formed, for the noise floor and markers.

    statistic: "mean" (power means) or "logmean" (means of dB values);
    averages: independent powers each value holds (what a median's or a
    log-average's bias depends on); corrected: whether the bias is removed;
    why: when it is not, the reason.
    """

    statistic: str = "mean"
    averages: float = 1.0
    corrected: bool = True
    why: str = ""


#: A trace of single powers (one frame, one bin per point, no detector).
SINGLE_POWERS = NoiseStatistic()
