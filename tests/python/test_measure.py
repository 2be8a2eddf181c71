"""Bench measurements (quenra.measure) against float64 NumPy/SciPy computations
of the same quantity on synthetic signals with known answers."""

from __future__ import annotations

import math

import numpy as np
import pytest
import scipy.signal
import scipy.special

from quenra.measurements import measure as qm

FS = 1.0e6
SEG = 1024


def frames(x: np.ndarray, window: str = "hann") -> tuple[np.ndarray, np.ndarray, float]:
    """(DC-centred frequencies, per-frame powers scaled so a tone reads its
    power, ENBW in Hz) of non-overlapping segments, in float64."""
    w = scipy.signal.get_window(window, SEG, fftbins=True)
    segs = x[: x.size // SEG * SEG].reshape(-1, SEG) * w
    p = np.abs(np.fft.fftshift(np.fft.fft(segs, axis=1), axes=1)) ** 2 / w.sum() ** 2
    f = np.fft.fftshift(np.fft.fftfreq(SEG, 1 / FS))
    return f, p, FS * np.sum(w**2) / w.sum() ** 2


def noise(n: int, density: float, rng: np.random.Generator) -> np.ndarray:
    """Complex white noise of the given power per Hz at FS."""
    sigma = math.sqrt(density * FS / 2)
    return sigma * (rng.standard_normal(n) + 1j * rng.standard_normal(n))


def tone(n: int, freq: float, power: float) -> np.ndarray:
    return math.sqrt(power) * np.exp(2j * np.pi * freq / FS * np.arange(n))


def band_power(f: np.ndarray, p: np.ndarray, enbw: float, lo: float, hi: float) -> float:
    """Independent channel integral: the cumulative density integral over the
    bins' bands, interpolated at both edges."""
    edges = np.concatenate(([f[0] - (f[1] - f[0]) / 2], (f[1:] + f[:-1]) / 2, [f[-1] + (f[-1] - f[-2]) / 2]))
    cum = np.concatenate(([0.0], np.cumsum(p / enbw * np.diff(edges))))
    return float(np.interp(hi, edges, cum) - np.interp(lo, edges, cum))


@pytest.fixture(scope="module")
def scene() -> dict:
    """A -20 dB tone at 100 kHz and a -80 dB tone at -200 kHz over a floor of
    1e-13 per Hz (-98 dB in a bin), averaged over 200 Blackman-Harris segments."""
    rng = np.random.default_rng(7)
    n = 200 * SEG
    f100 = 100e3 // (FS / SEG) * (FS / SEG)  # on a bin
    x = tone(n, f100, 1e-2) + tone(n, -200e3 // (FS / SEG) * (FS / SEG), 1e-8) + noise(n, 1e-13, rng)
    f, p, enbw = frames(x, "blackmanharris")
    mean = p.mean(axis=0)
    return {"f": f, "mean": mean, "enbw": enbw, "f100": f100, "spectrum": qm.Spectrum(f, 10 * np.log10(mean), enbw)}


def test_channel_power_matches_the_numpy_integral_and_reads_a_tone_at_its_power(scene):
    spectrum, f, p, enbw = scene["spectrum"], scene["f"], scene["mean"], scene["enbw"]
    for lo, hi in ((-123.4e3, 321.9e3), (90.1e3, 110.3e3), (-499e3, 499e3)):
        assert qm.channel_power(spectrum, lo, hi) == pytest.approx(10 * np.log10(band_power(f, p, enbw, lo, hi)), abs=1e-9)
    assert qm.channel_power(spectrum, 80e3, 120e3) == pytest.approx(10 * np.log10(1e-2 + 4e-9), abs=0.01)
    lin = qm.Spectrum(f, p, enbw, is_db=False)
    assert qm.channel_power(lin, 90.1e3, 110.3e3) == pytest.approx(qm.channel_power(spectrum, 90.1e3, 110.3e3), abs=1e-9)
    with pytest.raises(ValueError, match="outside the spectrum"):
        qm.channel_power(spectrum, 400e3, 600e3)


def test_acpr_of_a_tone_over_noise_reads_floor_in_each_neighbour(scene):
    spectrum, f, p, enbw = scene["spectrum"], scene["f"], scene["mean"], scene["enbw"]
    chans = qm.acpr(spectrum, scene["f100"], 30e3, [40e3, 80e3], [30e3, 20e3])
    assert [c.name for c in chans] == ["main", "lower 1", "upper 1", "lower 2", "upper 2"]
    main = 10 * np.log10(band_power(f, p, enbw, scene["f100"] - 15e3, scene["f100"] + 15e3))
    for c in chans:
        ref = 10 * np.log10(band_power(f, p, enbw, c.center_hz - c.bandwidth_hz / 2, c.center_hz + c.bandwidth_hz / 2))
        # The reference's cumulative sum cancels digits next to the tone.
        assert c.power_db == pytest.approx(ref, abs=1e-6)
        assert c.dbc == pytest.approx(ref - main, abs=1e-6)
    # Neighbours hold only floor: 1e-13 * 30 kHz = -85.2 dB, within the averaging spread.
    assert chans[1].power_db == pytest.approx(10 * np.log10(1e-13 * 30e3), abs=0.2)
    with pytest.raises(ValueError, match="outside"):
        qm.acpr(spectrum, scene["f100"], 30e3, [450e3])


@pytest.mark.parametrize("fraction", [0.5, 0.9, 0.99])
def test_obw_percent_matches_the_cumulative_power_of_band_limited_noise(fraction):
    rng = np.random.default_rng(3)
    b, a = scipy.signal.butter(8, 0.2)  # noise flat to about +-100 kHz
    x = scipy.signal.lfilter(b, a, noise(400 * SEG, 1e-6, rng))
    f, p, enbw = frames(x, "blackmanharris")
    mean = p.mean(axis=0)
    spectrum = qm.Spectrum(f, mean, enbw, is_db=False)
    lo, hi = qm.obw_percent(spectrum, fraction)
    edges = np.concatenate(([f[0] - (f[1] - f[0]) / 2], (f[1:] + f[:-1]) / 2, [f[-1] + (f[-1] - f[-2]) / 2]))
    cum = np.concatenate(([0.0], np.cumsum(mean * np.diff(edges))))
    want = np.interp([(1 - fraction) / 2 * cum[-1], (1 + fraction) / 2 * cum[-1]], cum, edges)
    assert (lo, hi) == pytest.approx(tuple(want), abs=1e-6)
    # And close to the filter's own closed-form power distribution.
    w, h = scipy.signal.freqz(b, a, worN=1 << 16, whole=True, fs=FS)
    ff, hh = np.fft.fftshift(np.where(w >= FS / 2, w - FS, w)), np.fft.fftshift(np.abs(h) ** 2)
    c = np.cumsum(hh)
    true = np.interp([(1 - fraction) / 2 * c[-1], (1 + fraction) / 2 * c[-1]], c, ff)
    assert hi - lo == pytest.approx(true[1] - true[0], rel=0.02)


def test_xdb_bandwidth_of_a_gaussian_line_shape_is_its_closed_form():
    f = np.linspace(-50e3, 50e3, 1001)
    sigma = 7e3
    spectrum = qm.Spectrum(f, -10 * np.log10(np.e) * f**2 / (2 * sigma**2), 100.0)
    lo, hi = qm.obw_xdb(spectrum, 26.0)
    half = sigma * math.sqrt(2 * 26.0 / (10 * np.log10(np.e)))
    assert (lo, hi) == pytest.approx((-half, half), abs=2.0)  # interpolation between 100 Hz bins
    with pytest.raises(ValueError):
        qm.obw_xdb(spectrum, 26.0, -10e3, 10e3)


def test_peak_next_peaks_and_markers_agree_with_scipy_prominences():
    rng = np.random.default_rng(11)
    levels = rng.normal(-80, 4, 600)
    f = np.arange(600) * 250.0 - 75e3
    spectrum = qm.Spectrum(f, levels, 250.0)
    assert qm.peak(spectrum).index == int(np.argmax(levels))
    idx, props = scipy.signal.find_peaks(levels, prominence=6.0)
    start = 300
    right = idx[idx > start][0]
    left = idx[idx < start][-1]
    assert qm.next_peak(spectrum, start, "right", 6.0).index == right
    assert qm.next_peak(spectrum, start, "left", 6.0).index == left
    assert qm.next_peak(spectrum, int(idx[-1]), "right", 100.0) is None
    m = qm.marker_at(spectrum, f[10] + 100.0)
    assert m.level_db == pytest.approx(levels[10] + 0.4 * (levels[11] - levels[10]), abs=1e-12)
    ref = qm.peak(spectrum)
    assert qm.delta(m, ref) == pytest.approx((m.level_db - ref.level_db, m.freq_hz - ref.freq_hz))
    with pytest.raises(ValueError, match="outside the bins"):
        qm.marker_at(spectrum, 1e9)


def test_peak_table_is_scipys_maxima_with_the_edges_highest_first():
    """meas_peaks: scipy.signal.find_peaks on the trace padded with -inf at
    both ends (so an edge bin is a peak), above the threshold, by level."""
    rng = np.random.default_rng(21)
    levels = np.round(rng.normal(-60, 6, 400), 1)  # rounded: flat tops and ties occur
    levels[0], levels[-1] = -5.0, -7.0
    s = qm.Spectrum(np.arange(levels.size) * 10.0, levels, 1.0)
    for threshold in (-np.inf, -58.0, -6.0):
        padded = np.concatenate(([-np.inf], levels, [-np.inf]))
        idx, _ = scipy.signal.find_peaks(padded)  # a flat top once, at its middle: take its lower end
        lower = []
        for i in idx:
            j = i
            while j > 0 and padded[j - 1] == padded[i]:
                j -= 1
            lower.append(j - 1)
        want = sorted((i for i in lower if levels[i] > threshold), key=lambda i: (-levels[i], i))
        got = qm.peaks(s, threshold)
        assert [m.index for m in got] == want
        assert [m.level_db for m in got] == [levels[i] for i in want]
    assert [m.index for m in qm.peaks(s, max_peaks=2)] == [0, 399]


def test_sfdr_is_carrier_less_strongest_spur(scene):
    carrier, spur, d = qm.sfdr(scene["spectrum"], exclusion_hz=5e3, excursion_db=10.0)
    assert carrier.freq_hz == scene["f100"]
    assert spur.freq_hz == pytest.approx(-200e3, abs=FS / SEG)
    assert d == pytest.approx(60.0, abs=0.1)


def test_snr_of_a_tone_over_white_noise(scene):
    # Tone 1e-2 over 1e-13/Hz in 20 kHz: 10 log10(1e-2 / 2e-9) = 66.99 dB.
    got = qm.snr(scene["spectrum"], scene["f100"] - 10e3, scene["f100"] + 10e3, averages=200)
    assert got == pytest.approx(10 * np.log10(1e-2 / 2e-9), abs=0.1)


@pytest.mark.parametrize("statistic,combine", [
    ("logmean", lambda p: 10 * np.log10(p).mean(axis=0)),
    ("median", None),
    ("mean", lambda p: 10 * np.log10(p.mean(axis=0))),
])
def test_noise_marker_reads_the_true_density_within_a_tenth_of_a_db(statistic, combine):
    rng = np.random.default_rng(5)
    density = 1e-10
    f, p, enbw = frames(noise(400 * SEG, density, rng), "blackmanharris")
    if statistic == "median":
        # A median floor over bins of a 4-frame power average.
        trace = 10 * np.log10(p[:4].mean(axis=0))
        averages = 4.0
        width = 2 * FS
    else:
        trace = combine(p)
        averages = 1.0
        width = 200e3
    spectrum = qm.Spectrum(f, trace, enbw)
    got = qm.noise_marker(spectrum, 0.0, width, statistic, averages)
    assert got == pytest.approx(10 * np.log10(density), abs=0.1)
    # Uncorrected, the same bins read low by the statistic's bias (2.5 dB for
    # a single-frame log average): the correction is what brings it in.
    if statistic != "mean":
        bias = qm.noise_bias_db(statistic, averages)
        assert bias < -0.3
        assert qm.noise_marker(spectrum, 0.0, width, statistic, averages) - bias == pytest.approx(got - bias)


@pytest.mark.parametrize("k", [1.0, 2.0, 5.0, 30.0, 1000.0])
def test_noise_bias_closed_forms_match_scipy(k):
    assert qm.noise_bias_db("logmean", k) == pytest.approx(10 * np.log10(np.e) * (scipy.special.digamma(k) - np.log(k)), abs=1e-10)
    assert qm.noise_bias_db("median", k) == pytest.approx(10 * np.log10(scipy.special.gammaincinv(k, 0.5) / k), abs=1e-10)
    assert qm.noise_bias_db("mean", k) == 0.0
    with pytest.raises(ValueError):
        qm.noise_bias_db("median", 0.5)


MASK = """# emission mask, relative to the carrier
reference,carrier
frequency,offset
-400k,-50k,-50,-50
segment,-50k,-20k,-50,-30
20k,50k,-30,-50
50k,400k,-50,-50
"""


def test_mask_relative_to_the_carrier_passes_and_fails_with_the_worst_point(scene):
    spectrum = scene["spectrum"]
    mask = qm.parse_mask(MASK, "em.csv").shifted(scene["f100"])
    r = qm.check_mask(spectrum, mask)
    # The -80 dB spur at -200 kHz is 60 dB under the -20 dB carrier: 10 dB inside -50 dBc.
    assert r.passed
    assert r.reference_db == pytest.approx(qm.peak(spectrum).level_db)
    limits = qm.mask_limits(mask, spectrum.freqs_hz, r.reference_db)
    margins = limits - spectrum.levels_db
    worst = int(np.nanargmin(margins))
    assert r.margin_db == pytest.approx(margins[worst], abs=1e-9)
    assert r.worst_freq_hz == spectrum.freqs_hz[worst]
    assert r.checked == int(np.isfinite(limits).sum())
    tight = qm.parse_mask(MASK.replace("-400k,-50k,-50,-50", "-400k,-50k,-65,-65"), "tight.csv").shifted(scene["f100"])
    r2 = qm.check_mask(spectrum, tight)
    assert not r2.passed and r2.failed > 0
    assert r2.worst_freq_hz == pytest.approx(-200e3, abs=FS / SEG)
    assert r2.margin_db == pytest.approx(-5.0, abs=0.1)


@pytest.mark.parametrize("text,message", [
    ("0,10k,-50,-50\n5k,20k,-50,-50\n", r"m\.csv:2: .*overlaps the one before \(line 1"),
    ("0,10k,-50,-50\n10k,10k,-50,-50\n", r"m\.csv:2: .*is empty"),
    ("# nothing\n", r"m\.csv: the mask has no segments"),
    ("0,10k,-50\n", r"m\.csv:1: a segment needs four values"),
    ("0,10x,-50,-50\n", r"m\.csv:1: not a frequency"),
    ("0,10k,nan,-50\n", r"m\.csv:1: not a finite level"),
    ("reference,relative\n0,1k,0,0\n", r"m\.csv:1: unknown reference"),
    ("reference,channel\n0,1k,0,0\n", r"needs a 'channel"),
    ("0,1k,0,0\nlimit,lower\n", r"m\.csv:2: 'limit' must come before"),
])
def test_bad_mask_lines_are_refused_naming_the_line(text, message):
    with pytest.raises(ValueError, match=message):
        qm.parse_mask(text, "m.csv")


def test_mask_outside_the_span_names_its_line(tmp_path):
    path = tmp_path / "m.csv"
    path.write_text("frequency,absolute\nlimit,lower\n-1M,0,-90,-90\n0,2M,-90,-90\n")
    mask = qm.read_mask_csv(path)
    assert mask.limit == "lower" and not mask.offsets
    with pytest.raises(ValueError, match=r"m\.csv:4: segment 0 \.\. 2e\+06 Hz lies outside the span"):
        mask.check_span(-1e6, 1e6)


def test_malformed_spectra_are_refused():
    with pytest.raises(ValueError):
        qm.Spectrum([0.0, 0.0, 1.0], [1.0, 2.0, 3.0], 1.0)
    with pytest.raises(ValueError):
        qm.Spectrum([0.0, 1.0], [1.0, np.nan], 1.0)
    with pytest.raises(ValueError):
        qm.Spectrum([0.0, 1.0], [1.0, 2.0, 3.0], 1.0)


@pytest.mark.parametrize("text,message", [
    ("a,100k,10k\nb,105k,10k\n", r"c\.csv:2: channel 'b' .* overlaps 'a' on line 1"),
    ("a,100k,0\n", r"c\.csv:1: channel 'a' is empty"),
    ("a,100k,10k\na,200k,10k\n", r"c\.csv:2: channel 'a' is named twice"),
    ("a,100k\n", r"c\.csv:1: a channel needs three values"),
    ("# none\n", r"c\.csv: the channel list is empty"),
])
def test_bad_channel_lines_are_refused_naming_the_line(text, message):
    with pytest.raises(ValueError, match=message):
        qm.parse_channels(text, "c.csv")


def test_channel_list_outside_the_span_names_its_line():
    chans = qm.parse_channels("# name, centre, bandwidth\nlow,-100k,25k\nhigh,490k,25k\n", "c.csv")
    assert [(c.name, c.lower_hz, c.upper_hz) for c in chans] == [("low", -112.5e3, -87.5e3), ("high", 477.5e3, 502.5e3)]
    with pytest.raises(ValueError, match=r"c\.csv:3: channel 'high'"):
        qm.check_channels_span(chans, -500e3, 500e3, "c.csv")


def test_mask_relative_to_channel_power_and_a_lower_limit_line(scene):
    spectrum = scene["spectrum"]
    text = "reference,channel\nchannel,-20k,20k\n-400k,-50k,-55,-55\n50k,350k,-55,-55\n"
    mask = qm.parse_mask(text, "ch.csv").shifted(scene["f100"])
    r = qm.check_mask(spectrum, mask)
    assert r.reference_db == pytest.approx(qm.channel_power(spectrum, scene["f100"] - 20e3, scene["f100"] + 20e3))
    assert r.passed
    # A lower limit 3 dB under the floor per bin passes; 3 dB over it fails everywhere.
    floor_db = 10 * np.log10(1e-13 * scene["enbw"])
    for offset, passed in ((-3.0, True), (3.0, False)):
        lower = qm.parse_mask(f"limit,lower\nfrequency,absolute\n-450k,-250k,{floor_db + offset},{floor_db + offset}\n",
                              "low.csv")
        assert qm.check_mask(spectrum, lower).passed is passed
