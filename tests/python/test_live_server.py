"""The live viewer's server: frames over /ws, the controls, several and slow
viewers, and viewers that send nonsense. Servers bind 127.0.0.1 and stop."""

from __future__ import annotations

import asyncio
import base64
import json
import os
import re
import socket
import time
from typing import Any, Optional

import aiohttp
import numpy as np
import pytest

from live_peers import LiveRig

FRAME_KEYS = {"type", "schema", "seq", "time_s", "wall_time", "frames", "gap_s", "dropped_blocks",
              "freq_start_hz", "freq_step_hz", "points", "centre_hz", "span_hz", "rbw_hz", "trace",
              "unit", "noise_floor", "levels", "peaks"}
TIMEOUT = 15.0


async def _frames(ws: aiohttp.ClientWebSocketResponse, n: int, want: Any = None) -> list[dict]:
    """The next n frames (after want(frame) first holds), other messages skipped."""
    out: list[dict] = []
    async with asyncio.timeout(TIMEOUT):
        while len(out) < n:
            m = json.loads((await ws.receive()).data)
            if m["type"] == "frame" and (out or want is None or want(m)):
                out.append(m)
    return out


async def _message(ws: aiohttp.ClientWebSocketResponse, kind: str) -> dict:
    async with asyncio.timeout(TIMEOUT):
        while True:
            msg = await ws.receive()
            if msg.type != aiohttp.WSMsgType.TEXT:
                raise AssertionError(f"socket ended: {msg}")
            m = json.loads(msg.data)
            if m["type"] == kind:
                return m


def session(coro_fn: Any, *args: Any) -> Any:
    async def main() -> Any:
        async with aiohttp.ClientSession() as s:
            return await coro_fn(s, *args)
    return asyncio.run(main())


def axis(f: dict) -> tuple[float, float]:
    return f["freq_start_hz"], f["freq_start_hz"] + f["freq_step_hz"] * (f["points"] - 1)


@pytest.fixture
def rig():
    with LiveRig() as r:
        yield r


def test_frames_follow_the_schema_and_show_the_tone_where_it_is(rig):
    async def go(s: aiohttp.ClientSession) -> tuple[dict, list[dict]]:
        async with s.ws_connect(rig.ws_url) as ws:
            state = await _message(ws, "state")
            return state, await _frames(ws, 10)

    state, frames = session(go)
    assert state["engine"] in ("Specan", "SpectrumAnalyser") and state["fs_hz"] == rig.fs
    for f in frames:
        assert set(f) == FRAME_KEYS and f["schema"] == 1 and f["unit"] == "dBFS"
        assert len(f["levels"]) == f["points"]
        lo, hi = axis(f)
        assert lo < rig.src_center < hi and hi - lo <= rig.fs
        levels = np.array(f["levels"])
        freqs = np.linspace(lo, hi, f["points"])
        assert abs(freqs[np.argmax(levels)] - (rig.src_center + rig.tone_hz)) <= f["freq_step_hz"]
        assert abs(levels.max() - 20 * np.log10(0.5)) < 1.5       # amplitude 0.5, within scalloping
        assert abs(f["peaks"][0]["freq_hz"] - (rig.src_center + rig.tone_hz)) <= f["freq_step_hz"]
    seqs = [f["seq"] for f in frames]
    assert seqs == sorted(seqs) and np.all(np.diff([f["time_s"] for f in frames]) > 0)


def test_a_change_reaches_every_viewer_and_the_axis_follows(rig):
    async def go(s: aiohttp.ClientSession) -> tuple[list[dict], list[list[dict]]]:
        viewers = [await s.ws_connect(rig.ws_url) for _ in range(3)]
        for v in viewers:
            await _message(v, "state")
        await viewers[0].send_str(json.dumps({"type": "set", "controls": {
            "span": "200k", "centre": rig.src_center + 250e3, "trace": "maxhold"}}))
        states = [await _message(v, "state") for v in viewers]
        frames = [await _frames(v, 3, lambda f: f["span_hz"] == 200e3) for v in viewers]
        for v in viewers:
            await v.close()
        return states, frames

    states, frames = session(go)
    for st, fs in zip(states, frames):
        assert st["controls"]["span"] == 200e3 and st["controls"]["trace"] == "maxhold"
        for f in fs:
            lo, hi = axis(f)
            assert 150e3 <= hi - lo <= 200e3 and abs((lo + hi) / 2 - (rig.src_center + 250e3)) < 2 * f["freq_step_hz"]
            # The tone, 50 kHz above the new centre, is still where it is.
            freqs = np.linspace(lo, hi, f["points"])
            assert abs(freqs[np.argmax(f["levels"])] - (rig.src_center + rig.tone_hz)) <= f["freq_step_hz"]


@pytest.mark.parametrize("message, says", [
    ("not json", "not a JSON message"),
    ("[1, 2]", "JSON object"),
    ('{"type": "fly"}', "unknown message type"),
    ('{"type": "set", "controls": 5}', "'controls' must be an object"),
    ('{"type": "set", "controls": {"span": 0}}', "span must be above 0"),
    ('{"type": "set", "controls": {"span": 5e6}}', "at most the sample rate"),
    ('{"type": "set", "controls": {"centre": 1e9}}', "outside the received band"),
    ('{"type": "set", "controls": {"centre": "abc"}}', "not a frequency"),
    ('{"type": "set", "controls": {"rbw": -1}}', "rbw must be above 0"),
    ('{"type": "set", "controls": {"rbw": 1e-3}}', "too (fine|narrow)"),
    ('{"type": "set", "controls": {"window": "bogus"}}', "window"),
    ('{"type": "set", "controls": {"trace": "bogus"}}', "trace"),
    ('{"type": "set", "controls": {"averages": 0}}', "averages must be 1"),
    ('{"type": "set", "controls": {"volume": 11}}', "unknown control"),
    ('{"type": "set", "controls": {"span": NaN}}', "finite"),
    ("x" * 5000, "5000 bytes refused"),
    ("[" * 2000 + "]" * 2000, "not a JSON message"),
    ('{"type": "set", "controls": {"centre": "1e400"}}', "not a frequency|finite"),
])
def test_a_bad_message_gets_a_reason_and_changes_nothing(rig, message, says):
    async def go(s: aiohttp.ClientSession) -> tuple[dict, dict, list[dict]]:
        async with s.ws_connect(rig.ws_url) as ws:
            before = await _message(ws, "state")
            await ws.send_str(message)
            err = await _message(ws, "error")
            await ws.send_str('{"type": "state"}')
            after = await _message(ws, "state")
            return before, err, {"after": after, "frames": await _frames(ws, 3)}

    before, err, rest = session(go)
    assert re.search(says, err["message"]), err
    assert rest["after"]["controls"] == before["controls"]
    assert all(f["span_hz"] == before["controls"]["span"] for f in rest["frames"])


def test_binary_and_oversized_messages(rig):
    async def go(s: aiohttp.ClientSession) -> tuple[str, Optional[int], int]:
        async with s.ws_connect(rig.ws_url) as ws:
            await ws.send_bytes(b"\x00\x01")
            err = (await _message(ws, "error"))["message"]
        async with s.ws_connect(rig.ws_url) as ws:
            await ws.send_str("x" * 200_000)     # beyond what the socket takes: it is closed
            async with asyncio.timeout(TIMEOUT):
                while (await ws.receive()).type not in (aiohttp.WSMsgType.CLOSE, aiohttp.WSMsgType.CLOSED):
                    pass
            code = ws.close_code
        async with s.ws_connect(rig.ws_url) as ws:   # the server serves on
            n = len(await _frames(ws, 3))
        return err, code, n

    err, code, n = session(go)
    assert "binary messages" in err and code == 1009 and n == 3


def test_a_stuck_viewer_skips_frames_and_holds_nobody_up():
    with LiveRig(max_fps=500) as rig:
        host, port = "127.0.0.1", int(rig.url.rsplit(":", 1)[1].strip("/"))
        stuck = socket.socket()
        stuck.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        stuck.settimeout(5)
        stuck.connect((host, port))
        key = base64.b64encode(os.urandom(16)).decode()
        stuck.sendall((f"GET /ws HTTP/1.1\r\nHost: {host}:{port}\r\nUpgrade: websocket\r\n"
                       f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                       "Sec-WebSocket-Version: 13\r\n\r\n").encode())
        assert b"101" in stuck.recv(12)             # then it never reads again
        try:
            async def go(s: aiohttp.ClientSession) -> list[dict]:
                async with s.ws_connect(rig.ws_url) as ws:
                    return await _frames(ws, 400)

            frames = session(go)
            deadline = time.monotonic() + TIMEOUT
            while time.monotonic() < deadline and len(rig.server.viewers) != 1:
                time.sleep(0.05)        # the reading viewer has left
            (stuck_viewer,) = list(rig.server.viewers)
            while stuck_viewer.skipped == 0 and time.monotonic() < deadline:
                time.sleep(0.05)
            # The stuck one fell behind and skips; the reading one got its 400 frames
            # meanwhile, in order.
            assert stuck_viewer.skipped > 0
            assert np.all(np.diff([f["seq"] for f in frames]) > 0)
        finally:
            stuck.close()


def test_the_spectrum_analyser_engine_takes_every_control_and_retunes_in_place():
    with LiveRig(tone_hz=-337.5e3) as rig:
        center = rig.src_center + 93750.0

        async def go(s: aiohttp.ClientSession) -> tuple[dict, dict, Any, list[dict]]:
            async with s.ws_connect(rig.ws_url) as ws:
                first = await _message(ws, "state")
                await ws.send_str(json.dumps({"type": "set", "controls": {
                    "detector": "rms", "window": "flattop"}}))
                changed = await _message(ws, "state")
                assert (rig.monitor.engine._sa.detector, rig.monitor.engine._sa.window) == ("rms", "flattop")
                await ws.send_str(json.dumps({"type": "set", "controls": {
                    "detector": "peak", "trace": "average", "averages": 4, "span": 1.2e6}}))
                changed = await _message(ws, "state")
                analyser = rig.monitor.engine
                await ws.send_str(json.dumps({"type": "set", "controls": {"centre": center}}))
                frames = await _frames(ws, 3, lambda f: f["centre_hz"] == center)
                # Beyond the band's edge: the analyser's own reason comes back.
                await ws.send_str(json.dumps({"type": "set", "controls": {"centre": rig.src_center + 1e6}}))
                refused = (await _message(ws, "error"))["message"]
                assert "band" in refused, refused
                return first, changed, analyser, frames

        first, changed, analyser, frames = session(go)
        assert first["engine"] == "SpectrumAnalyser" and first["unavailable"] == []
        assert set(first["choices"]["detector"]) == {"peak", "negpeak", "sample", "rms", "average"}
        c = changed["controls"]
        assert (c["detector"], c["window"], c["trace"], c["averages"]) == ("peak", "flattop", "average", 4)
        assert rig.monitor.engine is analyser          # a centre change retunes, no rebuild
        for f in frames:
            lo, hi = axis(f)
            assert abs((lo + hi) / 2 - center) <= f["freq_step_hz"]
            freqs = np.linspace(lo, hi, f["points"])
            assert abs(freqs[np.argmax(f["levels"])] - (rig.src_center - 337.5e3)) <= f["freq_step_hz"]
            # Flat-top window: the tone's level within 0.1 dB of -6.02 dBFS, wherever it falls.
            assert abs(max(f["levels"]) - 20 * np.log10(0.5)) < 0.1


def test_the_specan_engine_retunes_resets_and_says_what_it_cannot_do():
    with LiveRig(engine="specan") as rig:
        _specan_checks(rig)


def _specan_checks(rig: LiveRig) -> None:
    center = rig.src_center + 500e3

    async def go(s: aiohttp.ClientSession) -> tuple[dict, str, list[dict]]:
        async with s.ws_connect(rig.ws_url) as ws:
            st = await _message(ws, "state")
            await ws.send_str(json.dumps({"type": "set", "controls": {"detector": "rms"}}))
            err = (await _message(ws, "error"))["message"]
            await ws.send_str(json.dumps({"type": "set", "controls": {"centre": center}}))
            await ws.send_str(json.dumps({"type": "reset"}))
            return st, err, await _frames(ws, 3, lambda f: f["centre_hz"] == center)

    st, err, frames = session(go)
    assert st["engine"] == "Specan" and st["unavailable"] == ["detector"] and "detector is not adjustable" in err
    for f in frames:
        lo, hi = axis(f)
        assert abs((lo + hi) / 2 - center) <= f["freq_step_hz"]
        freqs = np.linspace(lo, hi, f["points"])
        assert abs(freqs[np.argmax(f["levels"])] - (rig.src_center + rig.tone_hz)) <= f["freq_step_hz"]
