"""quenra-specan's measurements on its default engine, the measurement-grade
analyser, through the command line, each against the same quantity computed
in float64 from the synthetic recording (NumPy/SciPy or a closed form)."""

from __future__ import annotations

import io
import json
import math
from pathlib import Path
from typing import Any

import numpy as np
import pytest
import scipy.signal

from quenra.cli import command as cli
from quenra.io import readers

FS = 1.0e6
SECONDS = 1.0
TONE_HZ = 100.3e3        # between the analyser's bins at every setting below
TONE_AMP = 0.1           # -20 dBFS
BAND_HZ = (-180e3, -130e3)  # a 50 kHz band of noise: the OBW truth
NOISE_SIGMA = 1e-4       # white floor


class Scene:
    """The recording's parts, kept in float64 for the truths."""

    def __init__(self) -> None:
        rng = np.random.default_rng(11)
        n = int(SECONDS * FS)
        t = np.arange(n)
        self.tone = TONE_AMP * np.exp(2j * np.pi * TONE_HZ / FS * t)
        self.noise = NOISE_SIGMA * (rng.standard_normal(n) + 1j * rng.standard_normal(n))
        wide = rng.standard_normal(n) + 1j * rng.standard_normal(n)
        lo, hi = BAND_HZ
        taps = scipy.signal.firwin(1023, (hi - lo) / 2, fs=FS) * np.exp(2j * np.pi * (lo + hi) / 2 / FS
                                                                          * np.arange(1023))
        self.band = 0.01 * scipy.signal.lfilter(taps, 1.0, wide)
        self.x = self.tone + self.noise + self.band

    @property
    def density(self) -> float:
        """Realised density of the white floor, power per Hz."""
        return float(np.mean(np.abs(self.noise) ** 2)) / FS

    def band_obw(self, fraction: float) -> tuple[float, float]:
        """OBW of the noise band alone from a fine float64 Welch estimate."""
        f, p = scipy.signal.welch(self.band, FS, window="blackmanharris", nperseg=1 << 14,
                                  return_onesided=False, scaling="spectrum")
        order = np.argsort(f)
        f, p = f[order], p[order]
        c = np.cumsum(p) / p.sum()
        tail = (1 - fraction) / 2
        return float(np.interp(tail, c, f)), float(np.interp(1 - tail, c, f))


@pytest.fixture(scope="module")
def scene() -> Scene:
    return Scene()


@pytest.fixture(scope="module")
def recording(scene: Scene, tmp_path_factory: pytest.TempPathFactory) -> Path:
    base = tmp_path_factory.mktemp("rec") / "scene"
    readers.write_sigmf(str(base), scene.x.astype(np.complex64), FS, 0.0)
    return Path(str(base) + ".sigmf-meta")


def run_json(recording: Path, tmp_path: Path, *argv: Any) -> dict[str, Any]:
    out, err = io.StringIO(), io.StringIO()
    path = tmp_path / "r.json"
    rc = cli.main([str(recording), "--quiet", "--no-plots", "--json", str(path), *map(str, argv)],
                  stdout=out, stderr=err)
    assert rc == 0, err.getvalue()
    doc: dict[str, Any] = json.loads(path.read_text())
    doc["_text"] = out.getvalue()
    return doc


def db(p: float) -> float:
    return 10 * math.log10(p)


# (trace, detector, points, navg): the statistic each noise marker must undo.
NOISE_CASES = [
    ("average", None, None, 1),          # the defaults: power mean, one bin per point
    ("logaverage", None, None, 1),       # -2.51 dB to undo
    ("logaverage", None, None, 4),       # 4 overlapping frames a value: 3.70 independent
    ("logaverage", "rms", 201, 1),       # 5 correlated bins a point
    ("average", "sample", 201, 1),
]


@pytest.mark.parametrize("trace,detector,points,navg", NOISE_CASES)
def test_noise_marker_reads_the_true_density_within_a_tenth_of_a_db(recording, scene, tmp_path, trace, detector,
                                                                    points, navg):
    argv: list[Any] = ["--span", "500k", "--rbw", "2k", "--trace", trace, "--navg", navg,
                       "--noise-marker=-60k", "--noise-marker", "200k", "--noise-width", "60k"]
    if detector:
        argv += ["--detector", detector]
    if points:
        argv += ["--points", points]
    doc = run_json(recording, tmp_path, *argv)
    truth = db(scene.density)
    for m in doc["noise_markers"]:
        assert m["corrected"] is True
        assert m["density_db_hz"] == pytest.approx(truth, abs=0.1), (m, truth)
    # The median floor over the whole band (the tone and the noise band are a few per cent of it).
    assert doc["summary"]["noise_density_db_hz"] == pytest.approx(truth, abs=0.15)


def test_noise_marker_says_when_it_cannot_correct(recording, tmp_path):
    doc = run_json(recording, tmp_path, "--span", "500k", "--rbw", "2k", "--points", "101",
                   "--noise-marker=-60k")
    m = doc["noise_markers"][0]
    assert m["corrected"] is False and "peak detector" in m["uncorrected_reason"]
    assert "not corrected" in doc["_text"]


def test_channel_power_acpr_and_snr_against_the_signal(recording, scene, tmp_path):
    doc = run_json(recording, tmp_path, "--span", "500k", "--rbw", "2k", "--channel-center", "100k",
                   "--channel-bw", "20k", "--acp-offset", "30k", "--acp-offset", "60k", "--acp-bw", "20k",
                   "--acp-bw", "10k")
    noise = scene.density
    # A window's bins integrate a tone to its power (Parseval), whatever the scalloping.
    main_truth = TONE_AMP**2 + noise * 20e3
    assert doc["channel"]["power_db"] == pytest.approx(db(main_truth), abs=0.05)
    chans = {c["name"]: c for c in doc["acpr"]}
    assert len(chans) == 5
    for c in doc["acpr"][1:]:
        truth = noise * c["bandwidth_hz"]
        assert c["power_db"] == pytest.approx(db(truth), abs=0.15), c
        assert c["dbc"] == pytest.approx(db(truth) - db(main_truth), abs=0.15), c
    assert doc["channel"]["snr_db"] == pytest.approx(db(TONE_AMP**2) - db(noise * 20e3), abs=0.3)


def test_markers_and_the_carrier_level_on_the_flat_top(recording, tmp_path):
    """Peak, next peak and a marker at a frequency; the flat-top reads the tone
    between bins within 0.05 dB (Blackman-Harris scallops)."""
    doc = run_json(recording, tmp_path, "--span", "500k", "--rbw", "2k", "--window", "flattop",
                   "--marker", "100.3k", "--next-peaks", "1", "--excursion", "20")
    peak = doc["markers"][0]
    assert peak["level_db"] == pytest.approx(db(TONE_AMP**2), abs=0.05)
    assert peak["freq_hz"] == pytest.approx(TONE_HZ, abs=doc["settings"]["bin_hz"] / 2)
    m1 = next(m for m in doc["markers"] if m["name"] == "M1")
    assert m1["level_db"] == pytest.approx(db(TONE_AMP**2), abs=0.05)
    assert m1["delta_hz"] == pytest.approx(TONE_HZ - peak["freq_hz"])
    assert m1["delta_db"] == pytest.approx(m1["level_db"] - peak["level_db"])


def test_obw_of_a_noise_band_matches_a_float64_welch(recording, scene, tmp_path):
    lo_t, hi_t = scene.band_obw(0.99)
    doc = run_json(recording, tmp_path, "--span", "500k", "--rbw", "1k", "--channel-center=-155k",
                   "--channel-bw", "70k")
    obw = doc["channel"]["obw"]
    # Within an RBW at each edge: both estimates smear the edge by their resolution.
    assert obw["lower_hz"] == pytest.approx(lo_t, abs=1.5e3)
    assert obw["upper_hz"] == pytest.approx(hi_t, abs=1.5e3)


MASK = "reference,carrier\nfrequency,absolute\n-240k,50k,{limit},{limit}\n150k,240k,{limit},{limit}\n"


@pytest.mark.parametrize("window", ["flattop", "blackman-harris"])
def test_carrier_referenced_mask_on_the_default_engine(recording, tmp_path, window):
    """A limit 10 dB under the carrier passes, 80 dB under fails (the noise
    band reads about 44 dB under it); the reference is the carrier as the
    peak marker reads it, its true level on the flat-top."""
    mask = tmp_path / "m.csv"
    peak = run_json(recording, tmp_path, "--span", "500k", "--rbw", "2k", "--window", window)["markers"][0]
    worst = None
    for limit, passed in ((-10.0, True), (-80.0, False)):
        mask.write_text(MASK.format(limit=limit))
        out, err = io.StringIO(), io.StringIO()
        path = tmp_path / "m.json"
        rc = cli.main([str(recording), "--quiet", "--no-plots", "--span", "500k", "--rbw", "2k", "--window",
                       window, "--mask", str(mask), "--json", str(path)], stdout=out, stderr=err)
        assert rc == (0 if passed else 1), err.getvalue()
        verdict = json.loads(path.read_text())["masks"][0]
        assert verdict["pass"] is passed
        assert verdict["reference_db"] == pytest.approx(peak["level_db"], abs=1e-9)
        worst = verdict
    if window == "flattop":
        assert worst is not None and worst["reference_db"] == pytest.approx(db(TONE_AMP**2), abs=0.05)


def test_narrow_span_floor_reads_the_true_density(recording, scene, tmp_path):
    """--span 200k --rbw 2k at 1 MS/s: the original core reads this floor about
    15 dB high; the analyser's floor, median and noise marker, read the truth."""
    doc = run_json(recording, tmp_path, "--span", "200k", "--rbw", "2k", "--noise-marker=-50k")
    truth = db(scene.density)
    assert doc["settings"]["rbw_hz"] == pytest.approx(2e3, rel=0.005)
    assert doc["summary"]["noise_density_db_hz"] == pytest.approx(truth, abs=0.15)
    assert doc["noise_markers"][0]["density_db_hz"] == pytest.approx(truth, abs=0.1)
    # The floor per RBW, as the text's noise floor line gives it (median bin, dB per RBW).
    assert doc["summary"]["noise_floor_db"] == pytest.approx(truth + db(doc["settings"]["rbw_hz"]), abs=1.8)
