"""quenra.SpectrumAnalyser against independent float64 NumPy/SciPy references."""

from __future__ import annotations

import threading
from typing import Any, Dict, List

import numpy as np
import numpy.typing as npt
import pytest
from scipy.signal import get_window

from quenra import SpectrumAnalyser
from quenra.engines.spectrum_analyser import PowerSums

FS = 2.048e6
Cplx = npt.NDArray[np.complex64]


def tone(f: float, n: int, amp: float = 1.0, fs: float = FS, phase: float = 0.3) -> Cplx:
    k = np.arange(n, dtype=np.float64)
    return (amp * np.exp(1j * (2 * np.pi * f / fs * k + phase))).astype(np.complex64)


def noise(n: int, seed: int, sigma: float = 0.1) -> Cplx:
    rng = np.random.default_rng(seed)
    return (sigma * (rng.standard_normal(n) + 1j * rng.standard_normal(n))).astype(np.complex64)


SCIPY_WINDOWS = {
    "rect": "boxcar",
    "hann": "hann",
    "blackman-harris": "blackmanharris",
    "flattop": "flattop",
}


def scipy_window(name: str, n: int, beta: float = 18.0) -> npt.NDArray[np.float64]:
    if name == "kaiser":
        return np.asarray(get_window(("kaiser", beta), n), dtype=np.float64)
    if name == "gaussian":
        return np.asarray(get_window(("gaussian", n / 8), n), dtype=np.float64)
    return np.asarray(get_window(SCIPY_WINDOWS[name], n), dtype=np.float64)


# ---- spur-free chain ----------------------------------------------------------


@pytest.mark.parametrize("span", [200e3, 1e6, 37e3])
def test_full_scale_tones_outside_the_span_leave_nothing_inside(span: float) -> None:
    # Tones up to the input's Nyquist, none closer to the display than 2 RBW.
    rbw = span / 200
    for f in np.linspace(span / 2 + 4 * rbw, FS / 2 - 1.0, 9):
        for sign in (1.0, -1.0):
            sa = SpectrumAnalyser(FS, span=span, rbw=rbw, window="kaiser", kaiser_beta=20.0)
            frames = sa.execute(tone(sign * f, 40 * sa.hop + 4 * sa.memory + 8 * sa.segment * sa.decimation))
            assert frames.shape[0] > 0
            inside = frames.max()
            assert inside < -120.0, (span, sign * f, inside)


def test_tone_inside_the_span_leaves_no_spur() -> None:
    sa = SpectrumAnalyser(FS, span=200e3, rbw=1e3, window="kaiser", kaiser_beta=20.0)
    main_lobe = 8 * sa.rbw
    for f in (-97e3, -31.4e3, 0.0, 12.345e3, 88e3):
        sa.reset()
        frame = sa.execute(tone(f, 300_000, amp=0.5))[-1]
        freqs = sa.frequencies
        peak = frame.max()
        assert abs(peak - (-6.02)) < 0.2
        away = np.abs(freqs - f) > main_lobe
        assert frame[away].max() - peak < -120.0, f


def test_all_zero_input_reads_below_minus_150_dbfs() -> None:
    for span in (200e3, FS):
        sa = SpectrumAnalyser(FS, span=span, rbw=1e3)
        frames = sa.execute(np.zeros(400_000, np.complex64))
        assert frames.shape[0] > 0 and frames.max() < -150.0


# ---- flatness and level accuracy ------------------------------------------------


def window_response_db(w: npt.NDArray[np.float64], offset_bins: npt.NDArray[np.float64], nfft: int) -> Any:
    n = np.arange(w.size)
    resp = np.exp(2j * np.pi * np.outer(offset_bins, n) / nfft) @ w
    return 10 * np.log10(np.abs(resp) ** 2 / w.sum() ** 2)


@pytest.mark.parametrize("span,center", [(200e3, 0.0), (200e3, 412e3), (1e6, -300e3), (50e3, 3e3)])
def test_chain_is_flat_across_the_display(span: float, center: float) -> None:
    # Every display point near a unit tone reads what the float64 window
    # alone gives at that offset: the chain contributes within 0.01 dB.
    sa = SpectrumAnalyser(FS, span=span, center=center, rbw=span / 300, window="flattop", detector="sample")
    w = scipy_window("flattop", sa.segment)
    bin_hz = sa.fs_out / sa.nfft
    freqs = sa.frequencies
    worst = 0.0
    for f in center + np.linspace(-0.5, 0.5, 13) * span * 0.999:
        sa.reset()
        frame = sa.execute(tone(f, 6 * sa.memory + 6 * sa.segment * sa.decimation))[-1]
        near = np.abs(freqs - f) < 2 * bin_hz
        want = window_response_db(w, (freqs[near] - f) / bin_hz, sa.nfft)
        worst = max(worst, float(np.abs(frame[near] - want).max()))
    assert worst < 0.01


@pytest.mark.parametrize("window", ["flattop"])
def test_tones_anywhere_read_their_level_within_0_05_db(window: str) -> None:
    sa = SpectrumAnalyser(FS, span=200e3, rbw=1e3, window=window, points=101)
    rng = np.random.default_rng(5)
    for f in rng.uniform(-99e3, 99e3, 12):
        for level_db in (-3.0, -40.0, -90.0):
            sa.reset()
            amp = 10 ** (level_db / 20)
            frame = sa.execute(tone(f, 120_000, amp=amp))[-1]
            assert abs(frame.max() - level_db) < 0.05, (f, level_db, frame.max())


# ---- geometry: span, centre, RBW, windows -----------------------------------------


@pytest.mark.parametrize(
    "span,center", [(FS, 0.0), (200e3, 0.0), (123.4e3, -555e3), (1e6, 0.5e6), (2e3, 1e3), (FS / 2, -FS / 4)]
)
def test_display_is_exactly_the_requested_band(span: float, center: float) -> None:
    sa = SpectrumAnalyser(FS, span=span, center=center, rbw=span / 100)
    f = sa.frequencies
    assert f[0] == pytest.approx(center - span / 2, abs=1e-6)
    assert f[-1] == pytest.approx(center + span / 2, abs=1e-6)
    assert np.allclose(np.diff(f), span / (sa.points - 1))
    assert sa.span == span and sa.fs_out >= span


def test_centre_the_former_spelling_still_tunes_the_display() -> None:
    x = tone(31e3, 1 << 15, 0.5)
    new = SpectrumAnalyser(FS, span=100e3, center=25e3, rbw=1e3)
    old = SpectrumAnalyser(FS, span=100e3, centre=25e3, rbw=1e3)
    assert old.center == old.centre == new.center == 25e3
    assert np.array_equal(old.execute(x), new.execute(x))
    with pytest.raises(TypeError, match="not both"):
        SpectrumAnalyser(FS, span=100e3, center=25e3, centre=25e3)


@pytest.mark.parametrize("kw", [dict(span=200e3, rbw=1e3), dict(), dict(span=50e3, rbw=100.0, window="kaiser",
                                                                       kaiser_beta=9.0, points=101, center=-3e5)])
def test_the_plan_asked_of_the_library_is_what_the_analyser_builds(kw: Dict[str, Any]) -> None:
    from quenra.engines.spectrum_analyser import plan

    p = plan(FS, **kw)
    sa = SpectrumAnalyser(FS, **kw)
    for name in ("fs_out", "rbw", "decimation", "segment", "nfft", "hop", "points", "memory", "delay"):
        assert getattr(p, name) == getattr(sa, name), name
    lo, hi = sa.point_bins
    assert lo.size == hi.size == sa.points
    assert (hi > lo).all() and (lo[1:] <= hi[:-1]).all() and (hi <= sa.nfft + 1).all()
    with pytest.raises(ValueError, match="span"):
        plan(FS, span=3 * FS)


def test_whole_band_means_no_decimation() -> None:
    sa = SpectrumAnalyser(FS, rbw=2e3)
    assert sa.span == FS and sa.decimation == 1 and sa.fs_out == FS
    assert sa.memory == 0


@pytest.mark.parametrize("window", ["rect", "hann", "blackman-harris", "flattop", "kaiser", "gaussian"])
@pytest.mark.parametrize("rbw", [1e3, 333.0, 20.0, 19.5, 7529.0])
def test_realised_rbw_is_the_window_enbw_within_half_a_percent(window: str, rbw: float) -> None:
    sa = SpectrumAnalyser(FS, span=200e3, rbw=rbw, window=window)
    w = scipy_window(window, sa.segment)
    enbw = sa.segment * np.sum(w**2) / np.sum(w) ** 2 * sa.fs_out / sa.segment
    assert sa.rbw == pytest.approx(enbw, rel=1e-6)
    assert abs(sa.rbw / rbw - 1) <= 0.005


def test_windows_match_scipy_on_a_whole_band_frame() -> None:
    # span == fs, centre 0: no mixing, no filter; a frame is the windowed,
    # zero-padded FFT of the raw segment.
    x = noise(50_000, 1)
    for window in ("rect", "hann", "blackman-harris", "flattop", "kaiser", "gaussian"):
        sa = SpectrumAnalyser(FS, rbw=20e3, window=window, detector="sample")
        frames = sa.execute(x)
        n, nfft = sa.segment, sa.nfft
        w = scipy_window(window, n)
        hop = sa.hop
        k = sa.frames - frames.shape[0]  # global index of frames[0]
        seg = x[k * hop : k * hop + n].astype(np.complex128) * w
        spectrum = np.abs(np.fft.fft(seg, nfft)) ** 2 / w.sum() ** 2
        want = 10 * np.log10(np.maximum(np.roll(spectrum, nfft // 2), 1e-20))
        want = np.append(want, want[0])  # both band edges show the Nyquist bin
        assert frames.shape[1] == nfft + 1
        assert np.abs(frames[0] - want).max() < 1e-3, window


# ---- every sample counts: chunking, start, settling -------------------------------


@pytest.mark.parametrize(
    "kw",
    [
        dict(span=200e3, center=31e3, rbw=1e3),
        dict(span=FS, rbw=5e3, trace="average", averages=4),
        dict(span=37e3, center=-600e3, rbw=300.0, window="hann", points=77, detector="rms"),
    ],
)
def test_frames_do_not_depend_on_how_input_is_split(kw: Dict[str, Any]) -> None:
    x = noise(300_000, 2) + tone(12e3, 300_000, 0.3)
    whole = SpectrumAnalyser(FS, **kw).execute(x)
    assert whole.shape[0] > 5
    rng = np.random.default_rng(3)
    for _ in range(3):
        sa = SpectrumAnalyser(FS, **kw)
        cuts = np.sort(rng.integers(0, x.size, 40))
        parts = [sa.execute(p) for p in np.split(x, cuts)]
        got = np.concatenate(parts)
        assert got.tobytes() == whole.tobytes()
    # Tiny pieces leave the later half-bands calls with no input at all.
    sa = SpectrumAnalyser(FS, **kw)
    tiny = np.cumsum(np.tile([1, 2, 1, 3, 5], 2_000))
    got = np.concatenate([sa.execute(p) for p in np.split(x, tiny)])
    assert got.tobytes() == whole.tobytes()


def test_analyser_started_mid_stream_matches_the_serial_run() -> None:
    x = noise(400_000, 4) + tone(-20e3, 400_000, 0.2)
    kw = dict(span=200e3, center=5e3, rbw=2e3)
    serial = SpectrumAnalyser(FS, **kw)
    frames = serial.execute(x)
    first_serial = serial.frames - frames.shape[0]
    for s in (1, 77_777, 150_001):
        # A worker warms up on `memory` samples before its segment start.
        sa = SpectrumAnalyser(FS, start=s, **kw)
        part = sa.execute(x[s:])
        k0 = sa.frames - part.shape[0]
        assert sa.frame_end(k0) - sa.segment * sa.decimation - sa.memory >= s
        assert sa.frame_end(k0 - 1) - sa.segment * sa.decimation - sa.memory < s
        assert part.tobytes() == frames[k0 - first_serial :].tobytes()


def test_no_frame_carries_the_start_up_or_retune_transient() -> None:
    x = tone(40e3, 400_000, 0.9)
    sa = SpectrumAnalyser(FS, span=200e3, rbw=1e3, window="kaiser", kaiser_beta=20.0)
    frames = sa.execute(x)
    # A steady tone: every frame, the first one included, reads alike (down
    # to the arithmetic's floor near -145 dBc).
    strong = frames[-1] > -100.0
    assert np.abs(frames[:, strong] - frames[-1, strong]).max() < 1e-3
    away = np.abs(sa.frequencies - 40e3) > 8 * sa.rbw
    assert frames[:, away].max() < -120.0
    # Retuned away from the tone: the first frame after the retune is clean.
    sa.retune(500e3)
    after = sa.execute(tone(40e3, 200_000, 0.9))
    assert after.shape[0] > 0 and after.max() < -130.0


def test_many_frames_per_call_cover_every_hop() -> None:
    sa = SpectrumAnalyser(FS, span=200e3, rbw=1e3)
    n = FS  # one second
    frames = sa.execute(np.zeros(int(n), np.complex64))
    k0 = 0
    while sa.frame_end(k0) - sa.segment * sa.decimation - sa.memory < 0:
        k0 += 1
    last = k0
    while sa.frame_end(last + 1) <= n:
        last += 1
    assert frames.shape[0] == last - k0 + 1
    assert sa.position == n and sa.frames == last + 1


def test_delay_is_half_the_linear_phase_chain() -> None:
    # The half-bands are symmetric: the chain's delay is half the input span
    # its filters cover, and that span is the warm-up plus the decimation phase.
    for span in (200e3, 37e3, FS):
        sa = SpectrumAnalyser(FS, span=span, rbw=span / 200)
        assert sa.delay * 2 == sa.memory + sa.decimation - 1


# ---- non-finite input ----------------------------------------------------------------


def test_non_finite_samples_are_zeroed_counted_and_flag_their_frames() -> None:
    x = noise(200_000, 6)
    bad = x.copy()
    bad[100_000] = np.nan
    bad[100_001] = np.inf + 0j
    sa = SpectrumAnalyser(FS, span=200e3, rbw=2e3)
    frames = sa.execute(bad)
    k0 = sa.frames - frames.shape[0]
    hist = sa.segment * sa.decimation + sa.memory
    want = [(sa.frame_end(k) - hist <= 100_001 and 100_000 < sa.frame_end(k)) for k in range(k0, sa.frames)]
    assert sa.last_flags.tolist() == want and any(want)
    assert sa.nonfinite == 2
    clean = x.copy()
    clean[100_000:100_002] = 0
    ref = SpectrumAnalyser(FS, span=200e3, rbw=2e3).execute(clean)
    assert frames.tobytes() == ref.tobytes()


def test_flagged_frames_stay_out_of_the_average() -> None:
    x = noise(300_000, 7)
    bad = x.copy()
    bad[150_000] = np.nan
    write = SpectrumAnalyser(FS, span=200e3, rbw=2e3, detector="sample")
    frames = write.execute(bad)
    flags = write.last_flags
    avg = SpectrumAnalyser(FS, span=200e3, rbw=2e3, detector="sample", trace="average", averages=10**6)
    got = avg.execute(bad)[-1]
    want = 10 * np.log10(np.mean(10 ** (frames[~flags].astype(np.float64) / 10), axis=0))
    assert np.abs(got - want).max() < 1e-3


# ---- detectors, traces, units --------------------------------------------------------


def reference_frames(x: Cplx, sa: SpectrumAnalyser, window: str) -> npt.NDArray[np.float64]:
    """Whole-band frames (no chain) in power, one row per bin (-nfft/2 .. nfft/2)."""
    n, nfft, hop = sa.segment, sa.nfft, sa.hop
    w = scipy_window(window, n)
    out = []
    for k in range(sa.frames - 1_000_000, sa.frames):
        if k < 0 or k * hop + n > x.size:
            continue
        spectrum = np.abs(np.fft.fft(x[k * hop : k * hop + n].astype(np.complex128) * w, nfft)) ** 2 / w.sum() ** 2
        spectrum = np.roll(spectrum, nfft // 2)
        out.append(np.append(spectrum, spectrum[0]))
    return np.array(out)


@pytest.mark.parametrize("detector", ["peak", "negpeak", "sample", "rms", "average"])
def test_detectors_combine_the_bins_of_each_point(detector: str) -> None:
    x = noise(60_000, 8) + tone(100e3, 60_000, 0.5)
    sa = SpectrumAnalyser(FS, rbw=20e3, window="hann", points=33, detector=detector)
    frames = sa.execute(x)
    p = reference_frames(x, sa, "hann")[: frames.shape[0]]
    bins = sa.nfft  # across the span; points - 1 steps of bins / 32 bins
    step = bins / (sa.points - 1)
    cols: List[npt.NDArray[np.float64]] = []
    for i in range(sa.points):
        u = i * step
        lo = max(0, int(np.ceil(u - step / 2 - 1e-9)))
        hi = min(bins + 1, int(np.ceil(u + step / 2 - 1e-9)))
        b = p[:, lo:hi]
        if detector == "peak":
            cols.append(b.max(axis=1))
        elif detector == "negpeak":
            cols.append(b.min(axis=1))
        elif detector == "sample":
            cols.append(p[:, int(round(u))])
        elif detector == "rms":
            cols.append(b.mean(axis=1))
        else:
            cols.append(np.sqrt(b).mean(axis=1) ** 2)
    want = 10 * np.log10(np.maximum(np.stack(cols, axis=1), 1e-20))
    assert np.abs(frames - want).max() < 2e-3


@pytest.mark.parametrize("trace", ["average", "logaverage", "maxhold", "minhold"])
def test_trace_modes_fold_frames(trace: str) -> None:
    x = noise(200_000, 9)
    kw = dict(span=FS, rbw=25e3, window="hann", detector="sample")
    write = SpectrumAnalyser(FS, **kw).execute(x).astype(np.float64)
    n = 5
    got = SpectrumAnalyser(FS, trace=trace, averages=n, **kw).execute(x)
    lin = 10 ** (write / 10)
    if trace == "maxhold":
        want = np.maximum.accumulate(write, axis=0)
    elif trace == "minhold":
        want = np.minimum.accumulate(write, axis=0)
    else:
        src = lin if trace == "average" else write
        acc = np.empty_like(src)
        acc[0] = src[0]
        for k in range(1, src.shape[0]):
            acc[k] = acc[k - 1] + (src[k] - acc[k - 1]) / min(k + 1, n)
        want = 10 * np.log10(acc) if trace == "average" else acc
    assert np.abs(got - want).max() < 2e-3


def test_units_and_calibration() -> None:
    x = tone(50e3, 100_000, 0.1)
    kw = dict(span=200e3, rbw=1e3, window="flattop", points=201)
    dbfs = SpectrumAnalyser(FS, **kw).execute(x)[-1].astype(np.float64)
    sa = SpectrumAnalyser(FS, unit="dbfs-hz", **kw)
    np.testing.assert_allclose(sa.execute(x)[-1], dbfs - 10 * np.log10(sa.rbw), atol=1e-4)
    np.testing.assert_allclose(SpectrumAnalyser(FS, unit="dbm", ref_dbm=-7.5, **kw).execute(x)[-1], dbfs - 7.5, atol=1e-4)
    cal = [(-100e3, 1.0), (0.0, 3.0), (100e3, -1.0)]
    sa = SpectrumAnalyser(FS, unit="dbm-hz", ref_dbm=10.0, cal=cal, **kw)
    f = sa.frequencies
    gain = np.interp(f, [c[0] for c in cal], [c[1] for c in cal])
    np.testing.assert_allclose(sa.execute(x)[-1], dbfs + 10 - 10 * np.log10(sa.rbw) + gain, atol=1e-4)


# ---- interface ----------------------------------------------------------------------


@pytest.mark.parametrize(
    "kw,match",
    [
        (dict(span=3e6), "span"),
        (dict(span=-1.0), "span"),
        (dict(span=200e3, center=1e6), "centre"),
        (dict(rbw=0.0), "rbw"),
        (dict(span=200e3, rbw=150e3), "rbw"),
        (dict(span=200e3, rbw=1e-3), "rbw"),
        (dict(window="blackman"), "window"),
        (dict(window="kaiser", kaiser_beta=-1.0), "kaiser_beta"),
        (dict(kaiser_beta=5.0), "kaiser_beta"),
        (dict(overlap=1.0), "overlap"),
        (dict(points=1), "points"),
        (dict(detector="max"), "detector"),
        (dict(trace="hold"), "trace"),
        (dict(averages=0), "averages"),
        (dict(unit="dbw"), "unit"),
        (dict(unit="dbm"), "ref_dbm"),
        (dict(ref_dbm=3.0), "unit"),
        (dict(unit="dbm", cal=[(1.0, 0.0), (0.0, 1.0)]), "increasing"),
        (dict(unit="dbm", cal=[1.0, 2.0]), "cal"),
        (dict(start=-1), "start"),
    ],
)
def test_bad_parameters_are_refused_with_the_reason(kw: Dict[str, Any], match: str) -> None:
    with pytest.raises(ValueError, match=match):
        SpectrumAnalyser(FS, **kw)


@pytest.mark.parametrize("dtype,center,mult", [("u1", 127.5, 1 / 128), ("u1", 127.5, 1 / 300), ("i1", 0.0, 1 / 128),
                                               ("<i2", 0.0, 1 / 32768), ("<i2", 0.0, 0.7 / 32768), ("<f4", 0.0, 3.0)])
def test_raw_codes_give_the_frames_and_power_sums_of_their_samples(dtype: str, center: float, mult: float) -> None:
    rng = np.random.default_rng(4)
    n = 120_001
    if np.dtype(dtype).kind == "f":
        raw = (0.2 * rng.standard_normal(2 * n)).astype(dtype)
        raw[2 * 70_001] = np.nan  # flagged frames
    else:
        info = np.iinfo(np.dtype(dtype))
        raw = rng.integers(info.min, info.max, 2 * n, endpoint=True).astype(dtype)
        raw[:40] = info.max
        raw[40:80] = info.min
    # The readers' arithmetic, independently: float32 component less the centre, times the scale.
    x = ((raw.astype(np.float32) - np.float32(center)) * np.float32(mult)).view(np.complex64)
    kw: Dict[str, Any] = dict(span=200e3, rbw=2e3, points=401)
    ref, sa = SpectrumAnalyser(FS, **kw), SpectrumAnalyser(FS, **kw)
    want, power = ref.execute_power(x)
    flags = ref.last_flags
    sums = PowerSums(sa.points)
    got = [sa.execute_iq(raw[a:b], center, mult, sums=sums) for a, b in [(0, 8), (8, 90_002), (90_002, 2 * n)]]
    frames = np.concatenate(got)
    assert np.array_equal(frames.view(np.uint32), want.view(np.uint32))
    assert np.array_equal(np.concatenate([sa.last_flags]), flags[-got[-1].shape[0]:])
    # NumPy's float64 sum down the rows adds them in order, as the report's fold does.
    assert sums.frames == int((~flags).sum()) and sums.flagged_frames == int(flags.sum())
    assert np.array_equal(sums.sums[0], power[~flags].sum(axis=0))
    if flags.any():
        assert np.array_equal(sums.sums[1], power[flags].sum(axis=0))
    sums.clear()
    assert sums.frames == 0


def test_raw_codes_are_refused_unless_whole_native_components() -> None:
    sa = SpectrumAnalyser(FS, span=200e3)
    with pytest.raises(TypeError, match="uint8, int8 or int16"):
        sa.execute_iq(np.zeros(8, np.int32))
    with pytest.raises(TypeError, match="native order"):
        sa.execute_iq(np.zeros(8, ">i2"))
    with pytest.raises(ValueError, match="interleaved"):
        sa.execute_iq(np.zeros(7, np.uint8))
    with pytest.raises(ValueError, match="sums are for 3 points"):
        sa.execute_iq(np.zeros(8, np.uint8), sums=PowerSums(3))
    with pytest.raises(ValueError, match="whole samples"):
        sa._core.execute_iq(np.zeros(7, np.uint8), 1, 0.0, 1.0, np.zeros(sa.points, np.float32),
                            np.zeros(1, np.uint8), None, None)
    with pytest.raises(ValueError, match="format"):
        sa._core.execute_iq(np.zeros(8, np.uint8), 9, 0.0, 1.0, np.zeros(sa.points, np.float32),
                            np.zeros(1, np.uint8), None, None)
    assert sa.position == 0
    assert sa.execute_iq(np.arange(-4, 4, dtype=np.int8)).shape == (0, sa.points)


def test_wrong_types_raise_type_error() -> None:
    with pytest.raises(TypeError):
        SpectrumAnalyser("2e6")  # type: ignore[arg-type]
    with pytest.raises(TypeError):
        SpectrumAnalyser(FS, window=3)  # type: ignore[arg-type]
    sa = SpectrumAnalyser(FS, rbw=10e3)
    with pytest.raises(TypeError):
        sa.execute(np.array(["a", "b"]))
    with pytest.raises(ValueError):
        sa.execute(np.zeros((2, 2), np.complex64))
    with pytest.raises(ValueError):
        sa.retune(2e6)


def test_state_round_trip_context_manager_and_close() -> None:
    x = noise(100_000, 10)
    kw = dict(span=200e3, center=-7e3, rbw=1e3, trace="maxhold")
    with SpectrumAnalyser(FS, **kw) as a, SpectrumAnalyser(FS, **kw) as b:
        a.execute(x[:33_333])
        b.execute(x[:1_000])
        b.set_state(a.get_state())
        assert a.execute(x[33_333:]).tobytes() == b.execute(x[33_333:]).tobytes()
        with pytest.raises(ValueError, match="size"):
            b.set_state(a.get_state()[:-1])
        with pytest.raises(TypeError):
            b.set_state(bytearray(a.get_state()))  # type: ignore[arg-type]
        blob = bytearray(a.get_state())
        blob[16:24] = (2**63).to_bytes(8, "little")  # position out of range
        with pytest.raises(ValueError, match="rejected"):
            b.set_state(bytes(blob))
    with pytest.raises(RuntimeError):
        a.execute(x)


def test_execute_releases_the_interpreter_lock() -> None:
    sa = SpectrumAnalyser(FS, span=200e3, rbw=100.0)
    x = noise(4_000_000, 11)
    ticks = []
    stop = threading.Event()

    def tick() -> None:
        while not stop.is_set():
            ticks.append(1)
            stop.wait(0.001)

    t = threading.Thread(target=tick)
    t.start()
    sa.execute(x)
    stop.set()
    t.join()
    assert len(ticks) > 3


def test_docstring_examples_run() -> None:
    import doctest

    import quenra.engines.spectrum_analyser as mod

    result = doctest.testmod(mod, optionflags=doctest.ELLIPSIS)
    assert result.attempted > 0 and result.failed == 0


def test_a_second_thread_cannot_close_the_analyser_under_execute() -> None:
    sa = SpectrumAnalyser(FS, span=200e3, rbw=100.0)
    x = noise(8_000_000, 12)
    refused: List[str] = []

    def closer() -> None:
        threading.Event().wait(0.02)  # most likely while execute runs
        for _ in range(2000):
            try:
                sa.close()
                return
            except RuntimeError as e:
                refused.append(str(e))
                threading.Event().wait(0.0005)

    t = threading.Thread(target=closer)
    t.start()
    try:
        frames = sa.execute(x)
        assert frames.shape[0] > 0
    except RuntimeError as e:  # the closer came first: refused cleanly, nothing freed under us
        assert "closed" in str(e)
    t.join()
    assert all("in use" in e for e in refused)
    with pytest.raises(RuntimeError, match="closed"):
        sa.execute(x[:10])
