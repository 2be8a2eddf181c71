"""Measurements on the final trace and the text summary printed on stdout."""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import TYPE_CHECKING, Optional

import numpy as np

from ..engines.levels import SINGLE_POWERS, LevelUnit, NoiseStatistic
from ..engines.spectrum_analyser import window_values
from . import measure as qm
from . import peak_table

if TYPE_CHECKING:
    from ..engines.analysis import Result

DEFAULT_THRESHOLD_DB = 12.0  # peaks must rise this far above the noise floor


@dataclass
class Peak:
    offset_hz: float      # from the display centre
    freq_hz: float        # absolute: the reading's frequency
    level_db: float       # the reading's level, in the trace's unit
    obw_hz: float         # 99 % bandwidth of the signal the peak belongs to
    index: int            # display point
    low_rejection: bool   # image rejection below the limit at this point
    rejection_db: float
    reading: str = "bin"  # "interpolated" (parabola through three bins) or "bin" (the point itself)
    bin_freq_hz: float = 0.0
    bin_level_db: float = 0.0


@dataclass
class Measurements:
    noise_floor_db: float   # noise power in one RBW (the trace's power unit)
    noise_density_db_hz: float
    obw_hz: float           # 99 % of the power in the span
    total_power_db: float   # power in the span (never per hertz)
    peaks: list[Peak]       # strongest first, one per signal
    noise: NoiseStatistic = SINGLE_POWERS  # what the floor's median was corrected for
    threshold_db: float = 0.0  # the peak table's threshold, in the trace's unit
    floor_level_db: float = 0.0  # the floor in the trace's own unit (per RBW or per hertz)


def window_response(result: Result) -> Optional[peak_table.WindowResponse]:
    """The analysis window's response (both engines' windows are the analyser's closed forms)."""
    try:
        window = window_values(str(result.settings.window), int(result.n), float(result.beta))
    except ValueError:
        return None
    return peak_table.WindowResponse(window, float(result.fs_out))


def _floor(spectrum: qm.Spectrum, raw_db: float, unit: LevelUnit, rbw: float,
           noise: NoiseStatistic) -> float:
    """Noise density, dB/Hz: the median point with its bias removed as the trace's statistic has it
    (a log-averaged value sits at its log-mean), or the plain median when it cannot be corrected."""
    if not noise.corrected:
        return unit.density_db(raw_db, rbw)
    lo, hi = spectrum.band
    density = qm.noise_marker(spectrum, 0.5 * (lo + hi), 2 * (hi - lo), "median",
                              noise.averages if noise.statistic == "mean" else 1.0)
    if noise.statistic == "logmean":
        density += qm.noise_bias_db("median", 1.0) - qm.noise_bias_db("logmean", noise.averages)
    return density


def measure(result: Result, max_peaks: int = 10, threshold_db: float = DEFAULT_THRESHOLD_DB,
            noise: NoiseStatistic = SINGLE_POWERS) -> Optional[Measurements]:
    """The summary's measurements on the final trace, in the trace's unit; noise says
    how its values were formed (the floor's correction)."""
    trace = result.trace_db
    if trace is None:
        return None
    unit = result.unit
    # Bins beyond the recorded band hold no signal: they take no part.
    inside = result.inside
    freqs = result.freqs_hz
    levels = trace.astype(np.float64)
    if int(inside.sum()) < 2:
        return None
    spectrum = qm.Spectrum(freqs[inside], levels[inside], unit.value_bandwidth_hz(result.rbw))
    raw_floor = float(np.median(levels[inside]))
    density = _floor(spectrum, raw_floor, unit, result.rbw, noise)
    total_db = qm.channel_power(spectrum, *spectrum.band)
    try:
        lo, hi = qm.obw_percent(spectrum, 0.99)
        obw = hi - lo
    except ValueError:
        obw = 0.0

    threshold = raw_floor + threshold_db
    gap = max(1, int(round(3 * result.rbw / result.bin_hz)))
    shown = np.where(inside, levels, -np.inf)
    table = peak_table.peak_table(freqs, shown, threshold, max_peaks, window_response(result),
                                  fit=result.bins_per_point <= 1.0 + 1e-9, gap_points=gap)
    regions = peak_table.regions(shown > threshold, gap)
    rejection = result.calibration.rejection_db
    low = result.calibration.low_rejection
    peaks = []
    for tp in table:
        region = int(regions[tp.index])
        sel = regions == region
        try:
            band = qm.Spectrum(freqs[sel], levels[sel], unit.value_bandwidth_hz(result.rbw))
            a, b = qm.obw_percent(band, 0.99)
            width = b - a
        except ValueError:  # a one-point signal
            width = result.bin_hz
        peaks.append(Peak(tp.freq_hz - result.settings.center, tp.freq_hz, tp.level_db, width, tp.index,
                          bool(low[tp.index]), float(rejection[tp.index]), tp.reading, tp.bin_freq_hz,
                          tp.bin_level_db))
    per_rbw = density + 10 * math.log10(result.rbw)
    return Measurements(per_rbw, density, obw, total_db, peaks, noise, threshold,
                        density if unit.per_hz else per_rbw)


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
    unit = result.unit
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
    reading = ("interpolated between bins" if result.bins_per_point <= 1.0 + 1e-9
               else f"the point's level ({result.detector} of {result.bins_per_point:.3g} bins)")
    lines.append(f"Peaks (above the noise floor + {DEFAULT_THRESHOLD_DB:g} dB, one per signal; {reading})")
    if meas.peaks:
        res = result.bin_hz / 10
        lines.append(f"  {'#':>2}  {'frequency':>22}  {'offset':>14}  {'level ' + unit.level:>13}  "
                     f"{'obw 99%':>12}  note")
        for i, p in enumerate(meas.peaks, 1):
            note = (f"image rejection only {max(p.rejection_db, 0):.1f} dB here" if p.low_rejection else "")
            lines.append(f"  {i:>2}  {format_hz(p.freq_hz, res):>22}  {_signed(p.offset_hz, res):>14}  "
                         f"{p.level_db:>13.2f}  {format_hz(p.obw_hz, 1, trim=True):>12}  {note}".rstrip())
    else:
        lines.append("  none")
    lines.append("")
    how = (f"median point, corrected as a {meas.noise.statistic} of {meas.noise.averages:.3g}"
           if meas.noise.corrected else f"median point, not corrected: {meas.noise.why or 'unknown statistic'}")
    lines.append(f"Noise floor      {meas.noise_density_db_hz:.2f} {unit.density} "
                 f"({meas.noise_floor_db:.2f} {unit.power} per RBW; {how})")
    lines.append(f"Occupied BW 99%  {format_hz(meas.obw_hz, 1, trim=True)}")
    lines.append(f"Power in span    {meas.total_power_db:.2f} {unit.power}")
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
