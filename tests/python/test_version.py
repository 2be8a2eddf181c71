"""One release number, read from the one line that sets it, everywhere it is reported."""

from __future__ import annotations

import re
import subprocess
import sys
from importlib import metadata
from pathlib import Path

import quenra
from quenra import native

ROOT = Path(__file__).resolve().parents[2]


def _project_version() -> str:
    text = (ROOT / "CMakeLists.txt").read_text()
    m = re.search(r"^project\(quenra VERSION ([0-9]+\.[0-9]+\.[0-9]+)", text, re.MULTILINE)
    assert m, "CMakeLists.txt has no project(quenra VERSION x.y.z) line"
    return m.group(1)


def test_every_report_is_the_project_version() -> None:
    want = _project_version()
    assert native.library_version() == want
    assert quenra.__version__ == want
    assert metadata.version("quenra") == want
    out = subprocess.run([sys.executable, "-m", "quenra", "--version"], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == f"quenra-specan {want}"

