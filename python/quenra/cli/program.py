"""The command's name in its messages, its exit statuses, and the stem its outputs are named by."""

from __future__ import annotations

import os
from typing import Sequence

from ..io.errors import UsageError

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


def distinct_stems(paths: Sequence[str]) -> dict[str, str]:
    """The stem of each of several inputs, distinct so that no two share a store
    or a plot: an input whose stem another shares is named by its path below
    their common folder (a/day.cu8 and b/day.cu8: "a-day" and "b-day"), with
    its extension if that is what tells them apart.

    Raises UsageError when one recording is given twice.
    """
    seen: dict[str, str] = {}
    for p in paths:
        real = os.path.realpath(p)
        if real in seen:
            raise UsageError(f"{seen[real]} and {p} are the same recording; give it once")
        seen[real] = p
    stems = {p: stem_of(p) for p in paths}
    groups: dict[str, list[str]] = {}
    for p, stem in stems.items():
        groups.setdefault(stem, []).append(p)
    for same in (g for g in groups.values() if len(g) > 1):
        common = os.path.commonpath([os.path.dirname(os.path.abspath(p)) for p in same])
        rel = {p: os.path.relpath(os.path.abspath(p), common) for p in same}
        bare = {p: os.path.join(os.path.dirname(r), stem_of(r)) for p, r in rel.items()}
        names = bare if len(set(bare.values())) == len(same) else rel
        for p in same:
            stems[p] = names[p].replace(os.sep, "-")
    return stems
