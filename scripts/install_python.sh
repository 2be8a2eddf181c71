#!/usr/bin/env bash
# Builds the quenra package (the analyzer extension and the Python sources)
# and installs it into the project venv. No build isolation: the venv already
# has scikit-build-core and NumPy, so no network is needed, and the persistent
# build tree of pyproject.toml keeps rebuilds incremental. Extra arguments go
# to pip (e.g. -C build-dir=... for a private build tree).
set -euo pipefail
cd "$(dirname "$0")/.."
.venv/bin/python -m pip install -q --no-build-isolation --no-deps "$@" .
