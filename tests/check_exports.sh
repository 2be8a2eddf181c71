#!/usr/bin/env bash
# The export table holds the C functions and data declared in the public header
# (plus the two FFT libraries' own C functions), nothing in C++ mangling, and
# no dependency on libpython. With a third argument, the ctypes binding
# (python/quenra/native.py) binds only functions the header declares.
set -euo pipefail
lib=$1
header=$2
binding=${3:-}
status=0

exported=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TDBVWR]$/ {print $3}' | sort -u)

mangled=$(printf '%s\n' "$exported" | grep -E '^_Z' || true)
if [ -n "$mangled" ]; then
  echo "C++ symbols exported:"; printf '  %s\n' $mangled; status=1
fi

declared=$(grep -v '^#' "$header" | grep -oE 'QN_API[^;(]*[ *]([A-Za-z_][A-Za-z0-9_]*) *(\(|\[)' |
           sed -E 's/.*[ *]([A-Za-z_][A-Za-z0-9_]*) *(\(|\[)$/\1/' | sort -u)
# The FFT libraries' own public C functions: PFFFT's header and pocketfft's
# plain interface. They must be exported, and nothing else of theirs.
fft_public=$(printf '%s\n' pffft_new_setup pffft_destroy_setup pffft_transform pffft_transform_ordered \
             pffft_zreorder pffft_zconvolve_accumulate pffft_aligned_malloc pffft_aligned_free pffft_simd_size \
             make_cfft_plan destroy_cfft_plan cfft_forward cfft_backward)
declared=$(printf '%s\n%s\n' "$declared" "$fft_public" | sort -u)

missing=$(comm -23 <(printf '%s\n' "$declared") <(printf '%s\n' "$exported"))
if [ -n "$missing" ]; then
  echo "declared but not exported:"; printf '  %s\n' $missing; status=1
fi
extra=$(comm -13 <(printf '%s\n' "$declared") <(printf '%s\n' "$exported") |
        grep -vE '^(_init|_fini|_edata|_end|__bss_start)$' || true)
if [ -n "$extra" ]; then
  echo "exported but not declared:"; printf '  %s\n' $extra; status=1
fi

# The release query every host can call, and a soname that follows the
# release: libquenra.so.MAJOR.MINOR before 1.0, libquenra.so.MAJOR after.
# A here-string, not a pipe: grep -q stops at the first match, and under
# pipefail the printf it leaves writing would fail the check on a busy machine.
if ! grep -qx quenra_version <<< "$exported"; then
  echo "quenra_version is not exported"; status=1
fi
soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
real=$(basename "$(readlink -f "$lib")")
release=${real#libquenra.so.}
case "$release" in
  0.*) want="libquenra.so.$(echo "$release" | cut -d. -f1,2)" ;;
  *)   want="libquenra.so.$(echo "$release" | cut -d. -f1)" ;;
esac
if [ "$soname" != "$want" ]; then
  echo "soname $soname does not follow release $release (want $want)"; status=1
fi

if [ -n "$binding" ]; then
  bound=$(grep -oE '^    "[A-Za-z_][A-Za-z0-9_]*": \(' "$binding" | sed -E 's/^ *"([^"]+)".*/\1/' | sort -u)
  unbound=$(comm -23 <(printf '%s\n' "$bound") <(printf '%s\n' "$declared"))
  if [ -n "$unbound" ]; then
    echo "bound by $binding but not declared:"; printf '  %s\n' $unbound; status=1
  fi
fi

if grep -q 'libpython' <<< "$(readelf -d "$lib")"; then
  echo "library depends on libpython"; status=1
fi
exit $status
