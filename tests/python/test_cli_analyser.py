"""quenra-specan on its default engine, the measurement-grade analyser."""

import io
from pathlib import Path

import numpy as np
import pytest

from quenra import SpectrumAnalyser
from quenra.cli import command as cli
from quenra.io import readers


FS = 1.024e6


def scene(n=1 << 17):
    t = np.arange(n) / FS
    rng = np.random.default_rng(7)
    x = 0.3 * np.exp(2j * np.pi * 40e3 * t) + 0.05 * np.exp(2j * np.pi * -71e3 * t)
    x += 0.002 * (rng.standard_normal(n) + 1j * rng.standard_normal(n))
    return x.astype(np.complex64)


@pytest.fixture
def capture(tmp_path):
    path = tmp_path / "x.cf32"
    path.write_bytes(readers.encode(scene(), "cf32"))
    return path


def test_npy_and_csv_hold_every_frame_on_the_absolute_axis(run_cli, tmp_path, capture):
    npy, csv = tmp_path / "f.npy", tmp_path / "f.csv"
    rc, out, err = run_cli([capture, "--fs", "1.024M", "--src-center", "433.92M", "--center", "433.93M",
                        "--span", "200k", "--rbw", "1k", "--trace", "write", "--no-plots", "--quiet",
                        "--npy", npy, "--csv", csv])
    assert rc == 0, err
    arr = np.load(npy)
    sa = SpectrumAnalyser(FS, span=200e3, center=10e3, rbw=1e3)
    want = sa.execute(scene())
    assert arr[0][0] == pytest.approx(433.83e6, abs=1e-3) and arr[0][-1] == pytest.approx(434.03e6, abs=1e-3)
    assert arr.shape == (1 + want.shape[0], sa.points)
    np.testing.assert_array_equal(arr[1:], want)  # every frame, as the class gives it
    rows = np.loadtxt(csv, delimiter=",", skiprows=1, ndmin=2)
    np.testing.assert_allclose(rows[:, 1:], arr[1:], atol=1e-3)
    assert np.all(np.diff(rows[:, 0]) > 0) and "flat chain" in out


def test_default_span_is_the_whole_band_and_a_zero_file_reads_nothing(run_cli, tmp_path):
    path = tmp_path / "zero.cf32"
    path.write_bytes(b"\0" * 8 * 200_000)
    rc, out, err = run_cli([path, "--fs", "1.024M", "--no-plots", "--quiet"])
    assert rc == 0, err
    assert "span 1.024 MHz" in out
    floor = float(out.split("Noise floor")[1].split()[0])
    assert floor < -150.0


def test_demo_shows_no_image_and_passes_its_check(run_cli, tmp_path):
    rc, out, err = run_cli(["--demo", "--out", tmp_path, "--quiet"])
    assert rc == 0, out + err
    assert "all checks passed" in out and "no image in the display" in out
    assert (tmp_path / "demo_spectrum.png").read_bytes()[:4] == b"\x89PNG"


def tone_level(out, freq_hz):
    best = None
    for line in out.splitlines():
        parts = line.split()
        if len(parts) >= 6 and parts[0].isdigit() and parts[2] in ("Hz", "kHz", "MHz"):
            scale = {"Hz": 1.0, "kHz": 1e3, "MHz": 1e6}[parts[2]]
            f, level = float(parts[1]) * scale, float(parts[5])
            if best is None or abs(f - freq_hz) < abs(best[0] - freq_hz):
                best = (f, level)
    return best


def test_units_reference_and_calibration_table(run_cli, tmp_path, capture):
    base = [capture, "--fs", "1.024M", "--src-center", "100M", "--span", "200k", "--window", "flattop",
            "--detector", "peak", "--points", "401", "--no-plots", "--quiet"]
    rc, out, err = run_cli(base)
    assert rc == 0, err
    f, dbfs = tone_level(out, 100.04e6)
    assert abs(f - 100.04e6) < 600 and dbfs == pytest.approx(20 * np.log10(0.3), abs=0.05)
    rc, out, err = run_cli(base + ["--unit", "dbm", "--ref-dbm", "-30"])
    assert rc == 0, err
    assert tone_level(out, 100.04e6)[1] == pytest.approx(dbfs - 30, abs=0.02)
    cal = tmp_path / "cal.txt"
    cal.write_text("# frequency_hz gain_db\n99.9e6, 2.0\n100.1e6, 6.0\n")
    rc, out, err = run_cli(base + ["--ref-dbm", "-30", "--cal", cal])
    assert rc == 0, err
    assert tone_level(out, 100.04e6)[1] == pytest.approx(dbfs - 30 + 2.0 + 4.0 * 0.7, abs=0.02)


def test_options_reach_the_analyser(run_cli, tmp_path, capture):
    npy = tmp_path / "f.npy"
    rc, out, err = run_cli([capture, "--fs", "1.024M", "--span", "100k", "--rbw", "2k", "--window", "kaiser",
                        "--kaiser-beta", "20", "--overlap", "0.5", "--points", "51", "--detector", "rms",
                        "--trace", "maxhold", "--no-plots", "--quiet", "--npy", npy])
    assert rc == 0, err
    sa = SpectrumAnalyser(FS, span=100e3, rbw=2e3, window="kaiser", kaiser_beta=20.0, overlap=0.5, points=51,
                          detector="rms")
    np.testing.assert_array_equal(np.load(npy)[1:], sa.execute(scene()))


BAD = [
    (["--rbw", "0.0001"], "rbw too narrow"),
    (["--rbw", "400k"], "rbw"),
    (["--span", "3M"], "span"),
    (["--overlap", "1.5"], "overlap"),
    (["--unit", "dbm"], "--unit dbm needs --ref-dbm or --cal"),
    (["--cal", "{d}/missing.txt"], "cannot read --cal"),
    (["--cal", "{d}/bad.txt"], "expected 'frequency_hz gain_db'"),
    (["--engine", "specan", "--detector", "rms"], "--detector needs --engine analyser"),
    (["--engine", "specan", "--window", "flattop"], "needs --engine analyser"),
    (["--window", "blackman"], "invalid choice"),
]


@pytest.mark.parametrize("extra,message", BAD, ids=[m for _, m in BAD])
def test_bad_settings_are_one_line_and_exit_2(run_cli, tmp_path, capture, extra, message):
    (tmp_path / "bad.txt").write_text("1e6 2 3\n")
    argv = [capture, "--fs", "1.024M", "--no-plots", "--quiet"] + [a.replace("{d}", str(tmp_path)) for a in extra]
    rc, out, err = run_cli(argv)
    assert rc == 2 and message in err.strip().splitlines()[-1], err
