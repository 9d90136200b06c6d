"""Region by region agreement of peaklet's selection method 4 with OpenCV's and VLFeat's
MSER on the same grey image (delta 5, the same area limits), both ways.

    /usr/bin/python3 bench/repeatability/peer_agreement.py [--skimage] [--min-diversity F]
        [--max-variation F] [IMAGE...]

--skimage adds the photographs scikit-image bundles (skimage.data, Debian's python3-skimage);
--min-diversity and --max-variation set both detectors' values (default 0.2 and 0.25).

OpenCV: the share of regions whose pixel set equals one of the other's, and whose best
intersection over union exceeds 0.9. VLFeat (the benchmark's helper returns ellipses): the
share with the same centroid and second moments (relative difference below 1e-4).
The package comes from $PEAKLET_PYTHON_PATH, else build/python; the helper from
$PEAKLET_VLFEAT_HELPER, else build/bench/repeatability."""

import argparse
import os
import sys

import cv2
import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.environ.get("PEAKLET_PYTHON_PATH") or os.path.join(ROOT, "build", "python"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import detectors as det  # noqa: E402
import peaklet  # noqa: E402

HELPER = os.environ.get("PEAKLET_VLFEAT_HELPER") or os.path.join(
    ROOT, "build", "bench", "repeatability", "libpeaklet_vlfeat_mser.so")


# The photographs among skimage.data's bundled images (the others are drawings, text,
# textures or microscopy).
SKIMAGE_PHOTOGRAPHS = ("astronaut", "camera", "chelsea", "coffee", "coins", "moon", "rocket")


def skimage_photographs():
    """(name, grey) of each bundled scikit-image photograph, RGB to the benchmark's
    intensity channel."""
    import skimage.data
    return [("skimage:" + name, det.intensity(getattr(skimage.data, name)()))
            for name in SKIMAGE_PHOTOGRAPHS]


def pixel_sets_peaklet(grey, settings):
    out = []
    for r in peaklet.detect(grey, (1, 2), nms_method=4, min_size=det.MIN_AREA,
                            max_area=det.MAX_AREA, delta=det.DELTA,
                            max_variation=settings.max_variation,
                            min_diversity=settings.min_diversity):
        for runs in r.runs:
            out.append(np.unique(np.concatenate(
                [row * grey.shape[1] + np.arange(a, b + 1) for row, a, b in runs.tolist()])))
    return out


def pixel_sets_opencv(grey, settings):
    # OpenCV's minimum area counts inclusively, peaklet's min_size exclusively.
    mser = cv2.MSER_create(det.DELTA, det.MIN_AREA + 1, int(det.MAX_AREA * grey.size),
                           settings.max_variation, settings.min_diversity)
    regions, _ = mser.detectRegions(grey)
    return [np.unique(r[:, 1].astype(np.int64) * grey.shape[1] + r[:, 0]) for r in regions]


def agreement(a, b):
    """How many of a's regions equal one of b's, and overlap one of b's above 0.9."""
    keys = {r.tobytes() for r in b}
    equal = sum(r.tobytes() in keys for r in a)
    sizes = np.array([len(r) for r in b])
    order = np.argsort(sizes)
    sorted_sizes = sizes[order]
    sets = [set(r.tolist()) for r in b]
    above = 0
    for r in a:
        n = len(r)
        lo = np.searchsorted(sorted_sizes, 0.9 * n)
        hi = np.searchsorted(sorted_sizes, n / 0.9, "right")
        own = set(r.tolist())
        for j in order[lo:hi]:
            inter = len(own & sets[j])
            if inter / (n + len(sets[j]) - inter) > 0.9:
                above += 1
                break
    return equal, above


def same_moments(a, b):
    return sum(bool((np.abs(b - e).max(axis=1) / (np.abs(e).max() + 1e-12) < 1e-4).any())
               for e in a) if len(b) else 0


def compare(name, grey, settings):
    grey = np.ascontiguousarray(grey, dtype=np.uint8)
    p, o = pixel_sets_peaklet(grey, settings), pixel_sets_opencv(grey, settings)
    pe, po = agreement(p, o)
    oe, oo = agreement(o, p)
    pell = det.peaklet_ellipses(grey, det.PeakletSettings(
        nms_method=4, max_variation=settings.max_variation,
        min_diversity=settings.min_diversity), det.PeakletBackend(module=peaklet))
    vell = det.vlfeat_ellipses(grey, HELPER)
    share = lambda k, n: "%.1f %%" % (100.0 * k / n) if n else "-"  # noqa: E731
    print("%s: peaklet %d, OpenCV %d, VLFeat %d | of peaklet's = OpenCV %s, IoU > 0.9 %s | "
          "of OpenCV's = peaklet %s, IoU > 0.9 %s | same moments: of peaklet's %s, of "
          "VLFeat's %s" % (name, len(p), len(o), len(vell),
                           share(pe, len(p)), share(po, len(p)), share(oe, len(o)),
                           share(oo, len(o)), share(same_moments(pell, vell), len(pell)),
                           share(same_moments(vell, pell), len(vell))), flush=True)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("images", nargs="*")
    parser.add_argument("--skimage", action="store_true")
    parser.add_argument("--min-diversity", type=float, default=0.2)
    parser.add_argument("--max-variation", type=float, default=0.25)
    settings = parser.parse_args(argv)
    if not settings.images and not settings.skimage:
        parser.error("no images (give IMAGE paths or --skimage)")
    for path in settings.images:
        image = cv2.imread(path, cv2.IMREAD_UNCHANGED)
        if image is None:
            sys.exit(f"peer_agreement: cannot read {path}")
        compare(os.path.basename(path), image if image.ndim == 2 else det.intensity(image),
                settings)
    if settings.skimage:
        for name, grey in skimage_photographs():
            compare(name, grey, settings)


if __name__ == "__main__":
    main(sys.argv[1:])
