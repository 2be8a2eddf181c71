"""Gated spectrum: a TDMA burst's level read whole inside its gates (and
diluted by its duty outside them), gates from detected emissions, and gate
parsing."""

from __future__ import annotations

import math

import numpy as np
import pytest

from quenra.runs import detect as detect_run
from quenra.runs import gated

FS = 1.024e6
SLOT, FRAME = 2e-3, 10e-3


def _tdma(n: int = 1_024_000):
    st = detect_run.AnalyserSettings(fs=FS, rbw=4e3)
    core = st.core()
    points = np.frombuffer(core.frequencies(), np.float64)
    f = float(points[3 * points.size // 4])  # on a point: no scalloping
    rng = np.random.default_rng(8)
    x = ((rng.standard_normal(n) + 1j * rng.standard_normal(n)) * 1e-4 / math.sqrt(2)).astype(np.complex64)
    t = np.arange(n) / FS
    on = ((t % FRAME) >= 1e-3) & ((t % FRAME) < 1e-3 + SLOT)
    x[on] += (0.05 * np.exp(2j * np.pi * f * t[on])).astype(np.complex64)
    return x, st, f, points


def test_the_burst_reads_its_level_inside_its_gates_and_its_duty_outside() -> None:
    x, st, f, points = _tdma()
    i = int(np.argmin(np.abs(points - f)))
    gated_all = gated.gated_spectrum(x, st, [gated.Gate(0.0, 1.0)])
    inside = gated.gated_spectrum(x, st, [gated.Gate(1e-3, SLOT, FRAME)])
    assert inside.frames > 50
    assert inside.levels[i] == pytest.approx(20 * math.log10(0.05), abs=0.05)
    assert gated_all.levels[i] == pytest.approx(20 * math.log10(0.05) + 10 * math.log10(SLOT / FRAME), abs=0.5)


def test_gates_from_detected_emissions() -> None:
    x, st, f, points = _tdma()
    rows, _ = detect_run.detect(x, st)
    bursts = [r for r in rows if r.freq_low_hz <= f <= r.freq_high_hz and r.cells > 4]
    assert len(bursts) == 100
    spec = gated.gated_spectrum(x, st, emissions_of=bursts)
    i = int(np.argmin(np.abs(points - f)))
    # The frames that detected a burst include its ramps: within a dB of the burst's level.
    assert spec.levels[i] == pytest.approx(20 * math.log10(0.05), abs=1.0)


@pytest.mark.parametrize("text,gate", [("0.5:0.1", gated.Gate(0.5, 0.1)), ("0:1e-3:1e-2", gated.Gate(0, 1e-3, 1e-2))])
def test_gate_parse(text, gate) -> None:
    assert gated.Gate.parse(text) == gate


@pytest.mark.parametrize("text", ["1", "a:b", "-1:2", "0:0", "0:2:1", "0:nan", "1:2:3:4"])
def test_gate_parse_refuses(text) -> None:
    with pytest.raises(ValueError):
        gated.Gate.parse(text)


def test_no_frame_inside_is_refused() -> None:
    x, st, _, _ = _tdma(200_000)
    with pytest.raises(ValueError, match="no frame"):
        gated.gated_spectrum(x, st, [gated.Gate(0.05, 1e-6)])
