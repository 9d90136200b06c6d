"""The Python rows of the one-thread table of `make bench`: peaklet.detect(grey,
threads=1) (both polarities, the package's defaults) against OpenCV's
cv2.MSER_create(5, 30, 1% of the pixels).detectRegions(grey) on the same grey images:
the photographs of the benchmark's folder, read with cv2.IMREAD_GRAYSCALE, and the first
of them (river1.jpg when present) resized to 1, 4 and 16 megapixels with INTER_LINEAR.
Wall clock, best of N runs, the two detectors taking turns.

Run with the built package on the path:
  PYTHONPATH=build/python /usr/bin/python3 bench/python_rows.py [--images DIR] [--reps N]
"""

import argparse
import math
import pathlib
import sys
import time

import cv2
import numpy as np

import peaklet

HERE = pathlib.Path(__file__).resolve().parent
DEFAULT_IMAGES = HERE.parent.parent / "shared" / "data" / "images"
EXTENSIONS = {".pgm", ".ppm", ".png", ".jpg", ".jpeg", ".tif", ".tiff"}


def images_of(folder):
    paths = sorted(p for p in pathlib.Path(folder).iterdir() if p.suffix.lower() in EXTENSIONS)
    out = []
    for p in paths:
        grey = cv2.imread(str(p), cv2.IMREAD_GRAYSCALE)
        if grey is not None:
            out.append((p.name, grey))
    if out:
        names = [name for name, _ in out]
        name, source = out[names.index("river1.jpg")] if "river1.jpg" in names else out[0]
        for megapixels in (1, 4, 16):
            scale = math.sqrt(megapixels * 1e6 / source.size)
            size = (round(source.shape[1] * scale), round(source.shape[0] * scale))
            out.append((f"{name}@{megapixels}MP", cv2.resize(source, size,
                                                             interpolation=cv2.INTER_LINEAR)))
    return out


def peaklet_detect(grey):
    return sum(len(r) for r in peaklet.detect(grey, threads=1))


def opencv_detect(grey):
    mser = cv2.MSER_create(5, 30, int(0.01 * grey.size))
    return len(mser.detectRegions(grey)[0])


def best_of(reps, grey, detectors):
    best = [math.inf] * len(detectors)
    counts = [0] * len(detectors)
    for _ in range(reps):
        for k, detect in enumerate(detectors):
            start = time.perf_counter()
            counts[k] = detect(grey)
            best[k] = min(best[k], time.perf_counter() - start)
    return best, counts


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--images", default=str(DEFAULT_IMAGES))
    parser.add_argument("--reps", type=int, default=0, help="runs per image (0: by size)")
    args = parser.parse_args()
    images = images_of(args.images)
    if not images:
        print(f"python_rows: no images in {args.images}", file=sys.stderr)
        return 1
    cv2.setNumThreads(1)
    print(f"\nPython, one thread per image (peaklet {peaklet.__version__}, OpenCV "
          f"{cv2.__version__}, NumPy {np.__version__}); best of N wall-clock runs, taking turns:")
    print(f"{'image':<18} {'size':>10} {'N':>3} {'peaklet ms':>11} {'OpenCV ms':>10} "
          f"{'ratio':>6} {'regions':>8} {'OpenCV':>7}")
    for name, grey in images:
        reps = args.reps or (9 if grey.size < 600_000 else 5 if grey.size < 2_000_000 else 3)
        (ours, theirs), (count, their_count) = best_of(reps, grey, [peaklet_detect,
                                                                    opencv_detect])
        size = f"{grey.shape[1]}x{grey.shape[0]}"
        print(f"{name:<18} {size:>10} {reps:>3} {ours * 1e3:>11.2f} {theirs * 1e3:>10.2f} "
              f"{ours / theirs:>6.2f} {count:>8} {their_count:>7}")
    print("ratio: peaklet's time / OpenCV's (goal <= 0.55). peaklet.detect converts every "
          "region to NumPy arrays (stats, runs, offsets); OpenCV returns point lists and boxes.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
