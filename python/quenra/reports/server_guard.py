"""Who may talk to the live view: the checks in front of its web server.

The view changes what every viewer sees, so it assumes a hostile peer:

- a connection is admitted only under a total cap and a per-peer cap, and
  one that has not sent a whole request's headers within a deadline is
  closed, so idle sockets cannot use up the process's file descriptors;
- a request must name the bound address in ``Host`` (a rebound DNS name
  does not), and a WebSocket opened by a page of another origin is refused
  (browsers always send ``Origin`` on a WebSocket);
- bound beyond loopback, every page and socket needs the token printed at
  start;
- each refusal is one line on stderr at most, rate-limited, never a traceback.

aiohttp bounds the request line, the header fields and their count itself
(``max_line_size``, ``max_field_size``, ``max_headers``: MAX_LINE_BYTES and
MAX_HEADERS); the connection caps
and the header deadline are written here because aiohttp has neither.
"""

from __future__ import annotations

import asyncio
import hmac
import ipaddress
import logging
import secrets
import sys
import time
from typing import IO, Any, Callable, Optional
from urllib.parse import urlsplit

MAX_CONNECTIONS = 128
MAX_CONNECTIONS_PER_PEER = 16
HEADER_TIMEOUT_S = 10.0
KEEPALIVE_TIMEOUT_S = 15.0
MAX_LINE_BYTES = 4096      # the request line and each header field
MAX_HEADERS = 64
REFUSAL_LINES_PER_MINUTE = 10


def is_loopback(host: str) -> bool:
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


class RefusalLog:
    """One line per refused peer and reason, at most ``per_minute`` lines a
    minute; what is held back is counted in the next line that gets out."""

    def __init__(self, prog: str, stream: Optional[IO[str]] = None,
                 per_minute: int = REFUSAL_LINES_PER_MINUTE) -> None:
        self.prog = prog
        self.stream = stream
        self.per_minute = per_minute
        self._said: set[tuple[str, str]] = set()
        self._window = time.monotonic()
        self._lines = 0
        self.held_back = 0
        self.refused = 0

    def refuse(self, peer: str, reason: str) -> None:
        self.refused += 1
        key = (peer, reason)
        if key in self._said or len(self._said) > 4096:
            self.held_back += 1
            return
        self._said.add(key)
        now = time.monotonic()
        if now - self._window >= 60.0:
            self._window, self._lines = now, 0
        if self._lines >= self.per_minute:
            self.held_back += 1
            return
        self._lines += 1
        more = f" ({self.held_back} more refusal(s) not shown)" if self.held_back else ""
        self.held_back = 0
        stream = self.stream or sys.stderr
        try:
            print(f"{self.prog}: --serve: refused {peer}: {reason}{more}", file=stream, flush=True)
        except (OSError, ValueError):
            pass


class _RefusalHandler(logging.Handler):
    """aiohttp's server log: a failed connection becomes one refusal line."""

    def __init__(self, refusals: RefusalLog) -> None:
        super().__init__(logging.WARNING)
        self.refusals = refusals

    def emit(self, record: logging.LogRecord) -> None:
        text = record.getMessage()
        self.refusals.refuse("a client", text.splitlines()[0][:120] if text else "a failed request")


def quiet_logger(refusals: RefusalLog) -> logging.Logger:
    """A logger of its own (not the process's): nothing reaches the root handlers."""
    logger = logging.Logger("quenra.live.server", logging.WARNING)
    logger.propagate = False
    logger.addHandler(_RefusalHandler(refusals))
    return logger


class Guard:
    """Admission, origin and token checks for one server bound at host:port."""

    def __init__(self, host: str, refusals: RefusalLog, *, token: Optional[str] = None,
                 max_connections: int = MAX_CONNECTIONS,
                 max_per_peer: int = MAX_CONNECTIONS_PER_PEER,
                 header_timeout: float = HEADER_TIMEOUT_S) -> None:
        self.host = host
        self.port = 0
        self.refusals = refusals
        self.token = token if token is not None else (None if is_loopback(host) else secrets.token_urlsafe(18))
        self.max_connections = max_connections
        self.max_per_peer = max_per_peer
        self.header_timeout = header_timeout
        self.open = 0
        self.per_peer: dict[str, int] = {}
        self.logger = quiet_logger(refusals)
        self.gates: dict[Any, _Gate] = {}   # by transport, for the request checks

    # ---- connections ---------------------------------------------------------------

    def protocol_factory(self, make: Callable[[], asyncio.Protocol]) -> Callable[[], asyncio.Protocol]:
        def factory() -> asyncio.Protocol:
            return _Gate(self, make)
        return factory

    def admit(self, peer: str) -> Optional[str]:
        """None when the peer may have one more connection, else the reason."""
        if self.open >= self.max_connections:
            return f"at most {self.max_connections} connections at once"
        if self.per_peer.get(peer, 0) >= self.max_per_peer:
            return f"at most {self.max_per_peer} connections from one address"
        self.open += 1
        self.per_peer[peer] = self.per_peer.get(peer, 0) + 1
        return None

    def release(self, peer: str) -> None:
        self.open -= 1
        left = self.per_peer.get(peer, 1) - 1
        if left > 0:
            self.per_peer[peer] = left
        else:
            self.per_peer.pop(peer, None)

    # ---- requests ------------------------------------------------------------------

    def allowed_hosts(self) -> set[str]:
        """The Host values that name this server (any, beyond loopback: the token guards it)."""
        names = {self.host, "localhost"}
        if self.host == "localhost":
            names |= {"127.0.0.1", "::1"}
        return {(f"[{n}]" if ":" in n else n).lower() + f":{self.port}" for n in names}

    def spoke(self, transport: Any) -> None:
        """A request's headers arrived on this connection: its deadline is met."""
        gate = self.gates.get(transport)
        if gate is not None:
            gate.spoke = True

    def problem(self, host_header: Optional[str], origin: Optional[str], token: Optional[str],
                is_socket: bool, is_page: bool) -> Optional[str]:
        """Why a request is refused, or None."""
        host = (host_header or "").strip().lower()
        if not host:
            return "no Host header"
        if is_loopback(self.host) and host not in self.allowed_hosts():
            return f"Host {host[:80]!r} is not this server (DNS rebinding?)"
        if origin is not None and origin != "null":
            parts = urlsplit(origin)
            if parts.scheme not in ("http", "https") or (parts.netloc or "").lower() != host:
                return f"Origin {origin[:80]!r} is not the page this server serves"
        elif origin == "null" and is_socket:
            return "Origin 'null' (a sandboxed or local page) may not open the view"
        if self.token is not None and (is_socket or is_page):
            if token is None or not hmac.compare_digest(token.encode(), self.token.encode()):
                return "no or wrong token (the view's URL printed at start carries it)"
        return None


class _Gate(asyncio.Protocol):
    """Stands in front of one aiohttp connection: admission and the header deadline."""

    def __init__(self, guard: Guard, make: Callable[[], asyncio.Protocol]) -> None:
        self.guard = guard
        self.make = make
        self.inner: Optional[Any] = None
        self.peer = "?"
        self.spoke = False
        self._timer: Optional[asyncio.TimerHandle] = None
        self.transport: Optional[asyncio.Transport] = None

    def connection_made(self, transport: asyncio.BaseTransport) -> None:
        assert isinstance(transport, asyncio.Transport)
        peername = transport.get_extra_info("peername")
        self.peer = str(peername[0]) if isinstance(peername, tuple) and peername else "?"
        reason = self.guard.admit(self.peer)
        if reason is not None:
            self.guard.refusals.refuse(self.peer, reason)
            transport.abort()
            return
        self.transport = transport
        self.inner = self.make()
        self.guard.gates[transport] = self
        self.inner.connection_made(transport)
        loop = asyncio.get_running_loop()
        self._timer = loop.call_later(self.guard.header_timeout, self._deadline)

    def _deadline(self) -> None:
        if not self.spoke and self.inner is not None and self.transport is not None:
            self.guard.refusals.refuse(self.peer, f"no request within {self.guard.header_timeout:g} s")
            self.transport.abort()

    def data_received(self, data: bytes) -> None:
        if self.inner is not None:
            self.inner.data_received(data)

    def eof_received(self) -> Optional[bool]:
        return self.inner.eof_received() if self.inner is not None else None

    def pause_writing(self) -> None:
        if self.inner is not None:
            self.inner.pause_writing()

    def resume_writing(self) -> None:
        if self.inner is not None:
            self.inner.resume_writing()

    def connection_lost(self, exc: Optional[Exception]) -> None:
        if self._timer is not None:
            self._timer.cancel()
        if self.inner is not None:
            inner, self.inner = self.inner, None
            self.guard.gates.pop(self.transport, None)
            self.guard.release(self.peer)
            inner.connection_lost(exc)
