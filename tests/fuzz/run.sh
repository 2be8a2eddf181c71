#!/usr/bin/env bash
# Runs every fuzz target of a build for a bounded time, several at once.
#   tests/fuzz/run.sh <build dir> <seconds per target> [parallel jobs]
# New inputs go to <build>/fuzz-corpus/<kind> (the committed seeds are read
# only); crash inputs land in <build>/fuzz-artifacts/.
set -uo pipefail
build=$1 seconds=$2 jobs=${3:-4}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$build/fuzz-artifacts" "$build/fuzz-logs"
targets=()
for t in "$build"/tests/fuzz/fuzz_*; do
  [ -x "$t" ] && [ "$(basename "$t")" != fuzz_corpus ] && targets+=("$t")
done
[ "${#targets[@]}" -gt 0 ] || { echo "fuzz: no targets in $build" >&2; exit 1; }

run_one() {
  local t=$1 kind=${1##*/fuzz_}
  mkdir -p "$build/fuzz-corpus/$kind"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$t" -max_total_time="$seconds" -timeout=25 -print_final_stats=1 \
    -artifact_prefix="$build/fuzz-artifacts/$kind-" \
    "$build/fuzz-corpus/$kind" "$here/corpus/$kind" >"$build/fuzz-logs/$kind.log" 2>&1
  local rc=$?
  local execs
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/fuzz-logs/$kind.log")
  if [ $rc -eq 0 ]; then
    printf 'fuzz %-14s ok    %12s executions in %ss\n' "$kind" "${execs:-?}" "$seconds"
  else
    printf 'fuzz %-14s FAIL  (log: %s)\n' "$kind" "$build/fuzz-logs/$kind.log"
    grep -m5 -E 'ERROR|SUMMARY|deadly|Test unit written' "$build/fuzz-logs/$kind.log" | sed 's/^/    /'
  fi
  return $rc
}
export -f run_one
export build seconds here
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ {}
