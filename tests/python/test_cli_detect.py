"""quenra-specan --detect as a user runs it: the table in CSV, JSON and
SigMF annotations, the same table with --jobs, and refusals that replace
nothing."""

from __future__ import annotations

import csv
import io
import json
import math

import numpy as np
import pytest

from quenra.cli import command as cli
from quenra.io import readers

FS = 1.024e6
CENTRE = 433.92e6
# Bursts: (start s, length s, offset Hz)
BURSTS = [(0.02 + 0.045 * k, 2e-3, 100e3 + 50e3 * (k % 3)) for k in range(12)]




@pytest.fixture(scope="module")
def scene(tmp_path_factory):
    d = tmp_path_factory.mktemp("detect")
    n = 600_000
    rng = np.random.default_rng(3)
    x = ((rng.standard_normal(n) + 1j * rng.standard_normal(n)) * 1e-3 / math.sqrt(2)).astype(np.complex64)
    for start, length, f in BURSTS:
        s, m = int(start * FS), int(length * FS)
        t = np.arange(s, s + m) / FS
        x[s:s + m] += (0.03 * np.exp(2j * np.pi * f * t)).astype(np.complex64)
    readers.write_sigmf(str(d / "scene"), x, FS, CENTRE)
    return d


def table(path):
    lines = [line for line in path.read_text().splitlines() if not line.startswith("#")]
    return list(csv.DictReader(lines))


def test_detect_writes_the_table_in_every_form(run_cli, scene):
    em, js = scene / "em.csv", scene / "em.json"
    rc, out, err = run_cli([scene / "scene.sigmf-meta", "--detect", "--rbw", "4k", "--emissions", em, "--json", js,
                        "--annotate", "--jobs", "1"])
    assert rc == 0, err
    assert "probability of intercept" in out
    rows = [r for r in table(em) if int(r["cells"]) > 4]
    assert len(rows) == len(BURSTS)
    for r, (start, length, f) in zip(rows, BURSTS):
        assert float(r["freq_low_hz"]) < CENTRE + f < float(r["freq_high_hz"])
        assert float(r["start_s"]) == pytest.approx(start, abs=1e-3)
        assert float(r["duration_s"]) == pytest.approx(length, abs=1e-3)
        assert float(r["peak_level"]) == pytest.approx(20 * math.log10(0.03), abs=1.0)  # dBFS, within scalloping
        assert r["repeats"] == "4"
        assert float(r["repetition_s"]) == pytest.approx(3 * 0.045, abs=1e-3)
    doc = json.loads(js.read_text())
    assert len(doc["emissions"]) == len(table(em)) and doc["plan"][0].startswith("detector: pfa 1e-06")
    meta = json.loads((scene / "scene.annotated.sigmf-meta").read_text())
    ann = [a for a in meta["annotations"] if a.get("core:generator") == "quenra-specan --detect"]
    assert len(ann) == len(doc["emissions"])


def test_jobs_give_the_same_table(run_cli, scene):
    one, three = scene / "one.csv", scene / "three.csv"
    assert run_cli([scene / "scene.sigmf-meta", "--detect", "--emissions", one, "--jobs", "1"])[0] == 0
    assert run_cli([scene / "scene.sigmf-meta", "--detect", "--emissions", three, "--jobs", "3"])[0] == 0
    assert one.read_text() == three.read_text()


@pytest.mark.parametrize("argv,message", [
    (["--pfa", "0"], "--pfa"),
    (["--pfa", "nan"], "--pfa"),
    (["--detect-method", "go"], "--detect-method"),
    (["--engine", "specan"], "measurement-grade"),
])
def test_refusals_say_one_line_and_replace_nothing(run_cli, scene, argv, message):
    em = scene / "kept.csv"
    em.write_text("kept\n")
    rc, _, err = run_cli([scene / "scene.sigmf-meta", "--detect", "--emissions", em] + argv)
    assert rc == 2
    assert message in err and err.count("\n") == 1
    assert em.read_text() == "kept\n"


@pytest.fixture(scope="module")
def pulses(tmp_path_factory):
    d = tmp_path_factory.mktemp("zero_span")
    fs, n = 2.048e6, 1_000_000
    rng = np.random.default_rng(4)
    x = ((rng.standard_normal(n) + 1j * rng.standard_normal(n)) * 1e-4 / math.sqrt(2)).astype(np.complex64)
    t = np.arange(n) / fs
    for k in range(200):
        s = 1000 + k * 4096
        x[s:s + 205] += (0.1 * np.exp(2j * np.pi * 300e3 * t[s:s + 205])).astype(np.complex64)
    readers.write_sigmf(str(d / "pulses"), x, fs, 1e9)
    return d


def test_zero_span_reports_the_pulse_train(run_cli, pulses):
    js, trace = pulses / "zs.json", pulses / "zs.csv"
    rc, out, err = run_cli([pulses / "pulses.sigmf-meta", "--zero-span", "1.0003G", "--channel-bw", "800k",
                        "--json", js, "--csv", trace])
    assert rc == 0, err
    doc = json.loads(js.read_text())
    assert len(doc["pulses"]) == 200
    assert doc["pri_s"] == pytest.approx(4096 / 2.048e6, abs=1 / 2.048e6)
    assert doc["peak_level"] == pytest.approx(-20.0, abs=0.05)
    assert doc["duty"] == pytest.approx(205 / 4096, abs=1 / 4096)
    rows = list(csv.reader(trace.read_text().splitlines()))
    assert rows[0] == ["time_s", "level_dBFS"] and len(rows) > 400_000
    rc, _, err = run_cli([pulses / "pulses.sigmf-meta", "--zero-span", "1.0003G"])
    assert rc == 2 and "--channel-bw" in err


def test_gate_reads_the_burst_at_its_level(run_cli, pulses):
    # 205-sample bursts of -20 dBFS every 4096 samples at 2.048 MS/s, a gate
    # on every one; a rect window of about 51 samples fits inside.
    js = pulses / "gated.json"
    start = 1000 / 2.048e6
    gate = f"{start}:{205 / 2.048e6}:{4096 / 2.048e6}"
    rc, out, err = run_cli([pulses / "pulses.sigmf-meta", "--gate", gate, "--rbw", "40k", "--window", "rect", "--json", js])
    assert rc == 0, err
    doc = json.loads(js.read_text())
    assert doc["frames"] >= 200
    assert -20.0 - 4.0 <= max(doc["levels"]) <= -20.0 + 0.05  # a rect window scallops by up to 3.9 dB
    rc, _, err = run_cli([pulses / "pulses.sigmf-meta", "--gate", gate, "--rbw", "1k"])
    assert rc == 2 and "no frame" in err  # a window longer than the burst: said so, in one line
    rc, out, err = run_cli([pulses / "pulses.sigmf-meta", "--gate", "emissions", "--rbw", "40k", "--json", js])
    assert rc == 0, err
    doc = json.loads(js.read_text())
    assert doc["frames"] > 200 and max(doc["levels"]) > -26.0
    rc, _, err = run_cli([pulses / "pulses.sigmf-meta", "--gate", "1:0"])
    assert rc == 2 and "--gate" in err
