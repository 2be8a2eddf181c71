"""The live view's own analyser: takes the run's samples, applies the viewers'
controls, and publishes display frames as JSON at a bounded rate.

It runs in its own thread and is fed without blocking: when it falls behind
(a span whose analysis costs more than real time), whole blocks are dropped and
the next frame says so, and the run's own analysis is never held up. Frames
completed between two publications are folded by peak in write mode (a
display detector over time: a burst between two pushes still shows) and by
the trace itself in the other modes.
"""

from __future__ import annotations

import collections
import json
import math
import threading
import time
from dataclasses import replace
from typing import Any, Callable, Optional

import numpy as np

from ..engines.live_engine import Controls, Engine, check_controls, make_engine
from ..engines.spectrum_analyser import window_values
from ..io.stream import Block
from ..measurements.peak_table import WindowResponse, peak_table

MAX_FPS = 50.0           # pushes per second to the viewers
QUEUE_BLOCKS = 32        # pending input blocks before whole blocks are dropped
PEAKS = 10
PEAK_THRESHOLD_DB = 12.0
SCHEMA = 1

Reply = Callable[[str], None]


def parse_controls(current: Controls, changes: Any, fs: float) -> Controls:
    """current with a viewer's changes applied; ValueError with the reason.

    Frequencies are numbers in Hz or strings with k/M/G ("200k"); rbw may be
    null or "auto" for the span's default.
    """
    from ..io.argtypes import frequency as parse_hz

    if not isinstance(changes, dict) or not changes:
        raise ValueError("'controls' must be an object of control names and values")
    known = set(Controls.__dataclass_fields__)
    unknown = sorted(set(changes) - known)
    if unknown:
        raise ValueError(f"unknown control(s) {', '.join(map(str, unknown))}; known: "
                         f"{', '.join(sorted(known))}")

    def hz(name: str, v: Any) -> float:
        if isinstance(v, bool) or not isinstance(v, (int, float, str)):
            raise ValueError(f"{name} must be a number of Hz")
        if isinstance(v, str):
            try:
                return parse_hz(v)
            except Exception:
                raise ValueError(f"{name}: not a frequency: {v[:40]!r}") from None
        if not math.isfinite(v):
            raise ValueError(f"{name} must be finite")
        return float(v)

    out = current
    for name, v in changes.items():
        if name == "centre":
            out = replace(out, centre=hz(name, v))
        elif name == "span":
            out = replace(out, span=hz(name, v))
        elif name == "rbw":
            auto = v is None or (isinstance(v, str) and v.strip().lower() == "auto")
            out = replace(out, rbw=None if auto else hz(name, v))
        elif name == "averages":
            if isinstance(v, bool) or not isinstance(v, int):
                raise ValueError("averages must be a whole number")
            out = replace(out, averages=v)
        else:
            if not isinstance(v, str) or len(v) > 32:
                raise ValueError(f"{name} must be a name")
            if name == "window":
                out = replace(out, window=v)
            elif name == "detector":
                out = replace(out, detector=v)
            else:
                out = replace(out, trace=v)
    return out


class Monitor:
    """Feeds an engine from the run's blocks and publishes frames to the viewers."""

    def __init__(self, fs: float, src_center: float, settings: Any, source: str, *,
                 rbw_auto: bool = True, level_offset_db: float = 0.0, max_fps: float = MAX_FPS,
                 engine_kind: Optional[str] = None, analyser_class: Optional[type] = None,
                 memory_limit: Optional[float] = None) -> None:
        self.fs, self.src_center, self.source = fs, src_center, source
        self.level_offset_db = level_offset_db
        self.analyser_class = analyser_class
        self.engine_kind = engine_kind
        self.memory_limit = memory_limit   # bytes the view's analyser may take (None: unbounded)
        self.min_interval = 1.0 / max_fps
        trace = settings.trace if settings.trace != "average" else "write"
        window = settings.window
        initial = Controls(centre=settings.center, span=settings.span,
                           rbw=None if rbw_auto else settings.rbw, window=window, trace=trace)
        try:
            self.engine: Engine = self._make(initial)
        except ValueError:   # the run's RBW may be finer than the view shows: take the span's own
            self.engine = self._make(replace(initial, rbw=None))
        self._blocks: collections.deque[Block] = collections.deque()
        self._requests: collections.deque[tuple[str, Any, Reply]] = collections.deque()
        self._wake = threading.Condition()
        self._closed = False
        self._thread = threading.Thread(target=self._run, name="quenra-live-monitor", daemon=True)
        self.on_frame: Callable[[str], None] = lambda text: None
        self.on_state: Callable[[str], None] = lambda text: None
        self.seq = 0
        self._window_key: Optional[tuple[str, int, float, float]] = None
        self._window: Optional[WindowResponse] = None
        self.dropped_blocks = 0
        self._dropped_since = 0
        self._gap_since = 0.0
        self._block_start = 0          # engine position at the current block's first sample
        self._block_t0 = 0.0
        self._folded: Optional[np.ndarray] = None
        self._folded_count = 0
        self._folded_end = 0.0
        self._last_push = 0.0        # wall clock of the last push
        self._last_push_t = -1.0     # signal time of the last pushed frame
        self._state_text = self._state()

    def _make(self, c: Controls) -> Engine:
        return make_engine(self.fs, self.src_center, c, level_offset_db=self.level_offset_db,
                           kind=self.engine_kind, analyser_class=self.analyser_class,
                           memory_limit=self.memory_limit)

    # ---- called from other threads ------------------------------------------------

    def start(self) -> None:
        self._thread.start()

    def feed(self, block: Block) -> None:
        """Never blocks: when the queue is full the oldest block is dropped."""
        with self._wake:
            if len(self._blocks) >= QUEUE_BLOCKS:
                self._blocks.popleft()
                self.dropped_blocks += 1
                self._dropped_since += 1
            self._blocks.append(block)
            self._wake.notify()

    def request(self, kind: str, payload: Any, reply: Reply) -> None:
        """A viewer's request ('set' with a controls object, or 'reset'); reply
        gets an error message for that viewer; a change is announced to all."""
        with self._wake:
            self._requests.append((kind, payload, reply))
            self._wake.notify()

    @property
    def state_text(self) -> str:
        return self._state_text

    def close(self) -> None:
        with self._wake:
            self._closed = True
            self._wake.notify()
        if self._thread.is_alive():
            self._thread.join(5.0)
        self.engine.close()

    # ---- the monitor thread --------------------------------------------------------

    def _run(self) -> None:
        while True:
            with self._wake:
                while not self._blocks and not self._requests and not self._closed:
                    self._wake.wait(0.5)
                if self._closed:
                    return
                requests = list(self._requests)
                self._requests.clear()
                block = self._blocks.popleft() if self._blocks else None
            for kind, payload, reply in requests:
                self._handle(kind, payload, reply)
            if block is not None:
                self._process(block)

    def _handle(self, kind: str, payload: Any, reply: Reply) -> None:
        try:
            if kind == "reset":
                self.engine.reset_hold()
                self._folded, self._folded_count = None, 0
                return
            new = parse_controls(self.engine.controls, payload, self.fs)
            old = self.engine.controls
            if new == old:
                reply(self._state_text)
                return
            if replace(new, centre=old.centre) == old:   # a retune keeps the analyser
                check_controls(new, self.fs, self.src_center)
                self.engine.retune(new.centre)
            else:
                engine = self._make(new)   # the old one keeps running if this is refused
                self.engine.close()
                self.engine = engine
                self._block_start = self.engine.position
        except (ValueError, TypeError, MemoryError) as e:
            reply(json.dumps({"type": "error", "message": str(e)}))
            return
        self._folded, self._folded_count = None, 0
        self._state_text = self._state()
        self.on_state(self._state_text)

    def _process(self, block: Block) -> None:
        if block.gap_s > 0:   # no frame may straddle an outage
            self._gap_since += block.gap_s
            engine = self._make(self.engine.controls)
            self.engine.close()
            self.engine = engine
        self._block_start = self.engine.position
        self._block_t0 = block.t0
        for trace, end in self.engine.execute(block.samples):
            t_end = self._block_t0 + (end - self._block_start) / self.fs
            if self.engine.controls.trace == "write" and self._folded is not None:
                self._folded = np.maximum(self._folded, trace)
            else:
                self._folded = trace.copy()
            self._folded_count += 1
            self._folded_end = t_end
            # Pushes are paced in signal time, so each waterfall row covers the
            # same stretch of signal; the wall-clock floor only tames a source
            # that runs far faster than real time.
            if t_end - self._last_push_t >= self.min_interval or t_end < self._last_push_t:
                now = time.monotonic()
                if now - self._last_push >= self.min_interval / 4:
                    self._last_push, self._last_push_t = now, t_end
                    self.on_frame(self._frame_text())
                    self._folded, self._folded_count = None, 0

    def _response(self) -> Optional[WindowResponse]:
        """The engine's window response for the peak table, made once per engine."""
        shape = self.engine.window_shape
        if self._window_key != shape:
            name, n, beta, fs_out = shape
            try:
                self._window = WindowResponse(window_values(name, n, beta), fs_out)
            except ValueError:
                self._window = None
            self._window_key = shape
        return self._window

    def _frame_text(self) -> str:
        assert self._folded is not None
        levels = np.nan_to_num(self._folded.astype(np.float64), nan=-200.0, neginf=-200.0, posinf=200.0)
        freqs = self.engine.frequencies
        step = float(freqs[1] - freqs[0]) if freqs.size > 1 else 0.0
        floor = float(np.median(levels))
        # The command line's peak table, on this frame: one reading per signal.
        rbw = float(self.engine.rbw)
        gap = max(1, int(round(3 * rbw / step))) if step > 0 else 1
        table = peak_table(freqs, levels, floor + PEAK_THRESHOLD_DB, PEAKS,
                           self._response(), fit=self.engine.bins_per_point <= 1.0 + 1e-9,
                           gap_points=gap) if levels.size else []
        peaks = [{"freq_hz": round(p.freq_hz, 3), "level": round(p.level_db, 2), "reading": p.reading,
                  "bin_freq_hz": round(p.bin_freq_hz, 3), "bin_level": round(p.bin_level_db, 2)} for p in table]
        self.seq += 1
        msg = {
            "type": "frame", "schema": SCHEMA, "seq": self.seq,
            "time_s": round(self._folded_end, 6), "wall_time": time.time(),
            "frames": self._folded_count,
            "gap_s": round(self._gap_since, 6), "dropped_blocks": self._dropped_since,
            "freq_start_hz": float(freqs[0]), "freq_step_hz": step, "points": int(levels.size),
            "centre_hz": self.engine.controls.centre, "span_hz": self.engine.controls.span,
            "rbw_hz": self.engine.rbw, "trace": self.engine.controls.trace,
            "unit": self.engine.unit, "noise_floor": round(floor, 2),
            "levels": np.round(levels, 2).tolist(), "peaks": peaks,
        }
        self._gap_since, self._dropped_since = 0.0, 0
        return json.dumps(msg, separators=(",", ":"))

    def _state(self) -> str:
        e = self.engine
        return json.dumps({
            "type": "state", "schema": SCHEMA, "source": self.source, "engine": e.kind,
            "fs_hz": self.fs, "src_center_hz": self.src_center,
            "band_hz": [self.src_center - self.fs / 2, self.src_center + self.fs / 2],
            "controls": e.controls.to_json(), "rbw_hz": e.rbw, "unit": e.unit,
            "choices": {"window": list(e.windows), "detector": list(e.detectors),
                        "trace": list(e.traces)},
            "unavailable": sorted(e.unavailable),
        }, separators=(",", ":"))
