"""Frame dumps: --interval rows against the power means of known frames in NumPy float64."""

import numpy as np
import pytest

from quenra.io.dumps import IntervalMean


class _Rows:
    def __init__(self):
        self.rows, self.times, self.finished = [], [], False

    def add(self, frame, t):
        self.rows.append(np.array(frame, dtype=np.float64))
        self.times.append(t)

    def finish(self):
        self.finished = True


def _power_mean_db(levels):
    with np.errstate(divide="ignore"):
        return 10 * np.log10(np.mean(10 ** (np.asarray(levels, np.float64) / 10), axis=0))


# (frame end times, interval, the frames of each row by index, each row's start time)
CASES = [
    # Ends at 0.1, 0.2, ... (sums of steps, so 0.30000000000000004 ends the first interval too).
    (np.cumsum([0.1] * 7), 0.3, [[0, 1, 2], [3, 4, 5]], [0.0, 0.3]),          # 0.7 alone: partial, dropped
    (np.cumsum([0.1] * 6), 0.3, [[0, 1, 2], [3, 4, 5]], [0.0, 0.3]),          # closes exactly: kept
    (np.array([0.25, 0.5, 0.75, 1.0]), 0.5, [[0, 1], [2, 3]], [0.0, 0.5]),
    (np.array([0.5, 1.0, 1.5]), 0.5, [[0], [1], [2]], [0.0, 0.5, 1.0]),      # one frame per interval
    (np.array([0.1, 0.2, 0.9, 1.0]), 0.5, [[0, 1], [2, 3]], [0.0, 0.5]),    # frames ending in it, however few
    (np.array([0.1, 0.4, 0.6, 0.9]), 0.5, [[0, 1]], [0.0]),                  # the run ends within (0.5, 1]
    (np.array([0.1, 0.2]), 1.0, [], []),                                     # shorter than one interval
    (1.7e9 + np.array([0.5, 1.0, 1.5, 2.0]), 1.0, [[0, 1], [2, 3]], [1.7e9, 1.7e9 + 1]),  # wall-clock times
]


@pytest.mark.parametrize("times,seconds,groups,starts", CASES)
def test_interval_rows_are_the_power_means_of_the_frames_ending_in_them(times, seconds, groups, starts):
    rng = np.random.default_rng(len(times))
    frames = rng.uniform(-120, 0, size=(len(times), 5)).astype(np.float32)
    frames[0, 0] = -np.inf  # a bin with no power averages as zero power
    sink = _Rows()
    mean = IntervalMean([sink], seconds)
    for frame, t in zip(frames, times):
        mean.add(frame, float(t))
    mean.finish()
    assert sink.finished and mean.rows == len(groups)
    np.testing.assert_allclose(sink.times, starts, rtol=0, atol=1e-6)
    for row, group in zip(sink.rows, groups):
        np.testing.assert_allclose(row, _power_mean_db(frames[group]), rtol=0, atol=1e-9)


def test_interval_rows_on_the_command_line_average_the_frames_of_the_same_run(run_cli, tmp_path):
    t = np.arange(1 << 17) / 1.024e6
    x = (0.3 * np.exp(2j * np.pi * 40e3 * t) * (1 + 0.5 * np.sin(2 * np.pi * 7 * t))).astype(np.complex64)
    x.tofile(tmp_path / "x.cf32")
    base = [tmp_path / "x.cf32", "--fs", "1.024M", "--span", "200k", "--no-plots", "--quiet"]
    rc, _, err = run_cli(base + ["--csv", tmp_path / "all.csv", "--npy", tmp_path / "all.npy"])
    assert rc == 0, err
    rc, _, err = run_cli(base + ["--csv", tmp_path / "avg.csv", "--npy", tmp_path / "avg.npy",
                                 "--interval", "0.02", "--json", tmp_path / "r.json"])
    assert rc == 0, err
    every = np.loadtxt(tmp_path / "all.csv", delimiter=",", skiprows=1, ndmin=2)
    avg = np.loadtxt(tmp_path / "avg.csv", delimiter=",", skiprows=1, ndmin=2)
    index = np.ceil(every[:, 0] / 0.02 - 1e-6) - 1
    complete = np.unique(index)
    if not np.isclose(every[-1, 0], (index[-1] + 1) * 0.02, rtol=0, atol=1e-6):
        complete = complete[:-1]  # the run ended within it
    assert len(avg) == len(complete) >= 5
    np.testing.assert_allclose(avg[:, 0], complete * 0.02, rtol=0, atol=1e-6)
    for row, k in zip(avg, complete):
        np.testing.assert_allclose(row[1:], _power_mean_db(every[index == k, 1:]), rtol=0, atol=2e-3)
    import json

    assert json.loads((tmp_path / "r.json").read_text())["settings"]["interval"]["mean"] == "power"
    arr = np.load(tmp_path / "avg.npy")
    np.testing.assert_allclose(arr[1:], avg[:, 1:], rtol=0, atol=1e-3)
    # The times beside each dump: the CSV's first column, row for row.
    for stem, rows in (("all", every), ("avg", avg)):
        times = np.load(tmp_path / f"{stem}.times.npy")
        assert times.dtype == np.float64 and times.shape == (len(rows),)
        np.testing.assert_allclose(times, rows[:, 0], rtol=0, atol=1e-6)


def test_interval_without_a_dump_is_refused(run_cli, tmp_path):
    (tmp_path / "x.cf32").write_bytes(np.zeros(4096, np.complex64).tobytes())
    rc, _, err = run_cli([tmp_path / "x.cf32", "--fs", "1.024M", "--no-plots", "--interval", "1"])
    assert rc == 2 and len(err.strip().splitlines()) == 1 and "--interval" in err
