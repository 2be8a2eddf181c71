#!/usr/bin/env bash
# The README's install line on a fresh clone: the committed tree cloned into
# an empty folder (no third_party/, no build tree) and `pip install .` into a
# fresh virtual environment, with only the package registries to draw on (the
# build requirements through pip, PFFFT through the configure step).
#   tests/wheel/check_fresh_clone.sh [JOBS]
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
base=$(.venv/bin/python -c 'import sys; print(sys._base_executable)')
tmp=$(mktemp -d)
trap '/bin/rm -rf "$tmp"' EXIT
git clone -q --no-hardlinks "$root" "$tmp/clone"
[ ! -e "$tmp/clone/third_party" ] || { echo "fresh clone: third_party/ is committed" >&2; exit 1; }
"$base" -m venv "$tmp/venv"
export CMAKE_BUILD_PARALLEL_LEVEL=${1:-4}
(cd "$tmp/clone" && "$tmp/venv/bin/python" -m pip install -q .) > "$tmp/pip.log" 2>&1 ||
  { echo "fresh clone: pip install . failed:" >&2; tail -30 "$tmp/pip.log" >&2; exit 1; }
cd "$tmp"
venv_bin="$tmp/venv/bin"
"$venv_bin/python" -c 'import numpy as np, quenra
from quenra.analyzer import Specan
assert Specan(fs=2.048e6, span=200e3, rbw=500.0).execute(np.zeros(1 << 16, np.complex64)).shape == (801,)'
"$venv_bin/quenra-specan" --demo --no-plots --quiet >/dev/null
# Without the extras: one line that names the extra, exit 2.
set +e
err=$("$venv_bin/quenra-specan" --demo --no-plots --quiet --zarr "$tmp/demo.zarr" 2>&1 >/dev/null)
rc=$?
set -e
if [ "$rc" != 2 ] || [[ "$err" != *"pip install 'quenra[zarr]'"* ]] || [ "$(printf '%s\n' "$err" | wc -l)" != 1 ]; then
  echo "fresh clone: --zarr without the extra gave exit $rc: $err" >&2; exit 1
fi
echo "fresh clone: pip install . built, imported and ran; a missing extra is named"
