"""A one-line progress bar on stderr, shown only for runs that take a while."""

from __future__ import annotations

import sys
import time
from typing import IO, Optional

SHOW_AFTER_S = 1.5
MIN_INTERVAL_S = 0.1
WIDTH = 30


def _bytes(n: float) -> str:
    for unit in ("B", "KiB", "MiB", "GiB", "TiB"):
        if n < 1024 or unit == "TiB":
            return f"{n:.0f} {unit}" if unit == "B" else f"{n:.1f} {unit}"
        n /= 1024
    return f"{n:.1f} TiB"


def _clock(secs: float) -> str:
    secs = max(0, int(round(secs)))
    h, rest = divmod(secs, 3600)
    return f"{h}:{rest // 60:02d}:{rest % 60:02d}" if h else f"{rest // 60}:{rest % 60:02d}"


class Progress:
    """One bar for a whole run, however many workers feed it.

    update(done) takes the samples done so far (summed over all workers);
    with sample_bytes the bar shows bytes, the read rate and the time left.
    """

    def __init__(self, total: Optional[int], fs: float, enabled: bool, stream: Optional[IO[str]] = None,
                 sample_bytes: Optional[int] = None):
        self.stream = stream if stream is not None else sys.stderr
        self.enabled = enabled and bool(getattr(self.stream, "isatty", lambda: False)())
        self.total = total
        self.fs = fs
        self.sample_bytes = sample_bytes
        self.start = time.monotonic()
        self.last = 0.0
        self.shown = False

    def update(self, done: int) -> None:
        if not self.enabled:
            return
        now = time.monotonic()
        if now - self.start < SHOW_AFTER_S or now - self.last < MIN_INTERVAL_S:
            return
        self.last = now
        secs = done / self.fs
        elapsed = now - self.start
        if self.sample_bytes and self.total:
            frac = min(done / self.total, 1.0)
            fill = int(frac * WIDTH)
            bar = "#" * fill + "." * (WIDTH - fill)
            rate = done * self.sample_bytes / max(elapsed, 1e-9)
            left = (self.total - done) * self.sample_bytes / rate if rate > 0 else 0.0
            line = (f"\r[{bar}] {frac * 100:5.1f}%  {_bytes(done * self.sample_bytes)} of "
                    f"{_bytes(self.total * self.sample_bytes)}  {_bytes(rate)}/s  {_clock(left)} left")
        elif self.total:
            frac = min(done / self.total, 1.0)
            fill = int(frac * WIDTH)
            bar = "#" * fill + "." * (WIDTH - fill)
            line = f"\r[{bar}] {frac * 100:5.1f}%  {secs:8.1f} s of signal  {now - self.start:6.1f} s"
        else:
            line = f"\r{secs:10.1f} s of signal read  {now - self.start:6.1f} s"
        self.stream.write(line)
        self.stream.flush()
        self.shown = True

    def finish(self) -> None:
        if self.shown:
            self.stream.write("\r" + " " * 79 + "\r")
            self.stream.flush()
            self.shown = False
