#!/usr/bin/env bash
# Runs the Python tests in the project venv; finding no tests is not a failure.
set -uo pipefail
cd "$(dirname "$0")/.."
[ -d tests/python ] || { echo "pytest: no Python tests yet"; exit 0; }
.venv/bin/python -m pytest -q tests/python "$@"
rc=$?
[ $rc -eq 5 ] && { echo "pytest: no tests collected"; exit 0; }
exit $rc
