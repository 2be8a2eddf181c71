"""Measurements on the final trace and the text summary printed on stdout."""

from __future__ import annotations

from dataclasses import dataclass
from typing import TYPE_CHECKING, Optional

import numpy as np

from .. import native

if TYPE_CHECKING:
    from ..engines.analysis import Result

DEFAULT_THRESHOLD_DB = 12.0  # peaks must rise this far above the noise floor


@dataclass
class Peak:
    offset_hz: float      # from the display centre
    freq_hz: float        # absolute
    level_db: float
    obw_hz: float         # 99 % bandwidth of the signal the peak belongs to
    index: int            # display bin
    low_rejection: bool   # image rejection below the limit at this bin
    rejection_db: float


@dataclass
class Measurements:
    noise_floor_db: float   # median bin level, per RBW
    noise_density_db_hz: float
    obw_hz: float           # 99 % of the power in the span
    total_power_db: float   # power in the span
    peaks: list[Peak]       # strongest first, one per signal


def _signal_regions(above: np.ndarray, gap_bins: int) -> np.ndarray:
    """Labels runs of bins above the threshold (gaps up to gap_bins are closed); 0 = none."""
    mask = above.copy()
    idx = np.flatnonzero(mask)
    if idx.size > 1:
        for a, b in zip(idx[:-1], idx[1:]):
            if 1 < b - a <= gap_bins + 1:
                mask[a:b] = True
    starts = np.diff(np.concatenate(([0], mask.astype(np.int8)))) == 1
    return np.where(mask, np.cumsum(starts), 0)


def measure(result: Result, max_peaks: int = 10, threshold_db: float = DEFAULT_THRESHOLD_DB) -> Optional[Measurements]:
    trace = result.trace_db
    if trace is None:
        return None
    bin_hz = result.bin_hz
    n = trace.size
    # Bins beyond the recorded band hold no signal: they take no part.
    inside = result.inside
    power = np.where(inside, np.power(10.0, trace.astype(np.float64) / 10), 0.0)
    floor = native.noise_floor_db(trace[inside])
    # A tone puts its power in one bin; noise spreads over the realised RBW.
    total = power.sum() * bin_hz / result.rbw
    total_db = 10 * np.log10(max(total, 1e-20))
    obw = native.obw_from_power(power, n * bin_hz, 0.99)

    gap_bins = max(1, int(round(3 * result.rbw / bin_hz)))
    regions = _signal_regions(trace > floor + threshold_db, gap_bins)
    candidates = native.find_peaks(trace, n // 2 + 1, floor + threshold_db)
    half = n // 2
    rejection = result.calibration.rejection_db
    low = result.calibration.low_rejection
    peaks, taken = [], set()
    for pos_bins, level in candidates:
        idx = int(min(max(round(half + pos_bins), 0), n - 1))
        region = int(regions[idx])
        if region in taken:
            continue
        taken.add(region)
        sel = regions == region if region else np.zeros(n, bool)
        if region == 0:
            sel[idx] = True
        width = native.obw_from_power(power[sel], sel.sum() * bin_hz, 0.99)
        # Through the display's own axis: exact for an even number of points too.
        off = float(np.interp(half + pos_bins, np.arange(n), result.offsets_hz))
        peaks.append(Peak(off, result.settings.center + off, float(level), width, idx,
                          bool(low[idx]), float(rejection[idx])))
        if len(peaks) == max_peaks:
            break
    density = floor - 10 * np.log10(result.rbw)
    return Measurements(floor, density, obw, total_db, peaks)


# ---- formatting --------------------------------------------------------------

def freq_unit(span_hz: float) -> tuple[str, float]:
    for name, scale in (("MHz", 1e6), ("kHz", 1e3)):
        if span_hz >= 2 * scale:
            return name, scale
    return "Hz", 1.0


def format_hz(hz: float, resolution: float = 1.0, trim: bool = False) -> str:
    """hz in Hz, kHz or MHz (radio frequencies read best in MHz, even above 1 GHz),
    with enough digits for resolution; trim drops trailing zeros."""
    mag = abs(hz)
    for name, scale in (("MHz", 1e6), ("kHz", 1e3), ("Hz", 1.0)):
        if mag >= scale or scale == 1.0:
            digits = min(9, max(0, int(np.ceil(-np.log10(max(resolution, 1e-9) / scale)))))
            text = f"{hz / scale:.{digits}f}"
            if trim and "." in text:
                text = text.rstrip("0").rstrip(".")
            return f"{text} {name}"
    return f"{hz:g} Hz"


def format_rate(fs: float) -> str:
    for name, scale in (("GS/s", 1e9), ("MS/s", 1e6), ("kS/s", 1e3)):
        if fs >= scale:
            return f"{fs / scale:g} {name}"
    return f"{fs:g} S/s"


def text(result: Result, meas: Optional[Measurements], source: str) -> str:
    s = result.settings
    lines = [f"quenra-specan: {source}"]
    lines.append(f"  input      {format_rate(s.fs)}, {result.samples} samples ({result.seconds:.3f} s), "
                 f"centre {format_hz(s.src_center, trim=True)}")
    beta = f", beta {result.beta:.2f}" if s.window == "kaiser" else ""
    lines.append(f"  display    centre {format_hz(s.center, trim=True)}, "
                 f"span {format_hz(result.display_span, 1, trim=True)}, "
                 f"RBW {format_hz(result.rbw, min(0.1, result.rbw / 100), trim=True)} ({s.window}{beta}), navg {s.navg}, "
                 f"{result.display_size} bins of {format_hz(result.bin_hz, 0.001, trim=True)}")
    chain = " + ".join(result.calibration.labels) or "none"
    levels = ("raw analyser frames (no chain correction)" if s.raw
              else "corrected for the chain's response" if result.calibration.correction_db.any()
              else "as measured (flat chain, no correction needed)")
    lines.append(f"  frames     {result.frames}, trace {s.trace}; chain {chain}; levels {levels}")
    lines += _caveats(result)
    unit = "dB" if s.offset_db else "dBFS"
    if meas is None and result.frames:
        lines.append("")
        lines.append("No usable frame: every frame holds infinite levels.")
        return "\n".join(lines) + "\n"
    if meas is None:
        lines.append("")
        lines.append("No frame completed: the input is shorter than one frame "
                     f"({result.n * s.navg} samples after decimation; lower --navg or raise --rbw).")
        return "\n".join(lines) + "\n"
    lines.append("")
    lines.append(f"Peaks (above the noise floor + {DEFAULT_THRESHOLD_DB:g} dB, one per signal)")
    if meas.peaks:
        res = result.bin_hz / 10
        lines.append(f"  {'#':>2}  {'frequency':>22}  {'offset':>14}  {'level ' + unit:>11}  "
                     f"{'obw 99%':>12}  note")
        for i, p in enumerate(meas.peaks, 1):
            note = (f"image rejection only {max(p.rejection_db, 0):.1f} dB here" if p.low_rejection else "")
            lines.append(f"  {i:>2}  {format_hz(p.freq_hz, res):>22}  {_signed(p.offset_hz, res):>14}  "
                         f"{p.level_db:>11.2f}  {format_hz(p.obw_hz, 1, trim=True):>12}  {note}".rstrip())
    else:
        lines.append("  none")
    lines.append("")
    lines.append(f"Noise floor      {meas.noise_floor_db:.2f} {unit} per RBW "
                 f"({meas.noise_density_db_hz:.2f} {unit}/Hz, median bin)")
    lines.append(f"Occupied BW 99%  {format_hz(meas.obw_hz, 1, trim=True)}")
    lines.append(f"Power in span    {meas.total_power_db:.2f} {unit}")
    low = result.calibration.low_rejection
    if low.any():
        edge = np.abs(result.offsets_hz[low]).min()
        lines.append(f"Image rejection  below 40 dB beyond {format_hz(edge, 1, trim=True)} from the centre "
                     "(shaded in the plot): peaks there may be images")
    return "\n".join(lines) + "\n"


def _caveats(result: Result) -> list[str]:
    """Lines on what the trace leaves out: bins beyond the recording, bad samples."""
    from ..io.nonfinite import describe

    s = result.settings
    lines = []
    if result.outside is not None and result.outside.any():
        freqs = result.freqs_hz[result.outside]
        lo, hi = s.src_center - s.fs / 2, s.src_center + s.fs / 2
        edges = []
        if (freqs < lo).any():
            edges.append(f"below {format_hz(lo, trim=True)}")
        if (freqs >= hi).any():
            edges.append(f"from {format_hz(hi, trim=True)} up")
        lines.append(f"  masked     {int(result.outside.sum())} bins {' and '.join(edges)} lie outside the "
                     "recorded band: shown at the floor, not measured")
    scan = result.nonfinite
    if scan.count:
        lines.append(f"  non-finite {scan.count} sample(s) (NaN or infinite) replaced by 0, at "
                     f"{describe(scan, s.fs)}")
        if result.flagged_in_trace:
            lines.append(f"             every frame ({result.frames}) touches them: the trace is made "
                         "of those frames")
        else:
            lines.append(f"             {result.flagged_frames} of {result.frames} frame(s) touch them "
                         "and are left out of the trace")
    if result.overflowed_frames:
        lines.append(f"  overflow   {result.overflowed_frames} frame(s) hold infinite levels (samples too "
                     "large for float32 powers) and are left out of the trace")
    if not result.calibration.images_estimated:
        lines.append("  images     not estimated: too many aliases per bin at this decimation")
    return lines


def _signed(hz: float, res: float) -> str:
    s = format_hz(hz, res)
    return s if s.startswith("-") else "+" + s
