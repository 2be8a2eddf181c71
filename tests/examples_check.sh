#!/usr/bin/env bash
# Installs into a scratch prefix, builds the example hosts the way a user
# would (pkg-config only, warnings as errors) and runs them on generated
# recordings whose content is known (tests/examples/check_examples.py).
set -euo pipefail
build=$1
src=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig:$prefix/lib/x86_64-linux-gnu/pkgconfig"

mkdir -p "$prefix/bin" "$prefix/work"
for example in "$src"/examples/*.c; do
  # shellcheck disable=SC2046
  cc -std=c11 -O2 -Wall -Wextra -Werror -pedantic "$example" -o "$prefix/bin/$(basename "$example" .c)" \
     $(pkg-config --cflags --libs quenra) -lm
done

# The checks compute the expected content with NumPy: the project venv's, or
# a system Python that has it.
python=""
for candidate in "$src/.venv/bin/python" python3; do
  if command -v "$candidate" >/dev/null 2>&1 && "$candidate" -c 'import numpy' 2>/dev/null; then
    python=$candidate; break
  fi
done
if [ -z "$python" ]; then
  echo "examples: no Python with NumPy to generate the recordings; skipped"; exit 77
fi
# No LD_LIBRARY_PATH: the examples find the library through the run path pkg-config gave them.
env -u LD_LIBRARY_PATH "$python" "$src/tests/examples/check_examples.py" \
  "$prefix/bin" "$prefix/work"
