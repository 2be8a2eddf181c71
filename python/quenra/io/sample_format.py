"""What every reader shares: the layout of one sample, the chunk size and the metadata bound."""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np


@dataclass(frozen=True)
class SampleFormat:
    name: str          # canonical name used in messages and --format
    dtype: str         # NumPy dtype of one component
    full_scale: float  # raw component value that is 0 dBFS
    center: float = 0.0  # raw value of zero (127.5 for offset-binary bytes)

    @property
    def sample_bytes(self) -> int:
        return 2 * np.dtype(self.dtype).itemsize


CHUNK_SAMPLES = 1 << 18
# SigMF metadata with large annotation lists runs to megabytes; beyond this
# it is refused rather than read into memory.
MAX_META_BYTES = 64 << 20
