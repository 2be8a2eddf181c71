"""Calibrated levels against the real decimation chain, trace semantics, and
the frame bookkeeping behind quenra-specan."""

import numpy as np
import pytest

from quenra.engines import analysis, calibration
from quenra import native
from quenra.measurements import summary
from quenra.engines.analysis import Settings

import chain_model

# (fs, span, stage labels the converter reports)
PLANS = [
    (2.048e6, 200e3, ["CIC(8)"]),
    (4.096e6, 200e3, ["CIC(16)"]),
    (1.024e6, 200e3, ["HalfbandDecimator", "HalfbandDecimator"]),
    (512e3, 200e3, ["HalfbandDecimator"]),
    (1e6, 500e3, ["Resampler(0.64)"]),
    (2.4e6, 200e3, ["CIC(8)", "Resampler(0.853333)"]),
    (3.072e6, 200e3, ["CIC(16)", "Resampler(1.33333)"]),
    (1e6, 1e6, ["Resampler(1)"]),
]
FRACTIONS = (-0.9, -0.55, -0.2, 0.15, 0.5, 0.85)  # of the display half-width
LEVEL = -20.0


def _tones(fs, offsets, n, level=LEVEL):
    t = np.arange(n) / fs
    x = np.zeros(n, np.complex128)
    for f in offsets:
        x += 10 ** (level / 20) * np.exp(2j * np.pi * f * t)
    return x.astype(np.complex64)


def _levels(result, offsets):
    meas = summary.measure(result, max_peaks=50)
    found = []
    for f in offsets:
        p = min(meas.peaks, key=lambda q: abs(q.offset_hz - f))
        assert abs(p.offset_hz - f) <= result.bin_hz
        found.append(p.level_db)
    return np.array(found)


@pytest.mark.parametrize("fs,span,labels", PLANS, ids=["+".join(p[2]) for p in PLANS])
def test_carriers_read_their_true_level_anywhere_in_the_span(fs, span, labels):
    assert native.converter_stages(min(fs, 1.28 * span) / fs) == labels
    fs_out = min(fs, 1.28 * span)
    edge = 0.390625 * fs_out
    offsets = [a * edge for a in FRACTIONS]
    x = _tones(fs, offsets, 1 << 17)
    cal = analysis.analyse([x], Settings(fs=fs, span=span, rbw=1.9 * fs_out / 512))
    raw = analysis.analyse([x], Settings(fs=fs, span=span, rbw=1.9 * fs_out / 512, raw=True))
    np.testing.assert_allclose(_levels(cal, offsets), LEVEL, atol=0.1)
    # The raw frames carry the droop the model predicts.
    idx = [int(np.argmin(np.abs(cal.offsets_hz - f))) for f in offsets]
    predicted = LEVEL - cal.calibration.correction_db[idx]
    np.testing.assert_allclose(_levels(raw, offsets), predicted, atol=0.1)


@pytest.mark.parametrize("fs,span,labels", PLANS, ids=["+".join(p[2]) for p in PLANS])
def test_the_library_response_agrees_with_the_model_of_the_stage_plan(fs, span, labels):
    fs_out = min(fs, 1.28 * span)
    lib = native.chain_response_db(fs, span, 1.9 * fs_out / 512)
    f = (np.arange(lib.size) - lib.size // 2) * fs_out / 1024
    stages = chain_model.build_stages(labels, fs, fs_out / fs)
    model, _ = calibration.chain_response(stages, f)
    with np.errstate(divide="ignore"):
        model_db = 20 * np.log10(model)
    reached = model_db > -40
    assert reached[lib.size // 4: 3 * lib.size // 4].all()
    np.testing.assert_allclose(lib[reached], model_db[reached], atol=0.01)


def test_a_single_cic_droops_9_db_at_the_edges_and_flags_its_image_zone():
    fs, fs_out = 2.048e6, 256e3
    f = (np.arange(801) - 400) * fs_out / 1024
    cal = calibration.calibrate(fs, fs_out / fs, f)
    assert cal.labels == ["CIC(8)"]
    assert cal.correction_db[0] == pytest.approx(9.07, abs=0.01)
    assert cal.correction_db[400] == 0.0
    low = cal.low_rejection
    assert not low[250:551].any() and low[:100].all() and low[-100:].all()


def test_an_image_from_beyond_the_span_lands_where_the_model_says():
    fs, fs_out = 2.048e6, 256e3
    x = _tones(fs, [158e3], 1 << 17, level=-10.0)
    res = analysis.analyse([x], Settings(fs=fs, span=200e3, rbw=950.0, raw=True))
    p = summary.measure(res).peaks[0]
    assert abs(p.offset_hz - (158e3 - fs_out)) <= res.bin_hz
    expected = -10.0 + 20 * np.log10(chain_model.cic_response(158e3, fs, 8))
    assert p.level_db == pytest.approx(expected, abs=0.1)
    assert p.low_rejection


@pytest.mark.parametrize("mode", ["write", "average", "maxhold", "minhold"])
def test_trace_modes_fold_frames_like_the_trace_averager(mode):
    rng = np.random.default_rng(3)
    x = (rng.standard_normal(1 << 16) + 1j * rng.standard_normal(1 << 16)).astype(np.complex64) * 0.1
    frames = []
    res = analysis.analyse([x], Settings(fs=2.048e6, span=200e3, rbw=950.0, trace=mode, raw=True),
                           on_frame=lambda fr, t: frames.append(fr.copy()))
    f = np.array(frames, np.float64)
    expect = {"write": f[-1], "maxhold": f.max(axis=0), "minhold": f.min(axis=0),
              "average": 10 * np.log10(np.mean(10 ** (f / 10), axis=0))}[mode]
    assert len(frames) == res.frames == 16
    np.testing.assert_allclose(res.trace_db, expect, atol=2e-3)


def test_every_frame_of_a_long_block_is_kept():
    # One call with 2^20 samples: CIC(8) leaves 2^17, i.e. 64 frames of 2 x 1024.
    x = np.zeros(1 << 20, np.complex64)
    times = []
    res = analysis.analyse([x], Settings(fs=2.048e6, span=200e3, rbw=300.0, navg=2),
                           on_frame=lambda fr, t: times.append(t))
    assert res.n == 1024 and res.frames == 64 == len(times)
    np.testing.assert_allclose(np.diff(times), 2 * 1024 * 8 / 2.048e6)
    assert res.samples == 1 << 20


def test_the_waterfall_stays_bounded_and_keeps_the_max_of_merged_frames():
    wf = analysis.Waterfall()
    n = 3 * analysis.MAX_WATERFALL_ROWS + 5
    for k in range(n):
        wf.add(np.array([k, -k], np.float32), float(k))
    wf.finish(float(n))
    img = wf.image()
    assert img.shape[0] <= analysis.MAX_WATERFALL_ROWS and wf.frames_per_row == 4
    per = wf.frames_per_row
    np.testing.assert_array_equal(img[:-1, 0], np.arange(per - 1, per * (img.shape[0] - 1), per))
    np.testing.assert_array_equal(img[:-1, 1], -np.arange(0, per * (img.shape[0] - 1), per))


@pytest.mark.parametrize("fs,span,labels", PLANS, ids=["+".join(p[2]) for p in PLANS])
def test_each_stage_answers_its_own_response_across_its_input_band(fs, span, labels):
    # The image walk evaluates stages far outside the display: compare each
    # stage with the independent model over its whole input band.
    rate = min(fs, 1.28 * span) / fs
    model = chain_model.build_stages(labels, fs, rate)
    with native.Converter(rate) as conv:
        lib = calibration.build_stages(conv, fs)
        assert [st.kind for st in lib] == [st.kind for st in model]
        for a, b in zip(lib, model):
            assert a.rate_in == pytest.approx(b.rate_in) and a.rate_out == pytest.approx(b.rate_out)
            f = np.linspace(-0.5, 0.5, 257)[:-1] * a.rate_in
            np.testing.assert_allclose(a.response(f), b.response(f), atol=2e-4)
