#!/bin/sh
# Installs the Debian packages that building and testing peaklet need and the
# machine lacks. Does nothing when all are present.
#
#   scripts/bootstrap.sh           build, tests, command-line tool, Octave function,
#                                  Python package (and its cluster example)
#   scripts/bootstrap.sh bench     also OpenCV, VLFeat, matplotlib and scikit-image (its
#                                  bundled photographs) for the benchmarks
#   scripts/bootstrap.sh fuzz      also clang and its sanitizer runtime for fuzzing
set -eu

packages="cmake make g++ pkg-config libgtest-dev libpng-dev libjpeg62-turbo-dev libtiff-dev
  nlohmann-json3-dev octave octave-dev
  python3 python3-numpy python3-pytest python3-dev pybind11-dev python3-pybind11 python3-setuptools
  python3-wheel python3-venv python3-opencv python3-distributed"
for profile in "$@"; do
  case "$profile" in
    bench) packages="$packages libbenchmark-dev libopencv-dev libvlfeat-dev python3-opencv
      python3-matplotlib python3-skimage" ;;
    fuzz) packages="$packages clang libclang-rt-14-dev" ;;
    *) echo "bootstrap: unknown profile '$profile' (bench, fuzz)" >&2; exit 2 ;;
  esac
done

missing=""
for p in $packages; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  case "$status" in
    *" installed") ;;
    *) missing="$missing $p" ;;
  esac
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
echo "bootstrap: installing$missing"
$sudo apt-get update
$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $missing
