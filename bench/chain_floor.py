#!/usr/bin/env python3
"""Measures what the measurement-grade analyser's chain adds to its display,
on max hold (how users read a spur-free range) and on a 64-frame power mean,
for the default window and for Kaiser beta 20, against a full-rate float64
analyser with the same window (tests/python/full_rate_reference.py):

- fs/2 zone: the strongest display level from 0 dBFS tones at +-fs/2 and
  within a few kHz of it (they fold, stage after stage, onto the display's DC);
- out of span: 0 dBFS tones swept from each display edge out to fs/2: the
  strongest level where the full-rate analyser reads under -140 dBc, and the
  largest excess over its reading where it reads more;
- spur-free range: -6 dBFS tones inside the span: the strongest level beyond
  16 RBW of the tone, relative to the tone's reading.

usage: chain_floor.py [--tones N]   (N out-of-span tones per configuration,
default 40; 500 is the exhaustive sweep, about an hour)
"""
import argparse
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "python"))
import full_rate_reference as ref  # noqa: E402

from quenra import SpectrumAnalyser  # noqa: E402

FS = 2.048e6
CONFIGS = [(200e3, 400.0), (200e3, 1e3), (100e3, 200.0), (12.5e3, 25.0), (3e3, 6.0), (1e3, 2.0)]
WINDOWS = [("blackman-harris", {}), ("kaiser", {"kaiser_beta": 20.0})]


def levels(sa, f, amp, frames):
    n = sa.memory + sa.segment * sa.decimation + frames * sa.hop
    k = np.arange(n, dtype=np.float64)
    x = (amp * np.exp(1j * (2 * np.pi * (f / FS) * k + 0.3))).astype(np.complex64)
    return np.asarray(sa.execute(x)[-1], dtype=np.float64)


def make(window, kw, span, rbw, trace):
    extra = {"averages": 64} if trace == "average" else {}
    return SpectrumAnalyser(FS, span=span, rbw=rbw, window=window, trace=trace, **kw, **extra)


def measure(window, kw, span, rbw, trace, tones, rng):
    frames = 66 if trace == "average" else 8
    sa = make(window, kw, span, rbw, trace)
    nyq = -400.0
    for f in (FS / 2, FS / 2 - 1.0, -FS / 2 + 1.0, FS / 2 - 3e3):
        sa.reset()
        nyq = max(nyq, levels(sa, f, 1.0, frames).max())
    hidden, excess = -400.0, -400.0
    d = np.geomspace(rbw / 3, FS / 2 - span / 2 - 1.0, tones // 2)
    for f in np.concatenate([span / 2 + d, -span / 2 - d * rng.uniform(0.97, 1.03, d.size)]):
        sa.reset()
        shown = levels(sa, f, 1.0, frames)
        hi, _ = ref.reading(window, sa.frequencies, f, FS, sa.fs_out, sa.segment, kw.get("kaiser_beta", 20.0))
        quiet = hi < -140.0
        if quiet.any():
            hidden = max(hidden, shown[quiet].max())
        if (~quiet).any():
            excess = max(excess, (shown[~quiet] - hi[~quiet]).max())
    spur = -400.0
    for f in rng.uniform(-0.45 * span, 0.45 * span, 6):
        sa.reset()
        shown = levels(sa, f, 0.5, frames)
        away = np.abs(sa.frequencies - f) > 16 * sa.rbw
        spur = max(spur, shown[away].max() - shown.max())
    return nyq, hidden, excess, -spur, sa.decimation


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tones", type=int, default=40)
    args = ap.parse_args()
    rng = np.random.default_rng(27)
    print("| window | span / RBW | D | trace | fs/2 zone | out of span, where full rate < -140 dBc "
          "| out of span, excess over full rate | spur-free range, -6 dBFS inside |")
    print("|---|---|---|---|---|---|---|---|")
    for window, kw in WINDOWS:
        label = window + (" beta 20" if kw else "")
        for span, rbw in CONFIGS:
            for trace in ("maxhold", "average"):
                nyq, hidden, excess, sfdr, dec = measure(window, kw, span, rbw, trace, args.tones, rng)
                print(f"| {label} | {span / 1e3:g} kHz / {rbw:g} Hz | {dec} | {trace} | {nyq:.1f} dBc "
                      f"| {hidden:.1f} dBc | {excess:+.1f} dB | {sfdr:.1f} dB |", flush=True)


if __name__ == "__main__":
    main()
