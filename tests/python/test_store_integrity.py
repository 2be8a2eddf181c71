"""Stores that are what they say: one per input even when names clash, made
from the recording they name, and never complete with a chunk missing or
damaged; a resumed run writes such chunks again, bit for bit as an
uninterrupted run."""

from __future__ import annotations

import os
import re
from pathlib import Path

import numpy as np
import pytest
import zarr

import frame_double
from quenra.engines.analysis import Settings
from quenra.io import readers
from quenra.runs import parallel
from test_zarr_store import ARGS, FS, SETTINGS, bits, burst_recording, serial_shown


def tone(path: Path, f_hz: float, n: int = 1 << 19) -> None:
    x = 0.5 * np.exp(2j * np.pi * f_hz / FS * np.arange(n))
    path.write_bytes(readers.encode(x, "cs16"))


def peak_hz(store: Path) -> float:
    root = zarr.open_group(str(store), mode="r")
    levels = np.asarray(root["levels"][:])
    return float(np.asarray(root["frequency"][:])[np.argmax(levels.max(axis=0))])


def test_same_named_inputs_get_a_store_each_with_their_own_peak(run_cli, tmp_path):
    (tmp_path / "a").mkdir()
    (tmp_path / "b").mkdir()
    tone(tmp_path / "a" / "day.cs16", 200e3)
    tone(tmp_path / "b" / "day.cs16", -300e3)
    stores = tmp_path / "stores"
    rc, out, err = run_cli([tmp_path / "a" / "day.cs16", tmp_path / "b" / "day.cs16", *ARGS, "--zarr", stores])
    assert rc == 0, err
    assert sorted(p.name for p in stores.iterdir()) == ["a-day.zarr", "b-day.zarr"]
    step = FS / 512
    assert abs(peak_hz(stores / "a-day.zarr") - 200e3) <= step
    assert abs(peak_hz(stores / "b-day.zarr") + 300e3) <= step
    # Each summary names its own peak.
    found = [float(m) for m in re.findall(r"^\s*1\s+([-\d.]+)\s", out, flags=re.M)]
    assert len(found) == 2 and found[0] > 0 > found[1], out


def test_one_recording_given_twice_is_refused_naming_both(run_cli, tmp_path):
    tone(tmp_path / "day.cs16", 200e3, n=1 << 16)
    rc, out, err = run_cli([tmp_path / "day.cs16", tmp_path / "." / "day.cs16", *ARGS, "--zarr", tmp_path / "s"])
    assert rc == 2 and "same recording" in err and err.count("day.cs16") == 2, err
    assert not (tmp_path / "s").exists()


def test_a_store_refuses_a_recording_rewritten_under_its_name(run_cli, tmp_path):
    rec, store = tmp_path / "day.cs16", tmp_path / "day.zarr"
    tone(rec, 200e3)
    assert run_cli([rec, *ARGS, "--zarr", store])[0] == 0
    mtime = os.stat(rec).st_mtime_ns
    tone(rec, -300e3)                                  # same name, same size, other signal,
    os.utime(rec, ns=(mtime, mtime))                   # and even the same time stamp
    rc, out, err = run_cli([rec, *ARGS, "--zarr", store])
    assert rc == 2 and "made from another recording" in err and "sha256_of_stretches" in err, err
    assert err.count("\n") == 1
    assert abs(peak_hz(store) - 200e3) <= FS / 512   # left as it was


def _chunk(store: str, name: str, task: int) -> Path:
    return Path(store, *name.split("/"), "c", str(task), *(["0"] if name != "time" else []))


DAMAGE = {
    "deleted": lambda p: p.unlink(),
    "truncated": lambda p: p.write_bytes(p.read_bytes()[: p.stat().st_size // 2]),
    "one bit flipped": lambda p: p.write_bytes(
        (lambda b: bytes(b[:len(b) // 2]) + bytes([b[len(b) // 2] ^ 1]) + bytes(b[len(b) // 2 + 1:]))(p.read_bytes())),
}


@pytest.fixture(scope="module")
def burst(tmp_path_factory: pytest.TempPathFactory) -> Path:
    path = tmp_path_factory.mktemp("burst") / "burst.cs16"
    burst_recording(path)
    return path


@pytest.mark.parametrize("array", ["levels", "time", "overview/max_1"])
@pytest.mark.parametrize("damage", sorted(DAMAGE))
def test_a_damaged_chunk_is_found_and_written_again_on_resume(tmp_path, burst, array, damage):
    s = SETTINGS
    src = parallel.Source.of(readers.open_input(str(burst)))
    p = parallel.plan(src, s)
    store = str(tmp_path / "r.zarr")
    attrs = {"quenra:test": 1}
    with pytest.raises(parallel.ParallelError):
        parallel.run(src, s, jobs=1, store=store, store_attrs=attrs, engine=frame_double.FailAt(p.tasks[5].start),
                     the_plan=p)
    DAMAGE[damage](_chunk(store + ".partial", array, 2))     # a task done and in the saved report
    root = zarr.open_group(store + ".partial", mode="r+")
    root["task_done"][7] = 1                                   # and a forged flag for one never written
    parallel.run(src, s, jobs=2, store=store, store_attrs=attrs, the_plan=p)
    done = zarr.open_group(store, mode="r")
    assert done.attrs["complete"] is True
    want = serial_shown(burst, Settings(fs=FS, span=FS, rbw=3.8e3, raw=True))
    assert np.array_equal(bits(done["levels"][:]), bits(want))
    t = np.asarray(done["time"][:])
    assert np.all(np.isfinite(t)) and np.all(np.diff(t) > 0)
    assert np.all(np.isfinite(np.asarray(done["overview"]["max_1"][:])))
