"""Persistence and the CCDF of power: against NumPy float64 and closed forms, serial against parallel."""

import io
import json
import math

import numpy as np
import pytest

from quenra.cli import command as cli
from quenra.measurements import statistics as st




# ---- persistence -------------------------------------------------------------------

def numpy_persistence(frames, lo, step, levels):
    """Row of every level in float64: floor((v - lo) / step), clamped; NaN not counted."""
    f = np.asarray(frames, np.float64)
    counts = np.zeros((levels, f.shape[1]), np.uint64)
    with np.errstate(invalid="ignore"):
        rows = np.clip(np.floor((f - lo) / step), 0, levels - 1)
    for i in range(f.shape[1]):
        col = rows[:, i]
        col = col[~np.isnan(f[:, i])].astype(np.int64)
        np.add.at(counts[:, i], col, 1)
    return counts


def test_persistence_counts_every_level_in_its_numpy_row():
    rng = np.random.default_rng(5)
    frames = rng.normal(-60, 15, (300, 17)).astype(np.float32)
    frames[rng.random(frames.shape) < 0.02] = -np.inf
    frames[rng.random(frames.shape) < 0.02] = np.nan
    frames[rng.random(frames.shape) < 0.02] = np.inf
    frames[0, :] = np.float32(-80.0) + np.float32(0.25) * np.arange(17, dtype=np.float32)  # on row edges
    grid = st.PersistenceGrid.over(-100.0, -20.0, 0.25)
    p = st.Persistence(grid)
    p.add(frames[:120])
    p.add(frames[120:])
    np.testing.assert_array_equal(p.counts, numpy_persistence(frames, -100.0, 0.25, grid.levels))
    assert p.frames == 300


def test_density_reads_100_percent_for_a_steady_carrier_and_0_1_for_one_frame_in_a_thousand():
    grid = st.PersistenceGrid.over(-120.0, 0.0)
    frames = np.full((1000, 5), -90.2, np.float32)
    frames[:, 2] = -10.2           # a CW carrier
    frames[500, 4] = -30.2         # a pulse in one frame of a thousand
    p = st.Persistence(grid, 5)
    p.add(frames)
    d = p.density_percent()
    assert d[grid.row(-10.2), 2] == 100.0
    assert d[grid.row(-30.2), 4] == pytest.approx(0.1)
    assert d[grid.row(-90.2), 4] == pytest.approx(99.9)
    np.testing.assert_allclose(d.sum(axis=0), 100.0)


@pytest.mark.parametrize("lo,hi,step", [(0.0, 0.0, 0.5), (1.0, 0.0, 0.5), (0.0, 10.0, 0.0),
                                        (0.0, math.inf, 0.5), (0.0, 1e9, 1e-3)])
def test_bad_persistence_grids_are_refused(lo, hi, step):
    with pytest.raises(ValueError):
        st.PersistenceGrid.over(lo, hi, step)


# ---- CCDF --------------------------------------------------------------------------

def gaussian_noise(rng, n, chunk=1 << 21):
    for a in range(0, n, chunk):
        m = min(chunk, n - a)
        yield ((rng.standard_normal(m) + 1j * rng.standard_normal(m)) / math.sqrt(2)).astype(np.complex64)


def test_ccdf_of_complex_gaussian_noise_follows_the_closed_form_and_numpy():
    rng = np.random.default_rng(11)
    h = st.PowerHistogram()
    powers = []
    for x in gaussian_noise(rng, 20_000_000):
        h.add(x)
        re, im = x.real.astype(np.float64), x.imag.astype(np.float64)
        powers.append(re * re + im * im)
    p = np.sort(np.concatenate(powers))
    n = p.size
    assert h.samples == n
    mean = float(np.mean(p))
    assert h.mean_power() == pytest.approx(mean, rel=1e-6)
    # Against the closed form P(x) = exp(-10^(x/10)), within 0.1 dB down to 1e-6.
    for q in (1e-1, 1e-2, 1e-3, 1e-4, 1e-5, 1e-6):
        assert h.level_at(q) == pytest.approx(10 * math.log10(-math.log(q)), abs=0.1), q
    # Against NumPy from the same samples: the same level within the cell resolution.
    res = st.CCDF_RESOLUTION_DB + 1e-6
    for q in (1e-1, 1e-3, 1e-5, 1e-6):
        k = int(math.ceil(q * n))
        level_np = 10 * math.log10(p[n - k] / mean)  # the k-th largest power reaches fraction q
        assert abs(h.level_at(q) - level_np) <= res, q
    x = np.arange(0.0, 12.0, 0.5)
    ref = np.array([(n - np.searchsorted(p, mean * 10 ** (v / 10), side="left")) / n for v in x])
    hi = np.array([(n - np.searchsorted(p, mean * 10 ** ((v - res) / 10), side="left")) / n for v in x])
    lo = np.array([(n - np.searchsorted(p, mean * 10 ** ((v + res) / 10), side="left")) / n for v in x])
    got = h.ccdf(x)
    assert np.all((got >= lo) & (got <= hi)), np.c_[x, got, ref]


def test_power_sum_is_exact():
    rng = np.random.default_rng(2)
    x = (rng.standard_normal(200_002) * np.exp(rng.uniform(-30, 3, 200_002))).astype(np.float32).view(np.complex64)
    h = st.PowerHistogram()
    h.add(x[:777])
    h.add(x[777:])
    p32 = x.real * x.real + x.imag * x.imag  # float32, as the library forms them
    from fractions import Fraction

    exact = sum(Fraction(float(v)) for v in p32) / p32.size
    assert h.mean_power() == float(exact)


def test_ccdf_of_a_cw_carrier_is_0_db():
    t = np.arange(1_000_000)
    x = (0.5 * np.exp(2j * np.pi * 0.0123 * t)).astype(np.complex64)
    h = st.PowerHistogram()
    h.add(x)
    for q in (1e-2, 1e-4, 1e-6):
        assert abs(h.level_at(q)) <= st.CCDF_RESOLUTION_DB
    assert abs(h.peak_db()) <= st.CCDF_RESOLUTION_DB
    assert h.ccdf([0.1])[0] == 0.0


# ---- the command line: serial equals parallel ---------------------------------------

@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    """A carrier, a pulse now and then, and noise: 1.5 M samples of cf32 at 1 MHz."""
    rng = np.random.default_rng(7)
    n = 1_500_000
    t = np.arange(n)
    x = 0.3 * np.exp(2j * np.pi * 0.05 * t) + 0.01 * (rng.standard_normal(n) + 1j * rng.standard_normal(n))
    x[(t % 100_000) < 200] += 0.5 * np.exp(-2j * np.pi * 0.2 * t[(t % 100_000) < 200])
    path = tmp_path_factory.mktemp("stats") / "r.cf32"
    x.astype(np.complex64).tofile(path)
    return path


def _stats_run(run_cli, recording, tmp_path, name, extra, stdin=None):
    source = "-" if stdin is not None else recording
    js, npy = tmp_path / f"{name}.json", tmp_path / f"{name}.npy"
    rc, out, err = run_cli([source, "--fs", "1M", "--persistence", "--ccdf", "--json", js, "--persistence-npy", npy,
                        "--out", tmp_path, "--quiet", *extra], stdin=stdin)
    assert rc == 0, err
    return json.loads(js.read_text())["statistics"], np.load(npy)


def test_serial_and_parallel_runs_count_the_same(run_cli, recording, tmp_path):
    with open(recording, "rb") as f:
        serial, serial_counts = _stats_run(run_cli, recording, tmp_path, "s", ["--format", "cf32"], stdin=f)
    for name, extra in (("one", ["--jobs", "1"]), ("three", ["--jobs", "3"]),
                        ("store", ["--jobs", "2", "--zarr", tmp_path / "r.zarr"]),
                        ("store again", ["--jobs", "2", "--zarr", tmp_path / "r.zarr"])):  # from its saved report
        doc, counts = _stats_run(run_cli, recording, tmp_path, name, extra)
        np.testing.assert_array_equal(counts, serial_counts, err_msg=name)
        assert doc == serial, name
    import zarr

    stored = zarr.open_group(str(tmp_path / "r.zarr"), mode="r")["persistence"]
    np.testing.assert_array_equal(stored[...], serial_counts)
    assert stored.attrs["level_step_db"] == 0.5
    p = serial["persistence"]
    assert serial_counts.shape == (p["levels"], p["points"])
    assert (serial_counts.sum(axis=0) == p["frames"]).all()
    assert serial["ccdf"]["samples"] == 1_500_000
    assert (tmp_path / "r_persistence.png").stat().st_size > 0
    assert (tmp_path / "r_ccdf.png").stat().st_size > 0


def test_a_steady_carrier_stays_in_one_or_two_rows_of_its_column_in_every_frame(run_cli, recording, tmp_path):
    doc, counts = _stats_run(run_cli, recording, tmp_path, "c", ["--jobs", "2", "--no-plots"])
    p = doc["persistence"]
    freqs = np.linspace(p["freq_start_hz"], p["freq_stop_hz"], p["points"])
    carrier = int(np.argmin(np.abs(freqs - 50e3)))
    column = counts[:, carrier]
    # A steady carrier stays in one or two neighbouring 0.5 dB rows in every frame.
    top = np.sort(column)[-2:].sum()
    assert top == p["frames"]


@pytest.mark.parametrize("argv", [["--persistence-range", "5:1"], ["--persistence-range", "x"],
                                  ["--persistence-step", "0"], ["--persistence-step", "nan"]])
def test_bad_statistics_options_exit_2_and_write_nothing(run_cli, recording, tmp_path, argv):
    rc, out, err = run_cli([recording, "--fs", "1M", "--persistence", "--out", tmp_path, *argv])
    assert rc == 2 and err.count("\n") == 1
    assert not list(tmp_path.iterdir())


def test_a_channel_of_gaussian_noise_after_the_down_converter_keeps_the_closed_form():
    rng = np.random.default_rng(13)
    channel = st.ChannelFilter(1e6, 100e3, 200e3)
    h = st.PowerHistogram()
    for x in gaussian_noise(rng, 8_000_000):
        h.add(channel.execute(x))
    channel.close()
    assert h.samples > 2_000_000
    for q in (1e-1, 1e-2, 1e-3, 1e-4, 1e-5):
        assert h.level_at(q) == pytest.approx(10 * math.log10(-math.log(q)), abs=0.1), q


def test_the_channel_ccdf_sees_its_carrier_and_not_the_pulses_beside_it(run_cli, recording, tmp_path):
    args = ["--ccdf", "channel", "--channel-bw", "20k", "--channel-center", "50k", "--no-plots"]
    with open(recording, "rb") as f:
        serial, _ = _stats_run(run_cli, recording, tmp_path, "cs", ["--format", "cf32", *args], stdin=f)
    parallel, _ = _stats_run(run_cli, recording, tmp_path, "cp", ["--jobs", "3", *args])
    assert parallel == serial
    ccdf = serial["ccdf"]
    assert ccdf["rate_hz"] == pytest.approx(25.6e3)
    # A carrier 37 dB over the channel's noise: within a few tenths of a dB of 0 at every probability.
    assert 10 * math.log10(0.09) == pytest.approx(ccdf["mean_power_db"], abs=0.02)
    assert all(0.0 <= p["level_db"] < 0.3 for p in ccdf["papr_db"])
    # The whole band holds the pulses: 0.2 % of the samples 8 dB and more over the mean.
    band, _ = _stats_run(run_cli, recording, tmp_path, "b", ["--jobs", "2", "--no-plots"])
    assert {p["probability"]: p["level_db"] for p in band["ccdf"]["papr_db"]}[1e-3] > 5.0


def test_ccdf_channel_needs_a_channel_inside_the_band(run_cli, recording, tmp_path):
    for extra in (["--ccdf", "channel"], ["--ccdf", "channel", "--channel-bw", "20k", "--channel-center", "495k"]):
        rc, out, err = run_cli([recording, "--fs", "1M", "--out", tmp_path, *extra])
        assert rc == 2 and "--ccdf channel" in err and err.count("\n") == 1
    assert not list(tmp_path.iterdir())


def test_a_store_begun_without_persistence_is_not_resumed_with_it(run_cli, recording, tmp_path):
    store = tmp_path / "plain.zarr"
    rc, _, err = run_cli([recording, "--fs", "1M", "--jobs", "2", "--zarr", store, "--quiet", "--no-plots"])
    assert rc == 0, err
    rc, _, err = run_cli([recording, "--fs", "1M", "--jobs", "2", "--zarr", store, "--persistence", "--quiet",
                      "--no-plots", "--json", tmp_path / "x.json"])
    assert rc == 2 and "persistence" in err and err.count("\n") == 1
    assert not (tmp_path / "x.json").exists()


def test_a_dask_cluster_counts_the_same(run_cli, recording, tmp_path):
    import distributed
    with open(recording, "rb") as f:
        serial, serial_counts = _stats_run(run_cli, recording, tmp_path, "s", ["--format", "cf32", "--no-plots"], stdin=f)
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address=None) as cluster:
        doc, counts = _stats_run(run_cli, recording, tmp_path, "d", ["--scheduler", cluster.scheduler_address, "--no-plots"])
    np.testing.assert_array_equal(counts, serial_counts)
    assert doc == serial


def test_the_specan_engine_counts_the_same_serial_and_parallel(run_cli, recording, tmp_path):
    with open(recording, "rb") as f:
        serial, serial_counts = _stats_run(run_cli, recording, tmp_path, "s", ["--engine", "specan", "--format", "cf32",
                                                                     "--no-plots"], stdin=f)
    doc, counts = _stats_run(run_cli, recording, tmp_path, "p", ["--engine", "specan", "--jobs", "3", "--no-plots"])
    np.testing.assert_array_equal(counts, serial_counts)
    assert doc == serial
