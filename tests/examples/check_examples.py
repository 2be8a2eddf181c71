"""Runs the example hosts on recordings with known content and checks what they
report against float64 computations of that content.

    check_examples.py BIN_DIR WORK_DIR
"""

from __future__ import annotations

import subprocess
import sys
import wave
from pathlib import Path

import numpy as np


def _write_cf32(path: Path, x: np.ndarray) -> None:
    x.astype(np.complex64).tofile(path)


def _run(*args: str) -> str:
    return subprocess.run(args, capture_output=True, text=True, check=True, timeout=120).stdout


def check_fm_receiver(bin_dir: Path, work: Path) -> None:
    """An NBFM channel modulated by a 1 kHz tone, beside a strong carrier and
    noise, demodulates to that tone at half of full scale (full deviation)."""
    fs, offset, deviation, tone, seconds = 960e3, 120e3, 5e3, 1000.0, 1.0
    t = np.arange(int(fs * seconds)) / fs
    rng = np.random.default_rng(7)
    phase = 2 * np.pi * offset * t + (deviation / tone) * np.sin(2 * np.pi * tone * t)
    x = 0.3 * np.exp(1j * phase) + 0.5 * np.exp(-2j * np.pi * 200e3 * t)
    x += 0.01 * (rng.standard_normal(t.size) + 1j * rng.standard_normal(t.size))
    _write_cf32(work / "fm.cf32", x)
    wav_path = work / "fm.wav"
    _run(str(bin_dir / "fm_receiver"), str(work / "fm.cf32"), str(fs), str(offset), str(deviation), str(wav_path))
    with wave.open(str(wav_path)) as w:
        assert (w.getnchannels(), w.getsampwidth(), w.getframerate()) == (1, 2, 48000)
        audio = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float64) / 32767.0
    assert abs(audio.size - 48000 * seconds) < 100, audio.size
    audio = audio[4800:]  # past the filters' start-up
    win = np.hanning(audio.size)
    spectrum = np.abs(np.fft.rfft(audio * win)) / (win.sum() / 2)
    freqs = np.fft.rfftfreq(audio.size, 1 / 48000)
    k = int(np.argmax(spectrum))
    assert abs(freqs[k] - tone) <= freqs[1], freqs[k]
    amplitude = np.sqrt(np.sum(spectrum[k - 3:k + 4] ** 2) / 1.5)  # Hann leakage: energy over 1.5 bins
    assert abs(20 * np.log10(amplitude / 0.5)) < 0.3, amplitude
    tone_power = np.sum(spectrum[k - 3:k + 4] ** 2)
    rest = np.sum(spectrum[5:] ** 2) - tone_power  # everything but DC and the tone
    assert 10 * np.log10(tone_power / rest) > 25, 10 * np.log10(tone_power / rest)


def check_channel_monitor(bin_dir: Path, work: Path) -> None:
    """Tones of known amplitude inside three channels, one switched off after a
    second, and an empty fourth channel: the table reads 20 log10(A) dBFS."""
    fs, bw = 1.024e6, 16e3
    n = int(fs)
    t = np.arange(3 * n) / fs
    centres = [-300e3, 50e3, 200e3, 400e3]
    amps = [0.5, 0.1, 0.02]
    x = np.zeros(t.size, np.complex128)
    for c, a in zip(centres, amps):
        x += a * np.exp(2j * np.pi * (c + 500.0) * t)
    x[n:] -= amps[2] * np.exp(2j * np.pi * (centres[2] + 500.0) * t[n:])  # third channel off after 1 s
    _write_cf32(work / "mon.cf32", x)
    out = _run(str(bin_dir / "channel_monitor"), str(work / "mon.cf32"), str(fs), str(bw), *map(str, centres))
    rows = [list(map(float, line.split())) for line in out.splitlines()[1:]]
    assert [r[0] for r in rows] == [1.0, 2.0, 3.0], out
    for second, row in enumerate(rows):
        want = [20 * np.log10(a) for a in amps]
        for ch in range(2):
            assert abs(row[1 + ch] - want[ch]) < 0.2, (second, ch, row)
        if second == 0:
            assert abs(row[3] - want[2]) < 0.2, row
        else:
            assert row[3] < -60, row  # the tone is gone; its neighbours stay out
        assert row[4] < -60, row


def check_telemetry_reader(bin_dir: Path, work: Path) -> None:
    """A level step of -20 dB: once settled, the AGC's level reads its
    reference and its gain moves by +20 dB."""
    fs, symbol_rate = 384e3, 24e3
    n = int(fs)
    t = np.arange(2 * n) / fs
    amp = np.where(t < 1.0, 0.2, 0.02)
    x = amp * np.exp(2j * np.pi * 2e3 * t)
    _write_cf32(work / "agc.cf32", x)
    out = _run(str(bin_dir / "telemetry_reader"), str(work / "agc.cf32"), str(fs), str(symbol_rate))
    lines = out.splitlines()
    ref = float(lines[0].split()[2])
    assert lines[-1] == "0 records dropped", lines[-1]
    rows = np.array([list(map(float, line.split())) for line in lines[2:-1]])
    assert rows.shape[1] == 3 and rows[-1, 0] > 1.9, rows[-1]
    before = rows[(rows[:, 0] > 0.8) & (rows[:, 0] < 0.98)]
    after = rows[rows[:, 0] > 1.8]
    assert before.size and after.size
    for settled in (before, after):
        assert np.all(np.abs(settled[:, 2] - ref) < 0.5), settled
    step = after[:, 1].mean() - before[:, 1].mean()
    assert abs(step - 20.0) < 0.5, step


def main() -> int:
    bin_dir, work = Path(sys.argv[1]), Path(sys.argv[2])
    for check in (check_fm_receiver, check_channel_monitor, check_telemetry_reader):
        check(bin_dir, work)
        print(f"{check.__name__}: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
