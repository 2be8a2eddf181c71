#!/usr/bin/env bash
# make docs: the C reference (Doxygen over the public header), the Python
# reference (Sphinx autodoc over the installed package's NumPy-style
# docstrings) and the quenra-specan(1) man page (argparse-manpage, from the
# command's own argument parser), into one folder. Any warning fails.
#   scripts/build_docs.sh OUT_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
out=$1
py=.venv/bin/python
version=$(sed -n 's/^project(quenra VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
rm -rf "$out/c" "$out/python" "$out/man" "$out/.sphinx" "$out/.doctrees"
mkdir -p "$out/man"

QUENRA_VERSION=$version QUENRA_DOCS=$out QUENRA_PYTHON=$py doxygen docs/Doxyfile

# autosummary writes its generated pages beside the sources: build from a copy.
cp -r docs/python "$out/.sphinx"
"$py" -m sphinx -W --keep-going -q -b html -d "$out/.doctrees" "$out/.sphinx" "$out/python"

.venv/bin/argparse-manpage --module quenra.cli.command --function build_parser --prog quenra-specan \
  --project-name quenra --version "$version" --manual-title "quenra manual" \
  --description "spectrum analysis of IQ recordings" --output "$out/man/quenra-specan.1"
# The page must render cleanly.
if command -v man >/dev/null 2>&1; then
  warnings=$(MANWIDTH=80 man --warnings -l "$out/man/quenra-specan.1" 2>&1 >/dev/null || true)
  if [ -n "$warnings" ]; then echo "$warnings" >&2; exit 1; fi
fi
echo "docs: $out/c/html/index.html $out/python/index.html $out/man/quenra-specan.1"
