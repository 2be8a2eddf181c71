"""Definition files, saved reports and options an attacker (or an accident)
chooses: a device, a FIFO, a huge or truncated file, a peer that is not what it
claims. Each is one line on stderr and exit 2, in bounded time and memory; a
byte-order mark is taken the same way by every kind of CSV."""

from __future__ import annotations

import io
import os
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path
from typing import Any

import numpy as np
import pytest

from quenra.cli import command as cli
from quenra.measurements import measure as qm

FS = 2e6
BOM = "\ufeff"




def spawn_run(argv: list[Any], timeout: float = 60) -> subprocess.CompletedProcess[str]:
    """In a process of its own: a case that once blocked for ever fails by the timeout."""
    return subprocess.run([sys.executable, "-m", "quenra", *map(str, argv)], capture_output=True, text=True,
                          timeout=timeout, env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})


@pytest.fixture
def rec(tmp_path: Path) -> Path:
    path = tmp_path / "v.cf32"
    n = 1 << 16
    x = 0.3 * np.exp(2j * np.pi * 100e3 / FS * np.arange(n))
    x.astype(np.complex64).tofile(path)
    return path


def _fifo(tmp_path: Path) -> Path:
    p = tmp_path / "fifo"
    os.mkfifo(p)
    return p


def _big(tmp_path: Path) -> Path:
    p = tmp_path / "big.csv"
    with open(p, "wb") as f:
        f.truncate(17 << 20)          # sparse: 17 MiB of zeros, over the 16 MiB cap
    return p


DEVICES = [
    # (option, the file, what the line says)
    ("--mask", lambda d: Path("/dev/zero"), "regular file"),
    ("--channels", lambda d: Path("/dev/zero"), "regular file"),
    ("--cal", lambda d: Path("/dev/zero"), "regular file"),
    ("--mask", _fifo, "regular file"),
    ("--channels", _fifo, "regular file"),
    ("--cal", _fifo, "regular file"),
    ("--mask", _big, "over the 16777216-byte limit"),
    ("--channels", _big, "over the 16777216-byte limit"),
    ("--cal", _big, "over the 16777216-byte limit"),
]


@pytest.mark.parametrize("option, make, says", DEVICES,
                         ids=[f"{o}-{m.__name__ if m.__name__ != '<lambda>' else 'dev-zero'}" for o, m, _ in DEVICES])
def test_definition_files_must_be_small_regular_files(tmp_path, rec, option, make, says):
    extra = ["--unit", "dbm"] if option == "--cal" else []
    proc = spawn_run([rec, "--fs", "2M", option, make(tmp_path), *extra, "--no-plots", "--json", tmp_path / "r.json"])
    assert proc.returncode == 2, proc.stderr
    assert says in proc.stderr and len(proc.stderr.strip().splitlines()) == 1, proc.stderr
    assert not (tmp_path / "r.json").exists()


def test_a_byte_order_mark_is_taken_by_every_kind_of_csv(run_cli, tmp_path, rec):
    mask = tmp_path / "mask.csv"
    mask.write_text(BOM + "limit,upper\n-1M,1M,10,10\n", encoding="utf-8")
    channels = tmp_path / "channels.csv"
    channels.write_text(BOM + "tone,1.1M,20k\n", encoding="utf-8")
    cal = tmp_path / "cal.txt"
    cal.write_text(BOM + "0 1.5\n2000000 1.5\n", encoding="utf-8")
    rc, out, err = run_cli([rec, "--fs", "2M", "--src-center", "1M", "--mask", mask, "--channels", channels, "--no-plots"])
    assert rc == 0, err
    rc, out, err = run_cli([rec, "--fs", "2M", "--src-center", "1M", "--cal", cal, "--unit", "dbm", "--no-plots"])
    assert rc == 0, err


def test_a_channel_list_of_10_5_lines_reads_in_linear_time():
    n = 100_000
    text = "".join(f"c{i},{i * 10e3:.0f},8k\n" for i in range(n))
    start = time.process_time()
    channels = qm.parse_channels(text)
    took = time.process_time() - start
    assert len(channels) == n
    assert took < 5.0, took    # pairwise checks took minutes here
    # An overlap is still found and named, wherever it is.
    clash = text + "late,500005k,8k\n"
    with pytest.raises(ValueError, match=rf"channels:{n + 1}: channel 'late' .* overlaps 'c50000' on line 50001"):
        qm.parse_channels(clash)


@pytest.mark.parametrize("argv, says", [
    (["--rtl-tcp", "127.0.0.1:1", "--timeout", "1e10"], "at most 3600 seconds"),
    (["--scheduler", "tls://127.0.0.1:1"], "tls:// needs certificates"),
    (["--scheduler", "http://127.0.0.1:1"], "give tcp://HOST:PORT"),
])
def test_options_beyond_what_the_run_can_use_are_one_line(run_cli, rec, argv, says):
    args = argv if argv[0] == "--rtl-tcp" else [rec, "--fs", "2M", *argv]
    rc, out, err = run_cli([*args, "--no-plots"])
    assert rc == 2 and says in err and len(err.strip().splitlines()) == 1, err


def test_a_peer_that_is_no_dask_scheduler_is_one_line(rec):
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(4)
    srv.settimeout(30)
    stop = threading.Event()

    def babble() -> None:    # answers every connection with bytes Dask reads as a huge length
        while not stop.is_set():
            try:
                conn, _ = srv.accept()
            except OSError:
                return
            try:
                conn.sendall(b"\xff" * 64)
                conn.recv(1024)
            except OSError:
                pass
            finally:
                conn.close()

    t = threading.Thread(target=babble, daemon=True)
    t.start()
    try:
        proc = spawn_run([rec, "--fs", "2M", "--scheduler", f"tcp://127.0.0.1:{srv.getsockname()[1]}", "--no-plots"])
    finally:
        stop.set()
        srv.close()
        t.join(5)
    assert proc.returncode == 2, proc.stderr
    assert "Traceback" not in proc.stderr and "PiB" not in proc.stderr
    assert len(proc.stderr.strip().splitlines()) == 1, proc.stderr


def _report_of(store: Path) -> Path:
    found = list(store.rglob("reduction.npz"))
    assert len(found) == 1, list(store.rglob("*"))[:20]
    return found[0]


@pytest.mark.parametrize("damage", ["truncated", "other keys", "fifo", "object array"])
def test_a_damaged_saved_report_is_one_line(run_cli, tmp_path, rec, damage):
    store = tmp_path / "stores"
    rc, _, err = run_cli([rec, "--fs", "2M", "--zarr", store, "--no-plots"])
    assert rc == 0, err
    report = _report_of(store)
    if damage == "truncated":
        report.write_bytes(report.read_bytes()[:100])
    elif damage == "other keys":
        np.savez(open(report, "wb"), something=np.arange(3))
    elif damage == "object array":
        np.save(open(report, "wb"), np.array([{"a": 1}], dtype=object), allow_pickle=True)
    else:
        report.unlink()
        os.mkfifo(report)
    proc = spawn_run([rec, "--fs", "2M", "--zarr", store, "--no-plots"])
    assert proc.returncode == 2, proc.stderr
    assert "remove the store" in proc.stderr or "regular file" in proc.stderr, proc.stderr
    assert "allow_pickle" not in proc.stderr and len(proc.stderr.strip().splitlines()) == 1, proc.stderr


def test_stale_temporaries_of_a_killed_run_are_swept_and_nothing_else(run_cli, tmp_path, rec):
    old = time.time() - 3600
    stale = tmp_path / ".f.csv.ab3_x9Zq.part"          # what a SIGKILL mid-write left
    keep = {
        tmp_path / ".g.csv.ab3_x9Zq.part": "another target's",
        tmp_path / ".f.csv.part": "not this tool's naming",
        tmp_path / "f.csv.ab3_x9Zq.part": "not hidden",
        tmp_path / ".f.csv.Zz9_ab3x.part.bak": "another suffix",
    }
    for p in [stale, *keep]:
        p.write_text("x")
        os.utime(p, (old, old))
    (tmp_path / "dir.part").mkdir()
    rc, _, err = run_cli([rec, "--fs", "2M", "--no-plots", "--csv", tmp_path / "f.csv"])
    assert rc == 0, err
    assert not stale.exists()
    assert all(p.exists() for p in keep), [why for p, why in keep.items() if not p.exists()]
