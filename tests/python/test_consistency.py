"""One number in one unit wherever it appears.

A table of small scenes (a tone on a point, between points, on each span
edge; white noise of known density; a 1 ms burst; an FM carrier) runs through
the command line for each unit (dBFS, dBFS/Hz, dBm and dBm/Hz from
--ref-dbm, dBm from a --cal table) on both engines, and every quantity the
text summary, the JSON document, the CSV and NPY dumps, the Zarr store and
the live view's frame report is checked against the scene's float64 truth:
levels within 0.05 dB, densities within 0.2 dB, frequencies within a tenth
of a point. Labels are checked with the numbers: a power is never per hertz.
"""

from __future__ import annotations

import io
import json
import math
import re
import threading
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable, Optional

import numpy as np
import pytest

from quenra.cli import command as cli

FS = 204800.0
SPAN = 160e3
RBW = 1e3
N = 1 << 16
AMP = 0.1                # -20 dBFS
SIGMA2 = 1e-6            # noise power of the noise scene, FS^2
QUIET2 = 1e-14           # a floor under the tones, far below every leakage that matters
REF_DBM = -30.0
CAL_DB = 7.5             # a flat --cal table: dBm = dBFS + 7.5

LEVEL_DB = 0.05
DENSITY_DB = 0.2
POINT = 0.1


@dataclass(frozen=True)
class Unit:
    name: str
    argv: tuple[str, ...]
    offset_db: float     # dBm less dBFS
    per_hz: bool
    power: str           # label of a power
    level: str           # label of a trace value


UNITS = [
    Unit("dbfs", ("--unit", "dbfs"), 0.0, False, "dBFS", "dBFS"),
    Unit("dbfs-hz", ("--unit", "dbfs-hz"), 0.0, True, "dBFS", "dBFS/Hz"),
    Unit("dbm", ("--unit", "dbm", "--ref-dbm", str(REF_DBM)), REF_DBM, False, "dBm", "dBm"),
    Unit("dbm-hz", ("--unit", "dbm-hz", "--ref-dbm", str(REF_DBM)), REF_DBM, True, "dBm", "dBm/Hz"),
    Unit("dbm-cal", ("--unit", "dbm", "--cal", "{cal}"), CAL_DB, False, "dBm", "dBm"),
]
SPECAN_UNIT = Unit("specan", (), 0.0, False, "dBFS", "dBFS")


def noise(rng: np.random.Generator, power: float, n: int = N) -> np.ndarray:
    return math.sqrt(power / 2) * (rng.standard_normal(n) + 1j * rng.standard_normal(n))


def tone(freq: float, amp: float = AMP, n: int = N) -> np.ndarray:
    return amp * np.exp(2j * np.pi * freq / FS * np.arange(n))


@dataclass
class Scene:
    name: str
    make: Callable[[np.ndarray], tuple[np.ndarray, dict[str, float]]]  # axis -> samples, truths
    argv: tuple[str, ...] = ()
    dumps: bool = False  # a write trace: the dumps' last frame is the trace


def _tone_at(where: Callable[[np.ndarray], float]) -> Callable[[np.ndarray], tuple[np.ndarray, dict[str, float]]]:
    def make(axis: np.ndarray) -> tuple[np.ndarray, dict[str, float]]:
        f = where(axis)
        x = tone(f) + noise(np.random.default_rng(3), QUIET2)
        return x, {"freq": f, "level": 10 * math.log10(AMP ** 2)}
    return make


def _noise(axis: np.ndarray) -> tuple[np.ndarray, dict[str, float]]:
    x = noise(np.random.default_rng(5), SIGMA2)
    return x, {"density": 10 * math.log10(float(np.mean(np.abs(x) ** 2)) / FS)}


def _burst(axis: np.ndarray) -> tuple[np.ndarray, dict[str, float]]:
    f = float(axis[np.argmin(np.abs(axis - 30e3))])
    x = noise(np.random.default_rng(7), QUIET2).astype(np.complex128)
    on = slice(N // 2, N // 2 + int(1e-3 * FS))
    x[on] += tone(f)[on]
    return x, {"freq": f, "level": 10 * math.log10(AMP ** 2)}


FM_HZ, FM_DEV, FM_TONE = -20e3, 6e3, 1e3


def _fm(axis: np.ndarray) -> tuple[np.ndarray, dict[str, float]]:
    t = np.arange(N) / FS
    x = AMP * np.exp(1j * (2 * np.pi * FM_HZ * t + FM_DEV / FM_TONE * np.sin(2 * np.pi * FM_TONE * t)))
    x = x + noise(np.random.default_rng(9), QUIET2)
    return x, {"power": 10 * math.log10(AMP ** 2)}


SCENES = [
    Scene("tone on a point", _tone_at(lambda a: float(a[np.argmin(np.abs(a - 20e3))])), ("--trace", "write"), True),
    Scene("tone between points", _tone_at(lambda a: float(a[np.argmin(np.abs(a - 20e3))] + (a[1] - a[0]) / 2)),
          ("--trace", "write"), True),
    Scene("tone on the upper edge", _tone_at(lambda a: float(a[-1])), ("--trace", "write"), True),
    Scene("tone on the lower edge", _tone_at(lambda a: float(a[0])), ("--trace", "write"), True),
    Scene("white noise", _noise, ("--noise-marker", "10k", "--channel-bw", "40k", "--channel-center=-25k")),
    Scene("1 ms burst", _burst, ("--trace", "maxhold", "--rbw", "4k")),
    Scene("FM carrier", _fm, ("--channel-bw", "30k", f"--channel-center={FM_HZ}")),
]


@dataclass
class Run:
    text: str
    doc: dict[str, Any]
    csv: Optional[np.ndarray] = None     # rows: time, levels
    npy: Optional[np.ndarray] = None
    axis: np.ndarray = field(default_factory=lambda: np.zeros(0))


def run_cli(tmp: Path, x: np.ndarray, argv: list[str], dumps: bool) -> Run:
    rec = tmp / "scene.cf32"
    x.astype(np.complex64).tofile(rec)
    out, err = io.StringIO(), io.StringIO()
    paths = {"json": tmp / "r.json", "csv": tmp / "r.csv", "npy": tmp / "r.npy"}
    extra = ["--json", str(paths["json"])]
    if dumps:
        extra += ["--csv", str(paths["csv"]), "--npy", str(paths["npy"])]
    rc = cli.main([str(rec), "--fs", str(FS), "--span", str(SPAN), "--rbw", str(RBW), "--quiet", "--no-plots",
                   *extra, *argv], stdout=out, stderr=err)
    assert rc == 0, err.getvalue()
    r = Run(out.getvalue(), json.loads(paths["json"].read_text()))
    if dumps:
        lines = paths["csv"].read_text().splitlines()
        r.axis = np.array([float(v) for v in lines[0].split(",")[1:]])
        r.csv = np.array([[float(v) for v in ln.split(",")] for ln in lines[1:]])
        r.npy = np.load(paths["npy"])
    return r


def axis_of(tmp: Path, engine: str) -> np.ndarray:
    """The display points for these settings (where to put the tones)."""
    r = run_cli(tmp, noise(np.random.default_rng(1), QUIET2), ["--engine", engine, "--trace", "write"], True)
    return r.axis


_AXES: dict[str, np.ndarray] = {}


def cases() -> list[Any]:
    out = []
    for scene in SCENES:
        for unit in UNITS:
            out.append(pytest.param(scene, unit, "analyser", id=f"{scene.name}-{unit.name}-analyser"))
        out.append(pytest.param(scene, SPECAN_UNIT, "specan", id=f"{scene.name}-dbfs-specan"))
    return out


def number(pattern: str, text: str) -> tuple[float, str]:
    m = re.search(pattern, text, re.M)
    assert m, f"no match for {pattern!r} in\n{text}"
    return float(m.group(1)), m.group(2)


@pytest.mark.parametrize("scene,unit,engine", cases())
def test_every_output_reads_one_number_in_one_unit(tmp_path: Path, scene: Scene, unit: Unit, engine: str) -> None:
    if engine not in _AXES:
        _AXES[engine] = axis_of(tmp_path, engine)
    axis = _AXES[engine]
    step = float(axis[1] - axis[0])
    x, truth = scene.make(axis)
    cal = tmp_path / "cal.txt"
    cal.write_text(f"-1e6 {CAL_DB}\n1e6 {CAL_DB}\n")
    argv = ["--engine", engine, *[a.replace("{cal}", str(cal)) for a in unit.argv], *scene.argv]
    r = run_cli(tmp_path, x, argv, scene.dumps)
    doc, text = r.doc, r.text
    rbw = float(doc["settings"]["rbw_hz"])
    per_hz = 10 * math.log10(rbw) if unit.per_hz else 0.0

    # The labels, from the one unit.
    assert doc["units"]["level"] == unit.level and doc["units"]["power"] == unit.power
    assert doc["units"]["density"] == unit.power + "/Hz"
    assert doc["settings"]["detector"] == ("sample" if engine == "specan" else "peak")
    assert doc["settings"]["bins_per_point"] == pytest.approx(1.0)

    # Powers: the span, a channel; never divided by a bandwidth.
    s = doc["summary"]
    span_db, label = number(r"^Power in span\s+(\S+) (\S+)$", text)
    assert label == unit.power and span_db == pytest.approx(s["total_power_db"], abs=0.005)
    if "power" in truth:
        ch = doc["channel"]
        assert ch["power_db"] == pytest.approx(truth["power"] + unit.offset_db, abs=LEVEL_DB)
        v, label = number(r"^Channel power\s+(\S+) (\S+) in", text)
        assert label == unit.power and v == pytest.approx(ch["power_db"], abs=0.005)
        assert len(doc["peaks"]) >= 1 and abs(doc["peaks"][0]["freq_hz"] - FM_HZ) < FM_DEV + 2 * FM_TONE

    # The floor: one density in the text and the JSON.
    d, label = number(r"^Noise floor\s+(\S+) (\S+) \(", text)
    assert label == unit.power + "/Hz" and d == pytest.approx(s["noise_density_db_hz"], abs=0.005)
    p, label = number(r"^Noise floor\s+\S+ \S+ \((\S+) (\S+) per RBW", text)
    assert label == unit.power and p == pytest.approx(s["noise_floor_db"], abs=0.005)
    assert s["noise_floor_db"] == pytest.approx(s["noise_density_db_hz"] + 10 * math.log10(rbw), abs=1e-9)
    if "density" in truth:
        want = truth["density"] + unit.offset_db
        assert s["noise_density_db_hz"] == pytest.approx(want, abs=DENSITY_DB)
        band = doc["settings"]["bins"] * doc["settings"]["bin_hz"]
        assert s["total_power_db"] == pytest.approx(want + 10 * math.log10(band), abs=DENSITY_DB)
        nm = doc["noise_markers"][0]
        assert nm["density_db_hz"] == pytest.approx(want, abs=DENSITY_DB)
        v, label = number(r"^\s+N1\s+\S+ Hz\s+(\S+) (\S+) \(noise", text)
        assert label == unit.power + "/Hz" and v == pytest.approx(nm["density_db_hz"], abs=0.005)
        ch = doc["channel"]
        assert ch["power_db"] == pytest.approx(want + 10 * math.log10(40e3), abs=DENSITY_DB)
        v, label = number(r"^Channel power\s+(\S+) (\S+) in", text)
        assert label == unit.power and v == pytest.approx(ch["power_db"], abs=0.005)
        assert doc["peaks"] == [], "white noise holds no signal"

    # One OBW per trace.
    obw = doc["obw"]["width_hz"]
    assert s["obw_99_hz"] == obw

    if "level" in truth:
        want = truth["level"] + unit.offset_db - per_hz
        peaks = doc["peaks"]
        assert len(peaks) == 1, f"one signal, one peak (no leakage listed): {peaks}"
        top = peaks[0]
        assert top["level_db"] == pytest.approx(want, abs=LEVEL_DB)
        assert abs(top["freq_hz"] - truth["freq"]) <= POINT * step
        marker = doc["markers"][0]
        assert (marker["freq_hz"], marker["level_db"], marker["reading"]) == (
            top["freq_hz"], top["level_db"], top["reading"])
        row = re.search(r"^\s+1\s+(\S+ k?Hz)\s+\S+ k?Hz\s+(\S+)\s", text, re.M)
        assert row and float(row.group(2)) == pytest.approx(top["level_db"], abs=0.005)
        assert re.search(rf"level {re.escape(unit.level)}", text)
        v, label = number(r"^\s+peak\s+\S+ Hz\s+(\S+) (\S+)", text)
        assert label == unit.level and v == pytest.approx(top["level_db"], abs=0.005)
        if scene.dumps:
            k = int(np.argmin(np.abs(r.axis - top["bin_freq_hz"])))
            assert r.csv is not None and r.npy is not None
            assert r.csv[-1, 1 + k] == pytest.approx(top["bin_level_db"], abs=0.001)
            assert float(r.npy[-1, k]) == pytest.approx(top["bin_level_db"], abs=1e-4)  # row 0: the axis
            assert np.allclose(r.npy[0], r.axis, atol=1e-3)


def live_frame(x: np.ndarray, span: float, rbw: float) -> dict[str, Any]:
    """The first frame the live view pushes for these samples (write trace, peak detector)."""
    from quenra.engines.analysis import Settings
    from quenra.io.stream import Block
    from quenra.runs.monitor import Monitor

    settings = Settings(fs=FS, span=span, rbw=rbw, trace="write", window="blackman-harris")
    monitor = Monitor(FS, 0.0, settings, "scene", rbw_auto=False, max_fps=1e6)
    frames: list[dict[str, Any]] = []
    got = threading.Event()

    def on_frame(text: str) -> None:
        frames.append(json.loads(text))
        got.set()

    monitor.on_frame = on_frame
    monitor.start()
    try:
        monitor.feed(Block(x.astype(np.complex64), 0.0))
        assert got.wait(30), "no frame pushed"
    finally:
        monitor.close()
    return frames[0]


def test_the_live_frame_reads_the_command_lines_peak(tmp_path: Path) -> None:
    """The live view's pushed frame lists the tone as the command line does:
    the same reading, within the same tolerances of the truth, and nothing else."""
    axis = axis_of(tmp_path, "analyser")
    step = float(axis[1] - axis[0])
    f = float(axis[np.argmin(np.abs(axis - 20e3))] + step / 2)
    x = tone(f) + noise(np.random.default_rng(3), QUIET2)
    frame = live_frame(x, SPAN, RBW)
    assert frame["rbw_hz"] == pytest.approx(RBW, rel=0.01)
    cli_run = run_cli(tmp_path, x, ["--trace", "write", "--window", "blackman-harris"], False)
    cli_top = cli_run.doc["peaks"][0]
    assert len(frame["peaks"]) == 1, frame["peaks"]
    live_top = frame["peaks"][0]
    assert live_top["reading"] == cli_top["reading"] == "interpolated"
    assert live_top["level"] == pytest.approx(20 * math.log10(AMP), abs=LEVEL_DB)
    assert live_top["level"] == pytest.approx(cli_top["level_db"], abs=0.01)
    assert abs(live_top["freq_hz"] - f) <= POINT * step
    assert max(frame["levels"]) <= live_top["level"] + 1e-6


def test_a_live_point_of_many_bins_reads_its_own_level_as_the_command_line_does(tmp_path: Path) -> None:
    """More bins than the view shows: each point is the peak detector's pick, so
    the table reads the point (never above the frame's highest level, as a
    parabola through such points did), and the command line with the same
    points reads the same."""
    x = tone(31234.5) + noise(np.random.default_rng(3), QUIET2)
    frame = live_frame(x, 200e3, 100.0)
    points = int(frame["points"])
    top = frame["peaks"][0]
    assert len(frame["peaks"]) == 1 and top["reading"] == "bin"
    assert top["level"] == pytest.approx(max(frame["levels"]), abs=0.006)
    assert top["level"] == pytest.approx(20 * math.log10(AMP), abs=1.0)  # within the scallop of one bin
    r = run_cli(tmp_path, x, ["--span", "200k", "--rbw", "100", "--trace", "write", "--window", "blackman-harris",
                              "--detector", "peak", "--points", str(points)], False)
    cli_top = r.doc["peaks"][0]
    assert r.doc["settings"]["bins_per_point"] > 1 and cli_top["reading"] == "bin"
    assert cli_top["level_db"] == pytest.approx(top["level"], abs=0.05)
    assert cli_top["freq_hz"] == pytest.approx(top["freq_hz"], abs=1e-3)
    assert r.doc["summary"]["noise_density_corrected"] is False  # a peak detector over several bins


def test_the_zarr_store_names_the_runs_unit(tmp_path: Path) -> None:
    """A parallel run's store and JSON carry the unit the serial run reads, and the same peak."""
    zarr = pytest.importorskip("zarr")
    axis = axis_of(tmp_path, "analyser")
    f = float(axis[np.argmin(np.abs(axis - 20e3))])
    x = tone(f) + noise(np.random.default_rng(3), QUIET2)
    argv = ["--ref-dbm", str(REF_DBM), "--trace", "write"]
    serial = run_cli(tmp_path, x, argv, False)
    store = tmp_path / "s.zarr"
    parallel = run_cli(tmp_path, x, [*argv, "--jobs", "2", "--zarr", str(store)], False)
    assert parallel.doc["units"]["level"] == serial.doc["units"]["level"] == "dBm"
    assert zarr.open(str(store), mode="r").attrs["unit"] == "dBm"
    a, b = serial.doc["peaks"][0], parallel.doc["peaks"][0]
    assert b["level_db"] == pytest.approx(a["level_db"], abs=1e-3)
    assert b["level_db"] == pytest.approx(20 * math.log10(AMP) + REF_DBM, abs=LEVEL_DB)


def test_the_stitched_csv_has_a_value_on_every_row(tmp_path: Path) -> None:
    """Two hops: each hop's DC is masked, and no CSV row is left empty; the
    tone and the floor read their truths."""
    rng = np.random.default_rng(13)
    f_tone = 150e3
    paths = []
    for centre in (0.0, 160e3):
        n = 1 << 17
        x = noise(rng, SIGMA2, n) + AMP * np.exp(2j * np.pi * (f_tone - centre) / FS * np.arange(n))
        p = tmp_path / f"hop{int(centre)}.cf32"
        x.astype(np.complex64).tofile(p)
        paths.append(f"{p}@{centre:g}")
    out, err = io.StringIO(), io.StringIO()
    csv, js = tmp_path / "st.csv", tmp_path / "st.json"
    rc = cli.main([paths[0], "--fs", str(FS), "--stitch", "--hop", paths[1], "--rbw", "2k", "--quiet",
                   "--no-plots", "--csv", str(csv), "--json", str(js)], stdout=out, stderr=err)
    assert rc == 0, err.getvalue()
    lines = csv.read_text().splitlines()
    assert lines[0] == "freq_hz,level_db,density_db_hz"
    rows = np.array([[float(v) for v in ln.split(",")] for ln in lines[1:]])  # an empty field fails here
    assert np.isfinite(rows).all() and np.all(np.diff(rows[:, 0]) > 0)
    doc = json.loads(js.read_text())
    assert doc["stitch"]["gaps"] > 0 and rows.shape[0] == doc["stitch"]["points"] - doc["stitch"]["gaps"]
    assert doc["units"]["level"] == "dBFS" and doc["units"]["density"] == "dBFS/Hz"
    density = 10 * math.log10(SIGMA2 / FS)
    assert doc["summary"]["noise_density_db_hz"] == pytest.approx(density, abs=DENSITY_DB)
    k = int(np.argmax(rows[:, 1]))
    assert abs(rows[k, 0] - f_tone) <= rows[1, 0] - rows[0, 0]


def test_dbm_without_a_reference_is_refused_naming_the_option(tmp_path: Path) -> None:
    rec = tmp_path / "x.cf32"
    tone(10e3, n=1 << 14).astype(np.complex64).tofile(rec)
    for unit in ("dbm", "dbm-hz"):
        out, err = io.StringIO(), io.StringIO()
        rc = cli.main([str(rec), "--fs", str(FS), "--unit", unit, "--json", str(tmp_path / "r.json"),
                       "--out", str(tmp_path / "plots")], stdout=out, stderr=err)
        lines = err.getvalue().strip().splitlines()
        assert rc == 2 and len(lines) == 1 and "--ref-dbm" in lines[0] and "--cal" in lines[0], lines
        assert sorted(p.name for p in tmp_path.iterdir()) == ["x.cf32"]
