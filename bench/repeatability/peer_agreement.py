"""Region by region agreement of peaklet's selection method 4 with OpenCV's and VLFeat's
MSER on the same grey image (delta 5, the same area limits), both ways.

    /usr/bin/python3 bench/repeatability/peer_agreement.py IMAGE...

OpenCV: the share of regions whose pixel set equals one of the other's, and whose best
intersection over union exceeds 0.9. VLFeat (the benchmark's helper returns ellipses): the
share with the same centroid and second moments (relative difference below 1e-4).
The package comes from build/python, the helper from build/bench/repeatability."""

import os
import sys

import cv2
import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "build", "python"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import detectors as det  # noqa: E402
import peaklet  # noqa: E402

HELPER = os.path.join(ROOT, "build", "bench", "repeatability", "libpeaklet_vlfeat_mser.so")


def pixel_sets_peaklet(grey):
    out = []
    for r in peaklet.detect(grey, (1, 2), nms_method=4, min_size=det.MIN_AREA,
                            max_area=det.MAX_AREA, delta=det.DELTA):
        for runs in r.runs:
            out.append(np.unique(np.concatenate(
                [row * grey.shape[1] + np.arange(a, b + 1) for row, a, b in runs.tolist()])))
    return out


def pixel_sets_opencv(grey):
    # OpenCV's minimum area counts inclusively, peaklet's min_size exclusively.
    mser = cv2.MSER_create(det.DELTA, det.MIN_AREA + 1, int(det.MAX_AREA * grey.size))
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


def main(paths):
    for path in paths:
        image = cv2.imread(path, cv2.IMREAD_UNCHANGED)
        grey = image if image.ndim == 2 else det.intensity(image)
        grey = np.ascontiguousarray(grey, dtype=np.uint8)
        p, o = pixel_sets_peaklet(grey), pixel_sets_opencv(grey)
        pe, po = agreement(p, o)
        oe, oo = agreement(o, p)
        pell = det.peaklet_ellipses(grey, det.PeakletSettings(nms_method=4),
                                    det.PeakletBackend(module=peaklet))
        vell = det.vlfeat_ellipses(grey, HELPER)
        share = lambda k, n: "%.1f %%" % (100.0 * k / n) if n else "-"  # noqa: E731
        print("%s: peaklet %d, OpenCV %d, VLFeat %d | of peaklet's = OpenCV %s, IoU > 0.9 %s | "
              "of OpenCV's = peaklet %s, IoU > 0.9 %s | same moments: of peaklet's %s, of "
              "VLFeat's %s" % (os.path.basename(path), len(p), len(o), len(vell),
                               share(pe, len(p)), share(po, len(p)), share(oe, len(o)),
                               share(oo, len(o)), share(same_moments(pell, vell), len(pell)),
                               share(same_moments(vell, pell), len(vell))), flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
