"""Recordings through the live path: --duration analyses that much signal of a
file or SigMF recording, --serve and --rate play one paced, and --duration on
a live source counts from its first sample."""

import asyncio
import json
import re
import threading
import time

import numpy as np
import pytest

from quenra.cli import command as cli
from quenra.io import readers

from live_peers import ZmqPublisher

FS = 1e6
TONE_HZ, TONE_AMPLITUDE = 100e3, 0.3


def tone(seconds: float) -> np.ndarray:
    n = int(seconds * FS)
    return (TONE_AMPLITUDE * np.exp(2j * np.pi * TONE_HZ / FS * np.arange(n))).astype(np.complex64)


@pytest.fixture(params=["cf32", "sigmf"])
def recording(request, tmp_path):
    """One second of a tone at +100 kHz, as a raw file (with --fs) or a SigMF pair."""
    if request.param == "cf32":
        tone(1.0).tofile(tmp_path / "t.cf32")
        return [tmp_path / "t.cf32", "--fs", "1M"]
    readers.write_sigmf(str(tmp_path / "t"), tone(1.0), FS, 0.0)
    return [tmp_path / "t.sigmf-meta"]


@pytest.mark.parametrize("seconds", [0.25, 0.5])
def test_duration_on_a_recording_analyses_that_much_signal(run_cli, recording, tmp_path, seconds):
    npy = tmp_path / "f.npy"
    rc, out, err = run_cli([*recording, "--duration", seconds, "--no-plots", "--quiet", "--npy", npy])
    assert rc == 0, err
    assert f"{seconds:.3f} s of signal; stopped: --duration {seconds:g} s of signal reached" in err
    # The same frames as the recording cut to that many samples, read whole.
    cut = tmp_path / "cut.cf32"
    tone(1.0)[:int(seconds * FS)].tofile(cut)
    rc, _, err = run_cli([cut, "--fs", "1M", "--no-plots", "--quiet", "--npy", tmp_path / "cut.npy"])
    assert rc == 0, err
    got, want = np.load(npy), np.load(tmp_path / "cut.npy")
    assert got.shape == want.shape and got.shape[0] > 2
    np.testing.assert_allclose(got, want, atol=1e-3)


def test_rate_plays_a_recording_no_faster_than_asked(run_cli, recording):
    began = time.monotonic()
    rc, _, err = run_cli([*recording, "--rate", "4", "--no-plots", "--quiet"])
    assert rc == 0, err
    assert "1.000 s of signal; stopped: the source ended" in err
    assert time.monotonic() - began >= 1.0 / 4 * 0.99   # paced: a busy machine only makes it slower


def test_rate_is_refused_on_a_live_source(run_cli):
    rc, out, err = run_cli(["--zmq", "tcp://127.0.0.1:1", "--fs", "1M", "--rate", "2", "--no-plots"])
    assert rc == 2 and "--rate applies to recordings" in err and err.count("\n") == 1, err


def test_serve_plays_a_recording_at_real_time_to_a_viewer(tmp_path):
    pytest.importorskip("aiohttp")
    import aiohttp

    seconds = 2.0
    tone(seconds).tofile(tmp_path / "t.cf32")
    out, err, result = _Text(), _Text(), []
    argv = [str(tmp_path / "t.cf32"), "--fs", "1M", "--src-center", "100M", "--serve", "127.0.0.1:0",
            "--no-plots", "--quiet"]
    began = time.monotonic()
    t = threading.Thread(target=lambda: result.append(cli.main(argv, stdout=out, stderr=err)))
    t.start()
    assert err.wait_for(r"http://(\S+)/", 60), err.getvalue()
    url = re.search(r"http://(\S+)/", err.getvalue()).group(1)

    async def view() -> tuple[list[dict], int]:
        frames = []
        async with aiohttp.ClientSession() as s:
            async with s.ws_connect(f"ws://{url}/ws") as ws:
                async for msg in ws:
                    m = json.loads(msg.data)
                    if m["type"] == "frame":
                        frames.append(m)
                return frames, ws.close_code

    frames, code = asyncio.run(asyncio.wait_for(view(), 120))
    t.join(60)
    assert result == [0], err.getvalue()
    assert time.monotonic() - began >= seconds * 0.99           # played, not read at once
    assert code == 1001 and frames                                # closed by the end of the recording
    assert all(abs(f["peaks"][0]["freq_hz"] - (100e6 + TONE_HZ)) <= f["freq_step_hz"] for f in frames)
    assert f"{seconds:.3f} s of signal" in err.getvalue()


def test_duration_on_zeromq_counts_from_the_first_sample(run_cli):
    pytest.importorskip("zmq")
    gate = threading.Event()
    data = (tone(0.2) * 1).tobytes()
    # Published at 8x real time once the gate opens, well after --duration of wall time.
    with ZmqPublisher(data, pace_bytes_s=8 * 8 * FS, start=gate) as pub:
        result = []
        out, err = _Text(), _Text()
        argv = ["--zmq", pub.endpoint, "--fs", "1M", "--duration", "0.3", "--no-plots", "--quiet"]
        t = threading.Thread(target=lambda: result.append(cli.main(argv, stdout=out, stderr=err)))
        began = time.monotonic()
        t.start()
        while time.monotonic() - began < 0.6:   # the run has waited twice its duration for a sample
            time.sleep(0.05)
        gate.set()
        t.join(60)
    assert result == [0], err.getvalue()
    assert "0.300 s of signal; stopped: --duration 0.3 s of signal reached" in err.getvalue()


class _Text:
    """A text sink another thread writes to, with a wait for a pattern."""

    def __init__(self) -> None:
        self._parts: list[str] = []
        self._changed = threading.Condition()

    def write(self, s: str) -> int:
        with self._changed:
            self._parts.append(s)
            self._changed.notify_all()
        return len(s)

    def flush(self) -> None:
        pass

    def getvalue(self) -> str:
        with self._changed:
            return "".join(self._parts)

    def wait_for(self, pattern: str, timeout: float) -> bool:
        with self._changed:
            return self._changed.wait_for(lambda: re.search(pattern, "".join(self._parts)), timeout)
