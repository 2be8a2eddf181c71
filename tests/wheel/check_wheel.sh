#!/usr/bin/env bash
# Installs the built wheel into a fresh virtual environment whose PATH holds
# no compiler, and uses it from outside the source tree: the extension
# module, the quenra package and the quenra-specan command.
#   tests/wheel/check_wheel.sh WHEEL
set -euo pipefail
cd "$(dirname "$0")/../.."
wheel=$(readlink -f "$1")
root=$(pwd)
base=$(.venv/bin/python -c 'import sys; print(sys._base_executable)')
version=$(sed -n 's/^project(quenra VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)

# The dependencies as binary wheels, fetched once and reused, so the check
# itself needs no network and cannot fall back to building from source.
deps=build/wheel/deps
if [ ! -f "$deps/.complete" ]; then
  rm -rf "$deps"
  .venv/bin/python -m pip download -q --only-binary=:all: -d "$deps" "$wheel"
  rm -f "$deps"/quenra-*.whl
  touch "$deps/.complete"
fi

tmp=$(mktemp -d)
trap '/bin/rm -rf "$tmp"' EXIT
"$base" -m venv "$tmp/venv"
mkdir "$tmp/empty"
# Only the venv on PATH (and an empty folder): no cc, gcc, c++ or clang.
export PATH="$tmp/venv/bin:$tmp/empty"
export CC=false CXX=false
for tool in cc gcc c++ g++ clang; do
  if command -v "$tool" >/dev/null 2>&1; then echo "wheel check: $tool is on PATH" >&2; exit 1; fi
done
cd "$tmp"
python -m pip install -q --no-index --find-links "$root/$deps" --only-binary=:all: "$wheel"

python - "$version" <<'PY'
import sys
import numpy as np
import quenra
from quenra.analyzer import Specan

assert quenra.__file__.startswith(sys.prefix), quenra.__file__  # the installed copy
assert quenra.__version__ == sys.argv[1], quenra.__version__
s = Specan(fs=2.048e6, span=200e3, rbw=500.0)
frame = s.execute(np.zeros(1 << 16, np.complex64))
assert frame is not None and frame.shape == (801,) and frame.dtype == np.float32
print("wheel check: quenra.analyzer and quenra", quenra.__version__)
PY
[ "$(quenra-specan --version)" = "quenra-specan $version" ]
quenra-specan --demo --out "$tmp/out" --quiet >/dev/null
[ -s "$tmp/out/demo_spectrum.png" ] && [ -s "$tmp/out/demo_waterfall.png" ]
echo "wheel check: quenra-specan --demo passed"
