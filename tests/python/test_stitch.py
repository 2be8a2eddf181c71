"""Wideband stitching on synthetic hops: a flat floor stays flat across the
joins, DC spikes are masked, a tone in an overlap reads its power."""

from __future__ import annotations

import math

import numpy as np
import pytest
import scipy.signal

from quenra import stitch

FS = 1.0e6
RBW = 2e3
DENSITY = 1e-9          # per Hz: -90 dB/Hz
CENTRES = [100e6, 100.6e6, 101.2e6, 101.8e6]
TONE_HZ = 100.95e6      # in the overlap of hops 1 and 2 (100.9 .. 101.0 MHz)
TONE_POWER = 1e-4


def hop_samples(centre: float, rng: np.random.Generator, seconds: float = 1.5) -> np.ndarray:
    """Noise of DENSITY through an anti-alias filter that rolls off beyond
    +-0.36 fs, a DC offset, and the tone where it falls in the band."""
    n = int(seconds * FS)
    sigma = math.sqrt(DENSITY * FS / 2)
    x = sigma * (rng.standard_normal(n) + 1j * rng.standard_normal(n))
    sos = scipy.signal.butter(12, 0.9, output="sos")  # -3 dB at 450 kHz, flat to 0.02 dB at 350 kHz
    x = scipy.signal.sosfilt(sos, x)
    x += 0.01  # DC offset: a -40 dB spike at every hop's centre
    if abs(TONE_HZ - centre) < 0.45 * FS:
        x += math.sqrt(TONE_POWER) * np.exp(2j * np.pi * (TONE_HZ - centre) / FS * np.arange(n))
    return x.astype(np.complex64)


@pytest.fixture(scope="module")
def stitched() -> stitch.StitchedSpectrum:
    rng = np.random.default_rng(4)
    hops = [stitch.Hop([hop_samples(c, rng)], FS, c, f"2026-01-01T00:00:0{k}Z", f"hop {k}")
            for k, c in enumerate(CENTRES)]
    return stitch.stitch(hops, RBW, usable=0.7)


def test_floor_is_flat_across_every_join_within_a_tenth_of_a_db(stitched):
    f, d = stitched.freqs_hz, stitched.density_db_hz
    assert np.all(np.diff(f) == pytest.approx(RBW / 2))
    true_db = 10 * math.log10(DENSITY)
    tone = np.abs(f - TONE_HZ) < 10 * RBW
    joins = [(a + b) / 2 for a, b in zip(CENTRES[:-1], CENTRES[1:])]  # 50 kHz into each overlap
    for j in joins:
        for lo, hi in ((j - 60e3, j - 30e3), (j - 15e3, j + 15e3), (j + 30e3, j + 60e3)):
            sel = (f >= lo) & (f <= hi) & ~tone
            mean_db = 10 * np.log10(np.mean(10 ** (d[sel] / 10)))
            assert mean_db == pytest.approx(true_db, abs=0.1), (j, lo, hi)
    # And away from the joins: the whole floor, tone and DC aside.
    sel = ~tone & np.isfinite(d)
    assert 10 * np.log10(np.mean(10 ** (d[sel] / 10))) == pytest.approx(true_db, abs=0.05)


def test_dc_of_each_hop_is_masked_and_the_band_edges_cropped(stitched):
    f, d = stitched.freqs_hz, stitched.density_db_hz
    for c in CENTRES[1:-1]:
        near = np.abs(f - c) < 10 * RBW
        assert np.nanmax(d[near]) < 10 * math.log10(DENSITY) + 1.5  # no -40 dB spike, only floor
    assert f[0] == pytest.approx(CENTRES[0] - 0.35 * FS)
    assert f[-1] == pytest.approx(CENTRES[-1] + 0.35 * FS, abs=RBW)
    # The outermost hops' centres are covered by no other hop: masked, so NaN.
    assert np.isnan(d[np.argmin(np.abs(f - CENTRES[0]))])
    assert stitched.coverage.max() == 2
    assert [h.timestamp for h in stitched.hops] == [f"2026-01-01T00:00:0{k}Z" for k in range(4)]
    assert all(h.enbw_hz == pytest.approx(RBW, rel=0.01) for h in stitched.hops)


def test_tone_in_an_overlap_reads_its_power(stitched):
    f, level = stitched.freqs_hz, stitched.level_db
    near = np.abs(f - TONE_HZ) < 5 * RBW
    assert np.nanmax(level[near]) == pytest.approx(10 * math.log10(TONE_POWER), abs=0.1)


def test_bad_parameters_are_refused():
    hop = stitch.Hop([np.zeros(4096, np.complex64)], FS, 0.0)
    with pytest.raises(ValueError, match="no hops"):
        stitch.stitch([], RBW)
    with pytest.raises(ValueError, match="usable"):
        stitch.stitch([hop], RBW, usable=1.5)
    with pytest.raises(ValueError, match="shorter than one"):
        stitch.stitch([stitch.Hop([np.zeros(10, np.complex64)], FS, 0.0)], RBW)
    with pytest.raises(ValueError, match="DC mask"):
        stitch.stitch([hop], RBW, dc_width_hz=2 * FS)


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

    from quenra import cli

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


class _AnalyserDouble:
    """Stands in for quenra.SpectrumAnalyser (its documented interface: frames
    in dBFS per bin, `frequencies` relative to the centre, realised ENBW in
    `rbw`), computed with the NumPy engine's window."""

    def __init__(self, fs, *, rbw, window, detector, trace, unit):
        assert (window, trace, unit) == ("blackman-harris", "write", "dbfs")
        self.n = int(math.ceil(stitch.BLACKMAN_HARRIS_ENBW_BINS * fs / rbw))
        self.w = scipy.signal.get_window("blackmanharris", self.n, fftbins=True)
        self.fs, self.closed, self.pending = fs, False, np.empty(0, np.complex64)
        self.frequencies = np.fft.fftshift(np.fft.fftfreq(self.n, 1 / fs))
        self.rbw = fs * np.sum(self.w**2) / self.w.sum() ** 2

    def execute(self, x):
        buf = np.concatenate((self.pending, x))
        k = buf.size // self.n
        self.pending = buf[k * self.n:]
        segs = buf[: k * self.n].reshape(k, self.n) * self.w
        p = np.abs(np.fft.fftshift(np.fft.fft(segs, axis=1), axes=1)) ** 2 / self.w.sum() ** 2
        return (10 * np.log10(p)).astype(np.float32)

    def close(self):
        self.closed = True


def test_analyser_engine_follows_the_analyser_interface(monkeypatch):
    monkeypatch.setattr(stitch, "_analyser_class", lambda: _AnalyserDouble)
    rng = np.random.default_rng(8)
    hops = [stitch.Hop([hop_samples(c, rng, seconds=0.5)], FS, c) for c in CENTRES[:2]]
    s = stitch.stitch(hops, RBW, usable=0.7, engine=stitch.analyser_engine)
    sel = np.isfinite(s.density_db_hz) & (np.abs(s.freqs_hz - TONE_HZ) > 10 * RBW)
    assert 10 * np.log10(np.mean(10 ** (s.density_db_hz[sel] / 10))) == pytest.approx(10 * math.log10(DENSITY), abs=0.1)
    monkeypatch.setattr(stitch, "_analyser_class", lambda: (_ for _ in ()).throw(ImportError()))
    with pytest.raises(ValueError, match="no quenra.SpectrumAnalyser"):
        stitch.stitch(hops, RBW, engine=stitch.analyser_engine)


def test_cli_stitches_raw_hops_given_their_centres(tmp_path):
    import io
    import json

    from quenra import cli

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
