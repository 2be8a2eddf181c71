"""The command's name in its messages, and the stem its outputs are named by."""

from __future__ import annotations

import os

PROG = "quenra-specan"


def stem_of(path: str) -> str:
    """The name the outputs of a recording are called by: its file name without the extension."""
    base = os.path.basename(path)
    for ext in (".sigmf-meta", ".sigmf-data"):
        if base.endswith(ext):
            return base[: -len(ext)]
    return os.path.splitext(base)[0] or "capture"
