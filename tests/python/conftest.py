"""Fixtures shared by the Python tests: the command line run in this process,
and the folder of real captures beside the checkout.

Tests that need the captures and cannot find them are not skipped quietly:
they count as "not run" in pytest's final line, with the folder named.
"""

from __future__ import annotations

import io
import os
from pathlib import Path
from typing import Any, Callable, Optional

import pytest

from quenra.cli import command as cli

CliResult = tuple[int, str, str]
# The captures: QUENRA_DATA, else ../shared/data beside the checkout.
DATA = Path(os.environ.get("QUENRA_DATA") or Path(__file__).resolve().parents[2].parent / "shared" / "data")
NO_DATA = f"needs the captures folder {DATA} (set QUENRA_DATA)"


def _run_cli(argv: list[Any], stdin: Optional[io.BytesIO] = None) -> CliResult:
    out, err = io.StringIO(), io.StringIO()
    rc = cli.main([str(a) for a in argv], stdin=stdin, stdout=out, stderr=err)
    return rc, out.getvalue(), err.getvalue()


@pytest.fixture
def run_cli() -> Callable[..., CliResult]:
    """quenra-specan in this process: run_cli(argv, stdin=None) -> (exit status, stdout, stderr)."""
    return _run_cli


@pytest.fixture
def data() -> Path:
    """The captures folder; the test is reported as not run without it."""
    if not DATA.is_dir():
        pytest.skip(NO_DATA)
    return DATA


def pytest_report_teststatus(report: pytest.TestReport, config: pytest.Config) -> Optional[tuple[str, str, str]]:
    if report.skipped and isinstance(report.longrepr, tuple) and NO_DATA in str(report.longrepr[2]):
        return "not run (no captures)", "n", "NOT RUN"
    return None


def pytest_terminal_summary(terminalreporter: Any) -> None:
    missing = terminalreporter.stats.get("not run (no captures)", [])
    if missing:
        terminalreporter.write_line(f"{len(missing)} tests not run: they {NO_DATA}", red=True)
