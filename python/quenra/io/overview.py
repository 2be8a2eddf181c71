"""Multi-resolution overview of a spectrogram: max and mean over time, successive halvings.

Level L holds one row per 2^L frames: the maximum (so a burst of one frame
stays visible at any zoom) and the mean of the linear power (the typical
level), both in the levels' dB unit.  A waterfall of a day-long recording
reads the one level that fits its height instead of the full store.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np


@dataclass
class Halving:
    """One overview level: per row the max in dB, the sum of linear power and the frame count."""

    max_db: np.ndarray     # float32 (rows, points)
    sum_power: np.ndarray  # float64 (rows, points)
    count: np.ndarray      # int64 (rows,)

    @property
    def mean_db(self) -> np.ndarray:
        with np.errstate(divide="ignore"):
            mean = self.sum_power / self.count[:, None]
            db: np.ndarray = (10.0 * np.log10(np.maximum(mean, 1e-20))).astype(np.float32)
            return db


def power_of(levels_db: np.ndarray) -> np.ndarray:
    """Linear power (float64) of dB levels."""
    return np.power(10.0, levels_db.astype(np.float64) / 10.0)


def halve(h: Halving) -> Halving:
    """The next level: rows merged in pairs (a last odd row stays alone)."""
    rows = h.max_db.shape[0]
    pairs = rows // 2
    even = 2 * pairs
    mx = np.maximum(h.max_db[0:even:2], h.max_db[1:even:2])
    sm = h.sum_power[0:even:2] + h.sum_power[1:even:2]
    ct = h.count[0:even:2] + h.count[1:even:2]
    if rows % 2:
        mx = np.concatenate([mx, h.max_db[-1:]])
        sm = np.concatenate([sm, h.sum_power[-1:]])
        ct = np.concatenate([ct, h.count[-1:]])
    return Halving(mx, sm, ct)


def pyramid(levels_db: np.ndarray, depth: int) -> list[Halving]:
    """Levels 1..depth of a block of frames (its first frame at a multiple of 2^depth)."""
    base = Halving(levels_db.astype(np.float32, copy=False), power_of(levels_db),
                   np.ones(levels_db.shape[0], np.int64))
    out = []
    h = base
    for _ in range(depth):
        if h.max_db.shape[0] == 0:
            break
        h = halve(h)
        out.append(h)
    return out


def depth_for(frames: int) -> int:
    """Halvings until one row is left."""
    return max(1, int(np.ceil(np.log2(max(frames, 2)))))


def rows_at(frames: int, level: int) -> int:
    return -(-frames // (1 << level))


def counts_at(frames: int, level: int) -> np.ndarray:
    """Frames in each row of a level."""
    rows = rows_at(frames, level)
    c = np.full(rows, 1 << level, np.int64)
    if rows:
        c[-1] = frames - (rows - 1) * (1 << level)
    return c


def level_for_height(frames: int, height: int) -> int:
    """The finest level whose rows fit in height (0: the frames themselves)."""
    level = 0
    while rows_at(frames, level) > height:
        level += 1
    return level


def columns(image: np.ndarray, group: int, kind: str) -> np.ndarray:
    """Columns merged in groups (a last short group alone): max, or power mean in dB."""
    if group <= 1:
        return image
    cols = image.shape[1]
    whole = cols // group * group
    parts = [image[:, :whole].reshape(image.shape[0], -1, group)]
    out = []
    for part in parts + ([image[:, whole:, None]] if whole < cols else []):
        if kind == "max":
            out.append(part.max(axis=2))
        else:
            p = power_of(part).mean(axis=2)
            out.append((10 * np.log10(np.maximum(p, 1e-20))).astype(np.float32))
    return np.concatenate(out, axis=1)
