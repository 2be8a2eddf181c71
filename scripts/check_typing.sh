#!/usr/bin/env bash
# mypy --strict over the quenra package (the extension through its stub
# python/quenra/analyzer.pyi) and over every Python example in README.md.
set -euo pipefail
cd "$(dirname "$0")/.."
out=build/typing
rm -rf "$out/readme" && mkdir -p "$out/readme"
.venv/bin/python - "$out/readme" <<'PY'
import re
import sys
from pathlib import Path

blocks = re.findall(r"^```python\n(.*?)^```", Path("README.md").read_text(), re.S | re.M)
if not blocks:
    sys.exit("README.md has no python examples to check")
for i, code in enumerate(blocks):
    Path(sys.argv[1], f"readme_{i + 1}.py").write_text(code)
PY
cd python
MYPYPATH=. ../.venv/bin/mypy --config-file ../pyproject.toml --strict --cache-dir "../$out/.mypy_cache" -p quenra
MYPYPATH=. ../.venv/bin/mypy --config-file ../pyproject.toml --strict --cache-dir "../$out/.mypy_cache" "../$out"/readme/*.py
# The examples also run as written.
for example in "../$out"/readme/*.py; do ../.venv/bin/python "$example"; done
echo "typing: package and README examples pass mypy --strict"
