"""Peers for the live-source tests: an rtl_tcp server and a ZeroMQ publisher.

Both bind 127.0.0.1 on a free port, run in daemon threads, stop on stop() (or
leaving a with block), and give up by themselves after a bounded time.
"""

from __future__ import annotations

import select
import socket
import struct
import threading
import time
from pathlib import Path
from typing import Optional

import numpy as np

ROOT = Path(__file__).resolve().parents[2]
DATA_CANDIDATES = [ROOT.parent / "shared" / "data", ROOT.parent.parent / "shared" / "data"]
LIFETIME_S = 60.0


def recording_cu8() -> bytes:
    """The ADS-B capture when the shared data is there, else a made-up cu8 stream
    (a tone at +250 kHz of 2 MS/s over noise)."""
    for d in DATA_CANDIDATES:
        p = d / "adsb_1090MHz_2Msps.cu8"
        if p.is_file():
            return p.read_bytes()
    return tone_cu8(2e6, 250e3, 1 << 18)


def tone_cu8(fs: float, f: float, n: int, amplitude: float = 0.5, seed: int = 1) -> bytes:
    rng = np.random.default_rng(seed)
    t = np.arange(n)
    x = amplitude * np.exp(2j * np.pi * f / fs * t) + 0.01 * (rng.standard_normal(n) + 1j * rng.standard_normal(n))
    comps = np.empty(2 * n)
    comps[0::2], comps[1::2] = x.real, x.imag
    return np.clip(np.rint(comps * 128 + 127.5), 0, 255).astype(np.uint8).tobytes()


class RtlTcpServer:
    """Serves ``data`` with the rtl_tcp protocol, one connection at a time.

    ``script`` lists what each successive connection does:
      "serve"          greeting, then the data once (or endlessly with loop=True), then close
      "drop:N"         greeting, N bytes of data, then close
      "reset:N"        greeting, N bytes of data, then a reset (RST) instead of a close
      "from:N:S"       wait S seconds before the greeting, then the data from byte N on, then close
      "pause:N:S"      greeting, N bytes of data, S seconds of silence, then serve
      "stall:N"        greeting, N bytes of data, then silence while the client stays
      "hold:S"         wait S seconds before the greeting, then serve
      "greeting:HEX"   send these bytes instead of a greeting, then close
      "silent"         accept and send nothing
    The last entry repeats. ``pace`` (samples/s) limits the rate; None sends at once.
    """

    def __init__(self, data: bytes, script: list[str], *, loop: bool = False,
                 pace: Optional[float] = None, tuner: int = 5, gains: int = 29) -> None:
        self.data, self.script, self.loop, self.pace = data, script, loop, pace
        self.greeting = b"RTL0" + struct.pack(">II", tuner, gains)
        self.commands: list[tuple[int, int]] = []
        self.connections = 0
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._sock.bind(("127.0.0.1", 0))
        self._sock.listen(4)
        self._sock.settimeout(0.2)
        self.port = self._sock.getsockname()[1]
        self.endpoint = f"127.0.0.1:{self.port}"
        self._stop = threading.Event()
        self._deadline = time.monotonic() + LIFETIME_S
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _alive(self) -> bool:
        return not self._stop.is_set() and time.monotonic() < self._deadline

    def _run(self) -> None:
        while self._alive():
            try:
                conn, _ = self._sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            step = self.script[min(self.connections, len(self.script) - 1)]
            self.connections += 1
            reader = threading.Thread(target=self._read_commands, args=(conn,), daemon=True)
            reader.start()
            threading.Thread(target=self._connection, args=(conn, step, reader), daemon=True).start()

    def _connection(self, conn: socket.socket, step: str, reader: threading.Thread) -> None:
        try:
            self._serve(conn, step)
            # A clean close: end our side, then wait for the client to end its own.
            # Closing with its tuning commands unread would reset the connection,
            # and a reset discards what the client has not read yet.
            conn.shutdown(socket.SHUT_WR)
            reader.join(LIFETIME_S)
        except OSError:
            pass
        finally:
            conn.close()

    def _read_commands(self, conn: socket.socket) -> None:
        # Polled with select, never a socket timeout: the timeout is the socket's,
        # so it would also cut short the other thread's sendall to a slow client.
        buf = b""
        while self._alive():
            try:
                if not select.select([conn], [], [], 0.2)[0]:
                    continue
                got = conn.recv(64)
            except (OSError, ValueError):
                return
            if not got:
                return
            buf += got
            while len(buf) >= 5:
                self.commands.append(struct.unpack(">BI", buf[:5]))
                buf = buf[5:]

    def _serve(self, conn: socket.socket, step: str) -> None:
        kind, _, arg = step.partition(":")
        if kind == "silent":
            self._idle()
            return
        if kind == "greeting":
            conn.sendall(bytes.fromhex(arg))
            return
        if kind == "hold":
            self._stop.wait(float(arg))
        if kind == "from":
            arg, _, hold = arg.partition(":")
            self._stop.wait(float(hold))
        conn.sendall(self.greeting)
        if kind == "pause":
            first, seconds = arg.split(":")
            self._send(conn, int(first))
            self._stop.wait(float(seconds))
            self._send(conn, None)
            return
        limit = int(arg) if kind in ("drop", "stall", "reset") else None
        self._send(conn, limit, skip=int(arg) if kind == "from" else 0)
        if kind == "stall":
            self._idle()
        if kind == "reset":
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            raise OSError("reset")   # closed at once: a linger of 0 sends RST

    def _idle(self) -> None:
        while self._alive():   # a stalled connection stays open until the client leaves
            self._stop.wait(0.1)

    def _send(self, conn: socket.socket, limit: Optional[int], skip: int = 0) -> None:
        sent, start = 0, time.monotonic()
        while self._alive():
            for i in range(skip, len(self.data), 16384):
                piece = self.data[i:i + 16384]
                if limit is not None:
                    piece = piece[:max(0, limit - sent)]
                    if not piece:
                        return
                conn.sendall(piece)
                sent += len(piece)
                if self.pace:
                    ahead = sent / 2 / self.pace - (time.monotonic() - start)
                    if ahead > 0:
                        time.sleep(ahead)
                if not self._alive():
                    return
            if not self.loop:
                return

    def stop(self) -> None:
        self._stop.set()
        self._thread.join(5)
        self._sock.close()

    def __enter__(self) -> "RtlTcpServer":
        return self

    def __exit__(self, *exc: object) -> None:
        self.stop()


class ZmqPublisher:
    """Publishes ``data`` as raw messages of ``message_bytes`` (any size, so a
    message may end inside a sample), over and over, until stopped."""

    def __init__(self, data: bytes, message_bytes: int = 8192, pace_bytes_s: float = 16e6,
                 start: Optional[threading.Event] = None, odd_every: Optional[int] = None,
                 send_hwm: Optional[int] = None) -> None:
        import zmq

        self._start = start  # publishing waits for it (a publisher that starts late)
        self.data, self.message_bytes, self.pace = data, message_bytes, pace_bytes_s
        self.odd_every = odd_every   # every this many messages, one a byte longer
        self._ctx = zmq.Context()
        self._sock = self._ctx.socket(zmq.PUB)
        self._sock.setsockopt(zmq.LINGER, 0)
        if send_hwm is not None:   # large messages: drop rather than queue a thousand of them
            self._sock.setsockopt(zmq.SNDHWM, send_hwm)
        port = self._sock.bind_to_random_port("tcp://127.0.0.1")
        self.endpoint = f"tcp://127.0.0.1:{port}"
        self._stop = threading.Event()
        self._deadline = time.monotonic() + LIFETIME_S
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self) -> None:
        while self._start is not None and not self._start.wait(0.1):
            if self._stop.is_set():
                return
        sent, start = 0, time.monotonic()
        pos = 0
        while not self._stop.is_set() and time.monotonic() < self._deadline:
            piece = self.data[pos:pos + self.message_bytes]
            if len(piece) < self.message_bytes:  # wrap around the recording
                piece += self.data[:self.message_bytes - len(piece)]
            pos = (pos + self.message_bytes) % len(self.data)
            if self.odd_every is not None and (sent // self.message_bytes) % self.odd_every == self.odd_every - 1:
                piece += b"\x00"
            self._sock.send(piece)
            sent += len(piece)
            ahead = sent / self.pace - (time.monotonic() - start)
            if ahead > 0:
                time.sleep(ahead)

    def stop(self) -> None:
        self._stop.set()
        self._thread.join(5)
        self._sock.close(0)
        self._ctx.term()

    def __enter__(self) -> "ZmqPublisher":
        return self

    def __exit__(self, *exc: object) -> None:
        self.stop()


class LiveRig:
    """A monitor and its web server on 127.0.0.1, fed a tone by a thread.

    The tone sits at ``src_center + tone_hz`` with amplitude 0.5 (-6.02 dBFS);
    blocks of 10 ms go in ``speed`` times faster than real time.
    """

    def __init__(self, *, fs: float = 2.4e6, src_center: float = 100e6, tone_hz: float = 300e3,
                 span: Optional[float] = None, speed: float = 1.0, max_fps: float = 50.0,
                 port: int = 0, engine: Optional[str] = None,
                 analyser_class: Optional[type] = None, **server_options: object) -> None:
        from quenra.engines.analysis import Settings
        from quenra.engines.resolve import default_rbw
        from quenra.runs.monitor import Monitor
        from quenra.reports.live_server import LiveServer

        self.fs, self.src_center, self.tone_hz = fs, src_center, tone_hz
        span = span or fs
        settings = Settings(fs=fs, span=span, rbw=default_rbw(fs, span), src_center=src_center,
                            center=src_center, trace="write")
        self.monitor = Monitor(fs, src_center, settings, "test tone", max_fps=max_fps,
                               engine_kind=engine, analyser_class=analyser_class)
        self.server = LiveServer(self.monitor, "127.0.0.1", port, **server_options)  # type: ignore[arg-type]
        self.server.start()
        self.monitor.start()
        self.url = self.server.url
        self.ws_url = self.url.replace("http://", "ws://") + "ws"
        self._speed = speed
        self._stop = threading.Event()
        self._deadline = time.monotonic() + LIFETIME_S
        self._feeder = threading.Thread(target=self._feed, daemon=True)
        self._feeder.start()

    def _feed(self) -> None:
        from quenra.io.stream import Block

        n = int(self.fs / 100)
        w = 2 * np.pi * self.tone_hz / self.fs
        k, start = 0, time.monotonic()
        while not self._stop.is_set() and time.monotonic() < self._deadline:
            x = (0.5 * np.exp(1j * w * (np.arange(n) + k * n))).astype(np.complex64)
            self.monitor.feed(Block(x, k * n / self.fs))
            k += 1
            ahead = k * 0.01 / self._speed - (time.monotonic() - start)
            if ahead > 0:
                time.sleep(ahead)

    def stop(self) -> None:
        self._stop.set()
        self._feeder.join(5)
        self.server.stop()
        self.monitor.close()

    def __enter__(self) -> "LiveRig":
        return self

    def __exit__(self, *exc: object) -> None:
        self.stop()
