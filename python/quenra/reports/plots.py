"""PNG plots: the spectrum with its peaks labelled, the waterfall, and a store's overview waterfall."""

from __future__ import annotations

import os
from typing import TYPE_CHECKING, Any, BinaryIO, Iterable, Iterator, Optional, Union

import numpy as np

from ..io import overview, zarr_store
from ..measurements.summary import format_hz, format_rate
from . import freq_axis

if TYPE_CHECKING:
    from ..engines.analysis import Result
    from ..measurements.summary import Measurements


def _pyplot() -> Any:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    return plt


def _axis(result: Result) -> np.ndarray:
    """Display frequencies in Hz: absolute when the centre is known."""
    return np.asarray(result.settings.center + result.offsets_hz, np.float64)


def _runs(mask: np.ndarray) -> Iterator[tuple[int, int]]:
    """(start, stop) index pairs of the True runs of mask."""
    edges = np.diff(np.concatenate(([0], mask.astype(np.int8), [0])))
    return zip(np.flatnonzero(edges == 1), np.flatnonzero(edges == -1))


def _title(result: Result, source: str) -> str:
    s = result.settings
    return (f"{source}: RBW {format_hz(result.rbw, min(0.1, result.rbw / 100), trim=True)}, "
            f"span {format_hz(result.display_span, 1, trim=True)}, "
            f"navg {s.navg}, {result.frames} frame(s), trace {s.trace}")


def spectrum(path: BinaryIO, result: Result, meas: Optional[Measurements], source: str, label_peaks: int = 8,
             masks: Iterable[tuple[str, Any, bool]] = ()) -> None:
    """Writes the spectrum PNG into the open binary file path."""
    plt = _pyplot()
    s = result.settings
    assert result.trace_db is not None  # callers plot only a result with a frame
    x = _axis(result)
    fig, ax = plt.subplots(figsize=(11, 5.5), dpi=110)
    try:
        # Bins beyond the recorded band are left blank and shaded grey.
        y = np.where(result.inside, result.trace_db, np.nan)
        for a, b in _runs(~result.inside):
            ax.axvspan(x[a], x[b - 1], color="0.6", alpha=0.25, lw=0, label="outside the recording")
        ax.plot(x, y, lw=0.9, color="#1f4e9a",
                label="raw frames" if s.raw else "calibrated" if result.calibration.correction_db.any() else "trace")
        low = result.calibration.low_rejection
        first = True
        half_bin = result.bin_hz / 2
        for a, b in _runs(low):
            ax.axvspan(x[a] - half_bin, x[b - 1] + half_bin, color="#d9534f", alpha=0.12, lw=0,
                       label="image rejection < 40 dB (peaks marked *)" if first else None)
            first = False
        unit, scale = freq_axis.apply(ax.xaxis, float(x[0]), float(x[-1]))
        labels = []
        if meas is not None:
            ax.axhline(meas.floor_level_db, color="0.45", lw=0.8, ls="--",
                       label=f"noise floor {meas.floor_level_db:.1f}")
            # Peak frequencies to the bin, in the axis' unit; the strongest label keeps its place.
            for p in sorted(meas.peaks[:label_peaks], key=lambda p: -p.level_db):
                ax.plot([p.freq_hz], [p.level_db], "v", color="#c0392b", ms=6)
                text = (f"{p.level_db:.1f}\n{freq_axis.format_near(p.freq_hz, scale, result.bin_hz)} {unit}"
                        f"{'*' if p.low_rejection else ''}")
                labels.append(ax.annotate(text, (p.freq_hz, p.level_db), textcoords="offset points",
                                          xytext=(0, 8), ha="center", va="bottom", fontsize=7.5,
                                          color="#7b241c", arrowprops=dict(arrowstyle="-", lw=0.5,
                                                                           color="#7b241c", shrinkA=0,
                                                                           shrinkB=4)))
        for name, limit_db, passed in masks:  # emission masks: (name, limit per bin, verdict)
            ax.plot(x, limit_db, lw=1.1, color="#2e8b57" if passed else "#d62728",
                    label=f"mask {name}: {'pass' if passed else 'FAIL'}")
        top = np.nanmax(y)
        bottom = (meas.floor_level_db if meas is not None else np.nanmin(y)) - 15
        ax.set_ylim(bottom, top + 12)
        ax.set_xlim(x[0], x[-1])
        ax.set_ylabel(f"Level ({result.unit.level})")
        ax.set_title(_title(result, source), fontsize=10)
        ax.grid(True, alpha=0.3)
        ax.legend(loc="upper right", fontsize=8)
        fig.tight_layout()
        freq_axis.place_labels(ax, labels)
        fig.savefig(path, format="png")
    finally:
        plt.close(fig)


def waterfall(path: BinaryIO, result: Result, source: str) -> None:
    """Writes the waterfall PNG into the open binary file path."""
    plt = _pyplot()
    s = result.settings
    img = result.waterfall.image()
    x0, x1 = _axis(result)[[0, -1]]
    times = result.waterfall.times
    t_first = times[0] - (times[1] - times[0] if len(times) > 1 else 0)
    fig, ax = plt.subplots(figsize=(11, 6), dpi=110)
    try:
        finite = img[np.isfinite(img)]
        lo = np.percentile(finite, 5) - 5 if finite.size else -120
        hi = finite.max() if finite.size else 0
        im = ax.imshow(img, aspect="auto", origin="upper", cmap="viridis", vmin=lo, vmax=hi,
                       extent=(x0, x1, times[-1], max(t_first, 0.0)), interpolation="nearest")
        cb = fig.colorbar(im, ax=ax)
        cb.set_label("Level (dB)" if s.offset_db else "Level (dBFS)")
        freq_axis.apply(ax.xaxis, float(x0), float(x1))
        ax.set_ylabel("Time (s)")
        per = result.waterfall.frames_per_row
        rows = f", each row the max of {per} frames" if per > 1 else ""
        ax.set_title(f"{source}: waterfall, {result.frames} frames at {format_rate(s.fs)}{rows}",
                     fontsize=10)
        fig.tight_layout()
        fig.savefig(path, format="png")
    finally:
        plt.close(fig)


def overview_waterfall(store_path: str, png_path: Union[str, BinaryIO], title: str = "", height: int = 400,
                  width: int = 450) -> int:
    """Draws max and mean waterfalls of a spectrogram store from its overview.

    Reads only the overview level that fits ``height`` rows; returns that
    level. The defaults keep every row and column at least one pixel in the
    drawing, so no burst is dropped when the image is scaled.
    """
    plt = _pyplot()
    view = zarr_store.open_overview(store_path, height)
    fig, axes = plt.subplots(1, 2, figsize=(12, 6), sharey=True, constrained_layout=True)
    f = view.frequency
    t = view.time
    extent = (float(f[0]), float(f[-1]), float(t[-1]) if t.size else 1.0, 0.0)
    vmin = float(np.percentile(view.mean_db, 5)) if view.mean_db.size else -120.0
    vmax = float(np.max(view.max_db)) if view.max_db.size else 0.0
    # Columns too, by max and by power mean, so that no bin is dropped when drawn.
    group = -(-view.max_db.shape[1] // width) if view.max_db.size else 1
    max_img, mean_img = overview.columns(view.max_db, group, "max"), overview.columns(view.mean_db, group, "mean")
    for ax, image, name in ((axes[0], max_img, "max"), (axes[1], mean_img, "mean")):
        im = ax.imshow(image, aspect="auto", extent=extent, vmin=vmin, vmax=vmax,
                       cmap="viridis", interpolation="nearest")
        freq_axis.apply(ax.xaxis, float(f[0]), float(f[-1]))
        frames_per_row = 1 << view.level
        ax.set_title(f"{name} of {frames_per_row} frame(s) per row")
    axes[0].set_ylabel("time, s")
    fig.colorbar(im, ax=axes, label=view.unit)
    if title:
        fig.suptitle(title)
    if isinstance(png_path, str):
        tmp = png_path + ".tmp.png"
        fig.savefig(tmp, dpi=100)
        os.replace(tmp, png_path)
    else:  # a file the caller puts in place
        fig.savefig(png_path, dpi=100, format="png")
    plt.close(fig)
    return view.level
