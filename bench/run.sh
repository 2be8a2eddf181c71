#!/usr/bin/env bash
# Runs the C++ benchmarks (quenra, peers, streaming limit) and, when the
# Python extension is installed, the NumPy/SciPy comparison; prints one table.
#   bench/run.sh [BUILD_DIR]      (default build-bench)
# QUENRA_BENCH_MIN_TIME (seconds per repetition, default 0.1),
# QUENRA_BENCH_REPS (repetitions, default 3; the report takes the best) and
# QUENRA_BENCH_FILTER (a Google Benchmark regex) shape a run.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
out="$build/bench-results"
mkdir -p "$out"
min_time=${QUENRA_BENCH_MIN_TIME:-0.1}
reps=${QUENRA_BENCH_REPS:-3}
filter=${QUENRA_BENCH_FILTER:-.}
# One core, so that every figure is per core and the run does not migrate.
pin=()
if command -v taskset >/dev/null 2>&1; then pin=(taskset -c "${QUENRA_BENCH_CPU:-2}"); fi

echo "bench: C++ benchmarks (${reps} x ${min_time}s per case)"
"${pin[@]}" "$build/bench/quenra_bench" --benchmark_min_time="$min_time" --benchmark_repetitions="$reps" \
  --benchmark_filter="$filter" --benchmark_format=json --benchmark_out="$out/cpp.json" \
  --benchmark_out_format=json >/dev/null
results=("$out/cpp.json")

py=.venv/bin/python
if [ -x "$py" ] && "$py" -c 'import quenra.analyzer' >/dev/null 2>&1; then
  echo "bench: Python pipeline (NumPy/SciPy) against Specan"
  "${pin[@]}" "$py" bench/bench_specan.py "$out/python.json"
  results+=("$out/python.json")
  echo "bench: Python pipeline (SciPy) against SpectrumAnalyser"
  "${pin[@]}" "$py" bench/bench_analyser.py "$out/python_analyser.json"
  results+=("$out/python_analyser.json")
  echo "bench: detection and zero span against the analyser and SciPy"
  "${pin[@]}" "$py" bench/bench_detect.py "$out/python_detect.json"
  results+=("$out/python_detect.json")
  echo "bench: live view (rtl_tcp at 2.4 MS/s, --serve)"
  "$py" bench/live_view.py 10
else
  echo "bench: quenra.analyzer is not installed; the NumPy/SciPy comparison is skipped"
fi

# End to end on every core: not pinned. Generated files (4 x 1 GiB) stay in build-bench/scale-data.
if [ "${QUENRA_BENCH_SCALE:-1}" != 0 ] && [ -x "$py" ] && "$py" -c 'import quenra.analyzer' >/dev/null 2>&1; then
  echo "bench: quenra-specan end to end (generated files of as many samples as ${QUENRA_BENCH_SCALE_MIB:-1024} MiB of cu8, one worker and all workers)"
  "$py" bench/bench_scale.py "$out/scale.json" --size-mib "${QUENRA_BENCH_SCALE_MIB:-1024}" --data "$build/scale-data" \
    ${QUENRA_BENCH_CPU:+--cpu "$QUENRA_BENCH_CPU"}
  results+=("$out/scale.json")
fi

echo
echo "CPU: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'), $(date -u '+%Y-%m-%d %H:%M UTC')"
python3 bench/report.py "${results[@]}"
