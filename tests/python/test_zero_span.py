"""Zero span: the channel filter's flatness and stopband, tone powers, and
pulse parameters of synthetic pulse trains (rectangular, raised-cosine
edges, jittered PRI) within one sample and 0.05 dB of their truth; a run
started anywhere makes the serial run's outputs."""

from __future__ import annotations

import math

import numpy as np
import pytest

from quenra.measurements import zero_span as zs

FS = 2.048e6
F0 = 300e3  # channel centre


def test_channel_filter_is_flat_and_rejects_100_db() -> None:
    for bw in (20e3, 200e3, 800e3):
        z = zs.ZeroSpan(FS, F0 - 100e3 if bw > 600e3 else F0, bw)
        f = z_f = (F0 - 100e3 if bw > 600e3 else F0)
        passband = [z.response_db(f + d) for d in np.linspace(-bw / 2, bw / 2, 201)]
        assert max(map(abs, passband)) <= 0.01
        stop = 1.25 * bw / 2
        far = np.concatenate([np.linspace(stop, FS / 2 + abs(z_f), 3000), -np.linspace(stop, FS / 2 + abs(z_f), 3000)])
        assert max(z.response_db(f + d) for d in far) <= -100.0


@pytest.mark.parametrize("offset,expected_db", [(0.0, 0.0), (40e3, 0.0), (-99e3, 0.0), (126e3, None)])
def test_tone_power_in_and_out_of_the_channel(offset: float, expected_db) -> None:
    n = 100_000
    t = np.arange(n) / FS
    x = (0.5 * np.exp(2j * np.pi * (F0 + offset) * t)).astype(np.complex64)
    z = zs.ZeroSpan(FS, F0, 200e3)
    p = z.execute(x)
    level = 10 * math.log10(p.mean() / 0.25)
    if expected_db is None:
        assert level <= -100.0
    else:
        assert level == pytest.approx(expected_db, abs=0.01)


def _train(kind: str, seed: int = 1):
    """Complex baseband pulse train at F0 and its truth (in input samples)."""
    rng = np.random.default_rng(seed)
    n = 400_000
    amp = 0.2
    edge = 120 if kind == "raised-cosine" else 0  # edge length, samples
    flat = 300
    pri = 4096.0
    starts = 2000 + np.arange(90) * pri
    if kind == "jittered":
        starts = starts + rng.uniform(-300, 300, starts.size)
    env = np.zeros(n)
    for s in starts:
        i0 = int(round(s))
        if edge:
            ramp = 0.5 * (1 - np.cos(np.pi * (np.arange(edge) + 0.5) / edge))
            env[i0:i0 + edge] = ramp
            env[i0 + edge:i0 + edge + flat] = 1.0
            env[i0 + edge + flat:i0 + 2 * edge + flat] = ramp[::-1]
        else:
            env[i0:i0 + flat] = 1.0
    t = np.arange(n) / FS
    x = (amp * env * np.exp(2j * np.pi * F0 * t)).astype(np.complex64)
    # Truth: a sampled rectangle's band-limited edges sit half a sample
    # before its first and after its last sample; a raised-cosine amplitude
    # edge of `edge` samples crosses 50 % half way and 10-90 % in 0.5903 of it.
    rise_start = np.round(starts) - 0.5
    truth = dict(
        starts=rise_start + edge / 2,
        width=flat + edge,
        rise=edge * (math.acos(-0.8) - math.acos(0.8)) / math.pi if edge else None,
        intervals=np.diff(np.round(starts)),
        peak=amp ** 2,
        average=amp ** 2 * np.sum(env[int(round(starts[0])):int(round(starts[-1]))] ** 2)
        / (round(starts[-1]) - round(starts[0])),
    )
    return x, truth


@pytest.mark.parametrize("kind", ["rectangular", "raised-cosine", "jittered"])
def test_pulse_parameters_within_one_sample_and_0_05_db(kind: str) -> None:
    x, truth = _train(kind)
    z = zs.ZeroSpan(FS, F0, 800e3 if kind != "raised-cosine" else 200e3)
    p = z.execute(x)
    train = zs.pulse_train(p, z.times(0, p.size))
    one = 1.0 / FS
    assert len(train.pulses) == truth["starts"].size
    starts = np.array([q.start_s for q in train.pulses])
    assert np.max(np.abs(starts - truth["starts"] / FS)) <= one
    assert np.max(np.abs(np.array([q.width_s for q in train.pulses]) - truth["width"] / FS)) <= one
    if truth["rise"] is not None:
        assert np.max(np.abs(np.array([q.rise_s for q in train.pulses]) - truth["rise"] / FS)) <= one
        assert np.max(np.abs(np.array([q.fall_s for q in train.pulses]) - truth["rise"] / FS)) <= one
    assert train.pri_s == pytest.approx(truth["intervals"].mean() / FS, abs=one)
    assert train.duty == pytest.approx(truth["width"] / truth["intervals"].mean(), abs=one / (truth["intervals"].mean() / FS))
    assert 10 * math.log10(train.peak_power / truth["peak"]) == pytest.approx(0.0, abs=0.05)
    assert 10 * math.log10(train.average_power / truth["average"]) == pytest.approx(0.0, abs=0.05)


def test_a_run_started_anywhere_makes_the_serial_outputs() -> None:
    x, _ = _train("jittered", seed=2)
    serial = zs.ZeroSpan(FS, F0, 200e3)
    whole = serial.execute(x)
    t_whole = serial.times(0, whole.size)
    for start in (12_345, 200_001):
        z = zs.ZeroSpan(FS, F0, 200e3, start=start)
        part = z.execute(x[start:])
        t = z.times(0, part.size)
        k = int(np.searchsorted(t_whole, t[0]))
        assert t_whole[k] == t[0]
        np.testing.assert_array_equal(part, whole[k:k + part.size])
