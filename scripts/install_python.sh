#!/usr/bin/env bash
# Builds the quenra package (the analyzer extension and the Python sources)
# and installs it into the project venv. No build isolation: the venv already
# has scikit-build-core and NumPy, so no network is needed, and the persistent
# build tree of pyproject.toml keeps rebuilds incremental.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ ! -f python/analyzer_ext.cpp ]; then
  echo "python: the analyzer extension is not in the tree yet; nothing to install"
  exit 0
fi
.venv/bin/python -m pip install -q --no-build-isolation --no-deps "$@" .
