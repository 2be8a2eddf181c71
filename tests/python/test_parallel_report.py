"""A parallel run reports what a serial run reports, bit for bit: the trace of every mode (both
engines), grouped frames (--navg), non-finite samples and their positions, clipping, resumed stores."""

from __future__ import annotations

import io
from pathlib import Path
from typing import Any

import numpy as np
import pytest

from quenra.runs import batch, parallel, task_runners
from quenra.cli import command as cli
from quenra.engines import analyser as engines, resolve
from quenra.engines.options import Options
from quenra import native
from quenra.io import readers
from quenra.measurements import summary

DATA = Path(__file__).resolve().parents[2].parent / "shared" / "data"
needs_data = pytest.mark.skipif(not DATA.is_dir(), reason="no ../shared/data captures")


def bits(a: np.ndarray) -> np.ndarray:
    return np.ascontiguousarray(a, np.float32).view(np.uint32)


def _averager_acc(avg: Any) -> Any:
    """The float64 running trace inside a native TraceAverager (the tail of its state blob)."""
    import ctypes

    lib = native.lib()
    size = lib.acc_trace_state_bytes
    size.restype, size.argtypes = ctypes.c_size_t, [ctypes.c_void_p]
    get = lib.acc_trace_get_state
    get.restype, get.argtypes = None, [ctypes.c_void_p, ctypes.c_void_p]
    blob = ctypes.create_string_buffer(size(avg._h))
    get(avg._h, blob)
    acc = np.frombuffer(blob.raw[len(blob.raw) - 8 * avg.length:], np.float64).copy()
    value = native.TraceAverager.value(avg)
    if value is None:
        return None
    assert np.array_equal(acc.astype(np.float32), value)  # the blob's tail is the trace
    return acc


def cli_run(monkeypatch: pytest.MonkeyPatch, argv: list[str], npy: Path, serial: bool
            ) -> tuple[str, Any, np.ndarray, list[Any]]:
    """(summary text, Result, frames, float64 trace folds) of one command-line run, serial or
    through the parallel path.  The folds are compared in float64: a different order of
    additions seldom shows in the float32 trace."""
    seen: list[Any] = []
    folds: list[Any] = []
    measure = summary.measure

    def keep(result: Any, **kw: Any) -> Any:
        seen.append(result)
        return measure(result, **kw)

    class SerialFold(engines._Fold):
        def __init__(self, mode: str) -> None:
            super().__init__(mode)
            folds.append(self)

    class SerialAverager(native.TraceAverager):
        def close(self) -> None:
            if self._h:
                folds.append(_averager_acc(self))
            super().close()

    class Reduction(parallel.Reduction):
        def __init__(self, *a: Any) -> None:
            super().__init__(*a)
            folds.append(self)

    with monkeypatch.context() as m:
        m.setattr(summary, "measure", keep)
        if serial:
            m.setattr(batch, "engaged", lambda *a: False)
            m.setattr(engines, "_Fold", SerialFold)
            m.setattr(native, "TraceAverager", SerialAverager)
        else:
            m.setattr(batch, "engaged", _engaged_checked)
            m.setattr(parallel, "Reduction", Reduction)
        out, err = io.StringIO(), io.StringIO()
        rc = cli.main(argv + ["--npy", str(npy), "--no-plots", "--quiet"], stdout=out, stderr=err)
    assert rc == 0, err.getvalue()
    text = "".join(line for line in out.getvalue().splitlines(True) if not line.startswith("Wrote"))
    if serial:
        accs = [f.acc if isinstance(f, engines._Fold) else f for f in folds]
    else:
        red = folds[0]
        accs = []
        for t in (red.trace, red.flagged_trace):
            t.close()
            accs.append(t.fold.acc if hasattr(t, "fold") else t.acc)
    return text, seen[0], np.load(npy), accs


_real_engaged = batch.engaged


def _engaged_checked(args: Any, rec: Any, s: Any) -> bool:
    assert _real_engaged(args, rec, s), "this run was meant to go through the parallel path"
    return True


def assert_same(serial: tuple[str, Any, np.ndarray, list[Any]], par: tuple[str, Any, np.ndarray, list[Any]]) -> None:
    (t0, r0, f0, a0), (t1, r1, f1, a1) = serial, par
    assert len(a0) == len(a1) == 2  # the trace and the trace of flagged frames
    for x, y in zip(a0, a1):
        assert (x is None) == (y is None) and (x is None or np.array_equal(x.view(np.uint64), y.view(np.uint64)))
    assert f1.shape == f0.shape and np.array_equal(f1.view(np.uint64), f0.view(np.uint64))
    assert r0.trace_db is not None and r1.trace_db is not None
    assert np.array_equal(bits(r1.trace_db), bits(r0.trace_db))
    assert (r1.frames, r1.flagged_frames, r1.overflowed_frames, r1.flagged_in_trace) == \
        (r0.frames, r0.flagged_frames, r0.overflowed_frames, r0.flagged_in_trace)
    assert (r1.nonfinite.count, r1.nonfinite.runs, r1.nonfinite.first_runs) == \
        (r0.nonfinite.count, r0.nonfinite.runs, r0.nonfinite.first_runs)
    assert t1 == t0


def noise(n: int, seed: int) -> np.ndarray:
    rng = np.random.default_rng(seed)
    t = np.arange(n)
    x = 0.05 * (rng.standard_normal(n) + 1j * rng.standard_normal(n)) + 0.3 * np.exp(2j * np.pi * 0.0713 * t)
    return x * (1 + 0.5 * np.sin(2 * np.pi * t / n * 7))  # a level that changes, so the folds differ


def write(path: Path, x: np.ndarray) -> Path:
    fmt = path.suffix[1:]
    path.write_bytes(x.astype(np.complex64).tobytes() if fmt == "cf32" else readers.encode(x, fmt))
    return path


TRACES = ["average", "logaverage", "maxhold", "minhold", "write"]
ANALYSER = ["--fs", "2M", "--span", "500k", "--rbw", "3k"]


@pytest.mark.parametrize("navg", [1, 2, 3, 5])
@pytest.mark.parametrize("trace", TRACES)
def test_analyser_trace_and_grouped_frames_equal_a_serial_run(tmp_path, monkeypatch, navg, trace):
    # 2.3 Mi samples: many reader chunks, tasks of 16 frames that navg 3 and 5 do not divide.
    path = write(tmp_path / "x.cs16", noise((1 << 21) + 300_001, navg))
    argv = [str(path), *ANALYSER, "--navg", str(navg), "--trace", trace, "--offset-db", "3.5"]
    want = cli_run(monkeypatch, argv, tmp_path / "s.npy", serial=True)
    assert want[1].frames > 60
    for jobs in (1, 3):
        assert_same(want, cli_run(monkeypatch, argv + ["--jobs", str(jobs)], tmp_path / f"p{jobs}.npy", False))


@pytest.mark.parametrize("fmt,full_scale,min_tasks", [("cu8", None, None), ("cu8", "300", 3), ("cs8", None, None),
                                                       ("cs16", "41000", None), ("cf32", None, 3),
                                                       ("cf32", "3.7", None)])
def test_every_format_and_scale_gives_the_serial_power_mean(tmp_path, monkeypatch, fmt, full_scale, min_tasks):
    # The analyser converts integer codes itself and sums each reader chunk's powers; a task sums the
    # chunk it shares with the task before whole (making that task's frames of it again, or going on
    # with its kept engine's sums). Tasks shorter than a chunk, and (min_tasks 3) tasks of several chunks.
    from quenra.io import zarr_store

    if min_tasks is not None:
        monkeypatch.setattr(zarr_store, "MIN_TASKS", min_tasks)
    path = write(tmp_path / f"x.{fmt}", noise((1 << 21) + 100_003, 9))
    argv = [str(path), *ANALYSER, "--trace", "average"] + (["--full-scale", full_scale] if full_scale else [])
    want = cli_run(monkeypatch, argv, tmp_path / "s.npy", serial=True)
    for jobs in (1, 3):
        assert_same(want, cli_run(monkeypatch, argv + ["--jobs", str(jobs)], tmp_path / f"p{jobs}.npy", False))


@pytest.mark.parametrize("navg,unit", [(1, []), (3, ["--unit", "dbm-hz", "--ref-dbm", "-30"])])
def test_the_power_mean_trace_is_the_mean_power_of_the_frames(tmp_path, monkeypatch, navg, unit):
    # Checked apart from the fold: float64 NumPy from the frames as written (float32 levels, each
    # within 1e-5 dB of its power), so the trace agrees to well within 2e-4 dB, serial and parallel.
    path = write(tmp_path / "x.cf32", noise(700_001, 11))
    argv = [str(path), *ANALYSER, "--navg", str(navg), "--trace", "average", "--offset-db", "3.5", *unit]
    for serial, jobs in ((True, []), (False, ["--jobs", "3"])):
        _, r, dump, _ = cli_run(monkeypatch, argv + jobs, tmp_path / "f.npy", serial)
        frames = dump[1:]  # after the frequency axis
        assert frames.shape[0] == r.frames > 20 and r.flagged_frames == 0
        ref = 10 * np.log10(np.mean(10 ** (frames.astype(np.float64) / 10), axis=0))
        assert np.max(np.abs(r.trace_db - ref)) < 2e-4


@needs_data
@pytest.mark.parametrize("name,fs,navg", [("adsb_1090MHz_2Msps.cu8", "2M", 4), ("ism_fsk_homematic.cs16", "1M", 3),
                                          ("ism_fsk.cf32", "1M", 2)])
def test_grouped_frames_on_captures_equal_a_serial_run(tmp_path, monkeypatch, name, fs, navg):
    argv = [str(DATA / name), "--fs", fs, "--rbw", "2k", "--navg", str(navg)]
    want = cli_run(monkeypatch, argv, tmp_path / "s.npy", serial=True)
    for jobs in (2, 4):
        assert_same(want, cli_run(monkeypatch, argv + ["--jobs", str(jobs)], tmp_path / f"p{jobs}.npy", False))


SPECAN = [["--engine", "specan", "--fs", "2.048M", "--rbw", "8k"],  # whole band
          ["--engine", "specan", "--fs", "2.048M", "--span", "200k", "--rbw", "1k", "--center", "31k"],  # CIC(8)
          ["--engine", "specan", "--fs", "2.048M", "--span", "800k", "--rbw", "4k", "--navg", "3"]]  # half-band


@pytest.mark.parametrize("cfg", range(len(SPECAN)), ids=["whole-band", "cic8", "halfband-navg3"])
@pytest.mark.parametrize("trace", ["average", "maxhold", "minhold", "write"])
def test_specan_trace_equals_a_serial_run(tmp_path, monkeypatch, cfg, trace):
    path = write(tmp_path / "x.cu8", noise(3 << 20, 7))
    argv = [str(path), *SPECAN[cfg], "--trace", trace, "--offset-db", "-2.25"]
    want = cli_run(monkeypatch, argv, tmp_path / "s.npy", serial=True)
    assert want[1].frames > 60
    for jobs in (1, 4):
        assert_same(want, cli_run(monkeypatch, argv + ["--jobs", str(jobs)], tmp_path / f"p{jobs}.npy", False))


def planted(n: int) -> np.ndarray:
    """Noise with NaN and infinities in many places: single samples, runs across reader chunks
    (2^18 samples) and task bounds, more runs than the report lists, the tail after the last frame."""
    x = noise(n, 3).astype(np.complex64)
    chunk = readers.CHUNK_SAMPLES
    x[1000] = np.nan
    x[chunk - 3: chunk + 4] = np.inf                     # across a reader chunk
    x.imag[2 * chunk + 17] = -np.inf                      # one component only
    for k in range(12):                                   # more runs than the report lists
        x[3 * chunk + 5000 * k] = complex(np.nan, 0)
    x[5 * chunk + 123: 5 * chunk + 40_000] = np.nan       # a long run over several tasks
    x[-7:] = np.inf                                       # after the last frame
    return x


@pytest.mark.parametrize("engine", ["analyser", "specan"])
@pytest.mark.parametrize("trace", ["average", "maxhold"])
def test_non_finite_samples_are_reported_as_in_a_serial_run(tmp_path, monkeypatch, engine, trace):
    path = write(tmp_path / "x.cf32", planted((6 << 18) + 77_777))
    args = ANALYSER if engine == "analyser" else ["--engine", "specan", "--fs", "2.048M", "--span", "200k",
                                                  "--rbw", "2k"]
    argv = [str(path), *args, "--trace", trace]
    want = cli_run(monkeypatch, argv, tmp_path / "s.npy", serial=True)
    assert want[1].nonfinite.runs > 8 and want[1].flagged_frames > 0 and "non-finite" in want[0]
    for jobs in (1, 3):
        assert_same(want, cli_run(monkeypatch, argv + ["--jobs", str(jobs)], tmp_path / f"p{jobs}.npy", False))


def test_float_files_run_in_parallel_by_default_and_every_frame_flagged_keeps_the_serial_trace(tmp_path, monkeypatch):
    n = 1 << 21
    x = noise(n, 5).astype(np.complex64)
    x[::50] = np.nan  # every frame touches some
    path = write(tmp_path / "x.cf32", x)
    args = Options.of(vars(cli.build_parser().parse_args([str(path), *ANALYSER, "--navg", "1"])))
    rec = readers.open_input(str(path))
    assert batch.engaged(args, rec, resolve.settings_for(args, 2e6, 0.0))
    argv = [str(path), *ANALYSER, "--rbw", "20k"]
    want = cli_run(monkeypatch, argv, tmp_path / "s.npy", serial=True)
    assert want[1].flagged_in_trace
    assert_same(want, cli_run(monkeypatch, argv, tmp_path / "p.npy", False))


@pytest.mark.parametrize("engine", ["analyser", "specan"])
def test_a_resumed_store_reports_as_a_serial_run(tmp_path, monkeypatch, engine):
    path = write(tmp_path / "x.cf32", planted((6 << 18) + 77_777))
    args = ANALYSER if engine == "analyser" else ["--engine", "specan", "--fs", "2.048M", "--span", "200k",
                                                  "--rbw", "2k"]
    argv = [str(path), *args, "--no-plots", "--quiet"]
    want = cli_run(monkeypatch, argv, tmp_path / "s.npy", serial=True)
    store = str(tmp_path / "x.zarr")

    real_task = task_runners.run_task

    def stops_at_task_9(job: Any, task: Any) -> Any:
        if task.index == 9:
            raise OSError("simulated read error")
        return real_task(job, task)

    with monkeypatch.context() as m:
        m.setattr(task_runners, "run_task", stops_at_task_9)
        err = io.StringIO()
        assert cli.main(argv + ["--zarr", store, "--jobs", "1"], stdout=io.StringIO(), stderr=err) == 2
    assert "keeps 9 of" in err.getvalue()
    seen: list[Any] = []
    measure = summary.measure
    monkeypatch.setattr(summary, "measure", lambda r, **kw: (seen.append(r), measure(r, **kw))[1])
    for jobs in (3, 1):  # continued, then found complete
        out = io.StringIO()
        assert cli.main(argv + ["--zarr", store, "--jobs", str(jobs)], stdout=out, stderr=io.StringIO()) == 0
        text = "".join(line for line in out.getvalue().splitlines(True) if not line.startswith("Wrote"))
        assert text == want[0]
        assert np.array_equal(bits(seen[-1].trace_db), bits(want[1].trace_db))


def test_a_sigmf_recording_of_two_captures_reports_as_a_serial_run(tmp_path, monkeypatch):
    import json

    # Reader chunks restart at each capture: runs across the capture bound and near its chunks.
    x = planted((5 << 18) + 1234)
    cut = (2 << 18) + 999
    x[cut - 2: cut + 3] = np.nan
    (tmp_path / "m.sigmf-data").write_bytes(x.astype(np.complex64).tobytes())
    meta = {"global": {"core:datatype": "cf32_le", "core:sample_rate": 2e6, "core:version": "1.0.0"},
            "captures": [{"core:sample_start": 0, "core:frequency": 100e6},
                         {"core:sample_start": cut, "core:frequency": 100e6}], "annotations": []}
    (tmp_path / "m.sigmf-meta").write_text(json.dumps(meta))
    argv = [str(tmp_path / "m.sigmf-meta"), "--span", "500k", "--rbw", "3k"]
    want = cli_run(monkeypatch, argv, tmp_path / "s.npy", serial=True)
    assert want[1].nonfinite.runs > 8
    assert_same(want, cli_run(monkeypatch, argv + ["--jobs", "3"], tmp_path / "p.npy", False))


@pytest.mark.parametrize("nan_too", [False, True])
def test_the_clip_warning_follows_the_serial_check_per_reader_chunk(tmp_path, monkeypatch, nan_too):
    # A sample at 3x full scale in the fourth reader chunk; with a NaN in the same chunk the
    # serial check (the chunk's largest |component|) sees NaN and does not warn.
    x = noise(6 << 18, 9).astype(np.complex64)
    x[3 * readers.CHUNK_SAMPLES + 777] = 3.0
    if nan_too:
        x[4 * readers.CHUNK_SAMPLES - 1] = np.nan
    path = write(tmp_path / "x.cf32", x)
    argv = [str(path), "--engine", "specan", "--fs", "2.048M", "--span", "200k", "--rbw", "2k", "--no-plots",
            "--quiet"]
    errs = []
    for extra, serial in (([], True), (["--jobs", "3"], False)):
        with monkeypatch.context() as m:
            m.setattr(batch, "engaged", (lambda *a: False) if serial else _engaged_checked)
            err = io.StringIO()
            assert cli.main(argv + extra, stdout=io.StringIO(), stderr=err) == 0
            errs.append(err.getvalue())
    assert ("saturates" in errs[0]) == (not nan_too)
    assert errs[1] == errs[0]


def test_cf64_values_beyond_float32_are_reported_as_in_a_serial_run(tmp_path, monkeypatch):
    x = noise((3 << 18) + 5, 4)
    x[[777, readers.CHUNK_SAMPLES + 3, (2 << 18) + 100]] = 1e39  # infinite once in float32
    x[5000:5003] = np.nan
    path = write(tmp_path / "x.cf64", x)
    argv = [str(path), *ANALYSER]
    want = cli_run(monkeypatch, argv, tmp_path / "s.npy", serial=True)
    assert want[1].nonfinite.count == 6 and want[1].nonfinite.runs == 4
    assert_same(want, cli_run(monkeypatch, argv + ["--jobs", "2"], tmp_path / "p.npy", False))
