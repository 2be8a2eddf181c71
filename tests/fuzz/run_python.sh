#!/usr/bin/env bash
# Runs the Python fuzz targets (Atheris) for a bounded time each.
#   tests/fuzz/run_python.sh <build dir> <seconds per target>
# New inputs go to <build>/fuzz-corpus/<name>; findings to <build>/fuzz-artifacts/.
set -uo pipefail
build=$1 seconds=$2
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
py="$root/.venv/bin/python"
mkdir -p "$build/fuzz-artifacts" "$build/fuzz-logs"
status=0
for target in "$here"/python/fuzz_*.py; do
  name=$(basename "$target" .py)
  name=${name#fuzz_}
  corpus="$build/fuzz-corpus/py_$name" seeds="$build/fuzz-seeds/py_$name"
  mkdir -p "$corpus"
  "$py" "$target" --make-seeds "$seeds" || { echo "fuzz py_$name: seeds failed" >&2; status=1; continue; }
  log="$build/fuzz-logs/py_$name.log"
  "$py" "$target" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$build/fuzz-artifacts/py_$name-" "$corpus" "$seeds" >"$log" 2>&1
  rc=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  if [ $rc -eq 0 ]; then
    printf 'fuzz %-14s ok    %12s executions in %ss\n' "py_$name" "${execs:-?}" "$seconds"
  else
    printf 'fuzz %-14s FAIL  (log: %s)\n' "py_$name" "$log"
    grep -m8 -E 'Error|Exception|Traceback|deadly|Test unit written' "$log" | sed 's/^/    /'
    status=1
  fi
done
exit $status
