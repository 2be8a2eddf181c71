"""quenra-specan's bench measurements: markers, channel power, ACPR, OBW, SNR,
SFDR, emission masks, the JSON results document and SigMF annotations.

The command line module (which owns the options) calls three functions here:
:func:`prepare` before the analysis (bad options and masks are refused before
any sample is read), :func:`evaluate` on the finished trace, and
:func:`write_outputs` once the text and plots are out.
"""

from __future__ import annotations

import dataclasses
import json
import math
import os
import re
import tempfile
from dataclasses import dataclass, field
from typing import Any, BinaryIO, Callable, Optional

import numpy as np
import numpy.typing as npt

from ..engines.levels import LevelUnit
from ..engines.engine import engine_kind
from ..engines.options import Options
from ..io import argtypes
from ..io.outputs import OutputSet, check_paths, input_files, shown
from ..io.readers import InputError
from ..measurements import measure as qm

PROG = "quenra-specan"
JSON_FORMAT = "quenra-specan results"
JSON_VERSION = 1
ANNOTATION_GENERATOR = "quenra-specan"


class MeasureInputError(InputError):
    """A bad measurement option or mask file (exit status 2)."""


_hz = argtypes.frequency
@dataclass
class Plan:
    """What :func:`prepare` checked: masks read, outputs writable."""

    masks: list[qm.Mask] = field(default_factory=list)
    channels: list[qm.ChannelDef] = field(default_factory=list)


def prepare(args: Options) -> Plan:
    """Reads the masks and checks the option combinations and output paths.

    Raises
    ------
    MeasureInputError
        For a bad mask line, an unwritable output, or options that do not
        fit together.
    """
    plan = Plan()
    for path in args.mask:
        try:
            plan.masks.append(qm.read_mask_csv(path))
        except OSError as e:
            raise MeasureInputError(f"{path}: cannot read the mask ({e.strerror or e})") from None
        except ValueError as e:
            raise MeasureInputError(str(e)) from None
    if args.channels:
        try:
            plan.channels = qm.read_channels_csv(args.channels)
        except OSError as e:
            raise MeasureInputError(f"{args.channels}: cannot read the channel list ({e.strerror or e})") from None
        except ValueError as e:
            raise MeasureInputError(str(e)) from None
    if args.acp_offset and args.channel_bw is None:
        raise MeasureInputError("--acp-offset needs --channel-bw (the main channel's bandwidth)")
    if args.acp_bw and len(args.acp_bw) != len(args.acp_offset):
        raise MeasureInputError(f"{len(args.acp_bw)} --acp-bw for {len(args.acp_offset)} --acp-offset; "
                                "give one bandwidth per offset, or none")
    if args.json:
        _check_writable(args.json)
    if args.hop and not args.stitch:
        raise MeasureInputError("--hop adds a recording to --stitch; give --stitch too")
    if args.stitch and (args.demo or args.input in (None, "-")):
        raise MeasureInputError("--stitch needs recording files (not stdin or --demo)")
    if args.stitch and not engine_kind(args.engine).measurement_grade:
        raise MeasureInputError("--stitch runs on the measurement-grade analyser; --engine specan does not apply")
    if args.stitch and (getattr(args, "unit", None) or getattr(args, "ref_dbm", None) is not None
                        or getattr(args, "cal", None) is not None):
        raise MeasureInputError("--stitch reads dBFS (a level per RBW and a density per hertz); "
                                "--unit, --ref-dbm and --cal do not apply to it")
    if args.stitch and args.annotate:
        raise MeasureInputError("--annotate describes one recording; it does not apply to --stitch")
    if args.annotate and (args.demo or args.input in (None, "-")):
        raise MeasureInputError("--annotate needs a recording file to annotate (not stdin or --demo)")
    if args.annotate and str(args.input).lower().endswith(".sigmf"):
        raise MeasureInputError("--annotate cannot point a new metadata file into a .sigmf archive; extract it first")
    if args.annotate and str(args.input).lower().endswith(".wav"):
        raise MeasureInputError("--annotate describes SigMF or raw IQ recordings; convert the WAV file first")
    return plan


def _check_writable(path: str) -> None:
    d = os.path.dirname(path) or "."
    if not os.path.isdir(d):
        raise MeasureInputError(f"cannot write {path}: no directory {d}")
    if os.path.isdir(path):
        raise MeasureInputError(f"cannot write {path}: it is a directory")


def select_capture(args: Options, rec: Any) -> Any:
    """The recording narrowed to --capture N (SigMF only); else as opened."""
    if args.capture is None:
        return rec
    if not hasattr(rec, "select"):
        raise MeasureInputError("--capture applies to SigMF recordings")
    return rec.select(args.capture)


# ---- evaluation ---------------------------------------------------------------

@dataclass
class Outcome:
    """Everything measured: the JSON document, extra summary lines, the mask
    limit lines to draw, and whether any mask failed."""

    doc: dict[str, Any]
    lines: list[str]
    mask_overlays: list[tuple[str, npt.NDArray[np.float64], bool]]
    mask_failed: bool


def _finite(v: Any) -> Any:
    """JSON has no NaN or infinity: they become null."""
    if isinstance(v, float) and not math.isfinite(v):
        return None
    if isinstance(v, dict):
        return {k: _finite(x) for k, x in v.items()}
    if isinstance(v, (list, tuple)):
        return [_finite(x) for x in v]
    if isinstance(v, (np.floating, np.integer)):
        return _finite(v.item())
    if isinstance(v, np.bool_):
        return bool(v)
    return v


def _hop_doc(hop: Any) -> dict[str, Any]:
    """A stitched hop in the JSON document; its center keeps the key the document has always had."""
    doc = dataclasses.asdict(hop)
    return {("centre_hz" if k == "center_hz" else k): v for k, v in doc.items()}


def _settings_doc(result: Any) -> dict[str, Any]:
    s = result.settings
    raw = dataclasses.asdict(s) if dataclasses.is_dataclass(s) and not isinstance(s, type) else dict(vars(s))
    hz_fields = {"fs": "fs_hz", "span": "span_hz", "rbw": "requested_rbw_hz", "src_center": "src_center_hz",
                 "center": "center_hz"}
    doc: dict[str, Any] = {}
    for k, v in raw.items():
        if isinstance(v, (int, float, str, bool)) or v is None:
            doc[hz_fields.get(k, k)] = v
    doc.update({"rbw_hz": float(result.rbw), "bin_hz": float(result.bin_hz), "bins": int(result.trace_db.size)
                if result.trace_db is not None else 0, "display_span_hz": float(result.display_span),
                "frames": int(result.frames), "samples": int(result.samples), "seconds": float(result.seconds),
                "unit": result.unit.name, "detector": result.detector,
                "bins_per_point": result.bins_per_point, "transform_bin_hz": float(result.fs_out / result.nfft)})
    return doc


def _marker_doc(name: str, m: qm.Marker, peak: Optional[qm.Marker] = None) -> dict[str, Any]:
    d: dict[str, Any] = {"name": name, "freq_hz": m.freq_hz, "level_db": m.level_db, "bin": m.index}
    if peak is not None:
        d["delta_db"], d["delta_hz"] = qm.delta(m, peak)
    return d


def evaluate(args: Options, plan: Plan, result: Any, meas: Any, source: str) -> Outcome:
    """Runs every requested measurement on the final trace.

    Raises
    ------
    MeasureInputError
        For a marker, channel or mask that lies outside the displayed span
        (the message names the option or the mask line).
    """
    s = result.settings
    level_unit = result.unit
    unit, power_unit, density_unit = level_unit.level, level_unit.power, level_unit.density
    doc: dict[str, Any] = {"format": JSON_FORMAT, "version": JSON_VERSION, "source": source,
                           "units": {"frequency": "Hz", **level_unit.doc(), "ratio": "dB", "time": "s"},
                           "settings": _settings_doc(result)}
    lines: list[str] = []
    overlays: list[tuple[str, npt.NDArray[np.float64], bool]] = []
    if result.trace_db is None or meas is None:
        doc.update({"peaks": [], "markers": [], "noise_markers": [], "masks": [], "complete": False})
        if plan.masks:
            raise MeasureInputError("no frame completed, so the mask cannot be checked")
        return Outcome(doc, lines, overlays, False)
    doc["complete"] = True
    spectrum = qm.Spectrum(result.freqs_hz, result.trace_db, level_unit.value_bandwidth_hz(result.rbw), is_db=True)
    lo_band, hi_band = spectrum.band
    noise = meas.noise
    statistic, averages, corrected = noise.statistic, noise.averages, noise.corrected

    def inside(f: float, what: str) -> None:
        if not spectrum.freqs_hz[0] <= f <= spectrum.freqs_hz[-1]:
            raise MeasureInputError(f"{what} {f:g} Hz lies outside the displayed span "
                                    f"({spectrum.freqs_hz[0]:g} .. {spectrum.freqs_hz[-1]:g} Hz)")

    # One floor for the text, the JSON and the plot (see quenra.summary.measure).
    doc["summary"] = {"noise_floor_db": meas.noise_floor_db, "noise_floor_statistic": "median point",
                      "noise_density_db_hz": meas.noise_density_db_hz, "noise_density_corrected": corrected,
                      "noise_floor_uncorrected_reason": noise.why or None,
                      "obw_99_hz": meas.obw_hz, "total_power_db": meas.total_power_db}
    doc["peaks"] = [{"freq_hz": p.freq_hz, "offset_hz": p.offset_hz, "level_db": p.level_db,
                     "reading": p.reading, "bin_freq_hz": p.bin_freq_hz, "bin_level_db": p.bin_level_db,
                     "obw_99_hz": p.obw_hz, "bin": p.index, "low_image_rejection": p.low_rejection}
                    for p in meas.peaks]

    # The peak marker is the peak table's first reading (the highest point when the table is empty).
    highest = qm.peak(spectrum)
    first = meas.peaks[0] if meas.peaks and meas.peaks[0].bin_level_db >= highest.level_db else None
    top = qm.Marker(first.index, first.freq_hz, first.level_db) if first is not None else highest
    peak_doc = _marker_doc("peak", top)
    peak_doc.update({"reading": first.reading if first is not None else "bin",
                     "bin_freq_hz": float(spectrum.freqs_hz[top.index]),
                     "bin_level_db": float(spectrum.levels[top.index])})
    markers = [peak_doc]
    lines.append("")
    lines.append("Markers")
    lines.append(f"  peak        {top.freq_hz:>16.3f} Hz  {top.level_db:8.2f} {unit}"
                 + (f" ({first.reading}; bin {peak_doc['bin_level_db']:.2f} at {peak_doc['bin_freq_hz']:.3f} Hz)"
                    if first is not None and first.reading != "bin" else ""))
    for direction in ("left", "right"):
        at: qm.Marker = top
        for k in range(args.next_peaks):
            nxt = qm.next_peak(spectrum, at, direction, args.excursion)
            if nxt is None:
                break
            markers.append(_marker_doc(f"next {direction} {k + 1}", nxt, top))
            d_db, d_hz = qm.delta(nxt, top)
            lines.append(f"  {direction} {k + 1:<6}  {nxt.freq_hz:>16.3f} Hz  {nxt.level_db:8.2f} {unit}"
                         f"  delta {d_db:+.2f} dB {d_hz:+.3f} Hz")
            at = nxt
    for j, f in enumerate(args.marker, 1):
        inside(f, "--marker")
        m = qm.marker_at(spectrum, f)
        markers.append(_marker_doc(f"M{j}", m, top))
        d_db, d_hz = qm.delta(m, top)
        lines.append(f"  M{j:<9}  {m.freq_hz:>16.3f} Hz  {m.level_db:8.2f} {unit}"
                     f"  delta {d_db:+.2f} dB {d_hz:+.3f} Hz")
    doc["markers"] = markers

    width = args.noise_width if args.noise_width is not None else 10 * result.rbw
    noise_docs = []
    for j, f in enumerate(args.noise_marker, 1):
        inside(f, "--noise-marker")
        d = qm.noise_marker(spectrum, f, width, statistic, averages)
        noise_docs.append({"name": f"N{j}", "freq_hz": f, "density_db_hz": d, "width_hz": width,
                           "statistic": statistic, "averages": averages, "corrected": corrected,
                           "uncorrected_reason": noise.why or None})
        how = f"{statistic} of {averages:.3g}" if corrected else f"not corrected: {noise.why}"
        lines.append(f"  N{j:<9}  {f:>16.3f} Hz  {d:8.2f} {density_unit} (noise, {how})")
    doc["noise_markers"] = noise_docs

    center = args.channel_center if args.channel_center is not None else float(s.center)
    frac = args.obw_percent / 100.0
    if args.channel_bw is not None:
        a, b = center - args.channel_bw / 2, center + args.channel_bw / 2
        if a < lo_band or b > hi_band:
            raise MeasureInputError(f"--channel-bw {args.channel_bw:g} Hz around {center:g} Hz reaches outside "
                                    f"the displayed span ({lo_band:g} .. {hi_band:g} Hz)")
        power = qm.channel_power(spectrum, a, b)
        ch: dict[str, Any] = {"center_hz": center, "bandwidth_hz": args.channel_bw, "power_db": power}
        lines.append("")
        lines.append(f"Channel power    {power:.2f} {power_unit} in {args.channel_bw:g} Hz at {center:.3f} Hz")
        try:
            lo, hi = qm.obw_percent(spectrum, frac, a, b)
            ch["obw"] = {"percent": args.obw_percent, "lower_hz": lo, "upper_hz": hi, "width_hz": hi - lo}
            lines.append(f"Channel OBW {args.obw_percent:g}%  {hi - lo:.1f} Hz ({lo:.1f} .. {hi:.1f} Hz)")
        except ValueError:
            ch["obw"] = None
        try:
            ch["snr_db"] = qm.snr(spectrum, a, b, averages if statistic == "mean" else 1.0)
            lines.append(f"Channel SNR      {ch['snr_db']:.2f} dB")
        except ValueError:
            ch["snr_db"] = None
        doc["channel"] = ch
        if args.acp_offset:
            bws = args.acp_bw or [args.channel_bw] * len(args.acp_offset)
            try:
                chans = qm.acpr(spectrum, center, args.channel_bw, args.acp_offset, bws)
            except ValueError:
                raise MeasureInputError(f"an adjacent channel (--acp-offset {', '.join(f'{x:g}' for x in args.acp_offset)}) "
                                        f"reaches outside the displayed span ({lo_band:g} .. {hi_band:g} Hz)") from None
            doc["acpr"] = [{"name": c.name, "center_hz": c.center_hz, "bandwidth_hz": c.bandwidth_hz,
                            "power_db": c.power_db, "dbc": c.dbc} for c in chans]
            lines.append("ACPR")
            for c in chans[1:]:
                lines.append(f"  {c.name:<8} {c.center_hz:>16.3f} Hz  {c.power_db:8.2f} {power_unit}  {c.dbc:+8.2f} dBc")
    if plan.channels:
        try:
            qm.check_channels_span(plan.channels, lo_band, hi_band, str(args.channels))
        except ValueError as e:
            raise MeasureInputError(str(e)) from None
        ch_docs = []
        lines.append("")
        lines.append(f"Channels ({os.path.basename(str(args.channels))})")
        for cdef in plan.channels:
            power = qm.channel_power(spectrum, cdef.lower_hz, cdef.upper_hz)
            entry: dict[str, Any] = {"name": cdef.name, "center_hz": cdef.center_hz, "bandwidth_hz": cdef.bandwidth_hz,
                                     "power_db": power}
            try:
                lo, hi = qm.obw_percent(spectrum, frac, cdef.lower_hz, cdef.upper_hz)
                entry["obw"] = {"percent": args.obw_percent, "lower_hz": lo, "upper_hz": hi, "width_hz": hi - lo}
            except ValueError:
                entry["obw"] = None
            try:
                entry["snr_db"] = qm.snr(spectrum, cdef.lower_hz, cdef.upper_hz, averages if statistic == "mean" else 1.0)
            except ValueError:
                entry["snr_db"] = None
            ch_docs.append(entry)
            snr_text = f"{entry['snr_db']:7.2f} dB SNR" if entry["snr_db"] is not None else ""
            lines.append(f"  {cdef.name:<12} {cdef.center_hz:>16.3f} Hz  {cdef.bandwidth_hz:>10g} Hz  {power:8.2f} {power_unit}  "
                         f"{snr_text}".rstrip())
        doc["channels"] = ch_docs
    try:
        lo, hi = qm.obw_percent(spectrum, frac)
        doc["obw"] = {"percent": args.obw_percent, "lower_hz": lo, "upper_hz": hi, "width_hz": hi - lo}
    except ValueError:
        doc["obw"] = None
    if args.obw_xdb is not None:
        try:
            lo, hi = qm.obw_xdb(spectrum, args.obw_xdb)
            doc["obw_xdb"] = {"x_db": args.obw_xdb, "lower_hz": lo, "upper_hz": hi, "width_hz": hi - lo}
            lines.append(f"Bandwidth -{args.obw_xdb:g} dB  {hi - lo:.1f} Hz ({lo:.1f} .. {hi:.1f} Hz)")
        except ValueError:
            doc["obw_xdb"] = None
            lines.append(f"Bandwidth -{args.obw_xdb:g} dB  not found: the level does not fall that far in the span")
    exclusion = args.sfdr_exclusion if args.sfdr_exclusion is not None else 3 * result.rbw
    try:
        carrier, spur, sfdr = qm.sfdr(spectrum, exclusion, args.excursion)
        doc["sfdr"] = {"sfdr_db": sfdr, "carrier": _marker_doc("carrier", carrier),
                       "spur": _marker_doc("spur", spur), "exclusion_hz": exclusion}
    except ValueError:
        doc["sfdr"] = None

    mask_docs, failed = [], False
    for mask in plan.masks:
        shifted = mask.shifted(float(s.center))
        try:
            shifted.check_span(lo_band, hi_band)
            r = qm.check_mask(spectrum, shifted, top.level_db)
        except ValueError as e:
            msg = str(e)
            if mask.offsets:
                msg += f" (offsets from the display centre {float(s.center):g} Hz)"
            raise MeasureInputError(msg) from None
        failed |= not r.passed
        mask_docs.append({"file": mask.name, "reference": mask.reference, "reference_db": r.reference_db,
                          "limit": mask.limit, "pass": r.passed, "margin_db": r.margin_db,
                          "worst": {"freq_hz": r.worst_freq_hz, "level_db": r.worst_level_db,
                                    "limit_db": r.worst_limit_db},
                          "bins_checked": r.checked, "bins_failed": r.failed})
        overlays.append((os.path.basename(mask.name), r.limit_db, r.passed))
        verdict = "PASS" if r.passed else "FAIL"
        lines.append(f"Mask {os.path.basename(mask.name)}: {verdict}, margin {r.margin_db:+.2f} dB at "
                     f"{r.worst_freq_hz:.3f} Hz ({r.worst_level_db:.2f} {unit} against {r.worst_limit_db:.2f}); "
                     f"{r.failed} of {r.checked} bins over")
    doc["masks"] = mask_docs
    doc["pass"] = not failed
    return Outcome(doc, lines, overlays, failed)


# ---- writing --------------------------------------------------------------------

def write_atomic(path: str, text: str) -> None:
    """Writes text to a temporary file beside path, then renames it over path,
    so a reader never sees half a file and a failure leaves the old one."""
    with OutputSet() as outs:
        outs.open(path, text=True).write(text)
        outs.commit()


def _json_text(doc: dict[str, Any]) -> str:
    return json.dumps(_finite(doc), indent=2, allow_nan=False) + "\n"


def write_json(path: str, doc: dict[str, Any]) -> None:
    """The results document, atomically (see :func:`write_atomic`)."""
    write_atomic(path, _json_text(doc))


def write_outputs(args: Options, outcome: Outcome, result: Any, meas: Any,
                  outs: Optional[OutputSet] = None) -> list[str]:
    """Writes the annotations asked for, and the JSON document: into outs when
    given (renamed into place with the run's other outputs), else at once.

    Returns
    -------
    list of str
        The paths written now (the annotations file; the JSON document too
        when outs is None).
    """
    written = []
    if args.annotate and meas is not None and result.trace_db is not None:
        path = write_annotations(str(args.input), result, meas, args.format)
        outcome.doc["annotations_file"] = path
        written.append(path)
    if args.json:
        if outs is not None:
            outs.open(args.json, text=True).write(_json_text(outcome.doc))
        else:
            write_json(args.json, outcome.doc)
            written.append(args.json)
    return written


def _signal_times(result: Any, bin_index: int, threshold_db: float) -> tuple[float, float]:
    """(start, end) in seconds of the rows where a bin rises above threshold_db."""
    img = result.waterfall.image()
    times = list(result.waterfall.times)
    if img.size == 0 or not times:
        return 0.0, float(result.seconds)
    col = img[:, bin_index]
    rows = np.flatnonzero(col > threshold_db)
    if rows.size == 0:
        return 0.0, float(result.seconds)
    row_len = times[1] - times[0] if len(times) > 1 else times[0]
    start = max(0.0, times[int(rows[0])] - row_len)
    return start, float(times[int(rows[-1])])


def signal_annotations(result: Any, meas: Any, first_sample: int = 0) -> list[dict[str, Any]]:
    """SigMF annotations of the detected signals: frequency edges (the 99 %
    bandwidth about each peak), the time they were above the detection
    threshold, level and SNR over the noise floor, a label."""
    fs = float(result.settings.fs)
    out = []
    for k, p in enumerate(meas.peaks, 1):
        t0, t1 = _signal_times(result, p.index, meas.threshold_db)
        half = max(p.obw_hz, result.bin_hz) / 2
        out.append({
            "core:sample_start": int(first_sample + round(t0 * fs)),
            "core:sample_count": max(1, int(round((t1 - t0) * fs))),
            "core:freq_lower_edge": p.freq_hz - half,
            "core:freq_upper_edge": p.freq_hz + half,
            "core:label": f"signal {k}",
            "core:comment": f"peak {p.level_db:.2f} {result.unit.level}, {p.level_db - meas.floor_level_db:.1f} dB over the floor",
            "core:generator": ANNOTATION_GENERATOR,
            "quenra:level_db": round(float(p.level_db), 3),
            "quenra:snr_db": round(float(p.level_db - meas.floor_level_db), 3),
        })
    out.sort(key=lambda a: a["core:sample_start"])
    return out


def _annotation_base(path: str) -> tuple[str, Optional[str], str]:
    """(base for the new file, the SigMF metadata to start from or None, the data file's name)."""
    for ext in (".sigmf-meta", ".sigmf-data"):
        if path.endswith(ext):
            base = path[: -len(ext)]
            return base, base + ".sigmf-meta", os.path.basename(base + ".sigmf-data")
    if os.path.exists(path + ".sigmf-meta"):
        return path, path + ".sigmf-meta", os.path.basename(path + ".sigmf-data")
    if path.endswith(".sigmf"):
        return path[: -len(".sigmf")], None, os.path.basename(path)
    return path, None, os.path.basename(path)


def write_annotations(input_path: str, result: Any, meas: Any, fmt: Optional[str] = None) -> str:
    """Writes a new metadata file ``<base>.annotated[-N].sigmf-meta`` beside the
    input: the input's own metadata (for SigMF) or a description of the raw
    recording, with the detected signals added as annotations. The user's
    files are never overwritten: an existing name moves on to the next N.

    Returns
    -------
    str
        The path written.
    """
    s = result.settings
    return write_annotation_file(input_path, float(s.fs), float(s.src_center),
                                 lambda first_sample: signal_annotations(result, meas, first_sample), fmt)


def write_annotation_file(input_path: str, fs: float, src_center: float,
                          annotations: Callable[[int], list[dict[str, Any]]], fmt: Optional[str] = None) -> str:
    """write_annotations with the annotations made by a function of the
    recording's first sample index (SigMF captures may start past 0)."""
    base, meta_path, data_name = _annotation_base(input_path)
    first_sample = 0
    if meta_path is not None and os.path.exists(meta_path):
        from ..io.sigmf_io import read_metadata

        meta = read_metadata(meta_path)
        caps = meta.get("captures") or [{"core:sample_start": 0}]
        first_sample = int(caps[0].get("core:sample_start", 0))
    else:
        meta = {"global": {"core:version": "1.2.0", "core:datatype": _raw_datatype(fmt or input_path),
                           "core:sample_rate": fs},
                "captures": [{"core:sample_start": 0, "core:frequency": src_center}],
                "annotations": []}
    glob = meta.setdefault("global", {})
    glob["core:dataset"] = data_name
    ext = [e for e in glob.get("core:extensions", []) if e.get("name") != "quenra"]
    ext.append({"name": "quenra", "version": "1.0.0", "optional": True})
    glob["core:extensions"] = ext
    old = [a for a in meta.get("annotations") or [] if isinstance(a, dict)]
    meta["annotations"] = sorted(old + annotations(first_sample),
                                 key=lambda a: int(a.get("core:sample_start", 0)))
    from ..io.sigmf_io import check_metadata

    # What is written is valid SigMF, as the sigmf package checks it.
    check_metadata(_finite(meta), f"{base}.annotated.sigmf-meta")
    text = json.dumps(_finite(meta), indent=2, allow_nan=False) + "\n"
    d = os.path.dirname(os.path.abspath(base))
    fd, tmp = tempfile.mkstemp(prefix=".annotations.", suffix=".tmp", dir=d)
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(text)
            f.flush()
            os.fsync(f.fileno())
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(tmp, 0o666 & ~umask)
        for n in range(1000):
            target = f"{base}.annotated{'' if n == 0 else f'-{n}'}.sigmf-meta"
            try:
                os.link(tmp, target)  # fails when the name exists: nothing is overwritten
            except FileExistsError:
                continue
            return target
        raise MeasureInputError(f"{base}: no free name for the annotations file")
    finally:
        os.unlink(tmp)


_RAW_DATATYPES = {"cf32": "cf32_le", "cf64": "cf64_le", "cs16": "ci16_le", "cs8": "ci8", "cu8": "cu8"}


def _raw_datatype(name: str) -> str:
    """The SigMF datatype of a raw recording, from --format or its file name."""
    from ..io.readers import EXTENSIONS, FORMAT_ALIASES

    key = FORMAT_ALIASES.get(name.lower())
    if key is None:
        key = next((k for ext, k in EXTENSIONS.items() if name.lower().endswith(ext)), "cf32")
    return _RAW_DATATYPES.get(key, "cf32_le")


# ---- wideband stitching ----------------------------------------------------------

def run_stitch(args: Options, plan: Plan, stdout: Any, stderr: Any) -> int:
    """quenra-specan --stitch: stitches the input's captures and the --hop
    recordings, prints the hops and the floor, draws the stitched spectrum,
    checks the masks (absolute frequencies, or offsets from the stitched
    band's centre) and writes the JSON and CSV asked for. Returns the exit
    status (1 when a mask fails)."""
    from ..io import readers
    from ..runs import stitch

    first = args.input
    if first is None:  # prepare() refuses this already
        raise MeasureInputError("--stitch needs recording files")
    hops: list[stitch.Hop] = []
    rates = []
    for k, spec_text in enumerate([first, *args.hop]):
        path, center_given = _hop_spec(spec_text)
        if k == 0 and center_given is None:
            center_given = args.src_center
        rec = readers.open_input(path, args.format)
        fs = args.fs if args.fs is not None else rec.fs
        if fs is None:
            raise MeasureInputError(f"{rec.name}: the sample rate is not known; give --fs")
        rates.append(float(fs))
        caps = getattr(rec, "all_captures", None)
        if caps is not None and center_given is None:
            try:
                hops += stitch.hops_from_recording(rec)
            except ValueError as e:
                raise MeasureInputError(str(e)) from None
        else:
            center = center_given if center_given is not None else rec.center
            if center is None:
                raise MeasureInputError(f"{rec.name}: its centre frequency is not known; write it as "
                                        f"{path}@FREQ (e.g. {path}@433.92M)")
            hops.append(stitch.Hop(rec.chunks(), float(fs), float(center), None, rec.name))
    centers = [h.center_hz for h in hops]
    if len(set(centers)) < len(centers):
        raise MeasureInputError("two hops share a centre frequency; give each raw recording its own as FILE@FREQ")
    rbw = args.rbw if args.rbw is not None else min(rates) / 500
    if rbw > 0 and math.isfinite(rbw) and 0 < args.usable <= 1:   # else stitch() says what is wrong
        rbw_option = f"--rbw {rbw:g}" if args.rbw is not None else "the default RBW"
        stitch.stitch_need(hops, rbw, args.usable, args.window or stitch.DEFAULT_WINDOW,
                           rbw_option).check(args.max_memory)
    try:
        result = stitch.stitch(hops, rbw, usable=args.usable, dc_width_hz=args.dc_width,
                               window=args.window or stitch.DEFAULT_WINDOW)
    except ValueError as e:
        raise MeasureInputError(str(e)) from None
    finite = np.isfinite(result.level_db)
    if finite.sum() < 2:
        raise MeasureInputError("the stitched spectrum is empty: the hops' usable bands hold no points")
    spectrum = qm.Spectrum(result.freqs_hz[finite], result.level_db[finite], rbw, is_db=True)
    level_unit = LevelUnit.named("dbfs", args.offset_db)
    unit = level_unit.reference
    floor = float(np.median(result.density_db_hz[finite]))
    top = qm.peak(spectrum)
    lines = [f"{PROG}: stitched {len(result.hops)} hop(s), {result.freqs_hz[0]:.0f} .. {result.freqs_hz[-1]:.0f} Hz, "
             f"RBW {rbw:g} Hz, grid {result.freqs_hz[1] - result.freqs_hz[0]:g} Hz"]
    for h in result.hops:
        lines.append(f"  {h.name}: centre {h.center_hz:.0f} Hz, used {h.lower_hz:.0f} .. {h.upper_hz:.0f} Hz, "
                     f"DC masked {h.dc_lower_hz:.0f} .. {h.dc_upper_hz:.0f} Hz"
                     + (f", {h.timestamp}" if h.timestamp else ""))
    gaps = int((~finite).sum())
    lines.append(f"Noise floor      {floor:.2f} {unit}/Hz (median point, not bias-corrected)")
    lines.append(f"Peak             {top.freq_hz:.0f} Hz, {top.level_db:.2f} {unit}")
    if gaps:
        lines.append(f"Gaps             {gaps} grid point(s) covered by no hop (a hop's DC or between hops)")
    center = float((result.freqs_hz[0] + result.freqs_hz[-1]) / 2)
    mask_docs, failed, overlays = [], False, []
    for mask in plan.masks:
        shifted = mask.shifted(center)
        try:
            shifted.check_span(*spectrum.band)
            r = qm.check_mask(spectrum, shifted)
        except ValueError as e:
            raise MeasureInputError(str(e)) from None
        failed |= not r.passed
        mask_docs.append({"file": mask.name, "reference": mask.reference, "reference_db": r.reference_db,
                          "limit": mask.limit, "pass": r.passed, "margin_db": r.margin_db,
                          "worst": {"freq_hz": r.worst_freq_hz, "level_db": r.worst_level_db,
                                    "limit_db": r.worst_limit_db},
                          "bins_checked": r.checked, "bins_failed": r.failed})
        overlays.append((os.path.basename(mask.name), qm.mask_limits(shifted, result.freqs_hz, r.reference_db),
                         r.passed))
        lines.append(f"Mask {os.path.basename(mask.name)}: {'PASS' if r.passed else 'FAIL'}, margin "
                     f"{r.margin_db:+.2f} dB at {r.worst_freq_hz:.0f} Hz")
    stdout.write("\n".join(lines) + "\n")
    base = os.path.basename(first)
    stem = re.sub(r"\.(sigmf-meta|sigmf-data|sigmf|cf32|cs16|cs8|cu8|cfile|wav)$", "", base) or "capture"
    plot = None if args.no_plots else os.path.join(args.out, f"{stem}_stitched.png")
    targets = [(p, opt) for p, opt in ((args.csv, "--csv"), (args.json, "--json"), (plot, "the plot")) if p]
    if plot is not None:
        os.makedirs(args.out, exist_ok=True)
    check_paths([f for path in (first, *(_hop_spec(h)[0] for h in args.hop)) for f in input_files(path)],
                targets)
    with OutputSet() as outs:
        if plot is not None:
            _plot_stitched(outs.open(plot), result, overlays, unit)
        if args.csv:
            # Points no hop covers (each hop's DC, gaps between hops) have no level: they are left out.
            rows = "\n".join(f"{f:.3f},{lv:.4f},{dn:.4f}" for f, lv, dn in
                             zip(result.freqs_hz[finite], result.level_db[finite], result.density_db_hz[finite]))
            outs.open(args.csv, text=True).write("freq_hz,level_db,density_db_hz\n" + rows + "\n")
        if args.json:
            doc = {"format": JSON_FORMAT, "version": JSON_VERSION, "source": [args.input, *args.hop],
                   "units": {"frequency": "Hz", **level_unit.doc(), "ratio": "dB"},
                   "stitch": {"rbw_hz": rbw, "usable": args.usable,
                              "grid_hz": float(result.freqs_hz[1] - result.freqs_hz[0]),
                              "start_hz": float(result.freqs_hz[0]), "stop_hz": float(result.freqs_hz[-1]),
                              "points": int(result.freqs_hz.size), "gaps": gaps},
                   "hops": [_hop_doc(h) for h in result.hops],
                   "summary": {"noise_density_db_hz": floor},
                   "markers": [_marker_doc("peak", top)], "masks": mask_docs, "pass": not failed}
            outs.open(args.json, text=True).write(_json_text(doc))
        written = outs.commit()
    if written:
        stdout.write("\nWrote " + ", ".join(shown(p) for p in written) + "\n")
    return 1 if failed else 0


def _hop_spec(text: str) -> tuple[str, Optional[float]]:
    """FILE or FILE@FREQ: a recording and the centre it was tuned to."""
    if "@" in text and not os.path.exists(text):
        path, _, freq = text.rpartition("@")
        try:
            return path, _hz(freq)
        except argtypes.ValueTypeError as e:
            raise MeasureInputError(f"{text}: {e}") from None
    return text, None


def _plot_stitched(path: BinaryIO, result: Any, overlays: list[tuple[str, Any, bool]], unit: str) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(11, 5.5), dpi=110)
    try:
        x = result.freqs_hz / 1e6
        ax.plot(x, result.level_db, lw=0.8, color="#1f4e9a", label=f"stitched, RBW {result.rbw_hz:g} Hz")
        for h in result.hops:
            ax.axvspan(h.dc_lower_hz / 1e6, h.dc_upper_hz / 1e6, color="0.6", alpha=0.25, lw=0)
        for name, limit, passed in overlays:
            ax.plot(x, limit, lw=1.1, color="#2e8b57" if passed else "#d62728",
                    label=f"mask {name}: {'pass' if passed else 'FAIL'}")
        ax.set_xlabel("Frequency (MHz)")
        ax.set_ylabel(f"Level ({unit} per RBW)")
        ax.set_title(f"{len(result.hops)} hops stitched; grey: DC masked", fontsize=10)
        ax.grid(True, alpha=0.3)
        ax.legend(loc="upper right", fontsize=8)
        fig.tight_layout()
        fig.savefig(path, format="png")
    finally:
        plt.close(fig)
