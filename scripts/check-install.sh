#!/bin/sh
# Installs a built peaklet into a temporary prefix and checks that a user's
# program can use it: the example project through find_package(peaklet), and
# a one-line program through pkg-config; that only the interface is
# installed, each header complete.
#
#   scripts/check-install.sh [BUILD]     BUILD: the build folder (default build)
# PEAKLET_EXTRA_FLAGS: compiler and linker flags the library was built with
# that its users need too (the sanitizers).
set -eu
cd "$(dirname "$0")/.."
build=${1:-build}
extra=${PEAKLET_EXTRA_FLAGS:-}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

cmake --install "$build" --prefix "$tmp/prefix" >/dev/null

# The interface is installed, the internals of a pass are not; every
# installed header compiles on its own.
for internal in pass growRules growCells tiledGrowing tiledParts executor testHooks; do
  if [ -e "$tmp/prefix/include/peaklet/$internal.h" ]; then
    echo "check-install: internal header $internal.h is installed" >&2
    exit 1
  fi
done
for header in "$tmp"/prefix/include/peaklet/*.h; do
  printf '#include <peaklet/%s>\n' "$(basename "$header")" >"$tmp/header.cpp"
  c++ -std=c++17 -fsyntax-only -I"$tmp/prefix/include" "$tmp/header.cpp"
done

cmake -S examples -B "$tmp/example" -DCMAKE_PREFIX_PATH="$tmp/prefix" \
  -DCMAKE_CXX_FLAGS="$extra" -DCMAKE_EXE_LINKER_FLAGS="$extra" >/dev/null
cmake --build "$tmp/example" >/dev/null
"$tmp/example/detect" data/box.pgm >"$tmp/regions.txt"
grep -q '^# [1-9][0-9]* bright regions' "$tmp/regions.txt"
grep -q '^# [1-9][0-9]* dark regions' "$tmp/regions.txt"

export PKG_CONFIG_PATH="$tmp/prefix/lib/pkgconfig:$tmp/prefix/lib64/pkgconfig"
printf '#include <peaklet/peaklet.h>\nint main() { return peaklet::region_types[0].preprocess == 1 ? 0 : 1; }\n' \
  >"$tmp/one.cpp"
# shellcheck disable=SC2046,SC2086
c++ $extra "$tmp/one.cpp" -o "$tmp/one" $(pkg-config --cflags --libs peaklet)
"$tmp/one"
echo "check-install: the installed library builds and runs the example and a pkg-config program"
