#!/bin/sh
# Detects the dark and the bright regions of the sample photograph and writes
# them, with an overlay picture, into BUILD/demo.
#
#   scripts/demo.sh [BUILD]     BUILD: the build folder (default build)
set -eu
cd "$(dirname "$0")/.."
build=${1:-build}
tool="$build/tools/peaklet"
if [ ! -x "$tool" ]; then
  echo "demo: $tool is missing; build with PEAKLET_BUILD_TOOLS=ON (make build)" >&2
  exit 1
fi
out="$build/demo"
mkdir -p "$out"
"$tool" -t 1,2 -o "$out/{name}-type{type}.txt" --overlay "$out/{name}-overlay.png" data/roofs1.jpg
"$tool" -q -t 1,2 -f ell -o "$out/{name}-type{type}.ell" data/roofs1.jpg
echo
echo "Regions of data/roofs1.jpg (type 1 darker, type 2 brighter than their surroundings):"
echo "  boundaries with statistics: $out/roofs1-type1.txt $out/roofs1-type2.txt"
echo "  ellipses:                   $out/roofs1-type1.ell $out/roofs1-type2.ell"
echo "  overlay picture:            $out/roofs1-overlay.png (yellow dark, cyan bright)"
