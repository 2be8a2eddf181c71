"""quenra-specan's measurement options: markers, channels, masks (exit 1 on a
failure, 2 on bad input), the JSON document and SigMF annotations."""

from __future__ import annotations

import io
import json
import math
import os
from pathlib import Path

import numpy as np
import pytest

from quenra.cli import command as cli
from quenra.io import readers

FS = 1.0e6
TONE_HZ = 100e3
TONE_DB = -20.0
NOISE_DB_HZ = -110.0


def run(argv: list) -> tuple[int, str, str]:
    out, err = io.StringIO(), io.StringIO()
    rc = cli.main([str(a) for a in argv], stdout=out, stderr=err)
    return rc, out.getvalue(), err.getvalue()


@pytest.fixture(scope="module")
def recording(tmp_path_factory: pytest.TempPathFactory) -> Path:
    """A -20 dBFS tone at +100 kHz over -110 dBFS/Hz of white noise, 0.5 s."""
    rng = np.random.default_rng(1)
    n = int(0.5 * FS)
    sigma = math.sqrt(10 ** (NOISE_DB_HZ / 10) * FS / 2)
    x = (10 ** (TONE_DB / 20) * np.exp(2j * np.pi * TONE_HZ / FS * np.arange(n))
         + sigma * (rng.standard_normal(n) + 1j * rng.standard_normal(n)))
    base = tmp_path_factory.mktemp("rec") / "cap"
    readers.write_sigmf(str(base), x, FS, 0.0)
    return Path(str(base) + ".sigmf-meta")


# 500 kHz of span decimates by 0.64 and puts the tone on a bin.
COMMON = ["--span", "500k", "--rbw", "2k", "--quiet", "--no-plots"]


def test_json_holds_every_result_with_units_and_matches_the_known_signal(recording, tmp_path):
    out = tmp_path / "r.json"
    rc, text, err = run([recording, *COMMON, "--marker", "100k", "--noise-marker=-200k", "--next-peaks", "1",
                         "--channel-bw", "20k", "--channel-center", "100k", "--acp-offset", "30k",
                         "--obw-xdb", "20", "--json", out])
    assert rc == 0, err
    doc = json.loads(out.read_text())
    assert doc["format"] == "quenra-specan results" and doc["units"]["level"] == "dBFS"
    assert doc["settings"]["rbw_hz"] > 0 and doc["settings"]["fs_hz"] == FS
    assert doc["markers"][0]["name"] == "peak"
    assert doc["markers"][0]["freq_hz"] == pytest.approx(TONE_HZ, abs=doc["settings"]["bin_hz"])
    m1 = next(m for m in doc["markers"] if m["name"] == "M1")
    assert m1["delta_hz"] == pytest.approx(TONE_HZ - doc["markers"][0]["freq_hz"])
    # A noise marker reads the density the noise was made with.
    assert doc["noise_markers"][0]["density_db_hz"] == pytest.approx(NOISE_DB_HZ, abs=0.3)
    assert doc["summary"]["noise_density_db_hz"] == pytest.approx(NOISE_DB_HZ, abs=0.3)
    # The channel holds the tone; each neighbour holds 20 kHz of noise.
    assert doc["channel"]["power_db"] == pytest.approx(TONE_DB, abs=0.1)
    lower = doc["acpr"][1]
    assert lower["power_db"] == pytest.approx(NOISE_DB_HZ + 10 * math.log10(20e3), abs=0.5)
    assert lower["dbc"] == pytest.approx(lower["power_db"] - doc["acpr"][0]["power_db"])
    assert doc["channel"]["snr_db"] == pytest.approx(TONE_DB - (NOISE_DB_HZ + 10 * math.log10(20e3)), abs=0.5)
    assert doc["masks"] == [] and doc["pass"] is True
    assert "Channel power" in text and "ACPR" in text
    assert not [p for p in os.listdir(tmp_path) if p.endswith(".tmp")]


MASK = "reference,carrier\nfrequency,absolute\n-240k,50k,{limit},{limit}\n150k,240k,{limit},{limit}\n"


@pytest.mark.parametrize("limit,rc_want", [(-50, 0), (-65, 1)])
def test_mask_verdict_sets_the_exit_status_and_is_drawn(recording, tmp_path, limit, rc_want):
    mask = tmp_path / "m.csv"
    mask.write_text(MASK.format(limit=limit))
    out = tmp_path / "r.json"
    # The flat-top: the carrier lies between bins here, and its highest bin
    # reads its level within 0.1 dB (Blackman-Harris's would read 0.5 dB low).
    rc, text, err = run([recording, "--span", "500k", "--rbw", "2k", "--quiet", "--out", tmp_path,
                         "--mask", mask, "--json", out, "--window", "flattop"])
    assert rc == rc_want, err
    verdict = json.loads(out.read_text())["masks"][0]
    assert verdict["pass"] is (rc_want == 0)
    # The noise floor per RBW bin sits near -110 + 10 log10(2k) = -77 dBFS, 57 dB under the carrier.
    assert verdict["reference_db"] == pytest.approx(TONE_DB, abs=0.1)
    assert ("PASS" if rc_want == 0 else "FAIL") in text
    assert (tmp_path / "cap_spectrum.png").stat().st_size > 0


@pytest.mark.parametrize("text,message", [
    ("0,500k,-50,-50\n", r"m\.csv:1: segment 0 \.\. 500000 Hz lies outside the span"),
    ("0,100k,-50,-50\n50k,200k,-50,-50\n", r"m\.csv:2: .*overlaps"),
    ("# empty\n", r"the mask has no segments"),
])
def test_bad_masks_exit_2_naming_the_line(recording, tmp_path, text, message):
    mask = tmp_path / "m.csv"
    mask.write_text(text)
    rc, _, err = run([recording, *COMMON, "--mask", mask])
    assert rc == 2
    assert len(err.strip().splitlines()) == 1
    import re

    assert re.search(message, err), err


@pytest.mark.parametrize("argv,message", [
    (["--marker", "300k"], "--marker 300000 Hz lies outside the displayed span"),
    (["--channel-bw", "2M"], "reaches outside the displayed span"),
    (["--acp-offset", "30k"], "--acp-offset needs --channel-bw"),
    (["--channel-bw", "20k", "--acp-offset", "245k"], "adjacent channel"),
    (["--json", "/nonexistent/dir/r.json"], "no directory"),
])
def test_channels_and_markers_outside_the_span_exit_2(recording, argv, message):
    rc, _, err = run([recording, *COMMON, *argv])
    assert rc == 2 and message in err, err


def test_annotate_writes_a_new_metadata_file_and_never_overwrites(recording):
    before = recording.read_bytes()
    rc, text, err = run([recording, *COMMON, "--annotate"])
    assert rc == 0, err
    first = recording.with_name("cap.annotated.sigmf-meta")
    meta = json.loads(first.read_text())
    assert recording.read_bytes() == before
    assert meta["global"]["core:dataset"] == "cap.sigmf-data"
    ann = meta["annotations"]
    assert len(ann) >= 1
    a = ann[0]
    assert a["core:freq_lower_edge"] < TONE_HZ < a["core:freq_upper_edge"]
    assert a["core:sample_start"] >= 0 and a["core:sample_count"] > 0
    assert a["quenra:snr_db"] > 40 and a["core:label"]
    rc, _, _ = run([recording, *COMMON, "--annotate"])
    assert rc == 0
    assert recording.with_name("cap.annotated-1.sigmf-meta").exists()
    assert json.loads(first.read_text()) == meta
    import sigmf.validate

    sigmf.validate.validate(meta)


def test_annotate_refuses_stdin(recording):
    rc, _, err = run(["-", "--format", "cf32", "--fs", "1M", "--annotate"])
    assert rc == 2 and "--annotate needs a recording file" in err


def test_channel_list_reports_each_channel(recording, tmp_path):
    chans = tmp_path / "c.csv"
    chans.write_text("tone,100k,20k\nquiet,-100k,20k\n")
    out = tmp_path / "r.json"
    rc, text, err = run([recording, *COMMON, "--channels", chans, "--json", out])
    assert rc == 0, err
    doc = json.loads(out.read_text())["channels"]
    assert doc[0]["name"] == "tone" and doc[0]["power_db"] == pytest.approx(TONE_DB, abs=0.1)
    assert doc[1]["power_db"] == pytest.approx(NOISE_DB_HZ + 10 * math.log10(20e3), abs=0.3)
    chans.write_text("tone,100k,20k\nedge,245k,20k\n")
    rc, _, err = run([recording, *COMMON, "--channels", chans])
    assert rc == 2 and "c.csv:2: channel 'edge'" in err
