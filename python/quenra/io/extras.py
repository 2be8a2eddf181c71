"""The optional parts of quenra and the extra that installs each.

A missing one is reported in one line that names the pip extra (exit 2 on
the command line), never as a traceback from deep inside a run.
"""

from __future__ import annotations

import importlib.util
from typing import Optional

from .errors import InputError

# Top-level module -> (its PyPI name, the quenra extra that brings it).
_EXTRAS = {
    "zarr": ("zarr", "zarr"), "xarray": ("xarray", "zarr"),
    "dask": ("dask", "cluster"), "distributed": ("distributed", "cluster"),
    "aiohttp": ("aiohttp", "live"), "zmq": ("pyzmq", "live"),
}


class MissingExtra(InputError, ImportError):
    """An optional package a requested feature needs is not installed."""


def message(module: str, needed_by: str) -> Optional[str]:
    """The one-line report for a missing optional module, or None when it is not one of quenra's extras."""
    top = module.split(".")[0]
    if top not in _EXTRAS:
        return None
    package, extra = _EXTRAS[top]
    return f"{needed_by} needs the optional package {package}: pip install 'quenra[{extra}]'"


def require(needed_by: str, *modules: str) -> None:
    """Raises MissingExtra, naming the extra to install, when one of the modules cannot be imported."""
    for module in modules:
        if importlib.util.find_spec(module) is None:
            raise MissingExtra(message(module, needed_by) or f"{needed_by} needs the package {module}")
