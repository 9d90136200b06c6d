"""Each detector's ellipse of a drawn blob equals the moments of the blob's
pixel squares: the three adapters share one convention (centre, polarity,
1/12 per pixel, scale 2). A detector that is not present is skipped:
peaklet needs the package or PEAKLET_TOOL, VLFeat PEAKLET_VLFEAT_HELPER."""

import os

import numpy as np
import pytest

import detectors as d
import protocol as p

HEIGHT, WIDTH = 200, 300


def drawn_image():
    """A grey image with a dark tilted ellipse and a bright rectangle, and
    the two blobs' pixel masks."""
    ys, xs = np.mgrid[0:HEIGHT, 0:WIDTH]
    t = np.radians(30)
    dx, dy = xs - 120.3, ys - 80.7
    along, across = np.cos(t) * dx + np.sin(t) * dy, -np.sin(t) * dx + np.cos(t) * dy
    dark = (along / 20) ** 2 + (across / 9) ** 2 <= 1
    bright = (ys >= 20) & (ys < 30) & (xs >= 200) & (xs < 215)
    image = np.full((HEIGHT, WIDTH), 160, np.uint8)
    image[dark] = 40
    image[bright] = 250
    return image, dark, bright


def pixel_ellipse(mask):
    ys, xs = np.nonzero(mask)
    return p.ellipse_from_pixels(xs, ys)


def nearest(ell, target):
    assert len(ell), "no region found"
    return ell[np.argmin(np.hypot(ell[:, 0] - target[0], ell[:, 1] - target[1]))]


def close(got, want, rtol):
    # Centres to rtol of the image size, matrices to rtol of their entries.
    return (np.allclose(got[:2], want[:2], atol=rtol * WIDTH) and
            np.allclose(got[2:], want[2:], rtol=rtol, atol=rtol * np.abs(want[2:]).max()))


def peaklet_context():
    try:
        backend = d.find_peaklet("auto", None, os.environ.get("PEAKLET_TOOL"))
    except RuntimeError as error:
        pytest.skip(str(error))
    return d.Context(peaklet=backend)


def vlfeat_context():
    helper = os.environ.get("PEAKLET_VLFEAT_HELPER")
    if not helper or not os.path.exists(helper):
        pytest.skip("no VLFeat helper (PEAKLET_VLFEAT_HELPER)")
    return d.Context(vlfeat_helper=helper)


def opencv_context():
    pytest.importorskip("cv2")
    return d.Context()


@pytest.mark.parametrize("kind, context, rtol", [
    ("peaklet", peaklet_context, 1e-5),   # six significant digits from the tool
    ("opencv", opencv_context, 1e-9),
    ("vlfeat", vlfeat_context, 1e-4),     # VLFeat sums in single precision
])
def test_both_polarities_give_the_pixel_moments(kind, context, rtol):
    image, dark, bright = drawn_image()
    ctx = context()
    detector = d.Detector(kind, kind, d.PeakletSettings())
    ell = d.detect(detector, image, ctx)
    for mask in (dark, bright):
        want = pixel_ellipse(mask)
        assert close(nearest(ell, want), want, rtol)


def test_pixel_moments_of_the_drawn_ellipse_are_near_its_outline():
    # Scale 2 turns the moments of a filled ellipse into its outline.
    _, dark, _ = drawn_image()
    got = pixel_ellipse(dark)
    t = np.radians(30)
    rot = np.array([[np.cos(t), -np.sin(t)], [np.sin(t), np.cos(t)]])
    e = rot @ np.diag([1 / 20.0 ** 2, 1 / 9.0 ** 2]) @ rot.T
    assert np.allclose(got, [120.3, 80.7, e[0, 0], e[0, 1], e[1, 1]], rtol=0.03, atol=1e-4)


def test_peaklet_types_keep_their_polarity_and_colour_order():
    # Odd types grow regions from a channel's lowest values (regions below
    # their surroundings), even types the same on the inverted channel.
    ctx = peaklet_context()
    image, dark, bright = drawn_image()
    for types, mask, other in (((1,), dark, bright), ((2,), bright, dark)):
        ell = d.detect(d.Detector("p", "peaklet", d.PeakletSettings(types=types)), image, ctx)
        want, unwanted = pixel_ellipse(mask), pixel_ellipse(other)
        assert close(nearest(ell, want), want, 1e-5)
        assert not any(close(e, unwanted, 1e-3) for e in ell)
    # A blue disk on grey (BGR order) is low on the red-blue channel: type 3;
    # a red one is high: type 4. Swapped channels would swap them.
    for bgr, found_by, missed_by in (((255, 0, 0), 3, 4), ((0, 0, 255), 4, 3)):
        colour = np.full((HEIGHT, WIDTH, 3), 128, np.uint8)
        colour[dark] = bgr
        want = pixel_ellipse(dark)
        found = d.detect(d.Detector("p", "peaklet", d.PeakletSettings(types=(found_by,))), colour,
                         ctx)
        missed = d.detect(d.Detector("p", "peaklet", d.PeakletSettings(types=(missed_by,))),
                          colour, ctx)
        assert close(nearest(found, want), want, 1e-5)
        assert not any(close(e, want, 1e-3) for e in missed)
