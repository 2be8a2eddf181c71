"""The examples in the docstrings (what the Python reference shows) run as written."""

from __future__ import annotations

import doctest
import importlib
import pkgutil

import pytest

import quenra
import quenra.analyzer


def _doctests() -> list[doctest.DocTest]:
    finder = doctest.DocTestFinder(exclude_empty=True)
    found: list[doctest.DocTest] = []
    names = ["quenra"] + [m.name for m in pkgutil.walk_packages(quenra.__path__, "quenra.")
                          if m.name != "quenra.__main__"]
    for name in names:
        found += finder.find(importlib.import_module(name))
    # The extension's class reports its module as "analyzer", so the finder
    # does not take it as part of quenra.analyzer: ask for it by name.
    found += finder.find(quenra.analyzer.Specan, "quenra.analyzer.Specan", module=False,
                         globs=vars(quenra.analyzer))
    unique = {t.name: t for t in found if t.examples}
    return sorted(unique.values(), key=lambda t: t.name)


DOCTESTS = _doctests()


def test_the_extension_has_examples() -> None:
    names = {t.name for t in DOCTESTS}
    assert "quenra.analyzer" in names and "quenra.analyzer.Specan.execute" in names, sorted(names)


@pytest.mark.parametrize("test", DOCTESTS, ids=[t.name for t in DOCTESTS])
def test_docstring_examples(test: doctest.DocTest) -> None:
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE)
    result = runner.run(test, out=lambda text: print(text, end=""))
    assert result.failed == 0, f"{result.failed} of {result.attempted} examples failed in {test.name}"
