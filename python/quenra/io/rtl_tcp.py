"""A client of the rtl_tcp protocol: tunes the receiver and streams its samples.

On connect the server sends a 12-byte greeting: b"RTL0", the tuner type and
the number of gain steps (big-endian uint32 each); then an endless stream of
unsigned 8-bit I/Q pairs. The client sends 5-byte commands: one command byte
and a big-endian uint32 argument.

A dropped, reset or stalled connection is re-established (with growing
pauses, for a bounded time); the samples after it carry the outage in their
stream time, as do those after a long silence within a connection.
A peer that does not greet like an rtl_tcp server is refused at once: retrying
would not change what it is.
"""

from __future__ import annotations

import socket
import struct
import time
from dataclasses import dataclass
from typing import Iterator, Optional

from .readers import RAW_FORMATS, InputError
from .stream import Block, ByteFramer, StopControl

GREETING_BYTES = 12
MAGIC = b"RTL0"

CMD_SET_FREQUENCY = 0x01
CMD_SET_SAMPLE_RATE = 0x02
CMD_SET_GAIN_MODE = 0x03     # 0 automatic, 1 manual
CMD_SET_GAIN = 0x04          # tenths of a dB
CMD_SET_AGC_MODE = 0x08

TUNERS = {0: "unknown", 1: "E4000", 2: "FC0012", 3: "FC0013", 4: "FC2580", 5: "R820T", 6: "R828D"}
MAX_GAIN_STEPS = 1024        # more than any tuner has: a larger count means it is not a greeting

UINT32_MAX = 0xFFFFFFFF

SERVER_BUFFER_BYTES = 1 << 18   # what rtl_tcp sends at once (librtlsdr's default buffer)
SILENCE_OUTAGE_S = 0.5          # a shorter silence within a connection is only jitter
HEALTHY_S = 1.0                 # a connection that gives this much signal ends a run of drops
FIRST_PAUSE_S = 0.2
MAX_PAUSE_S = 5.0


@dataclass(frozen=True)
class Greeting:
    tuner: int
    gain_steps: int

    @property
    def tuner_name(self) -> str:
        return TUNERS.get(self.tuner, f"type {self.tuner}")


@dataclass(frozen=True)
class Tuning:
    """What the client asks the server for; None leaves the server's setting."""

    fs: Optional[float] = None
    center: Optional[float] = None
    gain_db: Optional[float] = None   # None: leave; nan: automatic gain
    auto_gain: bool = False


def parse_greeting(data: bytes, where: str) -> Greeting:
    """The greeting's fields, or an InputError saying why the peer is no rtl_tcp server."""
    if len(data) < GREETING_BYTES:
        raise InputError(f"{where}: the peer sent {len(data)} byte(s) and closed before the "
                         f"{GREETING_BYTES}-byte rtl_tcp greeting; is it an rtl_tcp server?")
    if data[:4] != MAGIC:
        raise InputError(f"{where}: not an rtl_tcp server (its first bytes are {data[:12]!r}, "
                         f"expected the greeting {MAGIC!r})")
    tuner, steps = struct.unpack(">II", data[4:12])
    if steps > MAX_GAIN_STEPS:
        raise InputError(f"{where}: malformed rtl_tcp greeting ({steps} gain steps)")
    return Greeting(tuner, steps)


def command(cmd: int, value: int) -> bytes:
    """One 5-byte command; value must fit an unsigned 32-bit field."""
    if not 0 <= value <= UINT32_MAX:
        raise InputError(f"rtl_tcp command {cmd:#04x}: value {value} does not fit 32 bits")
    return struct.pack(">BI", cmd, value)


def tuning_commands(t: Tuning) -> bytes:
    out = b""
    if t.fs is not None:
        if not 1 <= round(t.fs) <= UINT32_MAX:
            raise InputError(f"--fs {t.fs:g} cannot be sent to an rtl_tcp server")
        out += command(CMD_SET_SAMPLE_RATE, int(round(t.fs)))
    if t.center is not None:
        if not 0 < round(t.center) <= UINT32_MAX:
            raise InputError(f"--src-center {t.center:g} Hz cannot be sent to an rtl_tcp server "
                             f"(0 .. {UINT32_MAX} Hz)")
        out += command(CMD_SET_FREQUENCY, int(round(t.center)))
    if t.auto_gain:
        out += command(CMD_SET_GAIN_MODE, 0)
    elif t.gain_db is not None:
        tenths = int(round(t.gain_db * 10))
        if tenths < 0:
            raise InputError(f"--gain {t.gain_db:g} dB: an rtl_tcp gain is at least 0 dB")
        out += command(CMD_SET_GAIN_MODE, 1) + command(CMD_SET_GAIN, tenths)
    return out


def parse_endpoint(text: str) -> tuple[str, int]:
    """HOST:PORT (HOST may be [v6]) into its parts, or an InputError."""
    host, sep, port = text.rpartition(":")
    if not sep or not host or not port.isdigit() or not 0 < int(port) < 65536:
        raise InputError(f"--rtl-tcp {text!r}: give HOST:PORT (e.g. 127.0.0.1:1234)")
    return host.strip("[]"), int(port)


class RtlTcpSource:
    """Streams Blocks from an rtl_tcp server, reconnecting after drops.

    Parameters
    ----------
    host, port : str, int
        The server.
    tuning : Tuning
        Sample rate, centre and gain to send after every (re)connect.
    fs : float
        Nominal rate, for stream times.
    timeout : float
        Seconds a connect, the greeting or a quiet stream may take before the
        connection is taken as failed.
    reconnect_for : float
        Seconds to keep trying after a drop before giving up (0: never retry).
    """

    READ_BYTES = 1 << 17
    POLL_S = 0.1

    def __init__(self, host: str, port: int, tuning: Tuning, fs: float, *, timeout: float = 5.0,
                 reconnect_for: float = 60.0) -> None:
        self.host, self.port = host, port
        self.where = f"rtl_tcp {host}:{port}"
        self.tuning = tuning
        self.fs = fs
        self.timeout = timeout
        self.reconnect_for = reconnect_for
        self.greeting: Optional[Greeting] = None
        self.reconnects = 0
        self.commands = tuning_commands(tuning)  # checked before the first connect
        self.ended = ""                # why the last connection ended
        self.last_data_at = 0.0        # monotonic time of the last data received
        self._pause = 0.0              # before the next reconnect; grows while drops continue

    def _connect(self, stop: StopControl) -> socket.socket:
        try:
            sock = socket.create_connection((self.host, self.port), timeout=self.timeout)
        except socket.timeout:
            raise ConnectionError(f"{self.where}: no answer within {self.timeout:g} s") from None
        except OSError as e:
            raise ConnectionError(f"{self.where}: cannot connect ({e.strerror or e})") from None
        try:
            sock.settimeout(self.POLL_S)
            data = b""
            deadline = time.monotonic() + self.timeout
            while len(data) < GREETING_BYTES:
                if stop.event.is_set():
                    raise ConnectionError(f"{self.where}: stopped while waiting for the greeting")
                if time.monotonic() > deadline:
                    # A connection error: after a drop a busy server may still greet later.
                    raise ConnectionError(f"{self.where}: sent {len(data)} of the {GREETING_BYTES} "
                                     f"greeting bytes within {self.timeout:g} s; is it an rtl_tcp server?")
                try:
                    got = sock.recv(GREETING_BYTES - len(data))
                except socket.timeout:
                    continue
                if not got:
                    break
                data += got
            greeting = parse_greeting(data, self.where)
            if self.greeting is None:
                self.greeting = greeting
            if self.commands:
                sock.settimeout(self.timeout)
                sock.sendall(self.commands)
                sock.settimeout(self.POLL_S)
            return sock
        except BaseException:
            sock.close()
            raise

    def _samples(self, sock: socket.socket, stop: StopControl) -> Iterator[tuple[bytes, float]]:
        """(data, outage just before it in s) until the peer closes, resets, stalls
        past the timeout, or the run stops; why it ended is left in ``ended``."""
        buf = bytearray(self.READ_BYTES)
        quiet_since = time.monotonic()
        self.last_data_at = quiet_since
        # Samples come in bursts of the server's buffers; a silence much longer
        # than one is signal the receiver lost (rtl_tcp drops what it cannot send).
        outage_after = max(SILENCE_OUTAGE_S, 8 * SERVER_BUFFER_BYTES / 2 / self.fs)
        while True:
            if stop.event.is_set():
                self.ended = ""
                return
            try:
                n = sock.recv_into(buf)
            except socket.timeout:
                if time.monotonic() - quiet_since > self.timeout:
                    self.ended = f"silent for {self.timeout:g} s"
                    return
                continue
            except OSError as e:
                self.ended = f"the connection failed ({e.strerror or e})"
                return
            if n == 0:
                self.ended = "the server closed the connection"
                return
            now = time.monotonic()
            silence = now - self.last_data_at
            self.last_data_at = now
            yield bytes(buf[:n]), (silence if silence > outage_after else 0.0)
            # Silence is counted from when we are ready to read again: time the
            # consumer spends with a block is not the peer going quiet.
            quiet_since = self.last_data_at = time.monotonic()

    def blocks(self, stop: StopControl) -> Iterator[Block]:
        """The stream; InputError for a peer that is no rtl_tcp server, or when
        the first connect fails, or when reconnecting gives up.

        An outage (the peer closing, a reset, a silence, refused reconnects) moves
        the stream time of the samples after it by its length. The time allowed
        for reconnecting counts from the last connection that gave at least
        HEALTHY_S of samples, and the pause between attempts grows until one
        does, so a peer that accepts and drops at once is not hammered for ever.
        """
        framer = ByteFramer(RAW_FORMATS["cu8"])
        sock: Optional[socket.socket]
        try:
            sock = self._connect(stop)
        except ConnectionError as e:
            raise InputError(str(e)) from None
        t = 0.0
        gap = 0.0
        troubled_since: Optional[float] = None   # when the current run of bad connections began
        while sock is not None:
            got = 0
            try:
                for data, silence in self._samples(sock, stop):
                    gap += silence
                    t += silence
                    x = framer.feed(data)
                    if x.size:
                        yield Block(x, t, gap)
                        t += x.size / self.fs
                        gap = 0.0
                        got += x.size
                        if troubled_since is not None and got >= HEALTHY_S * self.fs:
                            troubled_since, self._pause = None, 0.0
            finally:
                sock.close()
            if stop.event.is_set():
                return
            framer.clear()
            lost_at = self.last_data_at
            if troubled_since is None:
                troubled_since = lost_at
            sock = self._reconnect(stop, troubled_since, self.ended)
            outage = time.monotonic() - lost_at
            gap += outage
            t += outage

    def _reconnect(self, stop: StopControl, since: float, why: str) -> Optional[socket.socket]:
        last = why
        while not stop.event.is_set():
            if time.monotonic() - since > self.reconnect_for:
                raise InputError(f"{self.where}: {last}; no reconnect within {self.reconnect_for:g} s")
            if stop.event.wait(self._pause):
                return None
            self._pause = min(max(FIRST_PAUSE_S, 2 * self._pause), MAX_PAUSE_S)
            try:
                sock = self._connect(stop)
                self.reconnects += 1
                return sock
            except ConnectionError as e:
                last = str(e).split(": ", 1)[-1]
        return None
