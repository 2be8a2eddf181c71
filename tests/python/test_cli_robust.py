"""quenra-specan under hostile use: nothing lost, nothing hung, nothing shown
that the recording does not hold. Each case once failed (a truncated input,
a traceback, a hang, a wrong peak)."""

from __future__ import annotations

import io
import json
import os
import resource
import signal
import stat
import subprocess
import sys
import time
from pathlib import Path
from typing import Any, Callable, Iterator, Optional

import numpy as np
import pytest

from quenra.engines import analysis, calibration
from quenra.cli import command as cli
from quenra.io import readers
from quenra.io.nonfinite import NonFiniteScan

FS = 2e6


def _default_sigint() -> None:
    # A test run started in the background (CI, `make test &`) ignores SIGINT, and a child
    # inherits that: the command, like any, then keeps ignoring it. Here it must see it.
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def spawn(argv: list[Any], **kw: Any) -> subprocess.Popen[bytes]:
    return subprocess.Popen([sys.executable, "-m", "quenra", *map(str, argv)], preexec_fn=_default_sigint, **kw)


def tones(n: int = 1 << 16, fs: float = FS, spectrum: tuple[tuple[float, float], ...] = ((100e3, 0.3),),
          noise: float = 1e-3, seed: int = 5) -> np.ndarray:
    t = np.arange(n) / fs
    x = np.zeros(n, np.complex128)
    for f, a in spectrum:
        x += a * np.exp(2j * np.pi * f * t)
    rng = np.random.default_rng(seed)
    x += noise * (rng.standard_normal(n) + 1j * rng.standard_normal(n))
    return x.astype(np.complex64)


@pytest.fixture
def rec(tmp_path: Path) -> Path:
    path = tmp_path / "v.cf32"
    tones().tofile(path)
    return path


def _snapshot(paths: list[Path]) -> dict[Path, Optional[bytes]]:
    return {p: (p.read_bytes() if p.exists() else None) for p in paths}


def _no_temporaries(d: Path) -> bool:
    return not [p for p in d.iterdir() if p.name.endswith(".part")]


# ---- data loss ---------------------------------------------------------------

def _alias(kind: str, tmp_path: Path, target: Path) -> Path:
    link = tmp_path / f"{kind}.out"
    if kind == "same":
        return target
    if kind == "symlink":
        link.symlink_to(target)
    elif kind == "hardlink":
        os.link(target, link)
    else:  # a relative path through a subdirectory
        (tmp_path / "sub").mkdir()
        return tmp_path / "sub" / ".." / target.name
    return link


@pytest.mark.parametrize("kind", ["same", "symlink", "hardlink", "dotdot"])
@pytest.mark.parametrize("option", ["--csv", "--npy"])
def test_an_output_that_is_the_input_is_refused_and_the_input_kept(run_cli, tmp_path: Path, rec: Path,
                                                                   kind: str, option: str) -> None:
    before = rec.read_bytes()
    rc, out, err = run_cli([rec, "--fs", "2M", "--no-plots", option, _alias(kind, tmp_path, rec)])
    assert rc == 2 and "is the input" in err and out == ""
    assert rec.read_bytes() == before


@pytest.mark.parametrize("stitch", [False, True])
def test_both_files_of_a_sigmf_pair_are_inputs(run_cli, tmp_path: Path, stitch: bool) -> None:
    readers.write_sigmf(str(tmp_path / "s"), tones(), FS, 0.0)
    before = _snapshot([tmp_path / "s.sigmf-meta", tmp_path / "s.sigmf-data"])
    extra = ["--stitch", "--rbw", "2k"] if stitch else []
    for given, target in (("s.sigmf-data", "s.sigmf-meta"), ("s.sigmf-meta", "s.sigmf-data"), ("s", "s.sigmf-data")):
        for option in ("--csv", "--json"):
            rc, _, err = run_cli([tmp_path / given, "--no-plots", *extra, option, tmp_path / target])
            assert rc == 2 and "is the input" in err, (given, option, err)
    assert _snapshot(list(before)) == before


@pytest.mark.parametrize("second", ["same", "symlink", "plot"])
def test_two_outputs_on_one_file_are_refused_before_anything_is_written(run_cli, tmp_path: Path, rec: Path,
                                                                        second: str) -> None:
    first = tmp_path / "x.out"
    if second == "plot":
        argv = [rec, "--fs", "2M", "--out", tmp_path, "--csv", tmp_path / "v_spectrum.png"]
    else:
        other = first if second == "same" else tmp_path / "link.out"
        if second == "symlink":
            other.symlink_to(first)
        argv = [rec, "--fs", "2M", "--no-plots", "--csv", first, "--npy", other]
    rc, _, err = run_cli(argv)
    assert rc == 2 and "also the target of" in err
    assert sorted(p.name for p in tmp_path.iterdir() if not p.is_symlink()) == ["v.cf32"]


def _outputs(tmp_path: Path) -> list[Path]:
    return [tmp_path / "f.csv", tmp_path / "f.npy", tmp_path / "f.json", tmp_path / "rec_spectrum.png",
            tmp_path / "rec_waterfall.png"]


def _argv(tmp_path: Path, name: str = "rec.cf32") -> list[Any]:
    return [tmp_path / name, "--fs", "2M", "--quiet", "--out", tmp_path,
            "--csv", tmp_path / "f.csv", "--npy", tmp_path / "f.npy", "--json", tmp_path / "f.json"]


@pytest.fixture
def earlier(run_cli, tmp_path: Path) -> dict[Path, Optional[bytes]]:
    """A good earlier run's five outputs."""
    tones(1 << 14).tofile(tmp_path / "rec.cf32")
    rc, _, err = run_cli(_argv(tmp_path))
    assert rc == 0, err
    snap = _snapshot(_outputs(tmp_path))
    assert all(snap.values())
    return snap


_chunks = readers.Recording.chunks


def _fails_after_frames(rec: readers.Recording, *a: Any, **kw: Any) -> Iterator[np.ndarray]:
    for k, chunk in enumerate(_chunks(rec, *a, **{**kw, "chunk_samples": 4096})):
        if k == 3:
            raise readers.InputError(f"{rec.name}: read error after frames")
        yield chunk


@pytest.mark.parametrize("case,message", [
    ("error-after-frames", "read error after frames"),
    ("no-frames", "no frame completed"),
    ("empty", "holds no samples"),
])
def test_a_failed_run_leaves_the_earlier_outputs_as_they_were(run_cli, tmp_path: Path, earlier: dict[Path, Optional[bytes]],
                                                              monkeypatch: pytest.MonkeyPatch,
                                                              case: str, message: str) -> None:
    if case == "error-after-frames":
        tones(1 << 16).tofile(tmp_path / "rec.cf32")
        monkeypatch.setattr(readers.Recording, "chunks", _fails_after_frames)
        # A file is read by the parallel path's own reader: the same fault there.
        from quenra.runs import tasks

        read = tasks.Converter.read

        def fails_late(self: tasks.Converter, fd: int, first: int, n: int) -> np.ndarray:
            if first >= 1 << 15:
                raise readers.InputError(f"{self.source.name}: read error after frames")
            return read(self, fd, first, n)

        monkeypatch.setattr(tasks.Converter, "read", fails_late)
    else:
        tones(64 if case == "no-frames" else 0).tofile(tmp_path / "rec.cf32")
    rc, _, err = run_cli(_argv(tmp_path))
    assert rc == 2 and message in err and err.count("\n") == 1, err
    assert _snapshot(list(earlier)) == earlier and _no_temporaries(tmp_path)


def _limit_file_size(nbytes: int) -> Callable[[], None]:
    return lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (nbytes, nbytes))


def test_a_full_disk_leaves_the_earlier_outputs_as_they_were(tmp_path: Path,
                                                             earlier: dict[Path, Optional[bytes]]) -> None:
    # The new CSV grows past the file-size limit, as on a full disk.
    tones(1 << 17).tofile(tmp_path / "rec.cf32")
    proc = subprocess.run([sys.executable, "-m", "quenra", *map(str, _argv(tmp_path))],
                          capture_output=True, timeout=120, preexec_fn=_limit_file_size(1600 << 10))
    err = proc.stderr.decode()
    assert proc.returncode == 2 and "File too large" in err and err.count("\n") == 1, err
    assert _snapshot(list(earlier)) == earlier and _no_temporaries(tmp_path)


@pytest.mark.parametrize("sig,rc,word", [(signal.SIGINT, 130, "interrupted"), (signal.SIGTERM, 143, "terminated")])
def test_a_signal_mid_run_leaves_the_earlier_outputs_as_they_were(tmp_path: Path,
                                                                  earlier: dict[Path, Optional[bytes]],
                                                                  sig: int, rc: int, word: str) -> None:
    with open(tmp_path / "rec.cu8", "wb") as f:  # sparse: 256 MiB of offset-binary zeros cost no disk
        f.truncate(256 << 20)
    proc = spawn(_argv(tmp_path, "rec.cu8"), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    deadline = time.monotonic() + 60
    while _no_temporaries(tmp_path) and time.monotonic() < deadline:
        time.sleep(0.02)  # the run has opened its temporary outputs
    assert not _no_temporaries(tmp_path)
    proc.send_signal(sig)
    out, err = proc.communicate(timeout=60)
    assert proc.returncode == rc and word in err.decode() and b"Traceback" not in err, err
    assert _no_temporaries(tmp_path), (sorted(p.name for p in tmp_path.iterdir()), err)
    assert _snapshot(list(earlier)) == earlier and _no_temporaries(tmp_path)


def test_a_successful_run_replaces_the_outputs_whole_and_keeps_links(run_cli, tmp_path: Path, rec: Path) -> None:
    real = tmp_path / "real.npy"
    real.write_text("old\n")
    os.chmod(real, 0o640)
    (tmp_path / "link.npy").symlink_to(real)
    rc, out, err = run_cli([rec, "--fs", "2M", "--no-plots", "--npy", tmp_path / "link.npy",
                        "--csv", "/dev/null"])
    assert rc == 0, err
    assert (tmp_path / "link.npy").is_symlink() and np.load(real).shape[0] > 2
    assert stat.S_IMODE(real.stat().st_mode) == 0o640
    assert stat.S_ISCHR(os.stat("/dev/null").st_mode)  # written through, not replaced
    assert _no_temporaries(tmp_path)


# ---- one line on stderr, never a traceback ----------------------------------

def test_closed_stdout_and_stdin_fail_in_one_line(tmp_path: Path, rec: Path) -> None:
    keep = tmp_path / "keep.csv"
    keep.write_text("earlier\n")
    for argv, close, message in (
        ([rec, "--fs", "2M", "--no-plots", "--csv", keep], 1, "stdout is closed"),
        (["-", "--format", "cf32", "--fs", "2M", "--no-plots", "--csv", keep], 0, "stdin is closed"),
    ):
        proc = subprocess.run([sys.executable, "-m", "quenra", *map(str, argv)], capture_output=close == 0,
                              stderr=subprocess.PIPE if close == 1 else None, timeout=60,
                              preexec_fn=lambda fd=close: os.close(fd))
        err = proc.stderr.decode()
        assert proc.returncode == 2 and message in err and err.count("\n") == 1, err
        assert keep.read_text() == "earlier\n"


def test_a_reader_that_hangs_up_fails_the_run_without_writing(tmp_path: Path, rec: Path) -> None:
    proc = spawn([rec, "--fs", "2M", "--out", tmp_path], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert proc.stdout is not None and proc.stderr is not None
    proc.stdout.close()  # like `| head -0`: gone before the summary comes
    err = proc.stderr.read().decode()
    assert proc.wait(timeout=60) == 2 and "stdout closed" in err and err.count("\n") == 1, err
    assert not list(tmp_path.glob("*.png"))


def test_a_file_name_that_is_not_utf8_is_shown_escaped(tmp_path: Path) -> None:
    name = os.fsdecode(b"rec\xff.cf32")
    tones().tofile(tmp_path / name)
    proc = subprocess.run([sys.executable, "-m", "quenra", name, "--fs", "2M", "--out", "."],
                          cwd=tmp_path, capture_output=True, timeout=120)
    assert proc.returncode == 0, proc.stderr.decode()
    assert b"quenra-specan: rec\\xff.cf32" in proc.stdout and proc.stderr == b""
    assert (tmp_path / os.fsdecode(b"rec\xff_spectrum.png")).exists()


def _sigmf(tmp_path: Path, global_: dict[str, Any], capture: dict[str, Any]) -> Path:
    readers.write_sigmf(str(tmp_path / "m"), tones(1 << 14), FS, 0.0)
    meta = json.loads((tmp_path / "m.sigmf-meta").read_text())
    meta["global"].update(global_)
    meta["captures"][0].update(capture)
    text = json.dumps(meta)
    for token in ("NaN", "Infinity"):
        text = text.replace(f'"{token}"', token)
    text = text.replace('"HUGE"', "1" + "0" * 400)
    (tmp_path / "m.sigmf-meta").write_text(text)
    return tmp_path / "m.sigmf-meta"


BAD_META = [(key, value) for key in ("core:sample_rate", "core:sample_start", "core:frequency")
            for value in ("NaN", "Infinity", 1e400, "HUGE")] + [
    ("core:sample_start", -3), ("core:sample_start", 2.5), ("core:sample_start", 1 << 62)]


@pytest.mark.parametrize("key,value", BAD_META, ids=[f"{k}={v}"[:40] for k, v in BAD_META])
def test_sigmf_numbers_that_are_not_finite_or_usable_are_refused(run_cli, tmp_path: Path, key: str, value: Any) -> None:
    where = ({key: value}, {}) if key == "core:sample_rate" else ({}, {key: value})
    rc, out, err = run_cli([_sigmf(tmp_path, *where), "--no-plots"])
    assert rc == 2 and (key in err or "capture 0 starts at sample" in err), err
    assert err.count("\n") == 1 and out == "" and len(err) < 400, err


def test_sigmf_metadata_that_is_a_device_or_deeply_nested_is_refused(run_cli, tmp_path: Path) -> None:
    meta = _sigmf(tmp_path, {}, {})
    meta.write_text("[" * 200000 + "]" * 200000)
    rc, _, err = run_cli([meta, "--no-plots"])
    assert rc == 2 and "nested too deeply" in err
    meta.unlink()
    meta.symlink_to("/dev/zero")
    rc, _, err = run_cli([meta, "--no-plots"])
    assert rc == 2 and "not a regular file" in err


def test_offset_beyond_float32_levels_is_refused_and_a_low_one_keeps_the_peaks(run_cli, rec: Path) -> None:
    rc, _, err = run_cli([rec, "--fs", "2M", "--no-plots", "--offset-db", "1e30"])
    assert rc == 2 and "--offset-db" in err
    levels = {}
    for offset in ("0", "-120", "-400"):
        rc, out, err = run_cli([rec, "--fs", "2M", "--no-plots", "--offset-db", offset])
        assert rc == 0, err
        peak = next(line for line in out.splitlines() if line.strip().startswith("1 "))
        levels[offset] = float(peak.split()[-3])
    # Independent: a 0.3 tone on a bin of the 2 MS/s display reads 20 log10(0.3).
    assert levels["0"] == pytest.approx(20 * np.log10(0.3), abs=0.1)
    assert levels["-120"] == pytest.approx(levels["0"] - 120, abs=0.01)
    assert levels["-400"] == pytest.approx(levels["0"] - 400, abs=0.01)


# ---- non-finite samples -------------------------------------------------------

def _frames(run_cli, path: Path, tmp_path: Path, name: str, extra: tuple[str, ...] = ()) -> tuple[np.ndarray, str]:
    npy = tmp_path / f"{name}.npy"
    rc, out, err = run_cli([path, "--fs", "2M", "--span", "1M", "--no-plots", "--npy", npy, *extra])
    assert rc == 0, err
    return np.load(npy)[1:], out


def test_non_finite_samples_are_counted_located_and_kept_out_of_the_trace(run_cli, tmp_path: Path) -> None:
    x = tones(1 << 16, spectrum=((100e3, 0.3), (-250e3, 0.01)))
    bad = [1000, 1001, 30000, 50007]
    y = x.copy()
    y[bad] = [np.nan, np.inf, complex(0, -np.inf), complex(np.nan, 0)]
    zeroed = x.copy()
    zeroed[bad] = 0
    for name, arr in (("clean", x), ("bad", y), ("zeroed", zeroed)):
        arr.tofile(tmp_path / f"{name}.cf32")
    f_clean, _ = _frames(run_cli, tmp_path / "clean.cf32", tmp_path, "clean")
    f_bad, out = _frames(run_cli, tmp_path / "bad.cf32", tmp_path, "bad", ("--trace", "average"))
    f_zero, _ = _frames(run_cli, tmp_path / "zeroed.cf32", tmp_path, "zero")
    # Non-finite samples go in as zeros: frame for frame what the zeroed recording gives.
    np.testing.assert_array_equal(f_bad, f_zero)
    touched = np.flatnonzero(np.any(f_zero != f_clean, axis=1))
    assert "4 sample(s) (NaN or infinite)" in out
    assert "at 1000..1001 (0.500 ms), 30000 (15.000 ms), 50007 (25.004 ms)" in out
    assert f"{touched.size} of {len(f_bad)} frame(s) touch them" in out
    # The trace is the power mean of the untouched frames (float64, independently).
    keep = np.setdiff1d(np.arange(len(f_bad)), touched)
    rc, out2, _ = run_cli([tmp_path / "zeroed.cf32", "--fs", "2M", "--span", "1M", "--no-plots"])
    peak = next(line for line in out.splitlines() if line.strip().startswith("1 "))
    expect = 10 * np.log10(np.mean(10 ** (f_zero[keep] / 10), axis=0))
    assert float(peak.split()[-3]) == pytest.approx(expect.max(), abs=0.02)
    assert "nan" not in out.lower().replace("nan or infinite", "")


def test_a_recording_of_nothing_but_nan_still_gives_a_finite_trace(run_cli, tmp_path: Path) -> None:
    np.full(1 << 14, np.nan, np.complex64).tofile(tmp_path / "n.cf32")
    rc, out, err = run_cli([tmp_path / "n.cf32", "--fs", "2M", "--out", tmp_path])
    assert rc == 0, err
    assert "every frame" in out and "-200.00" in out and (tmp_path / "n_spectrum.png").exists()


def test_samples_too_large_for_float32_powers_drop_only_their_frames(run_cli, tmp_path: Path) -> None:
    x = tones()
    x[1000] = 3e38
    x.tofile(tmp_path / "big.cf32")
    rc, out, err = run_cli([tmp_path / "big.cf32", "--fs", "2M", "--out", tmp_path, "--engine", "specan"])
    assert rc == 0, err
    assert "1 frame(s) hold infinite levels" in out and "nan" not in out
    np.full(1 << 14, 3e38, np.complex64).tofile(tmp_path / "all.cf32")
    rc, out, err = run_cli([tmp_path / "all.cf32", "--fs", "2M", "--out", tmp_path, "--engine", "specan"])
    assert rc == 2 and "every frame holds infinite levels" in err
    # The measurement-grade analyser works in double precision: a working result.
    rc, out, err = run_cli([tmp_path / "big.cf32", "--fs", "2M", "--out", tmp_path])
    assert rc == 0 and "nan" not in out and "inf" not in out.replace("infinite", ""), out + err


def test_the_scan_joins_runs_across_chunks_and_forgets_what_frames_passed() -> None:
    scan = NonFiniteScan()
    a = np.zeros(10, np.complex64)
    a[8:] = np.nan
    b = np.zeros(10, np.complex64)
    b[:3] = np.nan
    b[7] = np.inf
    scan.clean(a, 0)
    scan.clean(b, 10)
    assert (scan.count, scan.runs, scan.first_runs) == (6, 2, [(8, 13), (17, 18)])
    assert not np.isnan(a).any() and not np.isinf(b).any()
    assert scan.touches(0, 9) and not scan.touches(13, 17) and scan.touches(17, 30)
    assert not scan.touches(18, 40)


# ---- bounded work and memory ---------------------------------------------------

def _bounded(argv: list[Any], stdin: bytes, seconds: float = 90) -> tuple[int, str]:
    """Runs the command under a 3 GiB address-space limit; a hang fails on the timeout."""
    proc = subprocess.Popen([sys.executable, "-m", "quenra", *map(str, argv)], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30)))
    _, err = proc.communicate(stdin, timeout=seconds)
    return proc.returncode, err.decode()


@pytest.mark.parametrize("engine", ["specan", "analyser"])
@pytest.mark.parametrize("setting", [["--span", "5"], ["--span", "1"], ["--span", "1e-6"], ["--span", "0.01"]])
def test_narrow_spans_at_ms_rates_answer_in_bounded_time_and_memory(setting: list[str], engine: str) -> None:
    rc, err = _bounded(["-", "--format", "cf32", "--fs", "2M", "--no-plots", "--engine", engine, *setting],
                             tones(1 << 18).tobytes())
    # No frame can complete from 0.13 s of signal (or the analyser refuses the
    # RBW the span implies): said in one line, no allocation failure.
    assert rc == 2 and ("no frame completed" in err or "rbw too narrow" in err), err
    assert err.count("\n") == 1 and "Memory" not in err, err


def test_the_image_search_is_skipped_where_it_would_follow_too_many_aliases() -> None:
    rate = 6.4 / FS
    offsets = (np.arange(801) - 400) * 6.4 / 1024
    cal = calibration.calibrate(FS, rate, offsets, response_db=np.zeros(801, np.float32))
    assert not cal.images_estimated and not cal.low_rejection.any()
    cal = calibration.calibrate(2.048e6, 0.125, (np.arange(801) - 400) * 250.0)
    assert cal.images_estimated and cal.low_rejection.any()


def test_settings_beyond_the_memory_budget_are_refused_by_name(run_cli, rec: Path) -> None:
    rc, out, err = run_cli([rec, "--fs", "2M", "--rbw", "0.25", "--no-plots", "--engine", "specan"])
    assert rc == 2 and "--rbw 0.25 needs about" in err and "2 GiB budget" in err
    assert "--max-memory 11G" in err and out == ""
    # The budget raised, the settings pass it and meet the next check (the recording's length).
    rc, out, err = run_cli([rec, "--fs", "2M", "--rbw", "0.25", "--no-plots", "--max-memory", "16G",
                        "--engine", "specan"])
    assert rc == 2 and "one frame at these settings needs" in err
    rc, out, err = run_cli([rec, "--fs", "2M", "--rbw", "0.25", "--no-plots"])
    assert rc == 2 and "--rbw 0.25 needs about" in err and "--max-memory 7G" in err and out == ""
    rc, out, err = run_cli([rec, "--fs", "2M", "--no-plots", "--points", "16000000"])
    assert rc == 2 and "--points needs about" in err
    # Beyond what the analyser takes at all, its own reason, not a budget no memory would meet.
    rc, out, err = run_cli([rec, "--fs", "2M", "--no-plots", "--points", "100000000"])
    assert rc == 2 and "points must be in" in err and "--max-memory" not in err
    rc, out, err = run_cli([rec, "--fs", "2M", "--no-plots", "--max-memory", "100M"])
    assert rc == 2 and "100 MiB budget" in err
    rc, out, err = run_cli([rec, "--fs", "2M", "--no-plots", "--max-memory", "lots"])
    assert rc == 2 and "not an amount of memory" in err


# ---- display honesty -----------------------------------------------------------

def test_display_beyond_the_recorded_band_is_masked_not_shown_as_signal(run_cli, tmp_path: Path) -> None:
    tones(spectrum=((-950e3, 0.5), (700e3, 0.1))).tofile(tmp_path / "e.cf32")
    npy = tmp_path / "e.npy"
    argv = [tmp_path / "e.cf32", "--fs", "2M", "--center", "900k", "--span", "1M", "--out", tmp_path,
            "--npy", npy]
    # The measurement-grade analyser refuses such a display outright.
    rc, out, err = run_cli(argv)
    assert rc == 2 and "inside the input band" in err and err.count("\n") == 1 and not npy.exists()
    rc, out, err = run_cli([*argv, "--engine", "specan"])
    assert rc == 0, err
    arr = np.load(npy)
    freqs, frames = arr[0], arr[1:]
    outside = freqs >= 1e6
    assert outside.any() and np.all(frames[:, outside] == -200.0)
    assert "lie outside the recorded band" in out and "from 1 MHz up" in out
    peaks = [line.split() for line in out.splitlines() if line.strip()[:2].strip().isdigit()]
    first = peaks[0]
    assert first[2] == "kHz" and float(first[1]) == pytest.approx(700.0, abs=1.5) and float(first[-3]) == pytest.approx(-20.0, abs=0.2)
    assert not any(p[2] == "MHz" and float(p[1]) >= 1.0 for p in peaks)
    assert analysis.outside_band(np.array([-1e6, 999e3, 1e6]), 0.0, 2e6).tolist() == [False, False, True]


def test_wide_frames_fold_into_a_bounded_waterfall_by_max_hold() -> None:
    wf = analysis.Waterfall()
    row = np.arange(10001, dtype=np.float32)
    wf.add(row, 1.0)
    wf.finish(1.0)
    img = wf.image()
    per = -(-row.size // analysis.MAX_WATERFALL_COLUMNS)
    assert img.shape == (1, -(-row.size // per)) and img.shape[1] <= analysis.MAX_WATERFALL_COLUMNS
    np.testing.assert_array_equal(img[0, :-1], np.arange(per - 1, row.size - 1, per)[: img.shape[1] - 1])
    assert img[0, -1] == row[-1]


def test_a_refused_run_creates_no_output_directory(run_cli, tmp_path: Path, rec: Path) -> None:
    rc, _, err = run_cli([rec, "--fs", "2M", "--out", tmp_path / "new", "--csv", rec])
    assert rc == 2 and "is the input" in err and not (tmp_path / "new").exists()
    rc, _, err = run_cli([rec, "--fs", "2M", "--out", tmp_path / "new", "--quiet"])
    assert rc == 0 and (tmp_path / "new" / "v_spectrum.png").exists()


def test_outputs_inside_the_out_folder_it_makes_are_accepted(run_cli, tmp_path: Path, rec: Path) -> None:
    out = tmp_path / "o5" / "deeper"
    rc, _, err = run_cli([rec, "--fs", "2M", "--quiet", "--out", out, "--csv", out / "frames.csv",
                          "--npy", out / "frames.npy"])
    assert rc == 0, err
    assert sorted(p.name for p in out.iterdir()) == ["frames.csv", "frames.npy", "frames.times.npy",
                                                     "v_spectrum.png", "v_waterfall.png"]
    # A folder below it that nothing makes is still refused before anything is written.
    rc, _, err = run_cli([rec, "--fs", "2M", "--quiet", "--out", tmp_path / "o6", "--csv",
                          tmp_path / "o6" / "sub" / "f.csv"])
    assert rc == 2 and "no directory" in err and err.count("\n") == 1, err


def test_signals_held_round_a_block_come_after_it_and_an_ignored_one_stays_ignored() -> None:
    from quenra.io.outputs import signals_deferred

    previous = signal.signal(signal.SIGINT, signal.default_int_handler)  # ignored in a background run
    try:
        with pytest.raises(KeyboardInterrupt):
            with signals_deferred() as noted:
                os.kill(os.getpid(), signal.SIGINT)
                assert noted == [signal.SIGINT]      # noted, not raised mid-block
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        with signals_deferred() as noted:
            os.kill(os.getpid(), signal.SIGINT)
        assert noted == [] and signal.getsignal(signal.SIGINT) is signal.SIG_IGN
    finally:
        signal.signal(signal.SIGINT, previous)
