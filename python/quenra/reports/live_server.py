"""The live viewer's web server: the page, and frames pushed over a WebSocket at /ws.

The server runs its own asyncio loop in a thread. Each viewer has one slot for
the latest frame and one for the latest state: the monitor overwrites them and
a per-viewer task sends whatever is there when the socket can take it, so a
slow viewer skips frames and nobody waits for it. Messages from a viewer are
checked here (size, JSON, shape) and by the monitor (values); a bad one gets
an error message back and changes nothing. Who may connect at all is decided
in front of it (server_guard: caps, Host, Origin, the token).
"""

from __future__ import annotations

import asyncio
import collections
import json
import pathlib
import threading
from typing import IO, Any, Optional

from aiohttp import WSMsgType, web

from ..io.readers import InputError
from ..runs.monitor import Monitor
from .server_guard import (HEADER_TIMEOUT_S, KEEPALIVE_TIMEOUT_S, MAX_HEADERS, MAX_LINE_BYTES, Guard,
                           RefusalLog)

STATIC = pathlib.Path(__file__).with_name("static")
MAX_MESSAGE_BYTES = 4096          # a control message is far smaller
MAX_WIRE_MESSAGE_BYTES = 1 << 16  # beyond this the socket is closed (1009)
MAX_VIEWERS = 32
HEARTBEAT_S = 20.0


class Viewer:
    def __init__(self, ws: web.WebSocketResponse) -> None:
        self.ws = ws
        self.frame: Optional[str] = None
        self.state: Optional[str] = None
        self.notes: collections.deque[str] = collections.deque(maxlen=8)
        self.ready = asyncio.Event()
        self.sent = 0
        self.skipped = 0

    def offer_frame(self, text: str) -> None:
        if self.frame is not None:
            self.skipped += 1
        self.frame = text
        self.ready.set()

    def offer_state(self, text: str) -> None:
        self.state = text
        self.ready.set()

    def note(self, text: str) -> None:
        self.notes.append(text)
        self.ready.set()

    async def send_loop(self) -> None:
        while not self.ws.closed:
            await self.ready.wait()
            self.ready.clear()
            while self.state is not None or self.notes or self.frame is not None:
                if self.state is not None:
                    text, self.state = self.state, None
                elif self.notes:
                    text = self.notes.popleft()
                else:
                    assert self.frame is not None
                    text, self.frame = self.frame, None
                    self.sent += 1
                await self.ws.send_str(text)


def error_text(message: str) -> str:
    return json.dumps({"type": "error", "message": message})


class LiveServer:
    """Serves the viewer for one monitor on host:port (port 0: any free port)."""

    def __init__(self, monitor: Monitor, host: str = "127.0.0.1", port: int = 0, *,
                 log: Optional[IO[str]] = None, header_timeout: float = HEADER_TIMEOUT_S,
                 token: Optional[str] = None, **caps: int) -> None:
        self.monitor = monitor
        self.host, self.port = host, port
        self.guard = Guard(host, RefusalLog("quenra-specan", log), token=token,
                           header_timeout=header_timeout, **caps)
        self.viewers: set[Viewer] = set()
        self._loop: Optional[asyncio.AbstractEventLoop] = None
        self._runner: Optional[web.AppRunner] = None
        self._thread = threading.Thread(target=self._serve, name="quenra-live-server", daemon=True)
        self._started = threading.Event()
        self._failure: Optional[BaseException] = None
        self._stopping: Optional[asyncio.Event] = None

    @property
    def url(self) -> str:
        host = f"[{self.host}]" if ":" in self.host else self.host
        token = f"?token={self.guard.token}" if self.guard.token else ""
        return f"http://{host}:{self.port}/{token}"

    def start(self) -> None:
        """Returns once the port is bound; InputError when it cannot be."""
        self._thread.start()
        self._started.wait(10.0)
        if self._failure is not None:
            raise InputError(f"--serve {self.host}:{self.port}: {self._failure}")
        if not self._started.is_set():
            raise InputError(f"--serve {self.host}:{self.port}: the server did not start")
        self.monitor.on_frame = self._from_monitor_frame
        self.monitor.on_state = self._from_monitor_state

    def stop(self) -> None:
        loop, stopping = self._loop, self._stopping
        if loop is not None and stopping is not None and loop.is_running():
            loop.call_soon_threadsafe(stopping.set)
        self._thread.join(10.0)

    # ---- monitor thread -> loop ----------------------------------------------------

    def _from_monitor_frame(self, text: str) -> None:
        self._call(self._fan_out_frame, text)

    def _from_monitor_state(self, text: str) -> None:
        self._call(self._fan_out_state, text)

    def _call(self, fn: Any, *args: Any) -> None:
        loop = self._loop
        if loop is not None and not loop.is_closed():
            try:
                loop.call_soon_threadsafe(fn, *args)
            except RuntimeError:   # the loop closed meanwhile
                pass

    def _fan_out_frame(self, text: str) -> None:
        for v in self.viewers:
            v.offer_frame(text)

    def _fan_out_state(self, text: str) -> None:
        for v in self.viewers:
            v.offer_state(text)

    # ---- the loop ------------------------------------------------------------------

    def _serve(self) -> None:
        loop = asyncio.new_event_loop()
        self._loop = loop
        try:
            loop.run_until_complete(self._main())
        except BaseException as e:
            self._failure = e
            self._started.set()
        finally:
            loop.close()

    async def _main(self) -> None:
        self._stopping = asyncio.Event()
        app = web.Application(client_max_size=MAX_MESSAGE_BYTES, middlewares=[self._checked])
        app.router.add_get("/", self._index)
        app.router.add_get("/ws", self._ws)
        app.router.add_static("/static/", STATIC, show_index=False)
        self._runner = web.AppRunner(app, handle_signals=False, access_log=None, shutdown_timeout=1.0,
                                     logger=self.guard.logger, keepalive_timeout=KEEPALIVE_TIMEOUT_S,
                                     max_line_size=MAX_LINE_BYTES, max_field_size=MAX_LINE_BYTES,
                                     max_headers=MAX_HEADERS)
        await self._runner.setup()
        assert self._runner.server is not None
        loop = asyncio.get_running_loop()
        loop.set_exception_handler(self._loop_trouble)
        try:
            server = await loop.create_server(self.guard.protocol_factory(self._runner.server),
                                              self.host, self.port, backlog=128)
        except OSError as e:
            await self._runner.cleanup()
            raise OSError(e.strerror or str(e)) from None
        if server.sockets:
            self.port = int(server.sockets[0].getsockname()[1])
        self.guard.port = self.port
        self._started.set()
        await self._stopping.wait()
        server.close()
        for v in list(self.viewers):
            await v.ws.close(code=1001, message=b"the analyser is stopping")
        await self._runner.cleanup()

    def _loop_trouble(self, loop: asyncio.AbstractEventLoop, context: dict[str, Any]) -> None:
        """asyncio's own reports (an accept out of file descriptors, ...) as one refusal line."""
        exc = context.get("exception")
        what = str(context.get("message") or "a connection failed")
        self.guard.refusals.refuse("a client", f"{what}: {exc}" if exc else what)

    @web.middleware
    async def _checked(self, request: web.Request, handler: Any) -> web.StreamResponse:
        self.guard.spoke(request.transport)
        problem = self.guard.problem(request.headers.get("Host"), request.headers.get("Origin"),
                                     request.query.get("token"), is_socket=request.path == "/ws",
                                     is_page=request.path == "/")
        if problem is not None:
            self.guard.refusals.refuse(request.remote or "?", problem)
            return web.Response(status=403, text=f"refused: {problem}\n")
        response: web.StreamResponse = await handler(request)
        return response

    async def _index(self, request: web.Request) -> web.StreamResponse:
        return web.FileResponse(STATIC / "index.html", headers={"Cache-Control": "no-cache"})

    async def _ws(self, request: web.Request) -> web.StreamResponse:
        if len(self.viewers) >= MAX_VIEWERS:
            self.guard.refusals.refuse(request.remote or "?", f"at most {MAX_VIEWERS} viewers at once")
            return web.Response(status=503, text=f"at most {MAX_VIEWERS} viewers at once\n")
        ws = web.WebSocketResponse(max_msg_size=MAX_WIRE_MESSAGE_BYTES, heartbeat=HEARTBEAT_S)
        await ws.prepare(request)
        viewer = Viewer(ws)
        self.viewers.add(viewer)
        viewer.offer_state(self.monitor.state_text)
        sender = asyncio.ensure_future(viewer.send_loop())
        loop = asyncio.get_running_loop()

        def reply(text: str) -> None:
            loop.call_soon_threadsafe(viewer.note, text)

        try:
            async for msg in ws:
                if msg.type == WSMsgType.TEXT:
                    problem = self._dispatch(msg.data, reply)
                    if problem:
                        viewer.note(error_text(problem))
                elif msg.type == WSMsgType.BINARY:
                    viewer.note(error_text("binary messages are not understood; send JSON text"))
                elif msg.type == WSMsgType.ERROR:
                    break
        finally:
            self.viewers.discard(viewer)
            sender.cancel()
            try:
                await sender
            except (asyncio.CancelledError, ConnectionError, RuntimeError):
                pass
        return ws

    def _dispatch(self, data: str, reply: Any) -> Optional[str]:
        """Hands a viewer's message to the monitor; a problem with it as text."""
        if len(data) > MAX_MESSAGE_BYTES:
            return f"message of {len(data)} bytes refused (at most {MAX_MESSAGE_BYTES})"
        try:
            msg = json.loads(data)
        except (json.JSONDecodeError, RecursionError):
            return "not a JSON message"
        if not isinstance(msg, dict):
            return "a message must be a JSON object with a 'type'"
        kind = msg.get("type")
        if kind == "set":
            self.monitor.request("set", msg.get("controls"), reply)
        elif kind == "reset":
            self.monitor.request("reset", None, reply)
        elif kind == "state":
            reply(self.monitor.state_text)
        else:
            return f"unknown message type {str(kind)[:40]!r}; known: set, reset, state"
        return None
