"""Endless sample streams: timed blocks, a stop condition, and a reader thread.

A live source yields :class:`Block` objects: complex64 samples and the stream
time of their first sample. Stream time counts samples at the nominal rate and
jumps forward by the outage when a source had to reconnect, so frame times show
the gap instead of pretending the signal was continuous.

The source runs in its own thread and hands blocks over a bounded queue, so a
blocked read (a quiet socket, a pipe that never ends) never keeps the run from
stopping: the consumer checks the stop condition between blocks.
"""

from __future__ import annotations

import queue
import signal
import threading
import time
from dataclasses import dataclass, field
from types import FrameType
from typing import Callable, Iterable, Iterator, Optional

import numpy as np

from .readers import InputError, SampleFormat


@dataclass(frozen=True)
class Block:
    """Samples of a live source, owned by the receiver (never reused)."""

    samples: np.ndarray   # complex64, in units of the format's full scale
    t0: float             # stream time of the first sample, s (outages included)
    gap_s: float = 0.0    # outage just before this block (0: continuous)


def decode(raw: bytes | bytearray | memoryview, fmt: SampleFormat, scale: float = 1.0) -> np.ndarray:
    """Whole samples of raw interleaved bytes as a new complex64 array.

    ``raw`` must hold a whole number of samples. Integer formats are divided
    by their full scale (offset binary centred first), as the file readers do.
    """
    comps = np.frombuffer(raw, dtype=np.dtype(fmt.dtype))
    out = np.empty(comps.size // 2, dtype=np.complex64)
    dst = out.view(np.float32)
    np.copyto(dst, comps, casting="unsafe")
    if fmt.center:
        dst -= np.float32(fmt.center)
    mult = np.float32(scale / fmt.full_scale)
    if mult != 1:
        dst *= mult
    return out


class ByteFramer:
    """Turns reads of any length into whole samples; keeps a split sample."""

    def __init__(self, fmt: SampleFormat, scale: float = 1.0) -> None:
        self.fmt = fmt
        self.scale = scale
        self._tail = b""

    def feed(self, data: bytes | bytearray | memoryview) -> np.ndarray:
        step = self.fmt.sample_bytes
        buf = self._tail + bytes(data) if self._tail else data
        whole = len(buf) - len(buf) % step
        self._tail = bytes(buf[whole:])
        return decode(memoryview(buf)[:whole], self.fmt, self.scale)

    @property
    def pending(self) -> int:
        return len(self._tail)

    def clear(self) -> None:
        """Drops a split sample (after a reconnect the stream restarts on a boundary)."""
        self._tail = b""


@dataclass
class StopControl:
    """When a live run ends: a signal-time limit, a wall-clock limit, SIGINT, or a call.

    ``duration`` (s) ends the run after that much signal or that much wall
    time, whichever comes first: a source faster than real time (a publisher
    replaying a file) stops on its samples, a stalled one on the clock.  The
    clock starts at the first sample (:meth:`start_clock`), so a publisher
    that starts late still gives the whole duration.  A recording
    (``wall_clock=False``) stops on its samples only: played slower than real
    time, it would otherwise be cut short.
    """

    duration: Optional[float] = None
    wall_clock: bool = True
    event: threading.Event = field(default_factory=threading.Event)
    reason: str = ""
    _started: Optional[float] = None
    _previous: object = None

    def start_clock(self) -> None:
        """The first sample has come: the wall-clock limit counts from now."""
        if self._started is None:
            self._started = time.monotonic()

    def stop(self, reason: str) -> None:
        if not self.event.is_set():
            self.reason = reason
            self.event.set()

    @property
    def stopped(self) -> bool:
        if not self.event.is_set() and self.duration is not None and self.wall_clock and self._started is not None:
            if time.monotonic() - self._started >= self.duration:
                self.stop(f"--duration {self.duration:g} s of wall time reached")
        return self.event.is_set()

    def install_sigint(self) -> None:
        """First Ctrl-C ends the run cleanly; later ones are ignored until the
        outputs are written (a second one must not leave half a file)."""
        if threading.current_thread() is not threading.main_thread():
            return

        def handler(signum: int, frame: Optional[FrameType]) -> None:
            self.stop("interrupted (SIGINT)")

        self._previous = signal.signal(signal.SIGINT, handler)

    def restore_sigint(self) -> None:
        if self._previous is not None:
            signal.signal(signal.SIGINT, self._previous)  # type: ignore[arg-type]
            self._previous = None


class SourceThread:
    """Runs a block generator in a daemon thread; the consumer iterates here.

    The generator gets the stop control and must return soon after it is set
    (sockets poll with short timeouts). An exception in the source ends the
    iteration and is raised to the consumer, after the blocks before it.
    """

    POLL_S = 0.1

    def __init__(self, produce: Callable[[StopControl], Iterable[Block]], stop: StopControl,
                 depth: int = 64, max_bytes: float = float("inf")) -> None:
        self._produce = produce
        self._stop = stop
        self._queue: queue.Queue[Block | BaseException | None] = queue.Queue(maxsize=depth)
        self._thread = threading.Thread(target=self._run, name="quenra-live-source", daemon=True)
        self.max_bytes = max_bytes     # samples queued at most (one block always goes through)
        self._queued_bytes = 0
        self._gate = threading.Condition()

    def _put(self, item: Block | BaseException | None) -> bool:
        n = item.samples.nbytes if isinstance(item, Block) else 0
        with self._gate:
            while self._queued_bytes and self._queued_bytes + n > self.max_bytes:
                if self._stop.event.is_set():
                    return False
                self._gate.wait(self.POLL_S)
            self._queued_bytes += n
        while True:
            try:
                self._queue.put(item, timeout=self.POLL_S)
                return True
            except queue.Full:
                if self._stop.event.is_set():
                    return False

    def _run(self) -> None:
        try:
            for block in self._produce(self._stop):
                if not self._put(block) or self._stop.event.is_set():
                    break
        except BaseException as e:  # handed to the consumer, who reports it
            self._put(e)
            return
        self._put(None)

    def __iter__(self) -> Iterator[Block]:
        self._thread.start()
        while True:
            if self._stop.stopped:
                return
            try:
                item = self._queue.get(timeout=self.POLL_S)
            except queue.Empty:
                continue
            if isinstance(item, Block):
                with self._gate:
                    self._queued_bytes -= item.samples.nbytes
                    self._gate.notify()
            if item is None:
                self._stop.stop("the source ended")
                return
            if isinstance(item, BaseException):
                self._stop.stop("the source failed")
                raise item
            yield item

    def join(self, timeout: float = 2.0) -> None:
        self._stop.stop(self._stop.reason or "finished")
        self._thread.join(timeout)


def limit_samples(blocks: Iterable[Block], fs: float, stop: StopControl) -> Iterator[Block]:
    """Cuts the stream after stop.duration seconds of signal (sample count at fs)."""
    if stop.duration is None:
        yield from blocks
        return
    budget = int(round(stop.duration * fs))
    for block in blocks:
        if budget <= 0:
            break
        if block.samples.size >= budget:
            yield Block(block.samples[:budget], block.t0, block.gap_s)
            stop.stop(f"--duration {stop.duration:g} s of signal reached")
            return
        budget -= block.samples.size
        yield block


class Timeline:
    """Maps a continuous sample count to stream time, outages included."""

    def __init__(self, fs: float) -> None:
        self.fs = fs
        self._starts: list[int] = [0]      # sample index where each stretch begins
        self._t0: list[float] = [0.0]      # stream time of that sample
        self.samples = 0
        self.gaps = 0
        self.gap_seconds = 0.0
        self._afresh: set[int] = set()

    def add(self, block: Block) -> None:
        if block.gap_s > 0:
            self._starts.append(self.samples)
            self._t0.append(block.t0)
            self._afresh.add(self.samples)
            self.gaps += 1
            self.gap_seconds += block.gap_s
        self.samples += block.samples.size

    def starts_afresh(self, sample_index: int) -> bool:
        """Whether an outage lies just before this sample (added already): no frame may span it."""
        return sample_index in self._afresh

    def time_of(self, sample_index: float) -> float:
        """Stream time of a sample index (the index of a frame's end for its time)."""
        k = int(np.searchsorted(np.asarray(self._starts), sample_index, side="right")) - 1
        k = max(k, 0)
        return self._t0[k] + (sample_index - self._starts[k]) / self.fs

    def time_of_seconds(self, t: float) -> float:
        """Stream time of a point given in continuous signal seconds."""
        return self.time_of(t * self.fs)


def require(cond: bool, message: str) -> None:
    if not cond:
        raise InputError(message)
