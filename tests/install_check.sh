#!/usr/bin/env bash
# Installs into a scratch prefix and builds a C host against it the two ways
# the README names: pkg-config and CMake's find_package.
set -euo pipefail
build=$1
src=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null

cat > "$prefix/host.c" <<'C'
#include <quenra/quenra.h>
#include <stdio.h>
int main(void) {
  lo_t *lo = lo_create(0.25);
  cf32 y[4];
  size_t n = lo_steps(lo, 4, y, 4);
  lo_destroy(lo);
  printf("%s\n", quenra_version());
  return (n == 4 && y[2].re == -1.0f) ? 0 : 1;
}
C
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig:$prefix/lib/x86_64-linux-gnu/pkgconfig"
# shellcheck disable=SC2046
cc -std=c11 -Wall -Werror "$prefix/host.c" -o "$prefix/host_pc" $(pkg-config --cflags --libs quenra)
libdir=$(pkg-config --variable=libdir quenra)
reported=$(env -u LD_LIBRARY_PATH "$prefix/host_pc")  # found through its run path
# One release number: the library's own, pkg-config's and the soname's.
if [ "$reported" != "$(pkg-config --modversion quenra)" ]; then
  echo "quenra_version() says $reported, pkg-config $(pkg-config --modversion quenra)"; exit 1
fi
case "$reported" in 0.*) soname="libquenra.so.${reported%.*}" ;; *) soname="libquenra.so.${reported%%.*}" ;; esac
if [ ! -e "$libdir/$soname" ] || ! grep -q "(SONAME).*\[$soname\]" <<< "$(readelf -d "$libdir/libquenra.so")"; then
  echo "soname is not $soname"; exit 1
fi

mkdir -p "$prefix/cm"
cat > "$prefix/cm/CMakeLists.txt" <<'CM'
cmake_minimum_required(VERSION 3.25)
project(host C)
find_package(quenra REQUIRED)
add_executable(host ../host.c)
target_link_libraries(host PRIVATE quenra::quenra)
CM
cmake -S "$prefix/cm" -B "$prefix/cm/build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$prefix/cm/build" >/dev/null
"$prefix/cm/build/host"
echo "install check passed"
