"""quenra-specan on live sources: an rtl_tcp server and a ZeroMQ publisher made
here, endless runs stopped by --duration and Ctrl-C, and sources that misbehave."""

from __future__ import annotations

import io
import os
import re
import signal
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest

from quenra.cli import command as cli
from quenra.io import readers
from quenra.io import stream
from quenra.io.rtl_tcp import parse_greeting, tuning_commands, Tuning
from quenra.io.readers import InputError

from live_peers import RtlTcpServer, ZmqPublisher, recording_cu8, tone_cu8

FS = 2e6


def csv_rows(path):
    lines = Path(path).read_text().splitlines()
    freqs = np.array(lines[0].split(",")[1:], dtype=float)
    rows = np.array([line.split(",") for line in lines[1:]], dtype=float)
    return freqs, rows[:, 0], rows[:, 1:]


def no_partials(d):
    return [p.name for p in Path(d).iterdir() if p.name.endswith(".part")]


# ---- rtl_tcp ---------------------------------------------------------------------------

def test_rtl_tcp_stream_gives_the_frames_of_the_same_bytes_read_from_a_file(run_cli, tmp_path):
    data = recording_cu8()
    rec = tmp_path / "rec.cu8"
    rec.write_bytes(data)
    common = ["--fs", "2M", "--src-center", "1090M", "--span", "1M", "--no-plots"]
    rc, file_out, _ = run_cli([rec, *common, "--csv", tmp_path / "file.csv"])
    assert rc == 0
    with RtlTcpServer(data, ["serve", "silent"]) as srv:
        rc, live_out, err = run_cli(["--rtl-tcp", srv.endpoint, *common, "--gain", "49.6",
                                 "--timeout", "0.3", "--csv", tmp_path / "live.csv"])
    # The server hung up for good after one pass: outputs from what came, then the error.
    assert rc == 3 and "rtl_tcp" in err and "no reconnect" in err
    f1, t1, a = csv_rows(tmp_path / "file.csv")
    f2, t2, b = csv_rows(tmp_path / "live.csv")
    np.testing.assert_array_equal(f1, f2)
    np.testing.assert_array_equal(a, b)
    np.testing.assert_allclose(t1, t2, atol=1e-6)
    assert live_out.splitlines()[2:-1] == file_out.splitlines()[2:-1]
    # Rate, centre and a manual gain of 49.6 dB in tenths, in that order.
    assert srv.commands[:4] == [(0x02, 2_000_000), (0x01, 1_090_000_000), (0x03, 1), (0x04, 496)]


@pytest.mark.parametrize("first", ["drop:200000", "stall:200000", "reset:200000"])
def test_rtl_tcp_reconnects_and_the_frame_times_show_the_outage(run_cli, tmp_path, first):
    data = tone_cu8(FS, 250e3, 100_000)           # 0.05 s, a whole number of tone cycles
    hold = 0.3
    with RtlTcpServer(data, [first, f"hold:{hold}", "silent"], loop=True, pace=4 * FS) as srv:
        rc, out, err = run_cli(["--rtl-tcp", srv.endpoint, "--fs", "2M", "--span", "1M", "--rbw", "20k",
                            "--duration", "2", "--timeout", "0.5", "--no-plots", "--quiet",
                            "--csv", tmp_path / "f.csv"])
    assert rc == 0, err
    assert srv.connections == 2
    assert "1 outage(s)" in err
    _, times, rows = csv_rows(tmp_path / "f.csv")
    steps = np.diff(times)
    normal = np.median(steps)
    jumps = steps[steps > 10 * normal]
    # One jump: the outage (at least the server's hold; a stall also waits out the timeout).
    assert jumps.size == 1 and jumps[0] >= hold
    # The signal is the same after the reconnect: the tone's bin is the peak everywhere.
    freqs = np.array(Path(tmp_path / "f.csv").read_text().splitlines()[0].split(",")[1:], float)
    assert np.all(np.abs(freqs[np.argmax(rows, axis=1)] - 250e3) <= 20e3)


def test_a_silence_within_a_connection_shows_in_the_frame_times(run_cli, tmp_path):
    data = tone_cu8(FS, 250e3, 100_000)
    pause = 1.5
    with RtlTcpServer(data, [f"pause:200000:{pause}", "silent"], loop=True, pace=2 * FS) as srv:
        rc, out, err = run_cli(["--rtl-tcp", srv.endpoint, "--fs", "2M", "--span", "1M", "--rbw", "20k",
                            "--duration", "3", "--timeout", "5", "--no-plots", "--quiet",
                            "--csv", tmp_path / "f.csv"])
    assert rc == 0, err
    assert srv.connections == 1 and "1 outage(s)" in err
    _, times, _ = csv_rows(tmp_path / "f.csv")
    steps = np.diff(times)
    jumps = steps[steps > 10 * np.median(steps)]
    # The pause less the samples that were in flight: most of it, never more.
    assert jumps.size == 1 and pause * 0.8 <= jumps[0] <= pause + 0.5, jumps


@pytest.mark.parametrize("extra", [[], ["--navg", "3"], ["--engine", "specan"]])
def test_no_frame_holds_samples_from_both_sides_of_an_outage(run_cli, tmp_path, extra):
    # A tone at +250 kHz, dropped part-way through a frame; after the reconnect one at -300 kHz.
    before = tone_cu8(FS, 250e3, 60_003, seed=1)
    after = tone_cu8(FS, -300e3, 80_000, seed=2)
    common = ["--fs", "2M", "--span", "1M", "--rbw", "20k", "--no-plots", "--quiet", *extra]
    for side, data in (("before", before), ("after", after)):
        (tmp_path / f"{side}.cu8").write_bytes(data)
        rc, _, err = run_cli([tmp_path / f"{side}.cu8", *common, "--csv", tmp_path / f"{side}.csv"])
        assert rc == 0, err
    hold = 0.3
    script = [f"drop:{len(before)}", f"from:{len(before)}:{hold}", "greeting:00"]
    with RtlTcpServer(before + after, script) as srv:
        rc, _, err = run_cli(["--rtl-tcp", srv.endpoint, *common, "--timeout", "1",
                              "--csv", tmp_path / "live.csv"])
    assert rc == 3 and "1 outage(s)" in err, err     # the third connection is no rtl_tcp server
    f, times, rows = csv_rows(tmp_path / "live.csv")
    _, t1, a = csv_rows(tmp_path / "before.csv")
    _, t2, b = csv_rows(tmp_path / "after.csv")
    # Each side's frames are those of its bytes alone: the partial frame at the drop is gone.
    assert rows.shape[0] == a.shape[0] + b.shape[0]
    np.testing.assert_array_equal(rows[:a.shape[0]], a)
    np.testing.assert_array_equal(rows[a.shape[0]:], b)
    peaks = f[np.argmax(rows, axis=1)]
    assert np.all(np.abs(peaks[:a.shape[0]] - 250e3) < 30e3) and np.all(np.abs(peaks[a.shape[0]:] + 300e3) < 30e3)
    # Before the drop the times are the file's; after it they move by the signal before plus the outage.
    np.testing.assert_allclose(times[:a.shape[0]], t1, atol=1e-6)
    shift = times[a.shape[0]:] - t2
    outage = float(re.search(r"outage\(s\) totalling ([0-9.]+) s", err).group(1))
    np.testing.assert_allclose(shift, len(before) / 2 / FS + outage, atol=2e-3)
    assert outage >= hold and times[a.shape[0]] - times[a.shape[0] - 1] >= hold


@pytest.mark.parametrize("script, rc_expected", [
    (["drop:0"], 2),        # greets and closes, never a sample: nothing written
    (["drop:4000"], 3),     # greets, 1 ms of samples, closes: outputs from what came
])
def test_connect_then_close_cycles_give_up_in_bounded_time(tmp_path, script, rc_expected):
    with RtlTcpServer(b"\x80" * 100_000, script) as srv:
        start = time.monotonic()
        proc = subprocess.run([sys.executable, "-m", "quenra", "--rtl-tcp", srv.endpoint, "--fs", "2M",
                               "--rbw", "50k", "--timeout", "0.3", "--no-plots", "--quiet",
                               "--csv", str(tmp_path / "f.csv")],
                              capture_output=True, text=True, timeout=60,
                              env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
        took = time.monotonic() - start
    # 12 timeouts of 0.3 s from the first drop, pauses growing: a handful of connections.
    assert proc.returncode == rc_expected, proc.stderr
    assert "no reconnect within 3.6 s" in proc.stderr and "Traceback" not in proc.stderr
    assert took < 20 and 3 <= srv.connections <= 12, (took, srv.connections)


@pytest.mark.parametrize("script, message", [
    (["greeting:" + b"HTTP/1.1 400 Bad Request\r\n\r\n".hex()], "not an rtl_tcp server"),
    (["greeting:" + b"RTL0\x00\x00".hex()], "closed before the 12-byte rtl_tcp greeting"),
    (["greeting:" + (b"RTL0" + (5).to_bytes(4, "big") + (10 ** 6).to_bytes(4, "big")).hex()],
     "malformed rtl_tcp greeting"),
    (["silent"], "greeting bytes within 0.3 s"),
])
def test_rtl_tcp_peer_that_is_not_a_server_gets_one_line_and_exit_2(run_cli, tmp_path, script, message):
    with RtlTcpServer(b"\x80" * 1000, script) as srv:
        rc, out, err = run_cli(["--rtl-tcp", srv.endpoint, "--fs", "2M", "--timeout", "0.3",
                            "--out", tmp_path, "--csv", tmp_path / "f.csv"])
    assert rc == 2
    assert message in err and len(err.strip().splitlines()) == 1
    assert out == "" and list(tmp_path.iterdir()) == []
    assert srv.connections == 1          # what it is will not change: no retry


def test_rtl_tcp_refused_connection_and_bad_settings(run_cli, tmp_path):
    with RtlTcpServer(b"", ["serve"]) as srv:
        port = srv.port
    rc, _, err = run_cli(["--rtl-tcp", f"127.0.0.1:{port}", "--fs", "2M", "--no-plots"])
    assert rc == 2 and "cannot connect" in err
    for argv, message in [
        (["--rtl-tcp", "localhost"], "HOST:PORT"),
        (["--rtl-tcp", "127.0.0.1:1", "--src-center", "5G"], "cannot be sent"),
        (["--rtl-tcp", "127.0.0.1:1", "--format", "cf32"], "streams cu8"),
        (["--zmq", "tcp://127.0.0.1:1", "--gain", "10"], "--gain applies to --rtl-tcp only"),
        (["x.cu8", "--rtl-tcp", "127.0.0.1:1"], "not both"),
    ]:
        rc, _, err = run_cli([*argv, "--no-plots"])
        assert rc == 2 and message in err, (argv, err)


def test_serve_on_a_port_in_use_is_refused_before_any_output(run_cli, tmp_path):
    import socket

    taken = socket.socket()
    taken.bind(("127.0.0.1", 0))
    taken.listen(1)
    try:
        with RtlTcpServer(tone_cu8(FS, 250e3, 100_000), ["serve"], loop=True) as srv:
            rc, out, err = run_cli(["--rtl-tcp", srv.endpoint, "--fs", "2M", "--rbw", "100",
                                "--serve", str(taken.getsockname()[1]), "--out", tmp_path])
    finally:
        taken.close()
    assert rc == 2 and "--serve" in err and "in use" in err and out == ""
    assert list(tmp_path.iterdir()) == []


def test_rtl_tcp_greeting_and_commands_units():
    g = parse_greeting(b"RTL0\x00\x00\x00\x05\x00\x00\x00\x1d", "x")
    assert (g.tuner_name, g.gain_steps) == ("R820T", 29)
    assert tuning_commands(Tuning(auto_gain=True)) == b"\x03\x00\x00\x00\x00"
    with pytest.raises(InputError, match="at least 0 dB"):
        tuning_commands(Tuning(gain_db=-1))


# ---- ZeroMQ ----------------------------------------------------------------------------

@pytest.mark.parametrize("fmt, message_bytes", [("cf32", 8192), ("cs16", 1000), ("cu8", 334)])
def test_zmq_subscriber_reads_raw_samples(run_cli, tmp_path, fmt, message_bytes):
    fs, f0, n = 1e6, -125e3, 8000                  # 1000 whole cycles
    x = 0.5 * np.exp(2j * np.pi * f0 / fs * np.arange(n))
    with ZmqPublisher(readers.encode(x, fmt), message_bytes, pace_bytes_s=4e6) as pub:
        rc, out, err = run_cli(["--zmq", pub.endpoint, "--format", fmt, "--fs", "1M", "--rbw", "2k",
                            "--duration", "0.3", "--no-plots", "--quiet", "--npy", tmp_path / "f.npy"])
    assert rc == 0, err
    frames = np.load(tmp_path / "f.npy")
    freqs, rows = frames[0], frames[1:]
    assert rows.shape[0] > 10
    # Every frame peaks at the tone, and its level is the tone's -6.02 dBFS within a dB.
    assert np.all(np.abs(freqs[np.argmax(rows, axis=1)] - f0) <= 2e3)
    assert np.all(np.abs(rows.max(axis=1) - 20 * np.log10(0.5)) < 1.0)


def test_zmq_message_of_part_samples_ends_the_run_with_a_message(run_cli, tmp_path):
    x = 0.5 * np.exp(2j * np.pi * 0.1 * np.arange(8000))
    with ZmqPublisher(readers.encode(x, "cs16"), 1001, pace_bytes_s=4e6) as pub:
        rc, out, err = run_cli(["--zmq", pub.endpoint, "--format", "cs16", "--fs", "1M",
                            "--duration", "5", "--no-plots"])
    assert rc == 2 and "1001 bytes is not a whole number of cs16 samples" in err


def test_exit_status_says_whether_outputs_were_replaced(run_cli, tmp_path):
    """2: nothing replaced; 3: a source failed after data, the outputs are from what arrived."""
    csv = tmp_path / "f.csv"
    tone = tone_cu8(FS, 250e3, 200_000)
    x = 0.5 * np.exp(2j * np.pi * 0.1 * np.arange(8000))
    cases = [
        # (what, argv, stdin bytes or a ZeroMQ publisher, status, replaced)
        ("stdin ending in a stray byte", ["-", "--format", "cu8", "--fs", "2M"], tone + b"\x80", 3, True),
        ("stdin of a stray byte alone", ["-", "--format", "cu8", "--fs", "2M"], b"\x80", 2, False),
        ("stdin too short for a frame", ["-", "--format", "cu8", "--fs", "2M"], tone[:64], 2, False),
        ("ZeroMQ: whole messages, then one that is not", ["--format", "cs16", "--fs", "1M"],
         ZmqPublisher(readers.encode(x, "cs16"), 4000, pace_bytes_s=4e6, odd_every=100), 3, True),
    ]
    for what, argv, given, status, replaced in cases:
        csv.write_text("before\n")
        if isinstance(given, bytes):
            rc, _, err = run_cli([*argv, "--rbw", "50k", "--no-plots", "--quiet", "--csv", csv],
                             stdin=io.BytesIO(given))
        else:
            with given as pub:
                rc, _, err = run_cli(["--zmq", pub.endpoint, *argv, "--rbw", "50k", "--duration", "20",
                                  "--no-plots", "--quiet", "--csv", csv])
        assert rc == status, (what, err)
        assert (csv.read_text() != "before\n") == replaced, what
        assert "Traceback" not in err and no_partials(tmp_path) == [], what


def _peak_rss_of(argv, **popen):
    """Exit status, stderr and peak resident bytes of the command in a child of its own."""
    import resource

    code = ("import resource, subprocess, sys; p = subprocess.run(sys.argv[1:], capture_output=True, "
            "text=True); sys.stderr.write(p.stderr); "
            "print(p.returncode, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)")
    proc = subprocess.run([sys.executable, "-c", code, sys.executable, "-m", "quenra", *map(str, argv)],
                          capture_output=True, text=True, timeout=120,
                          env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}, **popen)
    rc, kib = proc.stdout.split()
    return int(rc), proc.stderr, int(kib) * 1024


def test_a_flood_of_32_mib_zmq_messages_stays_under_max_memory(run_cli, tmp_path):
    n = 4 << 20                                     # 32 MiB of cf32 per message
    x = (0.5 * np.exp(2j * np.pi * 0.1 * np.arange(n))).astype(np.complex64)
    with ZmqPublisher(x.tobytes(), 32 << 20, pace_bytes_s=2e9, send_hwm=2) as pub:
        rc, err, peak = _peak_rss_of(["--zmq", pub.endpoint, "--fs", "50M", "--rbw", "200k",
                                      "--duration", "4", "--max-memory", "1G", "--no-plots", "--quiet"])
    assert rc == 0, err
    assert peak < 1 << 30, f"{peak / 2**20:.0f} MiB"
    seconds = float(re.search(r"([\d.]+) s of signal", err).group(1))
    assert seconds > 0.5, err          # a dozen messages or more went through


def test_a_zmq_message_over_the_limit_ends_the_run_with_a_line_naming_it(run_cli, tmp_path):
    x = np.zeros(4 << 20, np.complex64)               # 32 MiB messages against a 400 MB budget
    with ZmqPublisher(x.tobytes(), 32 << 20, pace_bytes_s=2e8, send_hwm=2) as pub:
        rc, out, err = run_cli(["--zmq", pub.endpoint, "--fs", "1M", "--rbw", "10k", "--duration", "20",
                            "--max-memory", "400M", "--no-plots", "--csv", tmp_path / "f.csv"])
    assert rc == 2 and "byte limit (--max-memory sets it)" in err, err
    assert len(err.strip().splitlines()) == 1 and not (tmp_path / "f.csv").exists()


def test_zmq_needs_a_rate_and_an_endpoint(run_cli):
    assert run_cli(["--zmq", "tcp://127.0.0.1:1"])[2].count("needs --fs") == 1
    rc, _, err = run_cli(["--zmq", "localhost:5555", "--fs", "1M"])
    assert rc == 2 and "ZeroMQ endpoint" in err


def test_byte_framer_keeps_samples_split_across_reads():
    fmt = readers.RAW_FORMATS["cs16"]
    raw = np.random.default_rng(3).integers(-3000, 3000, 2 * 999, dtype=np.int16).tobytes()
    framer = stream.ByteFramer(fmt)
    cuts = [0, 1, 2, 7, 8, 1001, 3000, len(raw)]
    got = np.concatenate([framer.feed(raw[a:b]) for a, b in zip(cuts[:-1], cuts[1:])])
    comps = np.frombuffer(raw, np.int16).astype(np.float64) / 32768
    np.testing.assert_array_equal(got, (comps[0::2] + 1j * comps[1::2]).astype(np.complex64))


# ---- endless runs ----------------------------------------------------------------------

def test_duration_cuts_an_endless_source_at_that_much_signal(run_cli, tmp_path):
    with RtlTcpServer(tone_cu8(FS, 250e3, 100_000), ["serve"], loop=True) as srv:
        rc, out, err = run_cli(["--rtl-tcp", srv.endpoint, "--fs", "2M", "--duration", "0.25",
                            "--quiet", "--out", tmp_path, "--npy", tmp_path / "f.npy"])
    assert rc == 0, err
    assert "500000 samples (0.250 s)" in out
    assert "0.25 s of signal reached" in err
    assert np.load(tmp_path / "f.npy").shape[0] > 1
    assert {p.name for p in tmp_path.iterdir()} == {"rtl_tcp_spectrum.png", "rtl_tcp_waterfall.png", "f.npy",
                                                  "f.times.npy"}


def test_stdin_stops_on_duration_even_when_the_pipe_stays_open(run_cli, tmp_path):
    r, w = os.pipe()
    os.write(w, tone_cu8(FS, 250e3, 20_000))        # the writer never closes while we run
    with os.fdopen(r, "rb") as pipe:
        rc, out, err = run_cli(["-", "--format", "cu8", "--fs", "2M", "--duration", "1.0", "--no-plots"],
                           stdin=pipe)
        os.close(w)   # lets the reader thread, still waiting on the pipe, see its end
    assert rc == 0, err
    assert "20000 samples" in out and "wall time reached" in err


def test_ctrl_c_ends_a_live_run_with_complete_outputs(tmp_path):
    with RtlTcpServer(tone_cu8(FS, 250e3, 100_000), ["serve"], loop=True, pace=FS) as srv:
        proc = subprocess.Popen(
            [sys.executable, "-m", "quenra", "--rtl-tcp", srv.endpoint, "--fs", "2M", "--quiet",
             "--out", tmp_path, "--csv", tmp_path / "f.csv", "--npy", tmp_path / "f.npy"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            deadline = time.monotonic() + 20
            while not any(p.name.endswith(".part") for p in tmp_path.iterdir()):
                assert time.monotonic() < deadline and proc.poll() is None
                time.sleep(0.05)
            time.sleep(0.5)
            proc.send_signal(signal.SIGINT)
            time.sleep(0.05)
            proc.send_signal(signal.SIGINT)          # a second one must not cut the files short
            out, err = proc.communicate(timeout=30)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
    assert proc.returncode == 0, err
    assert "interrupted (SIGINT)" in err and "Peaks" in out
    assert no_partials(tmp_path) == []
    _, times, rows = csv_rows(tmp_path / "f.csv")
    npy = np.load(tmp_path / "f.npy")
    assert npy.shape == (1 + rows.shape[0], rows.shape[1])
    np.testing.assert_allclose(npy[1:], rows, atol=1e-3)
    assert (tmp_path / "rtl_tcp_waterfall.png").read_bytes()[-8:-4] == b"IEND"


def test_serve_pushes_the_live_source_to_a_viewer_and_closes_at_the_end(tmp_path):
    import asyncio
    import json
    import re
    import threading

    import aiohttp

    out, err = io.StringIO(), io.StringIO()
    result: list[int] = []
    with RtlTcpServer(tone_cu8(FS, 250e3, 100_000), ["serve"], loop=True, pace=FS) as srv:
        argv = ["--rtl-tcp", srv.endpoint, "--fs", "2M", "--src-center", "100M", "--duration", "2",
                "--serve", "127.0.0.1:0", "--no-plots", "--quiet"]
        t = threading.Thread(target=lambda: result.append(cli.main(argv, stdout=out, stderr=err)))
        t.start()
        deadline = time.monotonic() + 20
        while not re.search(r"http://\S+/", err.getvalue()):
            assert time.monotonic() < deadline and t.is_alive(), err.getvalue()
            time.sleep(0.02)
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

        frames, code = asyncio.run(asyncio.wait_for(view(), 30))
        t.join(30)
    assert result == [0], err.getvalue()
    assert code == 1001 and len(frames) >= 10          # closed by the run's end, not by an error
    assert all(f["points"] == len(f["levels"]) for f in frames)
    tone = 100e6 + 250e3
    assert all(abs(f["peaks"][0]["freq_hz"] - tone) <= f["freq_step_hz"] for f in frames)
    assert np.all(np.diff([f["time_s"] for f in frames]) > 0)
    assert "Peaks" in out.getvalue()
