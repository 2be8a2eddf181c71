"""Samples from a ZeroMQ publisher, as GNU Radio's ZMQ PUB sink sends them.

Each message is a run of whole items in the stream's format, without headers
(the sink's tag passing off, its default). The subscriber connects to the
endpoint and subscribes to every message. A subscriber joins a stream at some
message, so a message that is not a whole number of samples cannot be put
back together (the next one's alignment is unknown): it ends the run with a
message, as it usually means the wrong --format.
"""

from __future__ import annotations

from typing import Iterator

from .readers import SampleFormat, InputError
from .stream import Block, StopControl, decode

POLL_MS = 100
MAX_MESSAGE_BYTES = 1 << 26   # a peer sending larger messages is disconnected by the socket


def check_endpoint(text: str) -> str:
    scheme, sep, rest = text.partition("://")
    if not sep or scheme not in ("tcp", "ipc", "inproc") or not rest:
        raise InputError(f"--zmq {text!r}: give a ZeroMQ endpoint such as tcp://127.0.0.1:5555")
    return text


class ZmqSource:
    """Subscribes to a PUB socket and yields Blocks at the nominal rate ``fs``.

    ZeroMQ carries no sample clock and drops silently at its high-water mark,
    so stream time is the sample count at ``fs``.
    """

    def __init__(self, endpoint: str, fmt: SampleFormat, fs: float, scale: float = 1.0) -> None:
        self.endpoint = check_endpoint(endpoint)
        self.fmt = fmt
        self.fs = fs
        self.scale = scale
        self.messages = 0

    def blocks(self, stop: StopControl) -> Iterator[Block]:
        import zmq

        ctx = zmq.Context()
        sock = ctx.socket(zmq.SUB)
        try:
            sock.setsockopt(zmq.LINGER, 0)
            sock.setsockopt(zmq.MAXMSGSIZE, MAX_MESSAGE_BYTES)
            sock.setsockopt(zmq.SUBSCRIBE, b"")
            try:
                sock.connect(self.endpoint)
            except zmq.ZMQError as e:
                raise InputError(f"--zmq {self.endpoint}: {e}") from None
            step = self.fmt.sample_bytes
            t = 0.0
            while not stop.event.is_set():
                if not sock.poll(POLL_MS):
                    continue
                msg = sock.recv(copy=False)
                self.messages += 1
                data = msg.buffer
                if len(data) % step:
                    raise InputError(
                        f"--zmq {self.endpoint}: a message of {len(data)} bytes is not a whole "
                        f"number of {self.fmt.name} samples ({step} bytes each); is --format right?")
                x = decode(data, self.fmt, self.scale)
                if x.size:
                    yield Block(x, t)
                    t += x.size / self.fs
        finally:
            sock.close(0)
            ctx.term()
