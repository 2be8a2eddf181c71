"""quenra-specan driven as a user drives it: argument lists, files, stdin."""

import io
import os
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from quenra.cli import command as cli
from quenra.reports import demo_scene
from quenra.io import readers



PEAK_ROW = re.compile(r"^\s+\d+\s+(\S+) (Hz|kHz|MHz)\s+(\S+) (Hz|kHz|MHz)\s+(-?[\d.]+)\s+(\S+) (Hz|kHz|MHz)(.*)$")
SCALE = {"Hz": 1.0, "kHz": 1e3, "MHz": 1e6}


def peak_table(summary):
    """(offset Hz, level, obw Hz, note) rows of the printed peak table."""
    rows = []
    for line in summary.splitlines():
        m = PEAK_ROW.match(line)
        if m:
            rows.append((float(m.group(3)) * SCALE[m.group(4)], float(m.group(5)),
                         float(m.group(6)) * SCALE[m.group(7)], m.group(8).strip()))
    return rows


def test_demo_reports_every_carrier_and_writes_both_plots(run_cli, tmp_path):
    # The original engine: its image beyond the span shows up, flagged.
    rc, out, err = run_cli(["--demo", "--out", tmp_path, "--engine", "specan"])
    assert rc == 0, out + err
    table = peak_table(out)
    bin_hz = 250.0  # 256 kHz / 1024
    for c in demo_scene.CARRIERS:
        off, level, _, _ = min(table, key=lambda r: abs(r[0] - c.offset_hz))
        assert abs(off - c.offset_hz) <= bin_hz and abs(level - c.level_dbfs) <= 0.5, (c, off, level)
    fm = min(table, key=lambda r: abs(r[0] - demo_scene.FM.offset_hz))
    assert abs(fm[2] / demo_scene.FM.carson_hz - 1) <= 0.10
    image = min(table, key=lambda r: abs(r[0] + 98e3))
    assert abs(image[0] + 98e3) <= bin_hz and "image rejection" in image[3]
    assert "all checks passed" in out
    for name in ("demo_spectrum.png", "demo_waterfall.png"):
        assert (tmp_path / name).read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def _scene(n=1 << 17, fs=1.024e6):
    t = np.arange(n) / fs
    rng = np.random.default_rng(7)
    x = 0.3 * np.exp(2j * np.pi * 40e3 * t) + 0.05 * np.exp(2j * np.pi * -71e3 * t)
    x += 0.02 * (rng.standard_normal(n) + 1j * rng.standard_normal(n))
    return x.astype(np.complex64)


WRITERS = {
    "x.cf32": lambda p, x: Path(p).write_bytes(readers.encode(x, "cf32")),
    "x.cs16": lambda p, x: Path(p).write_bytes(readers.encode(x, "cs16")),
    "x.cs8": lambda p, x: Path(p).write_bytes(readers.encode(x, "cs8")),
    "x.cu8": lambda p, x: Path(p).write_bytes(readers.encode(x, "cu8")),
    "x.wav": lambda p, x: readers.write_wav(p, x, 1024000),
    "f.wav": lambda p, x: readers.write_wav(p, x, 1024000, float32=True),
    "ci16.sigmf-meta": lambda p, x: readers.write_sigmf(p[:-11], x, 1.024e6, 0.0, "ci16_le"),
    "cu8.sigmf-meta": lambda p, x: readers.write_sigmf(p[:-11], x, 1.024e6, 0.0, "cu8"),
}


def _frames(run_cli, tmp_path, name, extra=()):
    npy = tmp_path / (name + ".npy")
    argv = [tmp_path / name, "--span", "200k", "--navg", "4", "--no-plots", "--quiet", "--npy", npy, *extra]
    if "wav" not in name and "sigmf" not in name:
        argv += ["--fs", "1.024M"]
    rc, out, err = run_cli(argv)
    assert rc == 0, err
    return np.load(npy), out


@pytest.mark.parametrize("engine,columns", [("specan", 801), ("analyser", None)])
def test_all_formats_give_the_same_frames_within_their_quantisation(run_cli, tmp_path, engine, columns):
    if columns is None:  # one point per bin of the default rbw (span / 500)
        from quenra import SpectrumAnalyser

        columns = SpectrumAnalyser(1.024e6, span=200e3, rbw=400.0).points
    x = _scene()
    for name, write in WRITERS.items():
        write(str(tmp_path / name), x)
    ref, _ = _frames(run_cli, tmp_path, "x.cf32", ["--engine", engine])
    assert ref.shape[0] > 10 and ref.shape[1] == columns
    strong = ref[1:] > ref[1:].max() - 20  # the carriers' main lobes
    for name in WRITERS:
        got, _ = _frames(run_cli, tmp_path, name, ["--engine", engine])
        np.testing.assert_array_equal(got[0], ref[0])  # same frequency axis
        diff = np.abs(got[1:] - ref[1:])
        eight_bit = "8" in name
        assert diff[strong].max() <= (0.05 if eight_bit else 0.002), name
        # Noise bins move by the format's quantisation noise (-50 dBFS at 8 bits).
        assert diff.mean() <= (0.5 if eight_bit else 0.01), name


def test_full_scale_and_bits_move_the_reference(run_cli, tmp_path):
    x = _scene()
    WRITERS["x.cs16"](str(tmp_path / "x.cs16"), x)
    ref, _ = _frames(run_cli, tmp_path, "x.cs16")
    bits, _ = _frames(run_cli, tmp_path, "x.cs16", ["--bits", "12"])
    fs, _ = _frames(run_cli, tmp_path, "x.cs16", ["--full-scale", "65536", "--offset-db", "3"])
    np.testing.assert_allclose(bits[1:] - ref[1:], 20 * np.log10(16), atol=0.01)
    np.testing.assert_allclose(fs[1:] - ref[1:], 3 - 20 * np.log10(2), atol=0.01)


def test_floats_beyond_the_decimators_range_warn_unless_full_scale_covers_them(run_cli, tmp_path):
    t = np.arange(1 << 16) / 2.048e6
    (tmp_path / "loud.cf32").write_bytes(readers.encode(3.0 * np.exp(2j * np.pi * 30e3 * t), "cf32"))
    argv = [tmp_path / "loud.cf32", "--fs", "2.048M", "--span", "200k", "--no-plots", "--engine", "specan"]
    rc, out, err = run_cli(argv)
    assert rc == 0 and "decimator saturates" in err
    rc, out, err = run_cli(argv + ["--full-scale", "4"])
    assert rc == 0 and err == ""
    off, level, _, _ = peak_table(out)[0]
    assert abs(off - 30e3) <= 250 and level == pytest.approx(20 * np.log10(3 / 4), abs=0.05)


def test_csv_and_npy_hold_the_same_frames_on_an_absolute_axis(run_cli, tmp_path):
    x = _scene(1 << 16)
    WRITERS["x.cf32"](str(tmp_path / "x.cf32"), x)
    csv = tmp_path / "frames.csv"
    rc, out, err = run_cli([tmp_path / "x.cf32", "--fs", "1.024M", "--src-center", "433.92M", "--span", "200k",
                        "--no-plots", "--csv", csv, "--npy", tmp_path / "f.npy", "--engine", "specan"])
    assert rc == 0, err
    arr = np.load(tmp_path / "f.npy")
    rows = np.loadtxt(csv, delimiter=",", skiprows=1, ndmin=2)
    header = csv.read_text().splitlines()[0].split(",")
    assert header[0] == "time_s" and len(header) == arr.shape[1] + 1
    np.testing.assert_allclose(np.array(header[1:], float), arr[0], atol=1e-3)
    assert arr[0][400] == 433.92e6 and arr[0][1] - arr[0][0] == 250.0
    np.testing.assert_allclose(rows[:, 1:], arr[1:], atol=1e-3)
    assert np.all(np.diff(rows[:, 0]) > 0) and f"frames     {len(rows)}," in out


BAD_CLI = [
    (["--span", "200k"], "no input"),
    (["{d}/x.iq", "--fs", "1M"], "give --format"),
    (["{d}/odd.cs16", "--fs", "1M"], "not a whole number of cs16 samples"),
    (["{d}/dt.sigmf-meta"], "datatype 'ci4' is not read"),
    (["{d}/norate.sigmf-meta"], "sample rate is not known; give --fs"),
    (["{d}/ok.cu8"], "sample rate is not known; give --fs"),
    (["-", "--fs", "1M"], "needs --format"),
    (["{d}/missing.cf32", "--fs", "1M"], "no such file"),
    (["{d}/ok.cu8", "--fs", "1M", "--rbw", "0"], "--rbw must be above 0"),
    (["{d}/ok.cu8", "--fs", "1M", "--span=-5k"], "--span must be above 0"),
    (["{d}/ok.cu8", "--fs", "0"], "--fs must be above 0"),
    (["{d}/ok.cu8", "--fs", "1M", "--rbw", "0.0001", "--engine", "specan"], "too fine"),
    (["{d}/ok.cu8", "--fs", "1M", "--rbw", "100k", "--engine", "specan"], "too coarse"),
    (["{d}/ok.cu8", "--fs", "1M", "--rbw", "1", "--navg", "100000", "--engine", "specan"], "too large"),
    (["{d}/ok.cu8", "--fs", "1M", "--center", "2M"], "outside the recorded band"),
    (["{d}/ok.cu8", "--fs", "1M", "--bits", "65"], "at most 64"),
    (["{d}/ok.cu8", "--fs", "1M", "--full-scale", "-1"], "--full-scale must be above 0"),
    (["{d}/ok.cu8", "--fs", "1M", "--csv", "{d}/nodir/x.csv"], "no directory"),
    (["{d}/ok.cu8", "--demo"], "either an input or --demo"),
    (["--demo", "--fs", "1M"], "does not apply to --demo"),
]


@pytest.fixture
def bad_dir(tmp_path):
    (tmp_path / "x.iq").write_bytes(b"\0" * 8)
    (tmp_path / "odd.cs16").write_bytes(b"\0" * 10)
    (tmp_path / "ok.cu8").write_bytes(b"\x80" * 4096)
    readers.write_sigmf(str(tmp_path / "dt"), np.zeros(4), 1e6, 0.0, "cf32_le")
    meta = (tmp_path / "dt.sigmf-meta").read_text().replace("cf32_le", "ci4")
    (tmp_path / "dt.sigmf-meta").write_text(meta)
    readers.write_sigmf(str(tmp_path / "norate"), np.zeros(4), 1e6, 0.0, "cf32_le")
    meta = (tmp_path / "norate.sigmf-meta").read_text().replace('"core:sample_rate": 1000000.0,', "")
    (tmp_path / "norate.sigmf-meta").write_text(meta)
    return tmp_path


@pytest.mark.parametrize("argv,message", BAD_CLI, ids=[m for _, m in BAD_CLI])
def test_bad_input_is_a_message_and_exit_2(run_cli, bad_dir, argv, message):
    rc, out, err = run_cli([a.format(d=bad_dir) for a in argv], stdin=io.BytesIO(b""))
    assert rc == 2
    assert err.startswith("quenra-specan: error: ") and message in err, err
    assert "Traceback" not in err and out == ""


@pytest.mark.parametrize("argv", [["--window", "blackman", "--demo"], ["--navg", "0", "--demo"],
                                  ["--fs", "fast", "x.cu8"], ["--bits", "8", "--full-scale", "1", "x.cu8"],
                                  ["x.cu8", "--fs", "1M", "--spam\nx\udcff"]])
def test_usage_errors_exit_2_with_one_line_and_a_pointer_to_help(run_cli, argv):
    rc, out, err = run_cli(argv)
    assert rc == 2 and err.count("\n") == 1 and err.startswith("quenra-specan: error: ")
    assert "(see quenra-specan --help)" in err and "usage:" not in err


def test_too_short_input_is_refused_before_any_work(run_cli, tmp_path):
    (tmp_path / "short.cu8").write_bytes(b"\x80" * 64)
    rc, out, err = run_cli([tmp_path / "short.cu8", "--fs", "2M", "--span", "200k", "--out", tmp_path,
                        "--engine", "specan"])
    assert rc == 2 and "holds 32 samples, but one frame" in err and out == ""
    rc, out, err = run_cli([tmp_path / "short.cu8", "--fs", "2M", "--span", "200k", "--out", tmp_path])
    assert rc == 2 and "no frame completed" in err and err.count("\n") == 1
    assert not list(tmp_path.glob("*.png"))


def test_a_stream_that_completes_no_frame_says_so_and_fails(run_cli, tmp_path):
    csv = tmp_path / "f.csv"
    csv.write_text("earlier\n")
    rc, out, err = run_cli(["-", "--format", "cu8", "--fs", "2M", "--span", "200k", "--out", tmp_path,
                        "--csv", csv], stdin=io.BytesIO(b"\x80" * 64))
    assert rc == 2 and "No frame completed" in out and "no frame completed" in err
    assert csv.read_text() == "earlier\n" and not list(tmp_path.glob("*.png"))


def test_stdin_streams_through_the_console_module(run_cli, tmp_path):
    fs = 1.024e6
    t = np.arange(1 << 17) / fs
    x = (0.5 * np.exp(2j * np.pi * 25e3 * t)).astype(np.complex64)
    raw = readers.encode(x, "cu8")
    env = dict(os.environ)
    proc = subprocess.run([sys.executable, "-m", "quenra", "-", "--format", "cu8", "--fs", "1.024M",
                           "--src-center", "100M", "--span", "200k", "--navg", "4", "--no-plots", "--npy", tmp_path / "s.npy"],
                          input=raw, capture_output=True, env=env, timeout=120)
    assert proc.returncode == 0, proc.stderr.decode()
    out = proc.stdout.decode()
    assert "quenra-specan: stdin" in out
    off, level, _, _ = peak_table(out)[0]
    assert abs(off - 25e3) <= 250 and abs(level - 20 * np.log10(0.5)) < 0.2
    # The same bytes from a file give the same frames.
    (tmp_path / "s.cu8").write_bytes(raw)
    ref, _ = _frames(run_cli, tmp_path, "s.cu8", ["--src-center", "100M"])
    np.testing.assert_array_equal(np.load(tmp_path / "s.npy")[1:], ref[1:])


def test_help_and_usage_need_no_input():
    proc = subprocess.run([sys.executable, "-m", "quenra", "--help"], capture_output=True, timeout=60)
    assert proc.returncode == 0 and b"--src-center" in proc.stdout


def _maxrss_kb(argv):
    proc = subprocess.Popen([sys.executable, "-m", "quenra", *map(str, argv)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    out = proc.stdout.read().decode()
    proc.stdout.close(), proc.stderr.close()
    proc.returncode = os.waitstatus_to_exitcode(status)
    assert proc.returncode == 0
    return usage.ru_maxrss, out


def test_a_large_file_streams_in_bounded_memory(tmp_path):
    small, big = tmp_path / "small.cu8", tmp_path / "big.cu8"
    small.write_bytes(b"\x80" * (1 << 20))
    with open(big, "wb") as f:  # sparse: 256 MiB of offset-binary zeros cost no disk
        f.truncate(256 << 20)
    args = ["--fs", "2.048M", "--span", "200k", "--no-plots", "--quiet"]
    base, _ = _maxrss_kb([small, *args])
    peak, out = _maxrss_kb([big, *args])
    assert "134217728 samples" in out
    assert peak - base < 40 * 1024, (base, peak)  # kB


def test_adsb_sigmf_takes_rate_and_centre_from_metadata(data, run_cli, tmp_path):
    rc, out, err = run_cli([data / "adsb_1090MHz_2Msps.sigmf-meta", "--span", "1.5M", "--out", tmp_path,
                        "--npy", tmp_path / "a.npy"])
    assert rc == 0, err
    assert "2 MS/s" in out and "centre 1090 MHz" in out
    freqs = np.load(tmp_path / "a.npy")[0]
    assert freqs[freqs.size // 2] == 1090e6 and freqs[0] < 1089.3e6 and freqs[-1] > 1090.7e6
    assert (tmp_path / "adsb_1090MHz_2Msps_waterfall.png").exists()
    # The cu8 copy of the same capture, with the rate and centre given by hand.
    rc, out2, err = run_cli([data / "adsb_1090MHz_2Msps.cu8", "--fs", "2M", "--src-center", "1090M",
                         "--span", "1.5M", "--no-plots", "--npy", tmp_path / "b.npy"])
    assert rc == 0, err
    np.testing.assert_array_equal(np.load(tmp_path / "a.npy"), np.load(tmp_path / "b.npy"))


@pytest.mark.parametrize("name", ["ism_fsk.cf32", "ism_fsk_homematic.cs16", "ism_ook_elektromaten.cs8"])
def test_ism_captures_analyse(data, run_cli, name):
    rc, out, err = run_cli([data / name, "--fs", "1M", "--no-plots", "--quiet"])
    assert rc == 0, err
    assert peak_table(out), out


@pytest.mark.parametrize("user_setting", [None, "2"])
def test_the_command_starts_no_blas_thread_pool_unless_asked(user_setting):
    # OpenBLAS's pool, loaded with NumPy, spins a thread per core at start-up;
    # the command does no linear algebra, so it keeps NumPy to the main thread
    # unless the user set the pool's size, which it leaves as given.
    env = {k: v for k, v in os.environ.items() if k != "OPENBLAS_NUM_THREADS"}
    if user_setting is not None:
        env["OPENBLAS_NUM_THREADS"] = user_setting
    code = ("import quenra.cli, numpy, os; "
            "print(len(os.listdir('/proc/self/task')), os.environ['OPENBLAS_NUM_THREADS'])")
    run = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    threads, setting = run.stdout.split()
    # OpenBLAS never starts more threads than the process may use cores (1 when pinned).
    wanted = 1 if user_setting is None else min(int(user_setting), len(os.sched_getaffinity(0)))
    assert (int(threads), setting) == (wanted, user_setting or "1")


def test_every_option_is_a_field_of_the_typed_options_with_the_parsers_default():
    # The parser is the command line's; the rest of the package reads Options,
    # so an option missing there, or a default that differs, fails here.
    import dataclasses

    from quenra.engines.options import Options

    parsed = vars(cli.build_parser().parse_args([]))
    fields = {f.name for f in dataclasses.fields(Options)}
    # Two fields are the command's own, set per input of several: never options.
    assert set(parsed) <= fields and fields - set(parsed) == {"several", "stem"}
    made = Options.of(parsed)
    assert made == Options()
    with pytest.raises(dataclasses.FrozenInstanceError):
        made.span = 1.0  # type: ignore[misc]
    assert made.but(span=1.0).span == 1.0 and made.span is None
