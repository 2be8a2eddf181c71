"""Samples from a ZeroMQ publisher, as GNU Radio's ZMQ PUB sink sends them.

Each message is a run of whole items in the stream's format, without headers
(the sink's tag passing off, its default). The subscriber connects to the
endpoint and subscribes to every message. A subscriber joins a stream at some
message, so a message that is not a whole number of samples cannot be put
back together (the next one's alignment is unknown): it ends the run with a
message, as it usually means the wrong --format.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Iterator, Optional

from .readers import SampleFormat, InputError
from .stream import Block, StopControl, decode

POLL_MS = 100
MAX_MESSAGE_BYTES = 1 << 26   # the largest message taken whatever the budget
MAX_HWM_MESSAGES = 1000       # ZeroMQ's default receive high-water mark
KERNEL_BUFFER_BYTES = 4 << 20


@dataclass(frozen=True)
class ZmqLimits:
    """How much a subscriber may hold, from a byte budget.

    A quarter of the budget for ZeroMQ's own receive queue (its high-water
    mark counts messages, so it is that quarter over the largest message), a
    quarter for the run's block queue, and a message at most an eighth once
    decoded to complex64 (a cu8 message grows fourfold), so a flood of the
    largest messages stays within the budget.
    """

    max_message_bytes: int
    hwm_messages: int
    queue_bytes: int

    @classmethod
    def from_budget(cls, budget_bytes: float, fmt: SampleFormat) -> "ZmqLimits":
        growth = 8 / fmt.sample_bytes
        step = fmt.sample_bytes
        largest = int(min(MAX_MESSAGE_BYTES, budget_bytes / 8 / growth)) // step * step
        largest = max(largest, step)
        hwm = int(max(1, min(MAX_HWM_MESSAGES, budget_bytes / 4 // largest)))
        return cls(largest, hwm, int(budget_bytes / 4))


def check_endpoint(text: str) -> str:
    scheme, sep, rest = text.partition("://")
    if not sep or scheme not in ("tcp", "ipc", "inproc") or not rest:
        raise InputError(f"--zmq {text!r}: give a ZeroMQ endpoint such as tcp://127.0.0.1:5555")
    return text


class ZmqSource:
    """Subscribes to a PUB socket and yields Blocks at the nominal rate ``fs``.

    ZeroMQ carries no sample clock and drops silently at its high-water mark,
    so stream time is the sample count at ``fs``. A message over the limit
    makes ZeroMQ drop the connection without a word; the socket's monitor sees
    the drop, and the run ends with a line naming the limit (a publisher that
    goes away ends it the same way: after a reconnect, the count of samples
    would hide the samples missed).
    """

    def __init__(self, endpoint: str, fmt: SampleFormat, fs: float, scale: float = 1.0,
                 limits: Optional[ZmqLimits] = None) -> None:
        self.endpoint = check_endpoint(endpoint)
        self.fmt = fmt
        self.fs = fs
        self.scale = scale
        self.limits = limits or ZmqLimits.from_budget(1 << 30, fmt)
        self.messages = 0

    def blocks(self, stop: StopControl) -> Iterator[Block]:
        import zmq

        ctx = zmq.Context()
        sock = ctx.socket(zmq.SUB)
        monitor = None
        try:
            sock.setsockopt(zmq.LINGER, 0)
            sock.setsockopt(zmq.MAXMSGSIZE, self.limits.max_message_bytes)
            sock.setsockopt(zmq.RCVHWM, self.limits.hwm_messages)
            sock.setsockopt(zmq.RCVBUF, KERNEL_BUFFER_BYTES)
            sock.setsockopt(zmq.SUBSCRIBE, b"")
            monitor = sock.get_monitor_socket(zmq.EVENT_DISCONNECTED)
            try:
                sock.connect(self.endpoint)
            except zmq.ZMQError as e:
                raise InputError(f"--zmq {self.endpoint}: {e}") from None
            poller = zmq.Poller()
            poller.register(sock, zmq.POLLIN)
            poller.register(monitor, zmq.POLLIN)
            step = self.fmt.sample_bytes
            t = 0.0
            while not stop.event.is_set():
                ready = dict(poller.poll(POLL_MS))
                if sock in ready:
                    msg = sock.recv(copy=False)
                    self.messages += 1
                    data = msg.buffer
                    if len(data) % step:
                        raise InputError(
                            f"--zmq {self.endpoint}: a message of {len(data)} bytes is not a whole "
                            f"number of {self.fmt.name} samples ({step} bytes each); is --format right?")
                    x = decode(data, self.fmt, self.scale)
                    del msg, data
                    if x.size:
                        yield Block(x, t)
                        t += x.size / self.fs
                elif monitor in ready:
                    monitor.recv_multipart()
                    raise InputError(
                        f"--zmq {self.endpoint}: the publisher dropped the connection: it sent a message "
                        f"over the {self.limits.max_message_bytes}-byte limit (--max-memory sets it), "
                        "or it stopped")
        finally:
            if monitor is not None:
                sock.disable_monitor()
                monitor.close(0)
            sock.close(0)
            ctx.term()
