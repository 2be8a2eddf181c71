"""The command's name in its messages, its exit statuses, and the stem its outputs are named by."""

from __future__ import annotations

import os

PROG = "quenra-specan"

SOURCE_FAILED_AFTER_DATA = 3
EXIT_STATUS = ("Exit status: 0 all done; 1 a --mask (or the demo's self-check) failed; "
               "2 refused or failed (one line on stderr), no output replaced; "
               "3 a live source or stdin failed after data arrived: the outputs are written "
               "from what arrived and the error follows them; 130 SIGINT, 143 SIGTERM "
               "(no output replaced).")


def stem_of(path: str) -> str:
    """The name the outputs of a recording are called by: its file name without the extension."""
    base = os.path.basename(path)
    for ext in (".sigmf-meta", ".sigmf-data"):
        if base.endswith(ext):
            return base[: -len(ext)]
    return os.path.splitext(base)[0] or "capture"
