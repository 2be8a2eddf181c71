"""The measurement-grade analyser in parallel: frames equal its serial run's bit for bit."""

from __future__ import annotations

import dataclasses
import io
from pathlib import Path

import numpy as np
import pytest

from quenra.cli import command as cli
from quenra.runs import parallel, tasks
from quenra.io import readers
from quenra.engines.analysis import Settings
from quenra.engines.frame_engines import AnalyserFactory

sa_module = pytest.importorskip("quenra.engines.spectrum_analyser")



def bits(a: np.ndarray) -> np.ndarray:
    return np.ascontiguousarray(a, np.float32).view(np.uint32)


def factory(overlap: float | None = None, detector: str = "peak") -> AnalyserFactory:
    return AnalyserFactory(None, overlap, None, detector, "dbfs", None, None, 0.0)


def serial(path: str, s: Settings, f: AnalyserFactory) -> np.ndarray:
    sa = f(s, 0)
    try:
        rec = readers.open_input(path)
        return np.concatenate([sa.execute(c) for c in rec.chunks(chunk_samples=12345)])
    finally:
        sa.close()


CONFIGS = [dict(span=1.0, rbw=1 / 200, center=0.0, overlap=None, detector="peak"),
           dict(span=0.25, rbw=1 / 200, center=0.11, overlap=0.5, detector="rms"),
           dict(span=0.125, rbw=1 / 300, center=-0.2, overlap=0.75, detector="sample")]
CAPTURES = [("adsb_1090MHz_2Msps.cu8", 2e6), ("ism_fsk_homematic.cs16", 1e6), ("ism_fsk.cf32", 1e6)]


@pytest.mark.parametrize("capture", CAPTURES, ids=[c[0] for c in CAPTURES])
@pytest.mark.parametrize("cfg", CONFIGS, ids=["whole", "quarter-off-center", "eighth"])
def test_analyser_frames_in_parallel_equal_a_serial_run(data, capture, cfg):
    name, fs = capture
    span = fs * cfg["span"]
    s = Settings(fs=fs, span=span, rbw=span * cfg["rbw"], center=cfg["center"] * fs, window="blackman-harris")
    f = factory(cfg["overlap"], cfg["detector"])
    want = serial(str(data / name), s, f)
    assert want.shape[0] > 40
    src = parallel.Source.of(readers.open_input(str(data / name)))
    for jobs in (1, 3):
        got: list[np.ndarray] = []
        parallel.run(src, s, jobs=jobs, engine=f, on_frames=lambda fr, t: got.append(fr.copy()))
        assert np.array_equal(bits(np.concatenate(got)), bits(want)), jobs


def test_default_engine_writes_a_store_with_the_serial_frames(tmp_path):
    zarr = pytest.importorskip("zarr")
    rng = np.random.default_rng(4)
    n = 1 << 20
    x = 0.1 * (rng.standard_normal(n) + 1j * rng.standard_normal(n))
    path = tmp_path / "x.cs16"
    path.write_bytes(readers.encode(x, "cs16"))
    argv = [str(path), "--fs", "2M", "--span", "500k", "--rbw", "2k", "--no-plots", "--quiet"]
    out = io.StringIO()
    rc = cli.main(argv + ["--zarr", str(tmp_path / "s.zarr"), "--jobs", "3"], stdout=out, stderr=io.StringIO())
    assert rc == 0
    root = zarr.open_group(str(tmp_path / "s.zarr"), mode="r")
    assert root.attrs["quenra:engine"] != "specan"
    s = Settings(fs=2e6, span=500e3, rbw=2e3, window="blackman-harris")
    want = serial(str(path), s, factory())
    assert np.array_equal(bits(root["levels"][:]), bits(want))


@pytest.mark.parametrize("trace", ["average", "maxhold", "write"])
def test_frames_with_non_finite_input_stay_out_of_the_trace_as_in_a_serial_run(tmp_path, monkeypatch, trace):
    from quenra.runs import batch

    rng = np.random.default_rng(6)
    n = 1 << 21
    x = (0.1 * (rng.standard_normal(n) + 1j * rng.standard_normal(n))).astype(np.complex64)
    x[n // 3: n // 3 + 5] = np.nan
    x[-100:] = np.inf  # the last frames are flagged: "write" keeps the last clean one
    path = tmp_path / "x.cf32"
    path.write_bytes(x.tobytes())
    argv = [str(path), "--fs", "2M", "--span", "500k", "--rbw", "2k", "--no-plots", "--quiet", "--trace", trace]

    def frames(*extra: str) -> np.ndarray:
        npy = tmp_path / f"f{len(extra)}.npy"
        assert cli.main(argv + ["--npy", str(npy)] + list(extra), stdout=io.StringIO(), stderr=io.StringIO()) == 0
        return np.load(npy)

    got = frames("--jobs", "3")
    monkeypatch.setattr(batch, "engaged", lambda *a: False)
    want = frames()
    # The frames bit for bit (flagged ones included); the serial run also reports where the bad samples are.
    assert got.shape == want.shape and np.array_equal(got, want)


def test_a_store_of_frames_averaged_in_groups_holds_the_serial_frames(tmp_path, monkeypatch):
    zarr = pytest.importorskip("zarr")
    from quenra.runs import batch

    rng = np.random.default_rng(8)
    n = (1 << 20) + 4321
    x = 0.1 * (rng.standard_normal(n) + 1j * rng.standard_normal(n))
    path = tmp_path / "x.cs16"
    path.write_bytes(readers.encode(x, "cs16"))
    argv = [str(path), "--fs", "2M", "--span", "500k", "--rbw", "4k", "--no-plots", "--quiet", "--navg", "3",
            "--offset-db", "1.5"]
    assert cli.main(argv + ["--zarr", str(tmp_path / "s.zarr")], stdout=io.StringIO(), stderr=io.StringIO()) == 0
    monkeypatch.setattr(batch, "engaged", lambda *a: False)
    assert cli.main(argv + ["--npy", str(tmp_path / "s.npy")], stdout=io.StringIO(), stderr=io.StringIO()) == 0
    want = np.load(tmp_path / "s.npy")[1:].astype(np.float32)  # row 0: the frequency axis
    got = np.asarray(zarr.open_group(str(tmp_path / "s.zarr"), mode="r")["levels"][:])
    assert want.shape[0] > 100 and np.array_equal(bits(got), bits(want))


@pytest.mark.parametrize("navg", [1, 3])
def test_tasks_in_any_order_on_one_worker_give_a_fresh_analysers_frames(tmp_path, navg):
    # A worker feeds its kept analyser on into the next task and makes another elsewhere; out of
    # order (back and forth, and consecutive runs), the frames and the trace's parts are a fresh
    # analyser's, written straight into the task's rows or copied from a call's.
    rng = np.random.default_rng(3)
    x = 0.1 * (rng.standard_normal(600_001) + 1j * rng.standard_normal(600_001))
    path = tmp_path / "x.cs16"
    path.write_bytes(readers.encode(x, "cs16"))
    s = Settings(fs=2e6, span=500e3, rbw=4e3, navg=navg, window="blackman-harris", trace="average")
    f = factory()
    if navg > 1:
        first = f(Settings(fs=2e6, span=500e3, rbw=4e3, window="blackman-harris"), 0)
        f = dataclasses.replace(f, group_base=int(first.frames))
        first.close()
    src = parallel.Source.of(readers.open_input(str(path)))
    p = parallel.plan(src, s, f)
    assert len(p.tasks) >= 8
    job = parallel.Job(src, s, np.zeros(p.points, np.float32), 1, p.first_frame, want_frames=True, engine=f,
                       core_fold=False, frames_end=p.first_frame + p.frames)
    order = [6, 2, 3, 4, 0, 4]

    def run(i: int) -> tuple[np.ndarray, list[np.ndarray]]:
        r = tasks.run_task(job, p.tasks[i])
        assert r.shown is not None
        return r.shown, [q.part if q.part is not None else q.rows for q in r.report.trace]

    fresh = {}
    for i in set(order):
        tasks.drop_kept_engine()
        fresh[i] = run(i)
    tasks.drop_kept_engine()
    for i in order:
        shown, parts = run(i)
        assert np.array_equal(bits(shown), bits(fresh[i][0])), i
        assert len(parts) == len(fresh[i][1]) and all(np.array_equal(a, b) for a, b in zip(parts, fresh[i][1]))
    tasks.drop_kept_engine()
