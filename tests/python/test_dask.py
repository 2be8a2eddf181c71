"""The same tasks on dask.distributed: a LocalCluster of processes, and a scheduler and two
workers started as separate processes on 127.0.0.1."""

from __future__ import annotations

import io
import os
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import quenra
import pytest
import zarr

from quenra.cli import command as cli
from quenra.io import readers
from quenra.engines.analysis import Settings, analyse

distributed = pytest.importorskip("distributed")

FS = 2.048e6
S = Settings(fs=FS, span=FS / 10.24, rbw=2e3, center=31e3)
ARGV = ["--engine", "specan", "--fs", "2.048M", "--span", str(FS / 10.24), "--rbw", "2k", "--center", "31k", "--no-plots", "--quiet"]


def recording(path: Path, n: int = 1 << 20) -> None:
    rng = np.random.default_rng(2)
    x = 0.1 * (rng.standard_normal(n) + 1j * rng.standard_normal(n)) + 0.2 * np.exp(2j * np.pi * 0.01 * np.arange(n))
    path.write_bytes(readers.encode(x, "cu8"))


def serial(path: Path) -> np.ndarray:
    got: list[np.ndarray] = []
    analyse(readers.open_input(str(path)).chunks(), S, on_frame=lambda f, t: got.append(f.copy()))
    return np.array(got, np.float32)


def bits(a: np.ndarray) -> np.ndarray:
    return np.ascontiguousarray(a, np.float32).view(np.uint32)


def test_local_cluster_of_processes_gives_the_serial_frames(tmp_path):
    path = tmp_path / "x.cu8"
    recording(path)
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as client:
        da = quenra.spectrogram(str(path), str(tmp_path / "x.zarr"), fs=FS, span=S.span, rbw=2e3, center=31e3,
                               scheduler=client, engine="specan")
    assert np.array_equal(bits(da.values), bits(serial(path)))


def _start(args: list[str], log: Path) -> subprocess.Popen[bytes]:
    return subprocess.Popen([sys.executable, "-m", *args], stdout=log.open("wb"), stderr=subprocess.STDOUT,
                            cwd=log.parent, start_new_session=True)


def test_scheduler_and_two_workers_as_separate_processes(tmp_path):
    path = tmp_path / "x.cu8"
    recording(path)
    sched_file = tmp_path / "scheduler.json"
    procs = [_start(["distributed.cli.dask_scheduler", "--host", "127.0.0.1", "--port", "0",
                     "--dashboard-address", ":0", "--scheduler-file", str(sched_file)], tmp_path / "scheduler.log")]
    try:
        deadline = time.monotonic() + 60
        while not sched_file.exists():
            assert time.monotonic() < deadline and procs[0].poll() is None, (tmp_path / "scheduler.log").read_text()
            time.sleep(0.1)
        for i in range(2):
            procs.append(_start(["distributed.cli.dask_worker", "--scheduler-file", str(sched_file),
                                 "--nworkers", "1", "--nthreads", "1", "--host", "127.0.0.1",
                                 "--no-dashboard", "--name", f"w{i}"], tmp_path / f"worker{i}.log"))
        import json

        address = json.loads(sched_file.read_text())["address"]
        with distributed.Client(address, timeout="30s") as client:
            client.wait_for_workers(2, timeout=60)
        out, err = io.StringIO(), io.StringIO()
        store = tmp_path / "x.zarr"
        rc = cli.main([str(path), *ARGV, "--scheduler", address, "--zarr", str(store)], stdout=out, stderr=err)
        assert rc == 0, err.getvalue()
        levels = np.asarray(zarr.open_group(str(store), mode="r")["levels"][:])
        assert np.array_equal(bits(levels), bits(serial(path)))
        # The summary equals a local run's.
        out2 = io.StringIO()
        assert cli.main([str(path), *ARGV, "--jobs", "2"], stdout=out2, stderr=io.StringIO()) == 0
        assert out.getvalue().split("\nWrote")[0] == out2.getvalue().split("\nWrote")[0]
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                os.killpg(p.pid, 15)
        for p in procs:
            try:
                p.wait(timeout=20)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, 9)
                p.wait(timeout=10)


def test_an_unreachable_scheduler_is_one_line(tmp_path):
    path = tmp_path / "x.cu8"
    recording(path, 1 << 16)
    err = io.StringIO()
    rc = cli.main([str(path), *ARGV, "--scheduler", "tcp://127.0.0.1:9"], stdout=io.StringIO(), stderr=err)
    assert rc == 2 and "Dask scheduler" in err.getvalue() and err.getvalue().count("\n") == 1


def test_the_progress_bar_advances_within_tasks_on_a_cluster(tmp_path, monkeypatch):
    import frame_double

    from quenra.runs import parallel, tasks

    # Workers in this process (threads), so that the reporting interval can be shortened for the test.
    monkeypatch.setattr(tasks, "PROGRESS_INTERVAL_S", 0.0)
    # Blocks much shorter than a task, as a long recording's tasks are.
    monkeypatch.setattr(tasks, "BLOCK_SAMPLES", 1 << 16)
    path = tmp_path / "x.cu8"
    recording(path, 1 << 21)
    s = Settings(fs=FS, span=FS / 10.24, rbw=250.0)  # frames of 8192 samples, tasks of 16 frames
    src = parallel.Source.of(readers.open_input(str(path)))
    p = parallel.plan(src, s)
    sizes = [t.stop - t.start for t in p.tasks]
    assert max(sizes) > 2 * tasks.BLOCK_SAMPLES  # several blocks per task
    seen: list[int] = []
    with distributed.LocalCluster(n_workers=1, threads_per_worker=1, processes=False, dashboard_address=None) as c, \
            distributed.Client(c) as client:
        parallel.run(src, s, scheduler=client, engine=frame_double.Slow(0.1), the_plan=p, core_fold=True,
                     on_progress=seen.append)
    assert seen == sorted(seen) and seen[-1] == sum(sizes)
    # Some count lies within the first task: it came from a worker before any task finished.
    assert any(0 < v < min(sizes) for v in seen)


def test_a_failing_task_on_a_cluster_is_named_by_its_samples(tmp_path):
    import frame_double

    from quenra.runs import parallel

    path = tmp_path / "x.cu8"
    recording(path)
    src = parallel.Source.of(readers.open_input(str(path)))
    p = parallel.plan(src, S)
    bad = p.tasks[6]  # inside a batch of several tasks
    with distributed.LocalCluster(n_workers=1, threads_per_worker=1, processes=False, dashboard_address=None) as c, \
            distributed.Client(c) as client:
        with pytest.raises(parallel.ParallelError, match=f"samples {bad.start}..{bad.stop} failed: simulated"):
            parallel.run(src, S, scheduler=client, engine=frame_double.FailAt(bad.start), the_plan=p)
