"""The run statistics on the command line: persistence and the CCDF of power.

:class:`RunStatistics` collects what the options ask for while the run goes
(every frame shown, every sample read), then gives the JSON document's
``statistics`` part, the ``<name>_persistence.png`` and ``<name>_ccdf.png``
plots and the persistence counts as NPY.
"""

from __future__ import annotations

import math
from typing import Any, BinaryIO, Iterable, Iterator, Optional

import numpy as np
from numpy.lib import format as npy_format

from ..io.errors import UsageError
from ..measurements import statistics as st
from ..measurements.summary import freq_unit
from .plots import _pyplot


def grid_of(args: Any) -> st.PersistenceGrid:
    lo, hi = args.persistence_range or (st.DEFAULT_RANGE_DB[0] + args.offset_db,
                                        st.DEFAULT_RANGE_DB[1] + args.offset_db)
    return st.PersistenceGrid.over(lo, hi, args.persistence_step)


def wanted(args: Any) -> bool:
    return bool(args.persistence or args.persistence_npy or args.ccdf)


class RunStatistics:
    """What the options ask for, collected over one run."""

    def __init__(self, args: Any) -> None:
        self.grid = grid_of(args) if (args.persistence or args.persistence_npy) else None
        self.persistence = st.Persistence(self.grid) if self.grid is not None else None
        self.power = st.PowerHistogram() if args.ccdf else None
        self.freqs_hz: Optional[np.ndarray] = None
        self.channel: Optional[st.ChannelFilter] = None
        self.of = "recording"
        self.rate_hz = math.nan

    def start_samples(self, args: Any, s: Any) -> None:
        """Sets up the samples the CCDF counts: the recording's, or its channel's (from the settings)."""
        self.rate_hz = s.fs
        if args.ccdf != "channel":
            return
        if args.channel_bw is None:
            raise UsageError("--ccdf channel needs --channel-bw (and --channel-center, default --center)")
        center = args.channel_center if args.channel_center is not None else s.center
        try:
            self.channel = st.ChannelFilter(s.fs, center - s.src_center, args.channel_bw)
        except ValueError as e:
            raise UsageError(f"--ccdf channel: {e}") from None
        self.rate_hz = self.channel.fs_out
        self.of = f"channel {args.channel_bw:g} Hz at {center:g} Hz"

    def add_samples(self, iq: np.ndarray) -> None:
        if self.power is None:
            return
        self.power.add(self.channel.execute(iq) if self.channel is not None else iq)

    def start(self, freqs_hz: np.ndarray) -> None:
        self.freqs_hz = np.asarray(freqs_hz, np.float64)

    @property
    def wants_frames(self) -> bool:
        return self.grid is not None

    def add_frame(self, frame: np.ndarray) -> None:
        if self.persistence is not None:
            self.persistence.add(frame)

    def samples(self, chunks: Iterable[np.ndarray]) -> Iterator[np.ndarray]:
        """The chunks, each counted by the power histogram on its way."""
        for c in chunks:
            self.add_samples(c)
            yield c

    def document(self) -> dict[str, Any]:
        doc: dict[str, Any] = {}
        if self.persistence is not None and self.freqs_hz is not None:
            doc["persistence"] = self.persistence.summary(self.freqs_hz)
        if self.power is not None:
            doc["ccdf"] = self.power.summary(self.of, self.rate_hz)
        return doc

    def write_npy(self, f: BinaryIO) -> None:
        assert self.persistence is not None
        npy_format.write_array(f, np.ascontiguousarray(self.persistence.counts, "<u8"), allow_pickle=False)

    def plot_persistence(self, f: BinaryIO, title: str, unit: str = "dB") -> None:
        p = self.persistence
        assert p is not None and self.freqs_hz is not None
        plt = _pyplot()
        dens = p.density_percent()
        rows = np.flatnonzero(p.counts.any(axis=1))
        lo_row, hi_row = (int(rows[0]), int(rows[-1]) + 1) if rows.size else (0, p.grid.levels)
        # The occupied rows, with a little room above and below.
        pad = max(2, (hi_row - lo_row) // 20)
        lo_row, hi_row = max(0, lo_row - pad), min(p.grid.levels, hi_row + pad)
        edges = p.grid.edges_db()
        unit, scale = freq_unit(float(self.freqs_hz[-1] - self.freqs_hz[0]))
        x = self.freqs_hz / scale
        fig, ax = plt.subplots(figsize=(11, 5.5), dpi=110)
        try:
            from matplotlib.colors import LogNorm

            # Empty cells stay blank; density on a log scale shows rare events beside steady carriers.
            img = np.where(dens[lo_row:hi_row] > 0, dens[lo_row:hi_row], np.nan)
            positive = img[np.isfinite(img)]
            norm = LogNorm(vmin=max(float(positive.min()), 1e-9), vmax=100.0) if positive.size else None
            half = (x[1] - x[0]) / 2 if x.size > 1 else 0.5
            im = ax.imshow(img, origin="lower", aspect="auto", interpolation="nearest", cmap="inferno", norm=norm,
                           extent=(float(x[0] - half), float(x[-1] + half), float(edges[lo_row]),
                                   float(edges[hi_row])))
            fig.colorbar(im, ax=ax, label="density (% of frames)")
            ax.set_xlabel(f"Frequency ({unit})")
            ax.set_ylabel(f"Level ({unit})")
            ax.set_title(f"{title}: persistence of {p.frames} frame(s), {p.grid.step_db:g} dB rows")
            fig.tight_layout()
            fig.savefig(f, format="png")
        finally:
            plt.close(fig)

    def plot_ccdf(self, f: BinaryIO, title: str) -> None:
        h = self.power
        assert h is not None
        plt = _pyplot()
        x, p = h.table(0.01)
        fig, ax = plt.subplots(figsize=(8, 5.5), dpi=110)
        try:
            keep = p > 0
            ax.semilogy(x[keep], p[keep], lw=1.2, color="#1f4e9a", label="measured")
            floor = 1.0 / max(h.samples, 1)
            # The noise reference down to the run's smallest probability, for comparison at every level.
            g = np.linspace(0, max(float(x[-1]), 10 * math.log10(-math.log(min(floor, 0.1)))), 400)
            ax.semilogy(g, np.exp(-np.power(10.0, g / 10)), lw=0.8, ls="--", color="0.45",
                        label="complex Gaussian noise")
            ax.set_ylim(max(floor / 2, 1e-10), 1.5)
            ax.set_xlabel("Power over the mean (dB)")
            ax.set_ylabel("Probability of exceeding")
            ax.grid(True, which="both", lw=0.3)
            ax.legend()
            ax.set_title(f"{title}: CCDF of {h.samples} samples")
            fig.tight_layout()
            fig.savefig(f, format="png")
        finally:
            plt.close(fig)
