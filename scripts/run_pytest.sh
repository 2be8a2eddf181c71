#!/usr/bin/env bash
# Runs the Python tests in the project venv.
set -euo pipefail
cd "$(dirname "$0")/.."
exec .venv/bin/python -m pytest -q tests/python "$@"
