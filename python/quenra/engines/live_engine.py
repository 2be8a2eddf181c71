"""The live view's analyser: a small adapter over the engine the one table names.

A viewer's analyser is built per viewer and retuned by its controls, frame by
frame, which a run's :class:`quenra.engines.engine.Engine` does not do; so
:func:`make_engine` picks the engine from the same table (``ENGINES``, by the
name --engine gives) and asks its traits, then adapts it: the
measurement-grade ``quenra.SpectrumAnalyser`` (the Specan core when the build
lacks it), or the original ``quenra.analyzer.Specan`` core. Both take the
same :class:`Controls` and return display traces in dB with an absolute
frequency axis; a control the chosen engine lacks is listed in
``unavailable`` and refused with a message.
"""

from __future__ import annotations

import math
from dataclasses import dataclass, replace
from typing import TYPE_CHECKING, Any, Optional, Protocol

import numpy as np

if TYPE_CHECKING:
    from . import budget

WINDOWS = ("rect", "hann", "blackman-harris", "flattop", "kaiser", "gaussian")
DETECTORS = ("peak", "negpeak", "sample", "rms", "average")
TRACES = ("write", "average", "logaverage", "maxhold", "minhold")
MAX_AVERAGES = 10000
MAX_POINTS = 8192        # the Specan core shows one value per bin: at most this many
DISPLAY_POINTS = 1001    # the SpectrumAnalyser's display width when it has more bins


@dataclass(frozen=True)
class Controls:
    """The instrument's settings; frequencies absolute, in Hz."""

    centre: float
    span: float
    rbw: Optional[float] = None   # None: the engine's default for the span
    window: str = "kaiser"
    detector: str = "peak"
    trace: str = "write"
    averages: int = 10

    def to_json(self) -> dict[str, Any]:
        return {"centre": self.centre, "span": self.span, "rbw": self.rbw, "window": self.window,
                "detector": self.detector, "trace": self.trace, "averages": self.averages}


class Engine(Protocol):
    """What the live view needs of an analyser (the adapter over a run's engine)."""

    kind: str
    controls: Controls
    windows: tuple[str, ...]
    detectors: tuple[str, ...]
    traces: tuple[str, ...]
    unavailable: frozenset[str]
    unit: str

    @property
    def frequencies(self) -> np.ndarray: ...       # absolute Hz, one per display point

    @property
    def rbw(self) -> float: ...                    # realised, Hz

    @property
    def position(self) -> int: ...                 # input samples consumed

    @property
    def bins_per_point(self) -> float: ...         # transform bins one display point spans

    @property
    def window_shape(self) -> tuple[str, int, float, float]: ...  # window, segment, beta, rate it runs at

    def execute(self, x: np.ndarray) -> list[tuple[np.ndarray, int]]: ...  # (trace dB, end index)

    def retune(self, centre: float) -> None: ...   # absolute Hz; span and RBW stay

    def reset_hold(self) -> None: ...

    def close(self) -> None: ...


def spectrum_analyser_class() -> Optional[type]:
    """quenra.SpectrumAnalyser when this build has it."""
    try:
        from .spectrum_analyser import SpectrumAnalyser
    except ImportError:  # an extension built without the measurement-grade core
        return None
    return SpectrumAnalyser


def check_controls(c: Controls, fs: float, src_center: float) -> None:
    """Checks that hold for every engine; ValueError with the reason."""
    for name in ("centre", "span"):
        v = getattr(c, name)
        if not isinstance(v, (int, float)) or not math.isfinite(v):
            raise ValueError(f"{name} must be a finite number of Hz")
    if not 0 < c.span <= fs:
        raise ValueError(f"span must be above 0 and at most the sample rate {fs:g} Hz, got {c.span:g}")
    if abs(c.centre - src_center) > fs / 2:
        raise ValueError(f"centre {c.centre:g} Hz lies outside the received band "
                         f"({src_center - fs / 2:g} .. {src_center + fs / 2:g} Hz)")
    if c.rbw is not None and not (math.isfinite(c.rbw) and c.rbw > 0):
        raise ValueError(f"rbw must be above 0 Hz, got {c.rbw:g}")
    if c.trace not in TRACES:
        raise ValueError(f"trace must be one of {', '.join(TRACES)}, got {c.trace!r}")
    if c.detector not in DETECTORS:
        raise ValueError(f"detector must be one of {', '.join(DETECTORS)}, got {c.detector!r}")
    if not 1 <= c.averages <= MAX_AVERAGES:
        raise ValueError(f"averages must be 1 .. {MAX_AVERAGES}, got {c.averages}")


def view_need(fs: float, c: Controls, specan: bool) -> budget.Need:
    """Memory the view's analyser needs at these controls (upper bounds, from sizes alone)."""
    from . import budget, resolve

    if not specan:
        rbw = c.rbw if c.rbw is not None else c.span / 500
        return budget.measurement_analyser_need(fs, c.span, rbw, c.window, DISPLAY_POINTS, c.averages,
                                                f"rbw {rbw:g}", f"averages {c.averages}")
    rbw = c.rbw if c.rbw is not None else resolve.default_rbw(fs, c.span)
    seg = 1 << max(1, math.ceil(math.log2(max(2.0, resolve.decimated_rate(fs, c.span) / rbw))))
    return budget.analyser_need(seg, c.averages, min(seg, MAX_POINTS), f"rbw {rbw:g}", f"averages {c.averages}")


def make_engine(fs: float, src_center: float, controls: Controls, *, level_offset_db: float = 0.0,
                kind: Optional[str] = None, analyser_class: Optional[type] = None,
                memory_limit: Optional[float] = None) -> Engine:
    """The live engine for these controls (ValueError with the reason when refused).

    ``kind`` names the engine in the one table (default: its first); one that
    is not measurement grade takes the original core (quenra-specan --engine
    specan), otherwise the SpectrumAnalyser is taken when present. ``analyser_class``
    stands in for it (tests). ``memory_limit`` (bytes) refuses controls whose
    analyser would need more, before anything is allocated.
    """
    from . import budget
    from .engine import ENGINES, engine_kind

    check_controls(controls, fs, src_center)
    chosen = engine_kind(kind if kind is not None else next(iter(ENGINES)))
    cls = analyser_class if analyser_class is not None else spectrum_analyser_class()
    measurement = cls is not None and chosen.measurement_grade
    if memory_limit is not None:
        need = view_need(fs, controls, specan=not measurement)
        extra = need.total - budget.BASELINE_BYTES
        if extra > memory_limit:
            raise ValueError(f"the view's analyser at these controls needs about "
                             f"{budget.format_bytes(extra)} of memory, above the "
                             f"{budget.format_bytes(max(0.0, memory_limit))} --max-memory leaves for it")
    if cls is not None and measurement:
        return AnalyserEngine(cls, fs, src_center, controls, level_offset_db)
    return SpecanEngine(fs, src_center, controls, level_offset_db)


class AnalyserEngine:
    """The measurement-grade analyser: every control is its own."""

    kind: str = "SpectrumAnalyser"
    windows: tuple[str, ...] = WINDOWS
    detectors: tuple[str, ...] = DETECTORS
    traces: tuple[str, ...] = TRACES
    unavailable: frozenset[str] = frozenset()
    unit: str = "dBFS"

    def __init__(self, cls: type, fs: float, src_center: float, controls: Controls,
                 level_offset_db: float) -> None:
        self.fs, self.src_center, self.controls = fs, src_center, controls
        self._offset = np.float32(level_offset_db)
        if controls.window not in WINDOWS:
            raise ValueError(f"window must be one of {', '.join(WINDOWS)}, got {controls.window!r}")
        args = dict(span=controls.span, centre=controls.centre - src_center, rbw=controls.rbw,
                    window=controls.window, detector=controls.detector, trace=controls.trace,
                    averages=controls.averages, unit="dbfs")
        self._sa = cls(fs, **args)
        if self._sa.points > DISPLAY_POINTS:
            # More bins than a screen shows: a display of its width, the detector
            # choosing what each point shows (as on a swept instrument).
            self._sa.close()
            self._sa = cls(fs, points=DISPLAY_POINTS, **args)

    @property
    def frequencies(self) -> np.ndarray:
        return np.asarray(self._sa.frequencies, dtype=np.float64) + self.src_center

    @property
    def rbw(self) -> float:
        return float(self._sa.rbw)

    @property
    def position(self) -> int:
        return int(self._sa.position)

    @property
    def bins_per_point(self) -> float:
        sa = self._sa
        return float(sa.span / (sa.fs_out / sa.nfft) / (sa.points - 1))

    @property
    def window_shape(self) -> tuple[str, int, float, float]:
        return str(self._sa.window), int(self._sa.segment), 18.0, float(self._sa.fs_out)

    def retune(self, centre: float) -> None:
        self._sa.retune(centre - self.src_center)
        self.controls = replace(self.controls, centre=centre)

    def execute(self, x: np.ndarray) -> list[tuple[np.ndarray, int]]:
        first = int(self._sa.frames)
        frames = self._sa.execute(x)
        out = []
        for k in range(frames.shape[0]):
            row = frames[k] + self._offset if self._offset else frames[k]
            out.append((row, int(self._sa.frame_end(first + k))))
        return out

    def reset_hold(self) -> None:
        self._sa.reset()

    def close(self) -> None:
        self._sa.close()


class SpecanEngine:
    """The original Specan core, its chain's response corrected as in the CLI's
    summary. It has a Hann or Kaiser window and one value per bin (no display
    detector); the trace modes are folded here."""

    kind: str = "Specan"
    windows: tuple[str, ...] = ("hann", "kaiser")
    detectors: tuple[str, ...] = ("sample",)
    traces: tuple[str, ...] = TRACES
    unavailable: frozenset[str] = frozenset({"detector"})
    unit: str = "dBFS"

    def __init__(self, fs: float, src_center: float, controls: Controls, level_offset_db: float) -> None:
        from . import resolve
        from .analysis import Settings, chain_calibration, make_specan

        if controls.window not in self.windows:
            raise ValueError(f"this analyser has the windows {', '.join(self.windows)}; "
                             f"{controls.window!r} needs the SpectrumAnalyser engine")
        if controls.detector not in self.detectors and controls.detector != "peak":
            raise ValueError("this analyser shows one value per bin; the detector is not adjustable")
        self.fs, self.src_center = fs, src_center
        self.controls = replace(controls, detector="sample")
        # The limits quenra-specan --engine specan applies, with the same reasons.
        rbw = controls.rbw if controls.rbw is not None else resolve.default_rbw(fs, controls.span)
        fs_out = resolve.decimated_rate(fs, controls.span)
        if fs_out / rbw > resolve.MAX_SEGMENT_RATIO:
            raise ValueError(f"rbw {rbw:g} Hz is too fine for a {fs_out:g} Hz decimated rate "
                             f"(at most {resolve.MAX_SEGMENT_RATIO} points per segment)")
        if fs_out / rbw < resolve.MIN_SEGMENT_RATIO:
            raise ValueError(f"rbw {rbw:g} Hz is too coarse for this span: at most "
                             f"{fs_out / resolve.MIN_SEGMENT_RATIO:g} Hz")
        s = Settings(fs=fs, span=controls.span, rbw=rbw, src_center=src_center, center=controls.centre,
                     window=controls.window, trace="write")
        self._sp = make_specan(s)
        if self._sp.display_size > MAX_POINTS:
            points = self._sp.display_size
            self._sp.destroy()
            raise ValueError(f"{points} display points is more than the live view shows "
                             f"({MAX_POINTS}); raise the RBW or narrow the span")
        half = self._sp.display_size // 2
        self._bin_hz = self._sp.fs_out / self._sp.nfft
        offsets = (np.arange(self._sp.display_size) - half) * self._bin_hz
        self._freqs: np.ndarray = controls.centre + offsets
        cal = chain_calibration(self._sp, s, offsets)
        self._correction = (cal.correction_db + np.float32(level_offset_db)).astype(np.float32)
        block = self._sp.n * self._sp.navg
        rate = self._sp.fs_out / fs
        # At most one frame per call: the core transforms only the newest block.
        self._step = max(1, int(math.floor((block - 1) / rate)))
        self._position = 0
        self._hold: Optional[np.ndarray] = None   # linear power for averages, dB for holds
        self._count = 0

    @property
    def frequencies(self) -> np.ndarray:
        return self._freqs

    @property
    def rbw(self) -> float:
        return float(self._sp.rbw)

    @property
    def position(self) -> int:
        return self._position

    @property
    def bins_per_point(self) -> float:
        return 1.0

    @property
    def window_shape(self) -> tuple[str, int, float, float]:
        return self.controls.window, int(self._sp.n), float(self._sp.beta), float(self._sp.fs_out)

    def retune(self, centre: float) -> None:
        self._sp.retune(centre)
        self._freqs = self._freqs + np.float64(centre - self.controls.centre)
        self.controls = replace(self.controls, centre=centre)
        self.reset_hold()

    def execute(self, x: np.ndarray) -> list[tuple[np.ndarray, int]]:
        out = []
        for start in range(0, x.size, self._step):
            piece = x[start:start + self._step]
            frame = self._sp.execute(piece)
            self._position += piece.size
            if frame is not None:
                out.append((self._fold(frame + self._correction), self._position))
        return out

    def _fold(self, db: np.ndarray) -> np.ndarray:
        mode = self.controls.trace
        if mode == "write":
            return db
        self._count += 1
        n = min(self._count, self.controls.averages)
        if mode in ("maxhold", "minhold"):
            pick = np.maximum if mode == "maxhold" else np.minimum
            self._hold = db.copy() if self._hold is None else pick(self._hold, db)
            return self._hold.copy()
        value = np.power(np.float32(10), db / np.float32(10)) if mode == "average" else db
        if self._hold is None:
            self._hold = value.astype(np.float32)
        else:   # running mean up to the count, exponential after it
            self._hold += (value - self._hold) / np.float32(n)
        hold: np.ndarray = self._hold
        if mode == "average":
            return np.asarray(10 * np.log10(np.maximum(hold, np.float32(1e-20))), dtype=np.float32)
        return hold.copy()

    def reset_hold(self) -> None:
        self._hold = None
        self._count = 0

    def close(self) -> None:
        self._sp.destroy()
