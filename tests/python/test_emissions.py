"""The emission table on synthetic scenes with known emissions, its gap
rule, its exactness across task cuts, the stated probability of intercept,
and its CSV / JSON / SigMF forms."""

from __future__ import annotations

import csv
import io
import json
import math

import numpy as np
import pytest

from quenra.measurements import detection, emissions
from quenra.reports import emission_table
from quenra.runs import detect as detect_run

FS = 1.024e6
SIGMA = 1e-3  # complex noise amplitude (power SIGMA^2)


def noise(n: int, seed: int) -> np.ndarray:
    rng = np.random.default_rng(seed)
    return ((rng.standard_normal(n) + 1j * rng.standard_normal(n)) * (SIGMA / math.sqrt(2))).astype(np.complex64)


def tone(x: np.ndarray, start: int, length: int, freq: float, amp: float) -> None:
    t = np.arange(start, start + length) / FS
    x[start:start + length] += (amp * np.exp(2j * np.pi * freq * t)).astype(np.complex64)


def settings(**kw) -> detect_run.AnalyserSettings:
    return detect_run.AnalyserSettings(fs=FS, rbw=kw.pop("rbw", 8e3), **kw)


def test_gap_rule_joins_cells_within_reach_and_splits_beyond() -> None:
    # Frames 0, 2 (one frame's gap) join; 5 stands alone; bins 10 and 12 join, 15 not.
    frame = np.array([0, 2, 5, 0, 0], np.int64)
    bins = np.array([10, 10, 10, 12, 15], np.int64)
    order = np.lexsort((bins, frame))
    hits = emissions.Hits(frame[order], bins[order], np.ones(5), np.ones(5))
    labels = emissions.group(hits, gap_frames=1, gap_bins=1)
    by_cell = {(int(f), int(b)): int(lab) for f, b, lab in zip(hits.frame, hits.bin, labels)}
    assert by_cell[(0, 10)] == by_cell[(2, 10)] == by_cell[(0, 12)]
    assert len({by_cell[(0, 10)], by_cell[(5, 10)], by_cell[(0, 15)]}) == 3
    assert emissions.group(hits, gap_frames=2, gap_bins=2).max() == 0  # one emission when the gaps are allowed


def _bursts(x: np.ndarray, starts: list[int], length: int, freq: float, amp: float) -> None:
    for s in starts:
        tone(x, s, length, freq, amp)


def test_adsb_like_bursts_found_with_time_frequency_and_repetition() -> None:
    n = 1_500_000
    x = noise(n, 1)
    length = int(120e-6 * FS)  # 120 us bursts, 30 dB over the noise per sample
    pri = 0.0125
    starts = [int((0.01 + k * pri) * FS) for k in range(100)]
    _bursts(x, starts, length, 200e3, SIGMA * 10 ** (30 / 20))
    rows, plan = detect_run.detect(x, settings(src_centre_hz=1090e6))
    # False alarms (about 4 expected: pfa 1e-6 over 4.4e6 cells) are single cells.
    found = [r for r in rows if r.cells > 4]
    assert len(found) == 100
    assert len(rows) - len(found) <= 15
    hop = plan.hop_samples / FS
    window = plan.window_samples / FS
    for r, s in zip(found, starts):
        # The frames that see a burst are those whose window reaches it.
        assert s / FS - window - hop <= r.start_s <= s / FS + hop
        assert 120e-6 - hop <= r.duration_s <= 120e-6 + window + 2 * hop
        assert r.freq_low_hz < 1090.2e6 < r.freq_high_hz
        assert r.repeats == 100
        assert r.repetition_s == pytest.approx(pri, abs=hop)


def test_ook_packets_are_one_emission_each_with_the_gap_rule() -> None:
    n = 1_024_000
    x = noise(n, 2)
    bit = int(1e-3 * FS)
    pattern = [1, 0, 1, 1, 0, 1, 0, 0, 1, 1]  # 10 ms packets, first and last bits on
    packet_starts = [int((0.05 + 0.2 * k) * FS) for k in range(4)]
    for s in packet_starts:
        for i, b in enumerate(pattern):
            if b:
                tone(x, s + i * bit, bit, -150e3, SIGMA * 10 ** (25 / 20))
    st = settings()
    core = st.core()
    gap = int(math.ceil(2 * bit / core.hop))  # two off bits in a row
    rows, plan = detect_run.detect(x, st, detect_run.DetectSettings(gap_frames=gap))
    found = [r for r in rows if r.cells > 20]
    assert len(found) == 4
    for r, s in zip(found, packet_starts):
        assert r.start_s == pytest.approx(s / FS, abs=plan.window_samples / FS + plan.hop_samples / FS)
        assert r.duration_s == pytest.approx(10e-3, abs=2 * plan.window_samples / FS)
        assert r.freq_low_hz < -150e3 < r.freq_high_hz
        assert r.repetition_s == pytest.approx(0.2, abs=plan.hop_samples / FS)


def _hopper(n: int, seed: int) -> tuple[np.ndarray, list[tuple[int, float]]]:
    x = noise(n, seed)
    dwell = int(4e-3 * FS)
    freqs = [-300e3, 120e3, -40e3, 260e3, -210e3, 30e3, 380e3, -120e3]
    hops = [(int(0.02 * FS) + k * (dwell + int(1e-3 * FS)), freqs[k % len(freqs)]) for k in range(24)]
    for s, f in hops:
        tone(x, s, dwell, f, SIGMA * 10 ** (25 / 20))
    return x, hops


def test_frequency_hopper_dwells_found_at_their_frequencies() -> None:
    x, hops = _hopper(700_000, 3)
    rows, plan = detect_run.detect(x, settings())
    strong = [r for r in rows if r.cells > 20]
    assert len(strong) == len(hops)
    for r, (s, f) in zip(strong, hops):
        assert r.freq_low_hz < f < r.freq_high_hz
        assert r.start_s == pytest.approx(s / FS, abs=plan.window_samples / FS + plan.hop_samples / FS)
        assert r.duration_s == pytest.approx(4e-3, abs=2 * plan.window_samples / FS)
        assert r.repeats == 3  # each frequency comes back every 8 hops
        assert r.repetition_s == pytest.approx(8 * 5e-3, abs=plan.hop_samples / FS)


@pytest.mark.parametrize("method", ["ca", "os"])
def test_tasks_give_the_serial_table_exactly(method: str) -> None:
    x, _ = _hopper(400_000, 4)
    det = detect_run.DetectSettings(cfar=detection.CfarSettings(method=method, pfa=1e-4))
    serial, _ = detect_run.detect(x, settings(), det)
    assert len(serial) > 10
    for jobs in (2, 3, 7):
        cut, _ = detect_run.detect(x, settings(), det, jobs=jobs)
        assert cut == serial, jobs


@pytest.mark.parametrize("method", ["ca", "os"])
def test_a_burst_of_k_samples_at_the_stated_snr_is_always_detected(method: str) -> None:
    st = settings()
    core = st.core()
    det = detect_run.DetectSettings(cfar=detection.CfarSettings(method=method))
    _, plan = detect_run.detect(noise(200_000, 5), st, det)
    assert plan.intercept_snr_db is not None
    assert any(str(plan.intercept_samples) in line for line in plan.statement())
    # Tones half a cell off a point (worst scalloping), at the stated SNR per
    # cell; starts at every 1/16 of a hop, bursts of K and of 4 K samples.
    points = np.frombuffer(core.frequencies(), np.float64)
    spacing = float(points[1] - points[0])
    freq = float(points[points.size // 3]) + spacing / 2
    amp = math.sqrt(10 ** (plan.intercept_snr_db / 10) * SIGMA ** 2 * core.rbw / FS)
    spacing_samples = 40 * plan.window_samples
    for length in (plan.intercept_samples, 4 * plan.intercept_samples):
        offsets = [int(core.hop * j / 16) for j in range(16)]
        starts = [spacing_samples * (i + 1) + o for i, o in enumerate(offsets)]
        x = noise(spacing_samples * (len(starts) + 2), 6 + length)
        _bursts(x, starts, length, freq, amp)
        rows, _ = detect_run.detect(x, st, det)
        for s in starts:
            assert any(r.freq_low_hz <= freq <= r.freq_high_hz and
                       r.start_s <= (s + length) / FS and r.start_s + r.duration_s >= s / FS for r in rows), (length, s)


def test_table_forms() -> None:
    x, hops = _hopper(300_000, 7)
    import datetime as dt
    utc = dt.datetime(2026, 5, 1, 12, 0, 0, tzinfo=dt.timezone.utc)
    rows, plan = detect_run.detect(x, settings(unit="dbm", ref_dbm=-10.0), start_utc=utc)
    assert rows and rows[0].unit == "dBm" and rows[0].start_utc.startswith("2026-05-01T12:00:00.")
    buf = io.StringIO()
    emission_table.to_csv(rows, buf, plan.statement())
    lines = buf.getvalue().splitlines()
    assert lines[0].startswith("# detector: pfa 1e-06")
    table = list(csv.DictReader(line for line in lines if not line.startswith("#")))
    assert len(table) == len(rows)
    assert float(table[0]["freq_low_hz"]) == rows[0].freq_low_hz  # repr keeps every digit
    text = json.dumps(emission_table.to_json(rows), allow_nan=False)
    assert json.loads(text)[0]["peak_level"] == rows[0].peak_level
    ann = emission_table.sigmf_annotations(rows, FS)
    assert [a["core:sample_start"] for a in ann] == sorted(a["core:sample_start"] for a in ann)
    assert all(a["core:freq_lower_edge"] < a["core:freq_upper_edge"] for a in ann)
