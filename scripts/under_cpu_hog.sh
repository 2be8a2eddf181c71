#!/usr/bin/env bash
# Runs a command with every core kept busy by a spinning process (one per
# core, stopped when the command ends), so that a test which relies on timing
# instead of events fails here rather than on a user's loaded machine.
set -euo pipefail
hogs=()
stop_hogs() { kill "${hogs[@]}" 2>/dev/null || true; }
trap stop_hogs EXIT
for _ in $(seq "$(nproc)"); do
  nice -n 0 bash -c 'while :; do :; done' &
  hogs+=("$!")
done
"$@"
