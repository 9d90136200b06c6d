"""Why a region of OpenCV's MSER is not one of peaklet's selection method 4 (and the other
way round), region by region, on the same grey image with the same delta, variation,
diversity and area limits.

    /usr/bin/python3 bench/repeatability/opencv_differences.py [--skimage] [IMAGE...]

Every region of one detector that the other does not report (same pixel set) gets the
first cause that applies, each checked from the definitions on the image itself
(scipy.ndimage components, independent of both detectors):

- 8-connected: the pixel set is no 4-connected component of the pixels at or below
  (dark) or at or above (bright) its extreme value, but an 8-connected one;
- not a component: neither (the channel differs);
- area: the area is outside min_size < area <= max_area as peaklet counts it;
- variation: q(L) = (|Q(L + delta)| - |Q(L)|) / |Q(L)| exceeds max_variation;
- not a minimum: q(L) is not below q at the largest component one level down (where that
  has at least min_size pixels) or is above q at the component one level up;
- duplicate: none of those, and the other detector reports a region of the same chain
  (nested in it or holding it) whose area differs by less than min_diversity times the
  larger: the two keep different ones of two near-duplicates;
- other: none of the above.

The package comes from build/python (see peer_agreement.py)."""

import argparse
import functools
import os
import sys

import cv2
import numpy as np
from scipy import ndimage

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import detectors as det  # noqa: E402
import peer_agreement as pa  # noqa: E402

CAUSES = ("8-connected", "not a component", "area", "variation", "not a minimum", "duplicate",
          "other")


class Channel:
    """Components of the pixels at or below each level of one channel (grey or inverted)."""

    def __init__(self, values, structure=None):
        self.values = values
        self.structure = structure

    @functools.lru_cache(maxsize=48)
    def labels(self, level):
        return ndimage.label(self.values <= level, self.structure)[0]

    def component(self, level, pixel):
        """The flat indices of the component at `level` holding flat index `pixel`."""
        labels = self.labels(level).ravel()
        return np.flatnonzero(labels == labels[pixel])

    def area(self, level, pixel):
        labels = self.labels(min(255, level)).ravel()
        return int(np.count_nonzero(labels == labels[pixel]))

    def q(self, level, pixel, delta):
        a = self.area(level, pixel)
        return (self.area(level + delta, pixel) - a) / a

    def largest_child(self, level, pixels):
        """A pixel of the largest component one level down inside `pixels`, and its area."""
        if level == 0:
            return None, 0
        labels = self.labels(level - 1).ravel()[pixels]
        inside = labels[labels > 0]
        if not len(inside):
            return None, 0
        counts = np.bincount(inside)
        best = int(np.argmax(counts))
        return int(pixels[np.flatnonzero(labels == best)[0]]), int(counts[best])


def is_component(channel, pixels):
    level = int(channel.values.ravel()[pixels].max())
    component = channel.component(level, int(pixels[0]))
    return len(component) == len(pixels) and np.array_equal(component, pixels)


def cause(pixels, channel, others, settings, size):
    """The first cause (CAUSES) after "not a component" why the region with sorted flat
    indices `pixels`, a component of `channel`, is not among `others`."""
    level = int(channel.values.ravel()[pixels].max())
    area = len(pixels)
    if not det.MIN_AREA < area <= int(det.MAX_AREA * size):
        return "area"
    seed = int(pixels[0])
    q = channel.q(level, seed, det.DELTA)
    if not q <= settings.max_variation:
        return "variation"
    child, child_area = channel.largest_child(level, pixels)
    if child is not None and child_area >= det.MIN_AREA:
        if not q < channel.q(level - 1, child, det.DELTA):
            return "not a minimum"
    if level < 255 and not q <= channel.q(level + 1, seed, det.DELTA):
        return "not a minimum"
    sizes = others["sizes"]
    close = (1 - settings.min_diversity) * np.maximum(sizes, area) < np.minimum(sizes, area)
    for k in np.flatnonzero(close):
        other = others["sets"][k]
        small, large = (other, pixels) if len(other) <= area else (pixels, other)
        if np.isin(small, large, assume_unique=True).all():
            return "duplicate"
    return "other"


def explain(name, grey, settings):
    grey = np.ascontiguousarray(grey, dtype=np.uint8)
    channels = (Channel(grey), Channel(255 - grey))
    ours, theirs = pa.pixel_sets_peaklet(grey, settings), pa.pixel_sets_opencv(grey, settings)
    line = [name]
    for label, regions, other in (("of OpenCV's", theirs, ours), ("of peaklet's", ours, theirs)):
        keys = {r.tobytes() for r in other}
        index = {"sets": other, "sizes": np.array([len(r) for r in other])}
        counts = dict.fromkeys(CAUSES, 0)
        missing = [r for r in regions if r.tobytes() not in keys]
        # Level by level, so that the components of nearby levels stay cached.
        for channel in channels:
            values = channel.values.ravel()
            rest = []
            for r in sorted(missing, key=lambda r: int(values[r].max())):
                if is_component(channel, r):
                    counts[cause(r, channel, index, settings, grey.size)] += 1
                else:
                    rest.append(r)
            missing = rest
        for channel in (Channel(grey, np.ones((3, 3))), Channel(255 - grey, np.ones((3, 3)))):
            values = channel.values.ravel()
            rest = [r for r in sorted(missing, key=lambda r: int(values[r].max()))
                    if not is_component(channel, r)]
            counts["8-connected"] += len(missing) - len(rest)
            missing = rest
        counts["not a component"] = len(missing)
        missing = [r for r in regions if r.tobytes() not in keys]
        line.append("%s %d, %d not in the other: %s" % (
            label, len(regions), len(missing),
            ", ".join("%s %d" % (c, counts[c]) for c in CAUSES)))
    print(" | ".join(line), flush=True)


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
            sys.exit(f"opencv_differences: cannot read {path}")
        explain(os.path.basename(path), det.intensity(image), settings)
    if settings.skimage:
        for name, grey in pa.skimage_photographs():
            explain(name, grey, settings)


if __name__ == "__main__":
    main(sys.argv[1:])
