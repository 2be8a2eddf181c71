#!/usr/bin/env bash
# make test-arm: the aarch64 build, cross-compiled with Debian's
# g++-aarch64-linux-gnu, its C/C++ tests under qemu-user, and the comparison
# of its results with the x86-64 build's, byte for byte:
#   - the golden frames (tests/golden: every block registry row's outputs and
#     blob, the measurement-grade and display analysers' tables);
#   - the display analyser's log10f (glibc's on x86-64, the portable replica
#     on aarch64) and its dB conversion (the AVX-512 and NEON rows) over
#     every LOG10F_STRIDE-th float bit pattern: 61 by
#     default (70 million inputs, every exponent); LOG10F_STRIDE=1 takes all
#     2^32 (about 7 CPU-minutes under qemu);
#   - the design computations' double functions on a fixed sample.
# The install and examples checks build host programs against the installed
# library and are left to the x86-64 run.
#   scripts/test_arm.sh X86_BUILD ARM_BUILD JOBS
set -euo pipefail
cd "$(dirname "$0")/.."
x86_build=$1
arm_build=$2
jobs=$3
sysroot=/usr/aarch64-linux-gnu
qemu=(qemu-aarch64-static -L "$sysroot")
log10f_stride=${LOG10F_STRIDE:-61}

missing=()
command -v aarch64-linux-gnu-g++ >/dev/null || missing+=("aarch64-linux-gnu-g++ (g++-aarch64-linux-gnu)")
command -v qemu-aarch64-static >/dev/null || missing+=("qemu-aarch64-static (qemu-user-static)")
[ -f /usr/src/googletest/CMakeLists.txt ] || missing+=("/usr/src/googletest (googletest)")
if [ "${#missing[@]}" -gt 0 ]; then
  echo "test-arm: NOT RUN, missing: ${missing[*]} (scripts/setup.sh installs them)" >&2
  exit 1
fi

start=$(date +%s)
cmake -S . -B "$arm_build" -G Ninja --no-warn-unused-cli -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
  -DQUENRA_GTEST_SOURCE=/usr/src/googletest -DQUENRA_WERROR=ON >/dev/null
cmake --build "$arm_build" -j "$jobs"
cmake --build "$x86_build" -j "$jobs" --target golden_frames

# No fused multiply-add in the library but the explicit ones of the portable
# log10f (std::fma, vfmaq_f64 in its NEON row): GCC contracts by default on
# aarch64, the build says -ffp-contract=off, and this keeps it so.
fused=$(aarch64-linux-gnu-objdump -d --no-show-raw-insn "$arm_build"/libquenra.so |
        awk '/^[0-9a-f]+ <.*>:$/ {fn = $2} /\t(fmadd|fmsub|fnmadd|fnmsub|fmla|fmls)\t/ {print fn}' | sort -u)
allowed=$'<_ZN2qn14log10f_replicaEf>:\n<_ZN2qn13specan_log10fEf>:\n'
allowed+=$'<_ZN2qn16specan_db_scalarEPKfmffPf>:\n<_ZN2qn14specan_db_neonEPKfmffPf>:'
unexpected=$(printf '%s\n' "$fused" | grep -v -x -F "$allowed" | grep . || true)
if [ -n "$unexpected" ]; then
  echo "test-arm: fused multiply-add in:" >&2
  printf '  %s\n' $unexpected >&2
  exit 1
fi

ctest --test-dir "$arm_build" --output-on-failure -j "$jobs" -E '^(install|examples)$'

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
compare() {  # name, x86 file, arm file
  if cmp -s "$2" "$3"; then
    echo "test-arm: $1 equal on x86-64 and aarch64"
  else
    echo "test-arm: $1 DIFFER between x86-64 and aarch64:" >&2
    diff "$2" "$3" | head -40 >&2 || true
    status=1
  fi
}
"$x86_build"/tests/golden/golden_frames "$work/x86.bin" >"$work/x86.idx"
"${qemu[@]}" "$arm_build"/tests/golden/golden_frames "$work/arm.bin" >"$work/arm.idx"
compare "golden frames ($(wc -l <"$work/x86.idx") entries, $(stat -c %s "$work/x86.bin") bytes)" \
  "$work/x86.idx" "$work/arm.idx"
cmp -s "$work/x86.bin" "$work/arm.bin" || { echo "test-arm: golden frame files differ" >&2; status=1; }

"$x86_build"/tests/golden/golden_frames log10f "$log10f_stride" >"$work/x86.log10f"
"${qemu[@]}" "$arm_build"/tests/golden/golden_frames log10f "$log10f_stride" >"$work/arm.log10f"
if [ "$log10f_stride" = 1 ]; then
  what="all 2^32 inputs"
else
  what="one input in ${log10f_stride}; LOG10F_STRIDE=1 for all"
fi
compare "dB conversion and its log10f ($what)" "$work/x86.log10f" "$work/arm.log10f"

"$x86_build"/tests/golden/golden_frames libm >"$work/x86.libm"
"${qemu[@]}" "$arm_build"/tests/golden/golden_frames libm >"$work/arm.libm"
compare "design computations' double functions (2^22 arguments each)" "$work/x86.libm" "$work/arm.libm"

echo "test-arm: $(( $(date +%s) - start )) s"
exit $status
