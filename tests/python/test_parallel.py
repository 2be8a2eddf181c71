"""Parallel analysis gives a serial run's frames bit for bit; failures fail the run and keep what is done."""

from __future__ import annotations

import io
from pathlib import Path

import numpy as np
import pytest

import frame_double
from quenra.cli import command as cli
from quenra.engines import frame_engines
from quenra.runs import parallel, tasks
from quenra.engines import resolve
from quenra.engines.options import Options
from quenra.io import readers
from quenra.engines.analysis import Settings, analyse

DATA = Path(__file__).resolve().parents[2].parent / "shared" / "data"
needs_data = pytest.mark.skipif(not DATA.is_dir(), reason="no ../shared/data captures")


def bits(a: np.ndarray) -> np.ndarray:
    return np.ascontiguousarray(a, np.float32).view(np.uint32)


def noise_file(path: Path, fmt: str, n: int, seed: int = 3) -> None:
    rng = np.random.default_rng(seed)
    t = np.arange(n)
    x = 0.2 * (rng.standard_normal(n) + 1j * rng.standard_normal(n)) + 0.3 * np.exp(2j * np.pi * 0.071 * t)
    path.write_bytes(readers.encode(x, fmt))


def serial_frames(path: str, s: Settings, fmt: str | None = None, fs: float | None = None) -> np.ndarray:
    """Frames as the serial command-line path shows them."""
    rec = readers.open_input(path, fmt)
    got: list[np.ndarray] = []
    analyse(rec.chunks(), s, on_frame=lambda f, t: got.append(f.copy()))
    return np.array(got, np.float32)


def parallel_frames(path: str, s: Settings, jobs: int, engine: parallel.EngineFactory = frame_engines.make_engine,
                    scheduler: object = None) -> np.ndarray:
    rec = readers.open_input(path)
    src = parallel.Source.of(rec)
    got: list[np.ndarray] = []
    corr = serial_correction(s) if engine is frame_engines.make_engine else None
    parallel.run(src, s, jobs=jobs, engine=engine, correction=corr, scheduler=scheduler,
                 on_frames=lambda f, t: got.append(f.copy()))
    return np.concatenate(got) if got else np.zeros((0, 0), np.float32)


def serial_correction(s: Settings) -> np.ndarray:
    from quenra.engines.analysis import chain_calibration, make_specan

    sp = make_specan(s)
    try:
        offsets = (np.arange(sp.display_size) - sp.display_size // 2) * (sp.fs_out / sp.nfft)
        return chain_calibration(sp, s, offsets).correction_db
    finally:
        sp.destroy()


@pytest.mark.parametrize("fmt", ["cu8", "cs16", "cf32"])
@pytest.mark.parametrize("jobs", [1, 3])
def test_double_frames_equal_a_serial_run(tmp_path, fmt, jobs):
    # A first frame later than 0, frame ends not at task bounds, a tail shorter than a frame.
    path = tmp_path / f"x.{fmt}"
    noise_file(path, fmt, 96 * 2000 + 37)
    rec = readers.open_input(str(path))
    ref = frame_double.FrameDouble(None, 0)
    want = np.concatenate([ref.execute(c.copy()) for c in rec.chunks(chunk_samples=7777)])
    got = parallel_frames(str(path), Settings(fs=1e6, span=1e6, rbw=1e4), jobs, frame_double.make_double)
    assert got.shape == want.shape and np.array_equal(bits(got), bits(want))


CONFIGS = [
    # whole band (no decimation), oscillator off the source centre
    dict(span=None, rbw_div=200, center_off=0.1),
    # CIC by 8 with its compensator, display centre off the source centre
    dict(span=1 / 10.24, rbw_div=90, center_off=0.013),
    # one half-band stage, several segments per frame
    dict(span=1 / 2.56, rbw_div=150, center_off=-0.05, navg=3),
]
CAPTURES = [("adsb_1090MHz_2Msps.cu8", None, 2.048e6), ("ism_fsk_homematic.cs16", None, 1.024e6),
            ("ism_fsk.cf32", None, 1.024e6), ("ism_ook_elektromaten.cs8", None, 1.024e6)]


@needs_data
@pytest.mark.parametrize("capture", CAPTURES, ids=[c[0] for c in CAPTURES])
@pytest.mark.parametrize("cfg", CONFIGS, ids=["whole-band", "cic8", "halfband-navg3"])
def test_specan_frames_on_captures_equal_the_serial_path(capture, cfg):
    name, fmt, fs = capture
    span = fs * cfg["span"] if cfg["span"] else fs
    s = Settings(fs=fs, span=span, rbw=span / cfg["rbw_div"] * 1.9, center=cfg["center_off"] * fs,
                 navg=cfg.get("navg", 1))
    assert frame_engines.exact_in_parallel(s)
    want = serial_frames(str(DATA / name), s)
    assert want.shape[0] > 40  # several tasks
    for jobs in (1, 4):
        got = parallel_frames(str(DATA / name), s, jobs)
        assert got.shape == want.shape and np.array_equal(bits(got), bits(want)), jobs


def test_fractional_resampling_is_not_split_and_zarr_refuses_it(tmp_path):
    s = Settings(fs=2e6, span=200e3, rbw=2e3)
    assert not frame_engines.exact_in_parallel(s)
    with pytest.raises(ValueError, match="fractional"):
        frame_engines.SpecanFrames(s, 0)
    path = tmp_path / "x.cs16"
    noise_file(path, "cs16", 1 << 16)
    err = io.StringIO()
    rc = cli.main([str(path), "--engine", "specan", "--fs", "2M", "--span", "200k", "--zarr", str(tmp_path / "s.zarr"), "--no-plots"],
                  stdout=io.StringIO(), stderr=err)
    assert rc == 2 and "power of two" in err.getvalue() and err.getvalue().count("\n") == 1
    # Without --zarr the serial path runs as before.
    rc = cli.main([str(path), "--engine", "specan", "--fs", "2M", "--span", "200k", "--no-plots"], stdout=io.StringIO(),
                  stderr=io.StringIO())
    assert rc == 0


def test_converter_matches_the_stream_reader_bit_for_bit(tmp_path):
    for fmt in ("cu8", "cs8", "cs16", "cf32", "cf64"):
        path = tmp_path / f"x.{fmt}"
        noise_file(path, fmt, 5000)
        rec = readers.open_input(str(path), fmt)
        for scale in (1.0, 0.37):
            want = np.concatenate([c.copy() for c in rec.chunks(scale)])
            conv = tasks.Converter(parallel.Source.of(rec, scale), block=1024)
            import os

            fd = os.open(path, os.O_RDONLY)
            try:
                got = np.concatenate([conv.read(fd, a, min(1024, 5000 - a)).copy() for a in range(0, 5000, 1024)])
            finally:
                os.close(fd)
            assert np.array_equal(got.view(np.uint32), want.view(np.uint32)), (fmt, scale)


def _cs16_run(tmp_path: Path, n: int = 1 << 21) -> tuple[Path, Settings]:
    path = tmp_path / "long.cs16"
    noise_file(path, "cs16", n)
    return path, Settings(fs=2.048e6, span=2.048e6 / 10.24, rbw=1.9 * 200e3 / 512 * 1.28)


def test_a_failing_task_fails_the_run_with_its_samples_named(tmp_path):
    path, s = _cs16_run(tmp_path)
    rec = readers.open_input(str(path))
    src = parallel.Source.of(rec)
    p = parallel.plan(src, s)
    bad = p.tasks[5]
    for jobs in (1, 3):
        with pytest.raises(parallel.ParallelError, match=f"samples {bad.start}..{bad.stop} failed: simulated"):
            parallel.run(src, s, jobs=jobs, engine=frame_double.FailAt(bad.start), the_plan=p)


def test_a_killed_worker_fails_the_run(tmp_path):
    path, s = _cs16_run(tmp_path)
    src = parallel.Source.of(readers.open_input(str(path)))
    p = parallel.plan(src, s)
    with pytest.raises(parallel.ParallelError, match="ended abruptly"):
        parallel.run(src, s, jobs=2, engine=frame_double.KillAt(p.tasks[3].start), the_plan=p)


def test_a_file_cut_short_during_the_run_is_reported(tmp_path):
    path, s = _cs16_run(tmp_path)
    src = parallel.Source.of(readers.open_input(str(path)))
    p = parallel.plan(src, s)
    with open(path, "r+b") as f:
        f.truncate(path.stat().st_size // 2)
    with pytest.raises(parallel.ParallelError, match="truncated"):
        parallel.run(src, s, jobs=2, the_plan=p)


def test_a_script_without_a_main_guard_is_not_run_again_by_the_workers(tmp_path):
    # Read from stdin, no `if __name__ == "__main__"`: workers must neither rerun nor look for it.
    path, _ = _cs16_run(tmp_path, 1 << 18)
    script = f"""
from quenra.io import readers
from quenra.runs import parallel
from quenra.engines.analysis import Settings
s = Settings(fs=2.048e6, span=2.048e6 / 10.24, rbw=1.9 * 200e3 / 512 * 1.28)
src = parallel.Source.of(readers.open_input({str(path)!r}))
p, out = parallel.run(src, s, jobs=2)
print("frames", out.frames)
"""
    import subprocess
    import sys

    r = subprocess.run([sys.executable, "-"], input=script, capture_output=True, text=True, timeout=120,
                       cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert r.stdout.count("frames") == 1 and "Traceback" not in r.stderr


class _Tty(io.StringIO):
    def isatty(self) -> bool:
        return True


def test_one_progress_bar_over_all_workers_on_a_terminal_only(tmp_path, monkeypatch):
    from quenra.reports import progress

    monkeypatch.setattr(progress, "SHOW_AFTER_S", 0.0)
    monkeypatch.setattr(progress, "MIN_INTERVAL_S", 0.0)
    path, s = _cs16_run(tmp_path)
    src = parallel.Source.of(readers.open_input(str(path)))
    p = parallel.plan(src, s)
    fed = sum(t.stop - t.start for t in p.tasks)
    for stream, shown in ((_Tty(), True), (io.StringIO(), False)):
        seen: list[int] = []
        bar = progress.Progress(fed, s.fs, enabled=True, stream=stream, sample_bytes=4)
        parallel.run(src, s, jobs=3, the_plan=p, on_progress=lambda n: (seen.append(n), bar.update(n)))
        text = stream.getvalue()
        if shown:
            assert "100.0%" in text and "MiB/s" in text and "left" in text and text.count("[") > 1
        else:
            assert text == ""
        assert seen == sorted(seen) and seen[-1] == fed


def _sigmf(tmp_path: Path, datatype: str, parts: list[np.ndarray], header: int = 0) -> Path:
    """A SigMF pair whose captures follow each other, each after `header` bytes of header."""
    import json

    dtype = {"ci16_le": "<i2", "ri16_le": "<i2", "cf32_le": "<f4"}[datatype]
    real = datatype.startswith("r")
    data = bytearray()
    caps = []
    start = 0
    for x in parts:
        comps = x.real if real else np.ascontiguousarray(x, np.complex128).view(np.float64)
        full = 32768.0 if "i16" in datatype else 1.0
        raw = np.clip(np.rint(comps * full), -32768, 32767) if "i16" in datatype else comps
        caps.append({"core:sample_start": start, "core:header_bytes": header, "core:frequency": 100e6})
        data += b"\0" * header + raw.astype(dtype).tobytes()
        start += x.size
    (tmp_path / "m.sigmf-data").write_bytes(bytes(data))
    meta = {"global": {"core:datatype": datatype, "core:sample_rate": 2.048e6, "core:version": "1.0.0"},
            "captures": caps, "annotations": []}
    (tmp_path / "m.sigmf-meta").write_text(json.dumps(meta))
    return tmp_path / "m.sigmf-meta"


@pytest.mark.parametrize("datatype,header,full_scale", [("ci16_le", 0, 40000.0), ("ci16_le", 64, None),
                                                        ("ri16_le", 0, None), ("cf32_le", 16, 1.7)])
def test_sigmf_captures_real_types_and_scales_equal_the_serial_frames(tmp_path, datatype, header, full_scale):
    rng = np.random.default_rng(9)
    parts = [0.2 * (rng.standard_normal(n) + 1j * rng.standard_normal(n)) for n in (70001, 90000)]
    meta = _sigmf(tmp_path, datatype, parts, header)
    s = Settings(fs=2.048e6, span=2.048e6 / 10.24, rbw=2.048e6 / 10.24 / 90 * 1.9, src_center=100e6,
                 center=100e6 + 17e3)
    argv = [str(meta), "--no-plots"] + ([f"--full-scale={full_scale}"] if full_scale else [])
    args = Options.of(vars(cli.build_parser().parse_args(argv)))
    rec = readers.open_input(str(meta))
    scale, s.full_scale = resolve.sample_scaling(args, rec.fmt.full_scale)
    want: list[np.ndarray] = []
    analyse(rec.chunks(scale), s, on_frame=lambda f, t: want.append(f.copy()))
    src = parallel.Source.of(rec, scale)
    assert src.num_samples == 160001 and len(src.extents) == 2
    got: list[np.ndarray] = []
    parallel.run(src, s, jobs=2, correction=serial_correction(s), on_frames=lambda f, t: got.append(f.copy()))
    assert len(want) > 40 and np.array_equal(bits(np.concatenate(got)), bits(np.array(want)))
