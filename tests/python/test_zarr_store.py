"""Spectrogram stores: every frame, settings, UTC times, overviews, restarts, refusals, the xarray view."""

from __future__ import annotations

import io
import json
import shutil
from pathlib import Path

import numpy as np
import quenra
import pytest
import zarr

import frame_double
from quenra.runs import parallel
from quenra.cli import command as cli
from quenra.io import overview, readers, zarr_store
from quenra.reports import plots
from quenra.engines.analysis import Settings, analyse

FS = 2.048e6


def bits(a: np.ndarray) -> np.ndarray:
    return np.ascontiguousarray(a, np.float32).view(np.uint32)


def run_cli(*argv: object) -> tuple[int, str, str]:
    out, err = io.StringIO(), io.StringIO()
    rc = cli.main([str(a) for a in argv], stdout=out, stderr=err)
    return rc, out.getvalue(), err.getvalue()


def burst_recording(path: Path, n: int = 1 << 22, burst_at_s: float = 1.3, burst_s: float = 1e-3,
                    burst_hz: float = 300e3) -> None:
    """Noise near -40 dBFS with one 1 ms tone burst near -6 dBFS."""
    rng = np.random.default_rng(11)
    x = 0.007 * (rng.standard_normal(n) + 1j * rng.standard_normal(n))
    a, b = int(burst_at_s * FS), int((burst_at_s + burst_s) * FS)
    t = np.arange(a, b) / FS
    x[a:b] += 0.5 * np.exp(2j * np.pi * burst_hz * t)
    path.write_bytes(readers.encode(x, "cs16"))


def serial_shown(path: Path, s: Settings) -> np.ndarray:
    got: list[np.ndarray] = []
    analyse(readers.open_input(str(path)).chunks(), s, on_frame=lambda f, t: got.append(f.copy()))
    return np.array(got, np.float32)


@pytest.fixture(scope="module")
def burst(tmp_path_factory: pytest.TempPathFactory) -> Path:
    path = tmp_path_factory.mktemp("burst") / "burst.cs16"
    burst_recording(path)
    return path


# Whole band at 2.048 MS/s, 1024-sample frames (0.5 ms): the 1 ms burst fills two frames.
ARGS = ["--engine", "specan", "--fs", "2.048M", "--rbw", "3.8k", "--no-plots", "--quiet"]
SETTINGS = Settings(fs=FS, span=FS, rbw=3.8e3)


def test_store_holds_every_frame_axes_and_settings(tmp_path, burst):
    store = tmp_path / "b.zarr"
    rc, out, err = run_cli(burst, *ARGS, "--zarr", store, "--jobs", 3)
    assert rc == 0, err
    root = zarr.open_group(str(store), mode="r")
    want = serial_shown(burst, SETTINGS)
    levels = np.asarray(root["levels"][:])
    assert levels.shape == want.shape and np.array_equal(bits(levels), bits(want))
    # Absolute frequency axis: the display bins around the source centre (0 here).
    freq = np.asarray(root["frequency"][:])
    assert freq.shape == (want.shape[1],) and np.allclose(np.diff(freq), freq[1] - freq[0]) and freq[1] > freq[0]
    assert freq[0] < 0 < freq[-1] and abs(freq[freq.size // 2]) < 1e-9
    # Frame k ends at sample (k + 1) * 1024.
    t = np.asarray(root["time"][:])
    assert np.array_equal(t, (np.arange(want.shape[0]) + 1) * 1024 / FS)
    attrs = dict(root.attrs)
    assert attrs["complete"] is True and attrs["unit"] == "dBFS"
    assert attrs["quenra:rbw"] == 3.8e3 and attrs["quenra:fs"] == FS and attrs["quenra:window"] == "kaiser"
    assert attrs["quenra:hop"] == 1024 and attrs["quenra:num_samples"] == 1 << 22
    assert not (tmp_path / "b.zarr.partial").exists()
    # A second identical run finds the store complete and reports the same.
    rc2, out2, _ = run_cli(burst, *ARGS, "--zarr", store)
    assert rc2 == 0 and out2 == out


def test_overview_shows_the_burst_in_max_and_the_typical_level_in_mean(tmp_path, burst):
    store = tmp_path / "b.zarr"
    assert run_cli(burst, *ARGS, "--zarr", store)[0] == 0
    root = zarr.open_group(str(store), mode="r")
    frames = np.asarray(root["levels"][:], np.float64)
    ov = root["overview"]
    n = frames.shape[0]
    levels = overview.depth_for(n)
    for level in range(1, levels + 1):
        g = 1 << level
        rows = -(-n // g)
        pad = rows * g - n
        p = np.pad(10 ** (frames / 10), ((0, pad), (0, 0)), constant_values=0).reshape(rows, g, -1)
        counts = np.minimum(g, n - np.arange(rows) * g)
        mean = 10 * np.log10(p.sum(axis=1) / counts[:, None])
        mx = np.pad(frames, ((0, pad), (0, 0)), constant_values=-np.inf).reshape(rows, g, -1).max(axis=1)
        assert np.array_equal(np.asarray(ov[f"max_{level}"][:]), mx.astype(np.float32)), level
        assert np.allclose(np.asarray(ov[f"mean_{level}"][:]), mean, atol=2e-3), level
    # The PNG reads only the overview: it still draws with the frames gone.
    shutil.rmtree(store / "levels" / "c")
    view = zarr_store.open_overview(str(store), 64)
    assert view.level == 6 and view.max_db.shape[0] <= 64
    burst_bin = int(np.argmin(np.abs(view.frequency - 300e3)))
    row = int(np.searchsorted(view.time, 1.3005))
    noise = float(np.median(view.mean_db))
    assert view.max_db[row, burst_bin] > noise + 25
    others = np.delete(view.mean_db[:, burst_bin], row)
    assert np.all(np.abs(others - noise) < 3)
    png = tmp_path / "o.png"
    assert plots.overview_waterfall(str(store), str(png), height=64) == 6
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_an_interrupted_store_continues_from_its_complete_tasks(tmp_path, burst):
    s = SETTINGS
    rec = readers.open_input(str(burst))
    src = parallel.Source.of(rec)
    p = parallel.plan(src, s)
    store = str(tmp_path / "r.zarr")
    attrs = {"quenra:test": 1}
    with pytest.raises(parallel.ParallelError, match=r"simulated.*r\.zarr\.partial keeps 5 of \d+ tasks"):
        parallel.run(src, s, jobs=1, store=store, store_attrs=attrs, engine=frame_double.FailAt(p.tasks[5].start),
                     the_plan=p)
    assert not Path(store).exists()
    done = np.asarray(zarr.open_group(store + ".partial", mode="r")["task_done"][:])
    assert done[:5].all() and not done[5:].any()
    # Restarted: tasks 0..4 are not run again (their engine would fail), the rest are.
    parallel.run(src, s, jobs=2, store=store, store_attrs=attrs, engine=frame_double.FailAt(p.tasks[0].start),
                 the_plan=p)
    root = zarr.open_group(store, mode="r")
    assert root.attrs["complete"] is True
    want = serial_shown(burst, Settings(fs=FS, span=FS, rbw=3.8e3, raw=True))
    assert np.array_equal(bits(root["levels"][:]), bits(want))


def test_a_store_from_other_settings_is_refused(tmp_path, burst):
    store = tmp_path / "b.zarr"
    assert run_cli(burst, *ARGS, "--zarr", store)[0] == 0
    before = (store / "zarr.json").read_bytes()
    rc, out, err = run_cli(burst, "--engine", "specan", "--fs", "2.048M", "--rbw", "7.6k", "--no-plots", "--zarr", store)
    assert rc == 2 and "other settings" in err and "quenra:rbw" in err and err.count("\n") == 1
    assert (store / "zarr.json").read_bytes() == before
    (tmp_path / "plain").mkdir()
    (tmp_path / "plain" / "file.txt").write_text("x")
    rc, _, err = run_cli(burst, *ARGS, "--zarr", tmp_path / "plain")
    assert rc == 2 and "not a spectrogram store" in err


def test_sigmf_datetime_gives_utc_frame_times_and_an_xarray_view(tmp_path):
    base = tmp_path / "cap"
    rng = np.random.default_rng(5)
    n = 1 << 18
    x = 0.1 * (rng.standard_normal(n) + 1j * rng.standard_normal(n))
    readers.write_sigmf(str(base), x, FS, 433.92e6, "ci16_le")
    meta = json.loads((tmp_path / "cap.sigmf-meta").read_text())
    meta["captures"][0]["core:datetime"] = "2026-03-01T12:00:00.250Z"
    (tmp_path / "cap.sigmf-meta").write_text(json.dumps(meta))
    store = str(tmp_path / "cap.zarr")
    da = quenra.spectrogram(str(tmp_path / "cap.sigmf-meta"), store, span=FS / 10.24, rbw=1e3, jobs=2, engine="specan")
    assert da.dims == ("time", "frequency")
    assert da["time"].dtype.kind == "M"
    hop = zarr.open_group(store, mode="r").attrs["quenra:hop"]
    first = np.datetime64("2026-03-01T12:00:00.250") + np.timedelta64(int(round(hop / FS * 1e9)), "ns")
    assert abs((da["time"].values[0] - first) / np.timedelta64(1, "ns")) < 1000
    f = da["frequency"].values
    assert abs(f[f.size // 2] - 433.92e6) < 1e-3 and f[0] < 433.92e6 < f[-1]
    s = Settings(fs=FS, span=FS / 10.24, rbw=1e3, src_center=433.92e6, center=433.92e6)
    got: list[np.ndarray] = []
    analyse(readers.open_input(str(tmp_path / "cap.sigmf-meta")).chunks(), s,
            on_frame=lambda fr, t: got.append(fr.copy()))
    assert np.array_equal(bits(da.values), bits(np.array(got)))
    assert np.array_equal(bits(quenra.open_spectrogram(store).values), bits(da.values))


def test_several_inputs_and_globs_give_one_store_each(tmp_path):
    for i in range(2):
        burst_recording(tmp_path / f"rec{i}.cs16", n=1 << 19, burst_at_s=0.1 + 0.05 * i)
    (tmp_path / "other.cs8").write_bytes(readers.encode(np.zeros(1 << 16), "cs8"))
    stores = tmp_path / "stores"
    rc, out, err = run_cli(tmp_path / "rec*.cs16", tmp_path / "other.cs8", *ARGS, "--zarr", stores)
    assert rc == 0, err
    assert out.count("quenra-specan: ") == 3
    for name in ("rec0", "rec1", "other"):
        assert zarr.open_group(str(stores / f"{name}.zarr"), mode="r").attrs["complete"] is True
    rc, _, err = run_cli(tmp_path / "nothing*.cs16", *ARGS)
    assert rc == 2 and "matches no file" in err
    rc, _, err = run_cli(tmp_path / "rec*.cs16", *ARGS, "--csv", tmp_path / "f.csv")
    assert rc == 2 and "--csv names one file" in err and not (tmp_path / "f.csv").exists()


def test_drawn_columns_keep_a_one_bin_burst_by_max_and_average_power_by_mean():
    img = np.full((3, 1601), -70.0, np.float32)
    img[1, 1234] = -10.0
    mx = overview.columns(img, 4, "max")
    mean = overview.columns(img, 4, "mean")
    assert mx.shape == (3, 401) and mx[1, 1234 // 4] == np.float32(-10.0) and mx[0].max() == np.float32(-70.0)
    want = 10 * np.log10((10 ** -1.0 + 3 * 10 ** -7.0) / 4)
    assert abs(mean[1, 1234 // 4] - want) < 1e-4 and abs(mean[1, -1] + 70) < 1e-4
