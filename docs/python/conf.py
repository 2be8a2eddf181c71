"""Sphinx configuration of the Python reference (built by make docs)."""

from __future__ import annotations

import quenra

project = "quenra"
release = quenra.__version__
version = release
extensions = [
    "sphinx.ext.autodoc",
    "sphinx.ext.autosummary",
    "sphinx.ext.napoleon",  # NumPy-style sections
]
autosummary_generate = True
autodoc_default_options = {"members": True, "show-inheritance": True}
autodoc_typehints = "description"
autodoc_member_order = "bysource"
napoleon_google_docstring = False
napoleon_numpy_docstring = True
napoleon_use_rtype = False
exclude_patterns = ["_build"]
html_theme = "alabaster"
nitpicky = False
