"""opencv_differences.py's causes, checked on drawn regions whose cause is known, and its
criterion against peaklet's: every region selection method 4 reports passes every check
(a brute-force look at each region's components, variations and neighbours)."""

import os
import sys

import numpy as np
import pytest

pytest.importorskip("scipy")
pytest.importorskip("cv2")
if not os.environ.get("PEAKLET_PYTHON_PATH"):
    pytest.skip("needs the package (PEAKLET_PYTHON_PATH)", allow_module_level=True)
sys.path.insert(0, os.environ["PEAKLET_PYTHON_PATH"])
pytest.importorskip("peaklet", reason="the package is not built in this build")

import opencv_differences as od  # noqa: E402
import peer_agreement as pa  # noqa: E402


class Settings:
    max_variation = 0.25
    min_diversity = 0.2


def square(image, top, left, height, width, value):
    image[top:top + height, left:left + width] = value


def flat(image, mask):
    return np.flatnonzero(mask.ravel())


def drawn():
    """On 255: a 10x10 square at 50 in a 10x11 one at 60 (areas 100, 110: near-duplicates),
    a 6x6 square at 50 in a 7x7 one at 52 (q(50) = 13/36 at delta 5), a 4x5 block at 40
    (20 pixels), and two 6x6 squares at 30 touching at a corner."""
    image = np.full((200, 240), 255, np.uint8)  # areas up to 480 pixels
    square(image, 5, 5, 10, 11, 60)
    square(image, 5, 5, 10, 10, 50)
    square(image, 30, 5, 7, 7, 52)
    square(image, 30, 5, 6, 6, 50)
    square(image, 5, 40, 4, 5, 40)
    square(image, 30, 40, 6, 6, 30)
    square(image, 36, 46, 6, 6, 30)
    return image


def region(image, rows, cols):
    mask = np.zeros(image.shape, bool)
    mask[rows, cols] = True
    return flat(image, mask)


def classify(image, pixels, others=()):
    channel = od.Channel(image)
    index = {"sets": list(others), "sizes": np.array([len(o) for o in others])}
    if not od.is_component(channel, pixels):
        eight = od.Channel(image, np.ones((3, 3)))
        return "8-connected" if od.is_component(eight, pixels) else "not a component"
    return od.cause(pixels, channel, index, Settings, image.size)


def test_each_cause_is_found_on_a_drawn_region():
    image = drawn()
    inner = region(image, slice(5, 15), slice(5, 15))
    outer = region(image, slice(5, 15), slice(5, 16))
    assert classify(image, inner) == "other"
    assert classify(image, outer) == "other"
    assert classify(image, outer, [inner]) == "duplicate"
    assert classify(image, inner, [outer]) == "duplicate"
    assert classify(image, inner[1:]) == "not a component"
    assert classify(image, region(image, slice(30, 36), slice(5, 11))) == "variation"
    assert classify(image, region(image, slice(30, 37), slice(5, 12))) == "other"
    assert classify(image, region(image, slice(5, 9), slice(40, 45))) == "area"
    corners = np.union1d(region(image, slice(30, 36), slice(40, 46)),
                         region(image, slice(36, 42), slice(46, 52)))
    assert classify(image, corners) == "8-connected"
    # a ramp adding 10 pixels a level: q(L) = 50 / |Q(L)| falls level by level, so no
    # level is a minimum; at 21 columns q = 50 / 210 <= 0.25
    ramp = np.full((150, 150), 255, np.uint8)
    for c in range(40):
        ramp[5:15, 5 + c] = 100 + c
    assert classify(ramp, region(ramp, slice(5, 15), slice(5, 26))) == "not a minimum"

@pytest.mark.parametrize("min_diversity", [0.0, 0.2])
def test_every_region_of_method_4_passes_every_check(min_diversity):
    rng = np.random.default_rng(7)
    image = rng.integers(0, 256, (48, 64)).astype(np.uint8)
    image = (image.astype(np.uint16)[:-1, :-1] + image[1:, 1:] + image[1:, :-1]) // 3
    image = np.ascontiguousarray(np.kron(image, np.ones((2, 2)))[:90, :120], np.uint8)

    class Chosen(Settings):
        pass
    Chosen.min_diversity = min_diversity
    found = pa.pixel_sets_peaklet(image, Chosen)
    assert len(found) > 20
    grey, inverted = od.Channel(image), od.Channel(255 - image)
    empty = {"sets": [], "sizes": np.zeros(0)}
    for pixels in found:
        channel = grey if od.is_component(grey, pixels) else inverted
        assert od.is_component(channel, pixels)
        assert od.cause(pixels, channel, empty, Chosen, image.size) == "other"
