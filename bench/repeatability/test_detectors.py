"""Each detector's ellipse of a drawn blob equals the moments of the blob's
pixel squares: the three adapters share one convention (centre, polarity,
1/12 per pixel, scale 2). A detector that is not present is skipped:
peaklet needs the package (on PEAKLET_PYTHON_PATH or installed) or
PEAKLET_TOOL, VLFeat PEAKLET_VLFEAT_HELPER."""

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
        backend = d.find_peaklet("auto", os.environ.get("PEAKLET_PYTHON_PATH"),
                                 os.environ.get("PEAKLET_TOOL"))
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


class FakeRegions:
    def __init__(self, rows):
        self.rows = rows

    def ellipses(self):
        return np.array(self.rows, dtype=np.float64).reshape(-1, 5)


class FakePackage:
    """Records the call of peaklet.detect and answers one Regions per type."""

    def __init__(self):
        self.calls = []

    def detect(self, image, types=(1, 2), **options):
        self.calls.append((image.shape, types, options))
        return [FakeRegions([[t, 0, 1, 0, 1]] * t) for t in types]


def test_package_adapter_passes_the_settings_and_joins_the_types():
    fake = FakePackage()
    ctx = d.Context(peaklet=d.PeakletBackend(module=fake))
    settings = d.PeakletSettings(types=(2, 3), min_margin=5.0, suppress=False, nms_method=1)
    ell = d.detect(d.Detector("p", "peaklet", settings), np.zeros((4, 6, 3), np.uint8), ctx)
    assert ell.shape == (5, 5) and list(ell[:, 0]) == [2, 2, 3, 3, 3]
    shape, types, options = fake.calls[0]
    assert shape == (4, 6, 3) and types == (2, 3)
    assert options == dict(min_size=30, max_area=0.01, min_margin=5.0, min_areadiff=0.2,
                           relative=False, replace_ext=False, nms_method=1, suppress=False,
                           bgr=True, threads=1)
    d.detect(d.Detector("p", "peaklet", settings), np.zeros((4, 6), np.uint8), ctx)
    assert fake.calls[1][2]["bgr"] is False


def test_package_and_tool_give_the_same_ellipses():
    tool = os.environ.get("PEAKLET_TOOL")
    try:
        package = d.find_peaklet("package", os.environ.get("PEAKLET_PYTHON_PATH"), None)
    except RuntimeError as error:
        pytest.skip(str(error))
    if not tool or not os.access(tool, os.X_OK):
        pytest.skip("no PEAKLET_TOOL")
    rng = np.random.default_rng(5)
    image = np.clip(rng.normal(128, 40, (120, 160)), 0, 255).astype(np.uint8)
    image = np.repeat(np.repeat(image[::4, ::4], 4, axis=0), 4, axis=1)  # blobs of 4 x 4
    settings = d.PeakletSettings(types=(1, 2))
    by_package = d.peaklet_ellipses(image, settings, package)
    by_tool = d.peaklet_ellipses(image, settings, d.PeakletBackend(tool=tool))
    assert len(by_package) == len(by_tool) > 0
    order = lambda e: e[np.lexsort(np.round(e[:, ::-1], 3).T)]
    assert np.allclose(order(by_package), order(by_tool), rtol=1e-5, atol=1e-6)


def test_method_4_passes_its_parameters_to_the_package_and_the_tool():
    fake = FakePackage()
    ctx = d.Context(peaklet=d.PeakletBackend(module=fake))
    settings = d.PeakletSettings(nms_method=4, delta=7, max_variation=0.5, min_diversity=0.1)
    d.detect(d.Detector("p", "peaklet", settings), np.zeros((4, 6), np.uint8), ctx)
    options = fake.calls[0][2]
    assert (options["nms_method"], options["delta"], options["max_variation"],
            options["min_diversity"]) == (4, 7, 0.5, 0.1)
    args = settings.tool_arguments()
    assert args[args.index("--delta") + 1] == "7"
    assert args[args.index("--max-variation") + 1] == "0.5"
    assert args[args.index("--min-diversity") + 1] == "0.1"
    assert "--delta" not in d.PeakletSettings(delta=7).tool_arguments()
    assert settings.describe() == "--nms-method 4 --delta 7 --max-variation 0.5 --min-diversity 0.1"
