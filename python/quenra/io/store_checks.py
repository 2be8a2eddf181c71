"""What makes a spectrogram store trustworthy: the recording it was made from,
and chunks that are all there and read back as written.

- The identity of a recording is its size, its modification time and a
  digest of a few stretches of its bytes (start, middle, end): cheap at any
  length, and a file rewritten under the same name and size differs in one
  of them. A store keeps the identity it was begun from and is refused for
  another.
- Every chunk carries a CRC-32C (Zarr's crc32c codec), so a flipped bit fails
  the read instead of giving other levels. A task flagged done whose chunks
  are missing or fail to read is not done: a resumed run writes it again.
"""

from __future__ import annotations

import hashlib
import os
from typing import Any

import numpy as np

DIGEST_STRETCH_BYTES = 1 << 20


def recording_identity(path: str) -> dict[str, Any]:
    """Size, modification time (ns) and a SHA-256 of three stretches of the file."""
    st = os.stat(path)
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for offset in sorted({0, max(0, st.st_size // 2 - DIGEST_STRETCH_BYTES // 2),
                              max(0, st.st_size - DIGEST_STRETCH_BYTES)}):
            f.seek(offset)
            h.update(f.read(DIGEST_STRETCH_BYTES))
    return {"size": st.st_size, "mtime_ns": st.st_mtime_ns, "sha256_of_stretches": h.hexdigest()}


def _chunk_files(root_dir: str, array: str, index: int, dims: int) -> str:
    return os.path.join(root_dir, *array.split("/"), "c", str(index), *(["0"] * (dims - 1)))


def damaged_tasks(root: Any, root_dir: str, done: np.ndarray, task_frames: int, depth: int) -> list[int]:
    """Tasks flagged done whose chunks (frames, times, per-task overview rows) are
    missing or do not read back (a checksum or codec error)."""
    frames = root["levels"]
    arrays = [("levels", 2), ("time", 1)] + [(f"overview/{kind}_{level}", 2)
                                             for level in range(1, depth + 1) for kind in ("max", "mean")]
    bad = []
    for task in np.flatnonzero(done):
        first = int(task) * task_frames
        rows = slice(first, min(first + task_frames, frames.shape[0]))
        ok = all(os.path.isfile(_chunk_files(root_dir, name, int(task), dims)) for name, dims in arrays)
        if ok:
            try:
                frames[rows]
                root["time"][rows]
                for level in range(1, depth + 1):
                    part = slice(rows.start >> level, -(-rows.stop >> level))
                    root["overview"][f"max_{level}"][part]
                    root["overview"][f"mean_{level}"][part]
            except Exception:   # zarr and its codecs raise many kinds for a damaged chunk
                ok = False
        if not ok:
            bad.append(int(task))
    return bad
