"""Plot axes as an RF engineer reads them: one engineering unit, absolute
frequencies in full without offset text, peak labels that do not overlap."""

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pytest  # noqa: E402

from quenra.reports import freq_axis  # noqa: E402


@pytest.mark.parametrize("lo,hi,unit,ticks", [
    (100.0e6, 100.2e6, "MHz", ["100.000", "100.025", "100.050"]),       # --center 100.1M, span 200k
    (1089.6e6, 1090.4e6, "MHz", ["1089.6", "1089.7", "1089.8"]),         # ADS-B, span 800k
    (-400e3, 400e3, "kHz", ["−400", "−300", "−200"]),                    # baseband
    (-500.0, 500.0, "Hz", ["−400", "−200", "0"]),
    (10.45e9, 10.55e9, "GHz", ["10.46", "10.48", "10.50"]),              # X band
    (0.5e9, 2.5e9, "GHz", ["0.50", "0.75", "1.00"]),                     # a span of 2 GHz
])
def test_axis_ticks_are_absolute_in_one_unit_without_offset_text(lo, hi, unit, ticks):
    fig, ax = plt.subplots()
    try:
        x = np.linspace(lo, hi, 1001)
        ax.plot(x, np.zeros_like(x))
        ax.set_xlim(lo, hi)
        freq_axis.apply(ax.xaxis, lo, hi)
        fig.canvas.draw()
        labels = [t.get_text() for t, at in zip(ax.get_xticklabels(), ax.get_xticks()) if lo <= at <= hi]
        assert ax.xaxis.get_label_text() == f"Frequency ({unit})"
        assert ax.xaxis.get_offset_text().get_text() == ""
        assert [lab.replace("-", "−") for lab in labels[:3]] == ticks, labels
        assert len(set(labels)) == len(labels)        # every tick told apart
    finally:
        plt.close(fig)


def test_peak_labels_close_together_do_not_overlap():
    fig, ax = plt.subplots(figsize=(6, 3), dpi=100)
    try:
        f = np.array([100.000e6, 100.001e6, 100.002e6, 100.050e6])
        levels = np.array([-20.0, -21.0, -22.0, -30.0])
        ax.plot(f, levels, "v")
        ax.set_xlim(99.9e6, 100.1e6)
        ax.set_ylim(-60, 0)
        texts = [ax.annotate(f"{lv:.1f}\n{fr / 1e6:.4f} MHz", (fr, lv), textcoords="offset points",
                             xytext=(0, 8), ha="center", va="bottom", fontsize=7.5)
                 for fr, lv in zip(f, levels)]
        freq_axis.place_labels(ax, texts)
        renderer = fig.canvas.get_renderer()
        boxes = [t.get_window_extent(renderer) for t in texts]
        assert not any(a.overlaps(b) for i, a in enumerate(boxes) for b in boxes[i + 1:])
        assert texts[0].get_position() == (0, 8)   # the strongest keeps its place above its marker
    finally:
        plt.close(fig)


@pytest.mark.parametrize("hz,scale,resolution,text", [
    (1089935937.5, 1e6, 1562.5, "1089.936"), (-61300.0, 1e3, 250.0, "-61.3"), (433.92e6, 1e6, 1e3, "433.920"),
])
def test_peak_frequencies_are_written_to_their_resolution(hz, scale, resolution, text):
    assert freq_axis.format_near(hz, scale, resolution) == text
