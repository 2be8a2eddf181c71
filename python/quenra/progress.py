"""A one-line progress bar on stderr, shown only for runs that take a while."""

from __future__ import annotations

import sys
import time
from typing import IO, Optional

SHOW_AFTER_S = 1.5
MIN_INTERVAL_S = 0.1
WIDTH = 30


class Progress:
    def __init__(self, total: Optional[int], fs: float, enabled: bool, stream: Optional[IO[str]] = None):
        self.stream = stream if stream is not None else sys.stderr
        self.enabled = enabled and bool(getattr(self.stream, "isatty", lambda: False)())
        self.total = total
        self.fs = fs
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
        if self.total:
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
            self.stream.write("\r" + " " * 72 + "\r")
            self.stream.flush()
            self.shown = False
