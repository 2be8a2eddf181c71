"""The live view under attack: other origins, rebound host names, missing
tokens, idle and flooding connections and oversized headers are refused, each
with at most one line on stderr, while the real viewer keeps its frames."""

from __future__ import annotations

import asyncio
import io
import json
import os
import re
import resource
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

from live_peers import LiveRig, tone_cu8

KEY = "dGhlIHNhbXBsZSBub25jZQ=="
WAIT_S = 20.0


def http(port: int, request: bytes) -> bytes:
    """The server's answer to one raw request (until it closes or says its status)."""
    with socket.create_connection(("127.0.0.1", port), timeout=WAIT_S) as s:
        s.sendall(request)
        got = b""
        try:
            while b"\r\n\r\n" not in got:
                piece = s.recv(65536)
                if not piece:
                    break
                got += piece
        except ConnectionResetError:
            pass
        return got


def status(answer: bytes) -> int:
    m = re.match(rb"HTTP/1\.1 (\d{3})", answer)
    return int(m.group(1)) if m else 0


def request(path: str, host: str, origin: str | None = None, socket_upgrade: bool = False) -> bytes:
    lines = [f"GET {path} HTTP/1.1", f"Host: {host}"]
    if origin is not None:
        lines.append(f"Origin: {origin}")
    if socket_upgrade:
        lines += ["Upgrade: websocket", "Connection: Upgrade", f"Sec-WebSocket-Key: {KEY}",
                  "Sec-WebSocket-Version: 13"]
    else:
        lines.append("Connection: close")
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


@pytest.fixture
def rig():
    log = io.StringIO()
    with LiveRig(log=log) as r:
        r.log = log
        yield r


ME = "127.0.0.1:{port}"
ATTACKS = [
    # (what, path, Host, Origin, WebSocket, expected status)
    ("the page", "/", ME, None, False, 200),
    ("the page by name", "/", "localhost:{port}", None, False, 200),
    ("the page under a rebound name", "/", "evil.example:{port}", None, False, 403),
    ("a script under a rebound name", "/static/live.js", "evil.example", None, False, 403),
    ("the page's own socket", "/ws", ME, "http://127.0.0.1:{port}", True, 101),
    ("a socket from a tool (no Origin)", "/ws", ME, None, True, 101),
    ("a socket from another site", "/ws", ME, "http://evil.example", True, 403),
    ("a socket from another port", "/ws", ME, "http://127.0.0.1:1", True, 403),
    ("a socket from a sandboxed page", "/ws", ME, "null", True, 403),
    ("a rebound socket whose Origin matches its Host", "/ws", "evil.example:{port}",
     "http://evil.example:{port}", True, 403),
    ("no Host at all", "/", "", None, False, 400),
]


@pytest.mark.parametrize("what, path, host, origin, upgrade, expected", ATTACKS, ids=[a[0] for a in ATTACKS])
def test_only_the_served_origin_and_host_get_the_view(rig, what, path, host, origin, upgrade, expected):
    port = rig.server.port
    fill = lambda v: None if v is None else v.format(port=port)   # noqa: E731
    answer = http(port, request(path, fill(host), fill(origin), upgrade))
    got = status(answer)
    if expected == 400:
        assert got in (400, 403), answer[:200]
    else:
        assert got == expected, answer[:200]
    if expected == 403:
        assert "refused" in rig.log.getvalue()
    assert "Traceback" not in rig.log.getvalue()


def test_beyond_loopback_the_page_and_the_socket_need_the_token():
    from quenra.reports.server_guard import Guard, RefusalLog

    assert Guard("0.0.0.0", RefusalLog("x")).token            # made up when bound beyond loopback
    assert Guard("127.0.0.1", RefusalLog("x")).token is None
    with LiveRig(token="s3cret", log=io.StringIO()) as r:
        port = r.server.port
        assert r.url.endswith("/?token=s3cret")
        host = f"127.0.0.1:{port}"
        origin = f"http://{host}"
        assert status(http(port, request("/", host))) == 403
        assert status(http(port, request("/?token=wrong", host))) == 403
        assert status(http(port, request("/?token=s3cret", host))) == 200
        assert status(http(port, request("/ws", host, origin, True))) == 403
        assert status(http(port, request("/ws?token=s3cret", host, origin, True))) == 101


@pytest.mark.parametrize("what, payload", [
    ("a 10 MB header line", b"GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + b"a" * (10 << 20) + b"\r\n\r\n"),
    ("10 000 headers", b"GET / HTTP/1.1\r\n" + b"".join(b"X-%d: 1\r\n" % i for i in range(10_000)) + b"\r\n"),
    ("a 1 MB request line", b"GET /" + b"a" * (1 << 20) + b" HTTP/1.1\r\n\r\n"),
])
def test_oversized_requests_are_refused_in_one_line(rig, what, payload):
    answer = b""
    try:
        answer = http(rig.server.port, payload)
    except (ConnectionResetError, BrokenPipeError):
        pass   # closed while we were still sending: refused just the same
    assert status(answer) in (0, 400, 413, 431)
    log = rig.log.getvalue()
    assert "Traceback" not in log and len(log.splitlines()) <= 2


def test_idle_and_surplus_connections_are_closed_and_the_viewer_keeps_its_frames():
    import aiohttp

    log = io.StringIO()
    with LiveRig(log=log, header_timeout=0.5, max_per_peer=4, speed=1.0) as r:
        async def scenario() -> int:
            async with aiohttp.ClientSession() as s:
                async with s.ws_connect(r.ws_url) as ws:           # one of the four
                    idle = [socket.create_connection(("127.0.0.1", r.server.port)) for _ in range(12)]
                    try:
                        frames = 0
                        while frames < 20:
                            msg = await asyncio.wait_for(ws.receive(), WAIT_S)
                            frames += json.loads(msg.data)["type"] == "frame"
                        # Every idle socket is closed by the server: at once past the cap, and
                        # after the header deadline for the ones admitted.
                        for c in idle:
                            c.settimeout(WAIT_S)
                            try:
                                assert c.recv(1) == b""
                            except ConnectionResetError:
                                pass
                        return frames
                    finally:
                        for c in idle:
                            c.close()

        assert asyncio.run(scenario()) == 20
        # The slots are free again: a new viewer gets the page.
        port = r.server.port
        assert status(http(port, request("/", f"127.0.0.1:{port}"))) == 200
    text = log.getvalue()
    assert "at most 4 connections from one address" in text and "no request within 0.5 s" in text
    assert len(text.splitlines()) <= 3 and "Traceback" not in text


def test_2000_connections_against_1024_descriptors_leave_the_run_and_the_viewer_working(tmp_path):
    import aiohttp

    def limit() -> None:
        resource.setrlimit(resource.RLIMIT_NOFILE, (1024, 1024))

    err_path = tmp_path / "err.txt"
    csv = tmp_path / "f.csv"
    tone = tone_cu8(2e6, 250e3, 20_000)          # 10 ms
    with open(err_path, "w") as err:
        proc = subprocess.Popen(
            [sys.executable, "-m", "quenra", "-", "--format", "cu8", "--fs", "2M", "--span", "1M",
             "--serve", "127.0.0.1:0", "--no-plots", "--quiet", "--csv", str(csv)],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=err, preexec_fn=limit,
            env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    stop = threading.Event()

    def feed() -> None:
        assert proc.stdin is not None
        start, k = time.monotonic(), 0
        try:
            while not stop.is_set() and time.monotonic() - start < 60:
                proc.stdin.write(tone)
                proc.stdin.flush()
                k += 1
                ahead = k * 0.01 - (time.monotonic() - start)
                if ahead > 0:
                    time.sleep(ahead)
        except (BrokenPipeError, ValueError):
            pass
        finally:
            proc.stdin.close()

    feeder = threading.Thread(target=feed, daemon=True)
    feeder.start()
    try:
        deadline = time.monotonic() + 30
        while not (m := re.search(r"http://(\S+)/", err_path.read_text())):
            assert time.monotonic() < deadline and proc.poll() is None, err_path.read_text()
            time.sleep(0.05)
        where = m.group(1)

        async def scenario() -> int:
            async with aiohttp.ClientSession() as s:
                async with s.ws_connect(f"ws://{where}/ws") as ws:
                    host, port = where.rsplit(":", 1)
                    flood = []
                    for _ in range(2000):
                        try:
                            flood.append(await asyncio.open_connection(host, int(port)))
                        except OSError:
                            pass
                    try:
                        frames = 0
                        while frames < 20:
                            msg = await asyncio.wait_for(ws.receive(), WAIT_S)
                            assert msg.type == aiohttp.WSMsgType.TEXT, msg
                            frames += json.loads(msg.data)["type"] == "frame"
                        return frames
                    finally:
                        for _, writer in flood:
                            writer.close()

        assert asyncio.run(scenario()) == 20
    finally:
        stop.set()
        feeder.join(10)
        rc = proc.wait(60)
    text = err_path.read_text()
    assert rc == 0, text
    assert "Traceback" not in text and len(text.splitlines()) <= 15, text[:2000]
    assert len(csv.read_text().splitlines()) > 10


@pytest.mark.parametrize("engine", [None, "specan"])
def test_a_control_change_beyond_the_memory_budget_is_refused_before_it_is_built(engine):
    import queue

    from quenra.engines.analysis import Settings
    from quenra.runs.monitor import Monitor

    fs = 1e6
    settings = Settings(fs=fs, span=fs, rbw=2000.0, src_center=0.0, center=0.0, trace="write")
    monitor = Monitor(fs, 0.0, settings, "test", engine_kind=engine, memory_limit=200 << 20)
    replies: queue.Queue[str] = queue.Queue()
    monitor.start()
    try:
        before = monitor.engine.controls
        monitor.request("set", {"span": "1M", "rbw": 0.5}, replies.put)
        answer = json.loads(replies.get(timeout=WAIT_S))
        assert answer["type"] == "error" and "--max-memory" in answer["message"], answer
        assert monitor.engine.controls == before
        monitor.request("set", {"span": "200k"}, replies.put)   # a modest change still goes through
        deadline = time.monotonic() + WAIT_S
        while monitor.engine.controls.span != 200e3:
            assert time.monotonic() < deadline
            time.sleep(0.01)
    finally:
        monitor.close()
