"""Analysers that can start anywhere in a recording and still give a serial run's frames.

Parallel and resumable analysis needs one promise from an analyser: created
at an absolute sample index ``start`` and fed the samples from there on, it
emits, for every frame whose whole history lies at or after ``start``, the
very frame (bit for bit) a run from sample 0 emits, and it tells which frames
those are.  That interface (``start``, ``memory``, ``hop``, ``frames``,
``frame_end(k)``, ``execute(x)`` returning an ``(n_frames, points)`` float32
array) is :class:`FrameEngine`.

:class:`SpecanFrames` gives the original ``Specan`` core that interface
where the core allows it: its chain has finite memory when it decimates by a
power of two through half-band and CIC stages (the CIC integrates in
wrap-around integers, so its output is an exact moving sum whatever the
integrators held), its oscillator phase after ``s`` samples is ``s`` times
its step modulo 2^32, and every frame is a fresh transform of one block.  A
chain with a fractional resampler has no such promise: its fixed-point phase
and its output count depend on the whole history, so frames cannot be
reproduced from a later start; :func:`exact_in_parallel` says which settings
are exact.
"""

from __future__ import annotations

import functools
import math
import struct
import dataclasses
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Optional, Protocol

import numpy as np

from .. import native

if TYPE_CHECKING:
    from .analysis import Settings


class FrameEngine(Protocol):
    """An analyser that can start at an absolute sample index (see the module docstring)."""

    @property
    def points(self) -> int: ...

    @property
    def hop(self) -> int: ...

    @property
    def memory(self) -> int: ...

    @property
    def frames(self) -> int: ...

    def frame_end(self, k: int) -> int: ...

    def execute(self, x: np.ndarray) -> np.ndarray: ...

    def close(self) -> None: ...


# Chain memory bound for the Specan core, in decimated samples: the CIC(R)
# reaches back 4 samples of the decimated rate, its droop compensator 7, the
# half-band decimators some tens of taps; 256 leaves a wide margin and is
# checked against serial runs by the tests.
_SPECAN_MEMORY_DECIMATED = 256
_LO_MAGIC = b"LO__"


def decimation_of(s: "Settings", fs_out: float) -> Optional[int]:
    """The integer decimation factor of the chain, or None when it resamples by a fraction."""
    rate = fs_out / s.fs
    if rate == 1.0:
        return 1
    out = 1.0
    with native.Converter(rate) as conv:
        for i in range(conv.num_stages):
            if conv.kind(i) == "resampler":
                return None
            out = conv.rate_out(i, out)
    factor = int(round(1.0 / out))
    return factor if factor * rate == 1.0 else None


def exact_in_parallel(s: "Settings") -> bool:
    """True when frames from a later start equal a serial run's bit for bit."""
    from .analysis import make_specan

    sp = make_specan(s)
    try:
        return decimation_of(s, sp.fs_out) is not None
    finally:
        sp.destroy()


class SpecanFrames:
    """The ``Specan`` core behind the :class:`FrameEngine` interface.

    Frame k holds the decimated samples [k*B, (k+1)*B) with B = n*navg, so
    it ends at input sample (k+1)*hop with hop = B*D.  ``start`` must be a
    multiple of ``hop`` (frame and decimation phase); the oscillator is
    placed at its phase for ``start``.  From start 0 every frame is a serial
    run's; from a later start the first ``memory // hop`` frames are warm-up
    and are not emitted.
    """

    def __init__(self, s: "Settings", start: int = 0) -> None:
        from .analysis import make_specan

        self._sp: Any = make_specan(s)
        decim = decimation_of(s, self._sp.fs_out)
        if decim is None:
            self._sp.destroy()
            raise ValueError("this span needs a fractional resampler: frames from a later start "
                             "are not a serial run's")
        self._block = int(self._sp.n) * int(self._sp.navg)
        self._hop = self._block * decim
        warm = _SPECAN_MEMORY_DECIMATED * decim
        self._memory = self._hop * math.ceil(warm / self._hop)
        if start < 0 or start % self._hop:
            self._sp.destroy()
            raise ValueError(f"start {start} is not a multiple of the frame length {self._hop}")
        self._start = start
        self._points = int(self._sp.display_size)
        self._position = start
        self._skip = 0 if start == 0 else self._memory // self._hop
        self._next = start // self._hop  # frame the core completes next
        if start:
            self._place_oscillator(s, start)
        self._out = np.empty(max(self._points, self._hop), np.float32)

    def _place_oscillator(self, s: "Settings", start: int) -> None:
        step = _lo_step(s.fs, s.span, s.rbw, s.src_center, s.center, s.window, s.navg, s.offset_db,
                        s.full_scale)
        if step == 0:
            return
        blob = bytearray(self._sp.get_state())
        at = blob.find(_LO_MAGIC)
        struct.pack_into("<I", blob, at + 16, (start * step) & 0xFFFFFFFF)
        self._sp.set_state(bytes(blob))

    @property
    def points(self) -> int:
        return self._points

    @property
    def hop(self) -> int:
        return self._hop

    @property
    def memory(self) -> int:
        return self._memory

    @property
    def frames(self) -> int:
        return self._next + self._skip

    @property
    def position(self) -> int:
        return self._position

    @property
    def core(self) -> Any:
        return self._sp

    def frame_end(self, k: int) -> int:
        return (k + 1) * self._hop

    def execute(self, x: np.ndarray) -> np.ndarray:
        """Frames completed by x, in order, as an (n, points) float32 array.

        The core transforms only the newest block of a call, so x is fed one
        frame length at a time (the core's own limit, not a Python loop per
        sample).
        """
        x = np.ascontiguousarray(x, dtype=np.complex64)
        hop, points, sp = self._hop, self._points, self._sp
        pending = self._position % hop
        n_max = (pending + x.size) // hop
        # Frames are written straight into the result; the core wants room for
        # max(points, input) values, hence the tail of one hop.
        flat = np.empty(n_max * points + hop, np.float32)
        got = 0
        at = 0
        if pending:
            piece = x[: hop - pending]
            at = piece.size
            if sp.execute(piece, out=flat) is not None:
                got = self._take(got)
        while at + hop <= x.size:
            if sp.execute(x[at:at + hop], out=flat[got * points:]) is not None:
                got = self._take(got)
            at += hop
        if at < x.size:
            sp.execute(x[at:], out=flat[got * points:])
        self._position += x.size
        return flat[: got * points].reshape(got, points)

    def _take(self, got: int) -> int:
        """Counts a completed frame; returns the frames kept (warm-up frames are overwritten)."""
        self._next += 1
        if self._skip:
            self._skip -= 1
            return got
        return got + 1

    def close(self) -> None:
        self._sp.destroy()


@functools.lru_cache(maxsize=16)
def _lo_step(fs: float, span: float, rbw: float, src_center: float, center: float, window: str, navg: int,
             offset_db: float, full_scale: float) -> int:
    """The oscillator's phase step: its phase after one sample of a fresh core."""
    from .analysis import Settings, make_specan

    probe = make_specan(Settings(fs=fs, span=span, rbw=rbw, src_center=src_center, center=center, navg=navg,
                                 window=window, offset_db=offset_db, full_scale=full_scale))
    try:
        probe.execute(np.zeros(1, np.complex64))
        return _lo_phase(probe.get_state())
    finally:
        probe.destroy()


def _lo_phase(blob: bytes) -> int:
    at = blob.find(_LO_MAGIC)
    if at < 0:
        raise ValueError("no oscillator in the analyser's state")
    return int(struct.unpack_from("<I", blob, at + 16)[0])


def make_engine(s: "Settings", start: int = 0) -> FrameEngine:
    """The frame engine for these settings, started at ``start``."""
    return SpecanFrames(s, start)


def engine_alignment(s: "Settings") -> tuple[int, int, int]:
    """(hop, memory, points) of the engine for these settings."""
    e = make_engine(s, 0)
    try:
        return e.hop, e.memory, e.points
    finally:
        e.close()


@dataclass(frozen=True)
class AnalyserFactory:
    """The measurement-grade analyser (``quenra.SpectrumAnalyser``) for parallel runs.

    It keeps the start-anywhere promise itself (``start``, ``memory``,
    ``frame_end``), so a task creates it at its start and keeps its frames.
    The options are the command line's; the frames are made exactly as the
    serial engine makes them (its trace is "write": every frame on its own).
    """

    kaiser_beta: Optional[float]
    overlap: Optional[float]
    points: Optional[int]
    detector: str
    unit: str
    ref_dbm: Optional[float]
    cal: Optional[tuple[tuple[float, float], ...]]
    level_offset_db: float
    group_base: int = 0  # with navg > 1: index of the serial run's first frame, where groups start

    @classmethod
    def of(cls, args: Any, s: "Settings") -> "AnalyserFactory":
        from ..io.errors import UsageError
        from .analyser import options_from_args

        o = options_from_args(args, s.src_center, UsageError)
        cal = None if o.cal is None else tuple((float(f), float(g)) for f, g in np.asarray(o.cal))
        offset = s.offset_db - 20 * math.log10(s.full_scale)
        f = cls(o.kaiser_beta, o.overlap, o.points, o.detector, o.unit, o.ref_dbm, cal, offset)
        if s.navg > 1:
            first = f._single(s, 0)
            try:
                f = dataclasses.replace(f, group_base=int(first.frames))
            finally:
                first.close()
        return f

    def __call__(self, s: "Settings", start: int) -> FrameEngine:
        engine: FrameEngine
        if s.navg > 1:
            engine = GroupedFrames(self._single(s, start), s.navg, self.group_base)
        else:
            engine = self._single(s, start)
        return engine

    def _single(self, s: "Settings", start: int) -> Any:
        from .spectrum_analyser import SpectrumAnalyser

        dbm = self.unit in ("dbm", "dbm-hz")
        sa: FrameEngine = SpectrumAnalyser(
            s.fs, span=s.span, center=s.center - s.src_center, rbw=s.rbw, window=s.window,
            kaiser_beta=self.kaiser_beta if s.window == "kaiser" else None, overlap=self.overlap,
            points=self.points, detector=self.detector, unit=self.unit,
            ref_dbm=self.ref_dbm if dbm else None,
            cal=np.asarray(self.cal, np.float64) if (self.cal is not None and dbm) else None, start=start)
        return sa

    def display(self, s: "Settings") -> Any:
        """The Display a Result reports for this engine (flat chain: no correction but the offset)."""
        from .calibration import Calibration

        sa: Any = self._single(s, 0)
        try:
            offsets = np.asarray(sa.frequencies, np.float64) - sa.center
            points = int(sa.points)
            flat = np.zeros(points, np.float32)
            cal = Calibration([f"{sa.decimation}x half-band" if sa.decimation > 1 else "none"], flat,
                              np.full(points, np.inf))
            beta = (self.kaiser_beta if self.kaiser_beta is not None else 18.0) if s.window == "kaiser" else 0.0
            return Display(float(sa.fs_out), float(sa.rbw), beta, int(sa.segment), int(sa.nfft), points, offsets,
                           float(sa.span) / (points - 1), cal, flat, float(np.float32(self.level_offset_db)),
                           core_fold=False)
        finally:
            sa.close()


class GroupedFrames:
    """Frames of an analyser averaged in groups of navg, as the serial engine groups them.

    Group g is the power mean of the analyser's frames base + g*navg ...
    base + g*navg + navg - 1 (their detected powers, as the analyser gives
    them), in the analyser's own levels (the offset is added to the groups, as
    shown), so groups depend on the absolute frame index and a later start
    gives the same groups; a group whose frames begin before the analyser's
    first frame is not emitted. A group is flagged when any of its frames is.
    Groups are computed by the serial engine's own expressions on arrays of
    the serial shape (a group's (navg, points)).
    """

    def __init__(self, inner: Any, navg: int, base: int) -> None:
        self._inner = inner
        self._navg = navg
        self._base = base
        self._next = -(-(int(inner.frames) - base) // navg)
        self._pending = np.zeros((0, int(inner.points)), np.float64)
        self._pending_flags = np.zeros(0, bool)
        self.last_flags: np.ndarray = np.zeros(0, bool)

    @property
    def points(self) -> int:
        return int(self._inner.points)

    @property
    def hop(self) -> int:
        return int(self._inner.hop) * self._navg

    @property
    def memory(self) -> int:
        return int(self._inner.memory) + (self._navg - 1) * int(self._inner.hop)

    @property
    def frames(self) -> int:
        return self._next

    def frame_end(self, g: int) -> int:
        return int(self._inner.frame_end(self._base + g * self._navg + self._navg - 1))

    def execute(self, x: np.ndarray) -> np.ndarray:
        return self.execute_power(x)[0]

    def execute_power(self, x: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        """The groups completed by x: their levels and their mean detected powers."""
        k0 = int(self._inner.frames)
        _, block = self._inner.execute_power(x)
        flags = np.asarray(self._inner.last_flags, bool)
        # Frames before the first whole group are dropped.
        first_needed = self._base + (self._next * self._navg) + self._pending.shape[0]
        skip = max(0, first_needed - k0) if self._pending.shape[0] == 0 else 0
        power = np.concatenate([self._pending, block[skip:]])
        bad = np.concatenate([self._pending_flags, flags[skip:]])
        whole = power.shape[0] // self._navg
        n = whole * self._navg
        out = np.empty((whole, self.points), np.float32)
        means = np.empty((whole, self.points), np.float64)
        for g in range(whole):
            # The serial engine's expressions on its shapes: a group's (navg, points) powers.
            means[g] = np.mean(power[g * self._navg:(g + 1) * self._navg], axis=0)
            out[g] = self._inner.levels(means[g])
        self.last_flags = np.asarray(bad[:n].reshape(whole, self._navg).any(axis=1), bool)
        self._pending, self._pending_flags = power[n:].copy(), bad[n:].copy()
        self._next += whole
        return out, means

    def levels(self, power: np.ndarray) -> np.ndarray:
        return np.asarray(self._inner.levels(power))

    def close(self) -> None:
        self._inner.close()


@dataclass
class Display:
    """What a Result says about the engine's display (from the engine, not from the frames)."""

    fs_out: float
    rbw: float
    beta: float
    n: int
    nfft: int
    points: int
    offsets: np.ndarray     # Hz from the display centre
    bin_hz: float
    calibration: Any
    correction: np.ndarray  # float32 dB added to every frame as shown
    offset: float = 0.0     # dB added after the correction
    outside: Optional[np.ndarray] = None  # bins beyond the recorded band, shown at the floor
    floor: float = 0.0
    core_fold: bool = True  # the trace folds as the Specan core's serial path does (see Engine.core_fold)


def specan_display(s: Settings) -> Display:
    from .analysis import FLOOR_DB, chain_calibration, make_specan, outside_band

    sp = make_specan(s)
    try:
        half = sp.display_size // 2
        bin_hz = sp.fs_out / sp.nfft
        offsets = (np.arange(sp.display_size) - half) * bin_hz
        cal = chain_calibration(sp, s, offsets)
        correction = np.zeros(sp.display_size, np.float32) if s.raw else cal.correction_db
        outside = outside_band(s.center + offsets, s.src_center, s.fs)
        offset = np.float32(s.offset_db)
        return Display(sp.fs_out, sp.rbw, sp.beta, sp.n, sp.nfft, sp.display_size, offsets, bin_hz, cal,
                       np.asarray(correction, np.float32), float(offset), outside if outside.any() else None,
                       float(np.float32(FLOOR_DB) + offset))
    finally:
        sp.destroy()
