"""The emission table's forms: CSV (after the plan's statement in comment
lines), JSON-ready rows and SigMF annotations."""

from __future__ import annotations

import csv
import math
from dataclasses import asdict
from typing import IO, Any, Iterable, Sequence

from ..measurements.emissions import Emission

COLUMNS = ["start_s", "start_utc", "duration_s", "freq_low_hz", "freq_high_hz", "freq_centre_hz", "freq_peak_hz",
           "peak_level", "mean_level", "unit", "snr_db", "bandwidth_99_hz", "bandwidth_xdb_hz", "repetition_s",
           "repeats", "family", "cells", "first_frame", "last_frame"]


def to_csv(rows: Iterable[Emission], out: IO[str], header_lines: Sequence[str] = ()) -> None:
    """The table as CSV, after '# ' comment lines (the plan's statement of intercept)."""
    for line in header_lines:
        out.write(f"# {line}\n")
    w = csv.writer(out, lineterminator="\n")
    w.writerow(COLUMNS)
    for r in rows:
        d = asdict(r)
        w.writerow(["" if d[c] is None else (repr(d[c]) if isinstance(d[c], float) else d[c]) for c in COLUMNS])


def to_json(rows: Iterable[Emission]) -> list[dict[str, Any]]:
    """The table as JSON-ready dicts (NaN and infinities as None)."""
    def clean(v: Any) -> Any:
        return None if isinstance(v, float) and not math.isfinite(v) else v
    return [{c: clean(asdict(r)[c]) for c in COLUMNS} for r in rows]


def sigmf_annotations(rows: Iterable[Emission], fs: float, first_sample: int = 0,
                      plan: str = "") -> list[dict[str, Any]]:
    """SigMF annotations, one per emission, at sample indices of the dataset
    (the recording's first sample is first_sample); plan, when given, is the
    detector's statement, carried by each annotation."""
    out = []
    for r in rows:
        start = first_sample + max(0, int(math.floor(r.start_s * fs)))
        ann: dict[str, Any] = {
            "core:sample_start": start,
            "core:sample_count": max(1, int(round(r.duration_s * fs))),
            "core:freq_lower_edge": r.freq_low_hz,
            "core:freq_upper_edge": r.freq_high_hz,
            "core:label": "emission",
            "core:comment": f"peak {r.peak_level:.1f} {r.unit}, SNR {r.snr_db:.1f} dB, 99 % bandwidth "
                            f"{r.bandwidth_99_hz:.0f} Hz" + (f", repeats {r.repeats} every {r.repetition_s:.6g} s"
                                                             if r.repeats > 1 else ""),
            "core:generator": "quenra-specan --detect",
        }
        if plan:
            ann["quenra:detector"] = plan
        out.append(ann)
    return out
