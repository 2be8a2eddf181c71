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
# The download is redone when the wheel's requirements change.
deps=build/wheel/deps
requires=$(.venv/bin/python -c 'import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
meta = next(n for n in z.namelist() if n.endswith(".dist-info/METADATA"))
print("\n".join(l for l in z.read(meta).decode().splitlines() if l.startswith("Requires-Dist")))' "$wheel")
if [ ! -f "$deps/.complete" ] || [ "$(cat "$deps/.complete")" != "$requires" ]; then
  rm -rf "$deps"
  .venv/bin/python -m pip download -q --only-binary=:all: -d "$deps" "$wheel"
  rm -f "$deps"/quenra-*.whl
  printf '%s' "$requires" > "$deps/.complete"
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
# A SigMF recording (its reader needs the sigmf package): a tone at +100 kHz.
python - "$tmp/tone" <<'PY'
import json
import sys
import numpy as np

n = 1 << 18
t = np.arange(n) / 1.024e6
(0.5 * np.exp(2j * np.pi * 100e3 * t)).astype(np.complex64).tofile(sys.argv[1] + ".sigmf-data")
meta = {"global": {"core:datatype": "cf32_le", "core:sample_rate": 1.024e6, "core:version": "1.0.0"},
        "captures": [{"core:sample_start": 0, "core:frequency": 0.0}], "annotations": []}
with open(sys.argv[1] + ".sigmf-meta", "w") as f:
    json.dump(meta, f)
PY
report=$(quenra-specan "$tmp/tone.sigmf-meta" --no-plots --quiet)
# The tone of amplitude 0.5 is the first peak: +100 kHz, -6.02 dBFS.
[[ "$report" == *"+100.0 kHz"*"-6.02"* ]] || { echo "wheel check: unexpected report:"; echo "$report"; exit 1; }
echo "wheel check: quenra-specan --demo and a SigMF recording passed"
