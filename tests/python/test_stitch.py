"""Wideband stitching on synthetic hops through quenra.SpectrumAnalyser: a flat
floor stays flat across the joins, DC spikes are masked, overlaps blend in
power, a tone in an overlap reads its power. The truth is the hops' own
density in float64 (the anti-alias filter's response from SciPy) and the
tone's closed-form power."""

from __future__ import annotations

import math

import numpy as np
import pytest
import scipy.signal

from quenra import SpectrumAnalyser
from quenra.runs import stitch

FS = 1.0e6
RBW = 2e3
DENSITY = 1e-9          # per Hz: -90 dB/Hz
CENTRES = [100e6, 100.6e6, 101.2e6, 101.8e6]
USABLE = 0.7            # hops cover centre +- 350 kHz: neighbours overlap by 100 kHz
TONE_HZ = 100.9123e6    # in the overlap of hops 1 and 2 (100.85 .. 100.95 MHz), between analyser points
TONE_POWER = 1e-4
SOS = scipy.signal.butter(12, 0.9, output="sos")  # -3 dB at 450 kHz, flat to 0.02 dB at 350 kHz


def hop_samples(center: float, rng: np.random.Generator, seconds: float = 1.5, fs: float = FS,
                gain: float = 1.0, tone_hz: float = TONE_HZ) -> np.ndarray:
    """Noise of DENSITY * gain through an anti-alias filter that rolls off
    beyond +-0.36 fs, a DC offset, and the tone where it falls in the band."""
    n = int(seconds * fs)
    sigma = math.sqrt(gain * DENSITY * fs / 2)
    x = sigma * (rng.standard_normal(n) + 1j * rng.standard_normal(n))
    x = scipy.signal.sosfilt(SOS, x)
    x += 0.01  # DC offset: a -40 dB spike at every hop's centre
    if abs(tone_hz - center) < 0.45 * fs:
        x += math.sqrt(TONE_POWER) * np.exp(2j * np.pi * (tone_hz - center) / fs * np.arange(n))
    return x.astype(np.complex64)


def true_density(f_abs: np.ndarray, center: float, fs: float = FS, gain: float = 1.0) -> np.ndarray:
    """The density hop_samples puts at absolute frequencies f_abs, float64."""
    _, h = scipy.signal.sosfreqz(SOS, worN=np.asarray(f_abs, np.float64) - center, fs=fs)
    return gain * DENSITY * np.abs(h) ** 2


def raised_cosine_weight(f: np.ndarray, lo: float, hi: float) -> np.ndarray:
    """A hop's blending weight: 0 outside [lo, hi], rising over a tenth of the band."""
    edge = np.clip(np.minimum(f - lo, hi - f) / ((hi - lo) / 10), 0.0, 1.0)
    return np.where((f >= lo) & (f <= hi), 0.5 - 0.5 * np.cos(np.pi * edge), 0.0)


def mean_db(values_db: np.ndarray) -> float:
    return float(10 * np.log10(np.mean(10 ** (values_db / 10))))


@pytest.fixture(scope="module")
def stitched() -> stitch.StitchedSpectrum:
    rng = np.random.default_rng(4)
    hops = [stitch.Hop([hop_samples(c, rng)], FS, c, f"2026-01-01T00:00:0{k}Z", f"hop {k}")
            for k, c in enumerate(CENTRES)]
    return stitch.stitch(hops, RBW, usable=USABLE)


def test_floor_is_flat_across_every_join_within_a_tenth_of_a_db(stitched):
    f, d = stitched.freqs_hz, stitched.density_db_hz
    assert np.all(np.diff(f) == pytest.approx(RBW / 4))
    tone = np.abs(f - TONE_HZ) < 10 * RBW
    joins = [(a + b) / 2 for a, b in zip(CENTRES[:-1], CENTRES[1:])]  # 50 kHz into each overlap
    for j in joins:
        for lo, hi in ((j - 60e3, j - 30e3), (j - 15e3, j + 15e3), (j + 30e3, j + 60e3)):
            sel = (f >= lo) & (f <= hi) & ~tone
            truth = 10 * math.log10(DENSITY)  # the filter is flat to 0.02 dB over every used band
            assert mean_db(d[sel]) == pytest.approx(truth, abs=0.1), (j, lo, hi)
    # And the whole floor, tone and DC aside.
    sel = ~tone & np.isfinite(d)
    assert mean_db(d[sel]) == pytest.approx(10 * math.log10(DENSITY), abs=0.05)


def test_hops_at_different_rates_agree_across_their_join():
    """The realised ENBW is divided out per hop: a 1 MS/s and a 2 MS/s hop of
    one density meet without a step."""
    rng = np.random.default_rng(5)
    hops = [stitch.Hop([hop_samples(100e6, rng, 1.0)], FS, 100e6, name="1 MS/s"),
            stitch.Hop([hop_samples(100.9e6, rng, 1.0, fs=2 * FS)], 2 * FS, 100.9e6, name="2 MS/s")]
    s = stitch.stitch(hops, RBW, usable=USABLE)
    assert [h.enbw_hz for h in s.hops] == pytest.approx([RBW, RBW], rel=0.005)
    f, d = s.freqs_hz, s.density_db_hz
    for lo, hi in ((100.2e6, 100.3e6), (100.3e6, 100.35e6), (100.4e6, 100.5e6)):
        sel = (f >= lo) & (f <= hi) & (np.abs(f - TONE_HZ) > 10 * RBW)
        assert mean_db(d[sel]) == pytest.approx(10 * math.log10(DENSITY), abs=0.1), (lo, hi)


def test_overlaps_blend_in_power():
    """Two hops whose floors differ by 6 dB: in their overlap the stitched
    density is the weighted mean of the two densities in power (a mean in dB
    would read up to 0.9 dB lower)."""
    rng = np.random.default_rng(6)
    centers, gains = (100e6, 100.6e6), (1.0, 4.0)
    hops = [stitch.Hop([hop_samples(c, rng, 3.0, gain=g)], FS, c) for c, g in zip(centers, gains)]
    s = stitch.stitch(hops, RBW, usable=USABLE)
    f, d = s.freqs_hz, s.density_db_hz
    w = [raised_cosine_weight(f, c - USABLE * FS / 2, c + USABLE * FS / 2) for c in centers]
    dens = [true_density(f, c, gain=g) for c, g in zip(centers, gains)]
    overlap = (f > 100.26e6) & (f < 100.34e6) & (np.abs(f - TONE_HZ) > 10 * RBW)
    truth = np.full(f.size, np.nan)
    truth[overlap] = 10 * np.log10((w[0] * dens[0] + w[1] * dens[1])[overlap] / (w[0] + w[1])[overlap])
    # In 8 kHz pieces (32 frames' worth of averaging per point): the blend's shape is followed.
    for lo in np.arange(100.26e6, 100.34e6, 8e3):
        sel = overlap & (f >= lo) & (f < lo + 8e3)
        assert mean_db(d[sel]) == pytest.approx(mean_db(truth[sel]), abs=0.1), lo
    assert np.ptp(truth[overlap]) > 4  # the blend does cross from one floor to the other


def test_dc_of_each_hop_is_masked_and_the_band_edges_cropped(stitched):
    f, d = stitched.freqs_hz, stitched.density_db_hz
    for c in CENTRES:
        near = np.abs(f - c) < 10 * RBW
        assert np.nanmax(d[near]) < 10 * math.log10(DENSITY) + 1.0  # no -40 dB spike, only floor
        # Each hop's centre is covered by no other hop here: masked, so NaN.
        masked = np.abs(f - c) < 3 * RBW
        assert np.isnan(d[masked]).all() and masked.sum() >= 11
    assert f[0] == pytest.approx(CENTRES[0] - USABLE * FS / 2)
    assert f[-1] == pytest.approx(CENTRES[-1] + USABLE * FS / 2, abs=RBW)
    assert stitched.coverage.max() == 2
    assert [h.timestamp for h in stitched.hops] == [f"2026-01-01T00:00:0{k}Z" for k in range(4)]
    assert all(h.enbw_hz == pytest.approx(RBW, rel=0.005) for h in stitched.hops)


def test_each_hop_contributes_the_band_the_analyser_realises(stitched):
    """The crop is the analyser's own display for the usable span, not a
    fraction computed beside it."""
    sa = SpectrumAnalyser(FS, span=USABLE * FS, rbw=RBW, window=stitch.DEFAULT_WINDOW)
    for h in stitched.hops:
        assert (h.lower_hz, h.upper_hz) == (h.center_hz + sa.frequencies[0], h.center_hz + sa.frequencies[-1])
        assert h.enbw_hz == sa.rbw


def test_tone_in_an_overlap_reads_its_power(stitched):
    f, level = stitched.freqs_hz, stitched.level_db
    near = np.abs(f - TONE_HZ) < 5 * RBW
    # The floor adds its power in one RBW on average.
    truth = 10 * math.log10(TONE_POWER + DENSITY * RBW)
    assert np.nanmax(level[near]) == pytest.approx(truth, abs=0.1)
    assert stitched.coverage[np.argmin(np.abs(f - TONE_HZ))] == 2


@pytest.mark.parametrize("offset_hz", [0.0, 130.0, 260.0, 390.0, 520.0, 777.0])
def test_tone_reads_its_power_wherever_it_falls_between_points(offset_hz):
    """Across a grid step and an analyser point spacing (500 and 521 Hz): the
    flat-top's peak is met within 0.1 dB (Blackman-Harris would lose up to
    0.7 dB here). A quiet floor keeps the tone-noise cross term negligible."""
    rng = np.random.default_rng(7)
    tone = 100.9e6 + offset_hz
    hops = [stitch.Hop([hop_samples(c, rng, 0.3, gain=1e-3, tone_hz=tone)], FS, c) for c in CENTRES[1:3]]
    s = stitch.stitch(hops, RBW, usable=USABLE)
    near = np.abs(s.freqs_hz - tone) < 5 * RBW
    truth = 10 * math.log10(TONE_POWER + 1e-3 * DENSITY * RBW)
    assert np.nanmax(s.level_db[near]) == pytest.approx(truth, abs=0.1)


def test_bad_parameters_are_refused():
    hop = stitch.Hop([np.zeros(65536, np.complex64)], FS, 0.0, name="h")
    with pytest.raises(ValueError, match="no hops"):
        stitch.stitch([], RBW)
    with pytest.raises(ValueError, match="usable"):
        stitch.stitch([hop], RBW, usable=1.5)
    with pytest.raises(ValueError, match="^short: the recording is shorter than one analyser frame"):
        stitch.stitch([stitch.Hop([np.zeros(10, np.complex64)], FS, 0.0, name="short")], RBW)
    with pytest.raises(ValueError, match="DC mask"):
        stitch.stitch([hop], RBW, dc_width_hz=2 * FS)
    with pytest.raises(ValueError, match="^h: rbw"):  # the analyser's own reason, naming the hop
        stitch.stitch([hop], 0.2 * FS)
    with pytest.raises(ValueError, match="centre frequency must be finite"):
        stitch.stitch([stitch.Hop(hop.chunks, FS, math.nan, name="h")], RBW)


def _multi_capture(tmp_path, rng) -> str:
    """A SigMF recording of three captures at 100, 100.6 and 101.2 MHz."""
    import json

    parts = [hop_samples(c, rng, seconds=0.4) for c in CENTRES[:3]]
    data = np.concatenate(parts).astype(np.complex64)
    (tmp_path / "hops.sigmf-data").write_bytes(data.tobytes())
    caps, start = [], 0
    for k, (c, p) in enumerate(zip(CENTRES, parts)):
        caps.append({"core:sample_start": start, "core:frequency": c, "core:datetime": f"2026-01-01T00:00:0{k}Z"})
        start += p.size
    meta = {"global": {"core:datatype": "cf32_le", "core:sample_rate": FS, "core:version": "1.2.0"},
            "captures": caps, "annotations": []}
    (tmp_path / "hops.sigmf-meta").write_text(json.dumps(meta))
    return str(tmp_path / "hops.sigmf-meta")


def test_cli_stitches_the_captures_of_a_recording(tmp_path):
    import io
    import json

    from quenra.cli import command as cli

    path = _multi_capture(tmp_path, np.random.default_rng(9))
    out, err = io.StringIO(), io.StringIO()
    rc = cli.main([path, "--stitch", "--rbw", "2k", "--usable", "0.7", "--out", str(tmp_path),
                   "--json", str(tmp_path / "s.json"), "--csv", str(tmp_path / "s.csv")], stdout=out, stderr=err)
    assert rc == 0, err.getvalue()
    doc = json.loads((tmp_path / "s.json").read_text())
    assert [h["centre_hz"] for h in doc["hops"]] == CENTRES[:3]
    assert [h["timestamp"] for h in doc["hops"]] == [f"2026-01-01T00:00:0{k}Z" for k in range(3)]
    assert doc["summary"]["noise_density_db_hz"] == pytest.approx(10 * math.log10(DENSITY), abs=0.2)
    assert doc["stitch"]["start_hz"] == pytest.approx(CENTRES[0] - 0.35 * FS)
    assert (tmp_path / "hops_stitched.png").stat().st_size > 0
    assert (tmp_path / "s.csv").read_text().startswith("freq_hz,level_db,density_db_hz\n")
    rc = cli.main([path, "--hop", path, "--rbw", "2k"], stdout=io.StringIO(), stderr=err)
    assert rc == 2 and "--hop adds a recording to --stitch" in err.getvalue()


def test_cli_stitches_raw_hops_given_their_centres(tmp_path):
    import io
    import json

    from quenra.cli import command as cli

    rng = np.random.default_rng(12)
    names = []
    for k, c in enumerate(CENTRES[:2]):
        p = tmp_path / f"h{k}.cf32"
        p.write_bytes(hop_samples(c, rng, seconds=0.4).tobytes())
        names.append(str(p))
    err = io.StringIO()
    rc = cli.main([names[0], "--fs", "1M", "--src-center", "100M", "--stitch", "--hop", f"{names[1]}@100.6M",
                   "--rbw", "2k", "--usable", "0.7", "--no-plots", "--json", str(tmp_path / "s.json")],
                  stdout=io.StringIO(), stderr=err)
    assert rc == 0, err.getvalue()
    doc = json.loads((tmp_path / "s.json").read_text())
    assert [h["centre_hz"] for h in doc["hops"]] == CENTRES[:2]
    assert doc["summary"]["noise_density_db_hz"] == pytest.approx(10 * math.log10(DENSITY), abs=0.2)
    rc = cli.main([names[0], "--fs", "1M", "--src-center", "100M", "--stitch", "--hop", names[1], "--rbw", "2k",
                   "--no-plots"], stdout=io.StringIO(), stderr=err)
    assert rc == 2 and "@FREQ" in err.getvalue()


def test_cli_stitch_takes_the_window_and_refuses_the_original_core(tmp_path):
    import io
    import json

    from quenra.cli import command as cli

    path = _multi_capture(tmp_path, np.random.default_rng(13))
    err = io.StringIO()
    rc = cli.main([path, "--stitch", "--rbw", "2k", "--usable", "0.7", "--no-plots", "--window", "blackman-harris",
                   "--json", str(tmp_path / "s.json")], stdout=io.StringIO(), stderr=err)
    assert rc == 0, err.getvalue()
    bh = SpectrumAnalyser(FS, span=USABLE * FS, rbw=RBW, window="blackman-harris")
    assert [h["enbw_hz"] for h in json.loads((tmp_path / "s.json").read_text())["hops"]] == [bh.rbw] * 3
    rc = cli.main([path, "--stitch", "--engine", "specan", "--no-plots"], stdout=io.StringIO(), stderr=err)
    assert rc == 2 and "--engine specan does not apply" in err.getvalue()


def test_cli_stitch_is_costed_as_a_whole_against_max_memory(tmp_path):
    import io
    import resource

    from quenra.cli import command as cli

    names = []
    for k in range(40):                      # 40 hops of 2 MS/s, 1.6 MHz apart: a 64 MHz grid
        p = tmp_path / f"h{k}.cf32"
        np.zeros(4096, np.complex64).tofile(p)
        names.append(f"{p}@{100e6 + 1.6e6 * k:.0f}")
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    err = io.StringIO()
    rc = cli.main([names[0].split("@")[0], "--fs", "2M", "--src-center", "100M", "--stitch",
                   *[a for n in names[1:] for a in ("--hop", n)], "--rbw", "20", "--max-memory", "200M",
                   "--no-plots"], stdout=io.StringIO(), stderr=err)
    assert rc == 2, err.getvalue()
    assert "--rbw 20 needs about" in err.getvalue() and "200 MiB budget" in err.getvalue(), err.getvalue()
    assert "stitched grid" in err.getvalue() and err.getvalue().count("\n") == 1
    grown = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) * 1024
    assert grown < 100 << 20                 # refused before the hops were analysed
