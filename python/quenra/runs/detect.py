"""Detection over a recording: the analyser's frames through the library's
detector, hit cells grouped into the emission table; serially or cut into
tasks run in parallel, with the same table.

A task that makes frames [k0, k1) starts its analyser where frame
k0 - W_t's history begins (W_t the detector's latency; the analyser's frames
are a function of absolute indices alone) and its detector there, so its
first W_t frames are training context only, and runs W_t frames past k1 for
the later training cells: each of its verdicts then sees exactly the frames
the serial run's does, and the tasks' hit cells, joined, are the serial
run's bit for bit. The plane's first and last frames are tested with the
frames that exist, in every run alike.
"""

from __future__ import annotations

import concurrent.futures
import datetime as _dt
import math
from dataclasses import dataclass, field
from typing import Any, Optional

import numpy as np
import numpy.typing as npt

from ..analyzer import SpectrumAnalyserCore
from ..engines.spectrum_analyser import DETECTORS, UNITS, WINDOWS, window_values
from ..measurements import detection, emissions

UNIT_LABELS = {"dbfs": "dBFS", "dbfs-hz": "dBFS/Hz", "dbm": "dBm", "dbm-hz": "dBm/Hz"}


@dataclass(frozen=True)
class AnalyserSettings:
    """The analyser whose frames are searched (quenra.spectrum_analyser's names)."""

    fs: float
    span: float = 0.0
    centre: float = 0.0
    rbw: float = 0.0
    window: str = "blackman-harris"
    overlap: float = -1.0
    points: int = 0
    detector: str = "peak"
    unit: str = "dbfs"
    ref_dbm: float = 0.0
    src_centre_hz: float = 0.0
    level_offset_db: float = 0.0  # added to every level (the input's full scale, --offset-db)

    def core(self, start: int = 0) -> SpectrumAnalyserCore:
        return SpectrumAnalyserCore(self.fs, span=self.span, centre=self.centre, rbw=self.rbw,
                                    window=WINDOWS[self.window], overlap=self.overlap, points=self.points,
                                    detector=DETECTORS[self.detector], trace=0, averages=1, unit=UNITS[self.unit],
                                    ref_dbm=self.ref_dbm, start=start)


@dataclass(frozen=True)
class DetectSettings:
    """Detector and grouping: the CFAR's cells (None: sized from the analyser's RBW and hop) and the gap rule."""

    cfar: detection.CfarSettings = field(default_factory=detection.CfarSettings)
    gap_frames: int = 1
    gap_bins: int = 1
    x_db: float = 26.0


@dataclass(frozen=True)
class Plan:
    """What a detection run states about itself."""

    frames: int
    first_frame: int
    bins: int
    latency: int
    training_cells: int
    threshold_factor: float
    pfa: float
    hop_samples: int
    window_samples: int
    intercept_samples: int
    intercept_snr_db: Optional[float]

    def statement(self) -> list[str]:
        """The plan in words, for the table's header."""
        lines = [f"detector: pfa {self.pfa:g} per cell over {self.frames} frames x {self.bins} bins "
                 f"({self.training_cells} training cells, threshold {10 * math.log10(self.threshold_factor):.2f} dB "
                 f"over the noise estimate)"]
        if self.intercept_snr_db is None:
            lines.append("probability of intercept: no SNR guarantees a long burst (its training fills up; "
                         "use the ordered statistic)")
        else:
            lines.append(f"probability of intercept 100 % (miss < 1e-6) for a tone burst of >= "
                         f"{self.intercept_samples} samples at >= {self.intercept_snr_db:.1f} dB per-cell SNR, "
                         f"wherever it starts (away from the band's edges)")
        return lines


def _spacing(core: SpectrumAnalyserCore) -> float:
    f = np.frombuffer(core.frequencies(), np.float64)
    return float(f[1] - f[0])


def _geometry(settings: AnalyserSettings, det: DetectSettings) -> detection.CfarSettings:
    """The detector's settings with the cells it leaves open sized from this analyser's RBW and hop."""
    core = settings.core()
    return detection.sized(det.cfar, core.rbw, _spacing(core), core.segment, core.hop // core.decimation,
                           core.points)


def _frames_range(settings: AnalyserSettings, n: int) -> tuple[int, int]:
    """[first, end) frames a serial run over n samples from index 0 makes."""
    core = settings.core()
    first = 0
    while core.frame_end(first) - (core.segment * core.decimation) - core.memory < 0:
        first += 1
    count = core.max_frames(n)
    return first, first + count


def _run_task(x: npt.NDArray[np.complex64], settings: AnalyserSettings, cfar_settings: detection.CfarSettings,
              k0: int, k1: int, first: int, end: int, offset: int) -> emissions.Hits:
    """Hit cells of frames [k0, k1) of the plane [first, end); x holds the
    recording from absolute index `offset` on (at least what the task reads)."""
    probe = settings.core()
    bins = probe.points
    with detection.Cfar(bins, cfar_settings) as cfar:
        w = cfar.latency
        lead = max(first, k0 - w)
        start = 0 if lead == first else probe.frame_end(lead) - probe.segment * probe.decimation - probe.memory
        stop_frame = min(end, k1 + w)
        stop = probe.frame_end(stop_frame - 1)
        core = settings.core(start)
        seg = np.ascontiguousarray(x[start - offset: stop - offset], dtype=np.complex64)
        frames = core.max_frames(seg.size)
        out = np.zeros(frames * bins, np.float32)
        power = np.zeros(frames * bins, np.float64)
        got = core.execute_power(seg, out, power, np.zeros(frames, np.uint8))
        made_first = core.frames - got
        if made_first != lead or made_first + got != stop_frame:
            raise RuntimeError(f"task made frames {made_first}..{made_first + got}, wanted {lead}..{stop_frame}")
        plane = power[: got * bins].reshape(got, bins)
        hits, noise = cfar.execute(plane)
        if stop_frame == end:
            h2, n2 = cfar.flush()
            hits, noise = np.concatenate([hits, h2]), np.concatenate([noise, n2])
        # Verdict rows are frames lead, lead + 1, ...; keep [k0, k1).
        rows = slice(k0 - lead, k1 - lead)
        return emissions.Hits.from_plane(hits[rows], plane[rows], k0, cfar_settings.cell_averages)


def intercept(cfar: detection.Cfar, settings: AnalyserSettings,
              core: SpectrumAnalyserCore) -> tuple[int, Optional[float]]:
    """Samples K and per-cell SNR (a tone's power over the noise in one
    cell) above which a tone burst is detected wherever it starts, but for
    a chance below 1e-6 per burst; None when no SNR gives it (cell averaging
    whose training a long burst fills too much).

    A burst of K = window + chain memory + hop samples fills the whole
    history of at least one frame. That frame's cell nearest the tone reads
    at least its power times the window's worst scalloping, less the noise's
    amplitude at its 1e-6 worst (a noise power of 13.8 cells); the training
    mean is at most its Gamma law's 1 - 1e-6 quantile, plus, for a burst
    longer than the guard, the tone in every training frame (its power times
    RBW / spacing cells per frame).
    """
    import scipy.optimize
    import scipy.stats

    window = core.segment * core.decimation
    samples = window + core.memory + core.hop
    cfg = cfar.config
    n = cfar.training_cells
    shape = n * cfg.cell_averages if cfg.training_averages == 0 else cfg.training_averages
    worst = float(scipy.stats.gamma.ppf(1 - 1e-6, shape) / shape)
    w = window_values(settings.window, core.segment)
    half = np.exp(-1j * np.pi * np.arange(core.segment) * _spacing(core) / (core.fs_out / core.segment)
                  / core.segment)
    scallop = float(abs(np.sum(w * half)) ** 2 / np.sum(w) ** 2)
    alpha = cfar.threshold_factor()
    if not math.isfinite(alpha):
        return samples, None
    spill = 2 * cfg.train_frames * core.rbw / _spacing(core) / n if cfg.method == detection.CELL_AVERAGE else 0.0

    def margin(snr: float) -> float:
        return (math.sqrt(snr * scallop) - math.sqrt(13.8)) ** 2 - alpha * (worst + spill * snr)

    if margin(1e12) <= 0:
        return samples, None
    return samples, 10 * math.log10(scipy.optimize.brentq(margin, 13.8 / scallop, 1e12, xtol=1e-9, rtol=1e-12))


def detect(x: npt.ArrayLike, settings: AnalyserSettings, det: DetectSettings = DetectSettings(), jobs: int = 1,
           start_utc: Optional[_dt.datetime] = None) -> tuple[list[emissions.Emission], Plan]:
    """The emission table of x (complex samples) and the run's plan.

    jobs > 1 cuts the frames into that many tasks, run in worker processes;
    the table is the serial run's exactly.
    """
    samples = np.asarray(x)
    cfar_settings = _geometry(settings, det)
    first, end = _frames_range(settings, samples.size)
    if end <= first:
        raise ValueError("the recording is shorter than one frame")
    core = settings.core()
    bins = core.points
    jobs = max(1, min(jobs, end - first))
    bounds = [first + (end - first) * i // jobs for i in range(jobs + 1)]
    if jobs == 1:
        parts = [_run_task(samples, settings, cfar_settings, first, end, first, end, 0)]
    else:
        with concurrent.futures.ProcessPoolExecutor(jobs) as pool:
            futures = []
            with detection.Cfar(bins, cfar_settings) as probe:
                w = probe.latency
            for k0, k1 in zip(bounds[:-1], bounds[1:]):
                lead = max(first, k0 - w)
                lo = 0 if lead == first else core.frame_end(lead) - core.segment * core.decimation - core.memory
                hi = core.frame_end(min(end, k1 + w) - 1)
                futures.append(pool.submit(_run_task, samples[lo:hi], settings, cfar_settings, k0, k1, first, end,
                                           lo))
            parts = [f.result() for f in futures]
    hits = emissions.Hits.join(parts)
    freqs = np.frombuffer(core.frequencies(), np.float64) + settings.src_centre_hz
    offsets = np.zeros(bins, np.float32)
    core.levels(np.ones(bins), offsets)
    window = core.segment * core.decimation

    t0 = core.frame_end(0) - core.delay - window / 2.0

    def frame_time(k: Any) -> Any:
        return (t0 + np.asarray(k, dtype=np.float64) * core.hop) / settings.fs

    axes = emissions.PlaneAxes(freqs_hz=freqs, frame_time_s=frame_time, hop_s=core.hop / settings.fs, fs=settings.fs,
                               rbw_hz=core.rbw, level_offset_db=offsets.astype(np.float64) + settings.level_offset_db,
                               unit=UNIT_LABELS[settings.unit], start_utc=start_utc)
    rows = emissions.emission_table(hits, axes, det.gap_frames, det.gap_bins, det.x_db)
    with detection.Cfar(bins, cfar_settings) as c:
        k_samples, snr_db = intercept(c, settings, core)
        plan = Plan(frames=end - first, first_frame=first, bins=bins, latency=c.latency,
                    training_cells=c.training_cells, threshold_factor=c.threshold_factor(), pfa=cfar_settings.pfa,
                    hop_samples=core.hop, window_samples=window, intercept_samples=k_samples,
                    intercept_snr_db=snr_db)
    return rows, plan
