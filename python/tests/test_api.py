"""peaklet.detect and Regions: inputs of every layout, refusals, and each output checked
against an independent computation from the region's pixels."""

import concurrent.futures
import io
import math
import pickle

import cv2
import numpy as np
import pytest

import peaklet
from conftest import REPO, read_image, run_tool

ROOFS, _ = read_image(REPO / "data" / "roofs1.jpg")  # BGR
BOX, _ = read_image(REPO / "data" / "box.pgm")
SMALL = dict(min_size=3, max_area=0.3, min_margin=4)  # many regions of all shapes


def same_regions(a, b):
    assert len(a) == len(b)
    for x, y in zip(a, b):
        assert (x.type, x.bright, x.shape) == (y.type, y.bright, y.shape)
        np.testing.assert_array_equal(x.stats, y.stats)
        for key in ("flat_runs", "flat_boundary"):
            for u, v in zip(getattr(x, key)(), getattr(y, key)()):
                np.testing.assert_array_equal(u, v)


def channel(image, r):
    """The channel a region of a grey image was detected on."""
    return 255 - image if r.bright else image


# ---- inputs ----------------------------------------------------------------------

def padded(image, extra):
    """A view of `image` inside a wider buffer: rows `extra` columns apart."""
    big = np.zeros((image.shape[0], image.shape[1] + extra) + image.shape[2:], np.uint8)
    big[:, :image.shape[1]] = image
    return big[:, :image.shape[1]]


VIEWS = {  # name: (view of the BGR photograph, read in place)
    "crop": (lambda a: a[40:300, 25:610], True),
    "every other row": (lambda a: a[::2], True),
    "padded rows": (lambda a: padded(a, 7), True),
    "one row": (lambda a: a[100:101], True),
    "one column": (lambda a: a[:, 200:201], True),
    "every other column": (lambda a: a[:, ::2], False),
    "transposed": (lambda a: a.transpose(1, 0, 2), False),
    "upside down": (lambda a: a[::-1], False),
    "mirrored": (lambda a: a[:, ::-1], False),
    "planes": (lambda a: np.moveaxis(np.ascontiguousarray(np.moveaxis(a, 2, 0)), 0, 2), False),
}


@pytest.mark.parametrize("name", VIEWS)
def test_views_detect_as_their_contiguous_copies(name):
    make, in_place = VIEWS[name]
    view = make(ROOFS)
    copy = np.ascontiguousarray(view)
    assert peaklet._peaklet.readable_in_place(view) == in_place
    for output in peaklet.OUTPUTS:
        same_regions(peaklet.detect(view, (1, 2, 3, 6, 8), output=output, bgr=True),
                     peaklet.detect(copy, (1, 2, 3, 6, 8), output=output, bgr=True))


@pytest.mark.parametrize("name", ["crop", "every other row", "transposed", "upside down"])
def test_grey_views_detect_as_their_contiguous_copies(name):
    grey = cv2.cvtColor(ROOFS, cv2.COLOR_BGR2GRAY)
    make, in_place = VIEWS[name]
    view = make(grey[:, :, None])[:, :, 0]
    assert peaklet._peaklet.readable_in_place(view) == in_place
    same_regions(peaklet.detect(view, (1, 2)), peaklet.detect(np.ascontiguousarray(view), (1, 2)))


def test_bgr_order_equals_the_rgb_array():
    rgb = np.ascontiguousarray(ROOFS[:, :, ::-1])
    for types in ((1, 2), (3, 4, 5, 6, 7, 8)):
        same_regions(peaklet.detect(ROOFS, types, bgr=True), peaklet.detect(rgb, types))
        same_regions(peaklet.detect(ROOFS[:, :, ::-1], types), peaklet.detect(rgb, types))
    # and the order matters: red-blue read the other way round finds other regions
    assert (peaklet.detect(ROOFS, 3)[0].stats.tobytes()
            != peaklet.detect(ROOFS, 3, bgr=True)[0].stats.tobytes())


def test_grey_image_uses_its_grey_values_for_every_type():
    grey = peaklet.detect(BOX, range(1, 15))
    colour = peaklet.detect(np.repeat(BOX[:, :, None], 3, axis=2), range(1, 15))
    for t in (1, 2, 9, 10):  # intensity (R + G + B) / 3 of a grey colour image is the grey
        np.testing.assert_array_equal(grey[t - 1].stats, colour[t - 1].stats)
    for t in (3, 5, 7):  # grey values, not the flat opponent/saturation/hue channels
        np.testing.assert_array_equal(grey[t - 1].stats, grey[0].stats)


def test_array_likes_are_taken():
    class Picture:  # anything NumPy turns into a uint8 array
        def __array__(self, dtype=None):
            return BOX

    same_regions(peaklet.detect(Picture()), peaklet.detect(BOX))
    same_regions(peaklet.detect(BOX.tolist()), peaklet.detect(BOX))  # values 0..255
    with pytest.raises(TypeError, match="int64"):  # an integer array is not taken as a list
        peaklet.detect(BOX.astype(np.int64))


@pytest.mark.parametrize("shape", [(0, 0), (0, 7), (5, 0), (1, 1), (1, 300), (300, 1), (2, 2, 3)])
def test_degenerate_images_give_well_formed_empty_results(shape):
    for output in peaklet.OUTPUTS:
        for r in peaklet.detect(np.zeros(shape, np.uint8), range(1, 15), output=output):
            assert len(r) == 0 and r.shape == shape[:2]
            assert r.runs == [] and r.boundary == [] and r.contours() == []
            pixels, boxes = r.to_opencv()
            assert pixels == [] and boxes.shape == (0, 4)
            assert r.ellipses().shape == (0, 5)
            assert r.to_text("gf").endswith("@\n") and r.to_text("rle") == "0\n"


# ---- refusals ----------------------------------------------------------------------

IMAGE_REFUSALS = [
    (np.zeros((8, 8), np.float64), TypeError, "float64"),
    (np.zeros((8, 8), np.uint16), TypeError, "uint16"),
    (np.zeros((8, 8), np.int8), TypeError, "int8"),
    (np.zeros((8, 8), bool), TypeError, "bool"),
    (np.zeros((8, 8), object), TypeError, "object"),
    (None, TypeError, "NoneType"),
    ("image.png", TypeError, "str"),
    (np.zeros(64, np.uint8), ValueError, "(64,)"),
    (np.zeros((8, 8, 4), np.uint8), ValueError, "(8, 8, 4)"),
    (np.zeros((8, 8, 1), np.uint8), ValueError, "(8, 8, 1)"),
    (np.zeros((2, 8, 8, 3), np.uint8), ValueError, "(2, 8, 8, 3)"),
    (np.zeros((), np.uint8), ValueError, "()"),
]


@pytest.mark.parametrize("image,error,given", IMAGE_REFUSALS,
                         ids=[g for _, _, g in IMAGE_REFUSALS])
def test_bad_images_are_refused_with_what_was_given(image, error, given):
    with pytest.raises(error, match="image") as caught:
        peaklet.detect(image)
    assert given in str(caught.value)


SETTING_REFUSALS = [
    ({"types": 0}, ValueError), ({"types": 15}, ValueError), ({"types": (1, -2)}, ValueError),
    ({"types": (1, 2.0)}, TypeError), ({"types": "12"}, TypeError), ({"types": None}, TypeError),
    ({"types": (True,)}, TypeError),
    ({"min_size": -1}, ValueError), ({"min_size": 2**31}, ValueError), ({"min_size": 3.5}, TypeError),
    ({"max_area": 0}, ValueError), ({"max_area": 1.01}, ValueError), ({"max_area": -0.5}, ValueError),
    ({"max_area": math.nan}, ValueError), ({"max_area": "0.1"}, TypeError),
    ({"min_margin": -1}, ValueError), ({"min_margin": math.nan}, ValueError),
    ({"min_margin": 256}, ValueError), ({"min_margin": math.inf}, ValueError),
    ({"min_areadiff": -0.1}, ValueError), ({"min_areadiff": math.nan}, ValueError),
    ({"min_areadiff": math.inf}, ValueError),
    ({"nms_method": -1}, ValueError), ({"nms_method": 5}, ValueError),
    ({"nms_method": 1.0}, TypeError),
    ({"output": "gf"}, ValueError), ({"output": None}, ValueError),
    ({"threads": -1}, ValueError), ({"threads": 1.5}, TypeError),
    ({"relative": "no"}, TypeError), ({"relative": 1}, TypeError),
    ({"replace_ext": None}, TypeError), ({"replace_ext": np.int64(0)}, TypeError),
    ({"suppress": "False"}, TypeError), ({"suppress": np.array([True, False])}, TypeError),
    ({"bgr": 1}, TypeError),
]


@pytest.mark.parametrize("setting,error", SETTING_REFUSALS,
                         ids=[repr(s) for s, _ in SETTING_REFUSALS])
def test_bad_settings_are_refused_naming_the_argument(setting, error):
    (name, value), = setting.items()
    with pytest.raises(error, match=f"^{name}: "):
        if name == "types":
            peaklet.detect(BOX, value)
        else:
            peaklet.detect(BOX, **setting)


def test_the_limits_themselves_are_accepted():
    for setting in ({"max_area": 1}, {"min_margin": 0}, {"min_margin": 255}, {"min_size": 0},
                    {"min_areadiff": 0}, {"nms_method": 3}, {"threads": 0}, {"types": []},
                    {"types": np.arange(1, 15)}, {"types": 4}):
        peaklet.detect(BOX[:50, :50], **setting)


def test_numpy_booleans_are_booleans():
    for name in ("relative", "replace_ext", "suppress", "bgr"):
        for value in (False, True):
            image = np.repeat(BOX[:, :, None], 3, axis=2) if name == "bgr" else BOX
            same_regions(peaklet.detect(image, **{name: np.bool_(value)}),
                         peaklet.detect(image, **{name: value}))
    # relative=True is not the default: the setting is read, not just checked
    assert (peaklet.detect(BOX, relative=np.True_)[0].stats.tobytes()
            != peaklet.detect(BOX)[0].stats.tobytes())


def test_detection_goes_on_after_refusals():
    before = peaklet.detect(BOX)
    for image, error, _ in IMAGE_REFUSALS:
        with pytest.raises(error):
            peaklet.detect(image)
    with pytest.raises(ValueError):
        peaklet._peaklet.detect(BOX, [1, 99], 30, 0.01, 10, 0.2, False, False, 0, True, False,
                                False)
    same_regions(before, peaklet.detect(BOX))


def test_bad_arrays_handed_back_are_refused():
    r = peaklet.detect(BOX, 1)[0]
    runs, offsets = r.flat_runs()
    for items, offs in [(runs[:, :2], offsets), (runs, offsets[::-1]), (runs, offsets + 1),
                        (runs, np.array([0, len(runs) + 1])), (runs, np.array([], np.int64))]:
        with pytest.raises(ValueError):
            peaklet._peaklet.boundary_from_runs(items, offs)
    # Runs that span more than memory can hold, and a boundary that does not close.
    far = np.array([[-2**31, -2**31, -2**31], [2**31 - 3, 2**31 - 3, 2**31 - 3]], np.int32)
    with pytest.raises(ValueError, match="too large"):
        peaklet._peaklet.boundary_from_runs(far, np.array([0, 2], np.int64))
    points, point_offsets = r.flat_boundary()
    with pytest.raises(ValueError, match="does not close"):
        peaklet._peaklet.contours(points[1:point_offsets[1]], np.array([0, point_offsets[1] - 1]))
    stats = r.stats
    for width in (-5, 2**31 - 2):
        with pytest.raises(ValueError, match="width|root pixel"):
            peaklet._peaklet.export_text("rle", stats, runs, offsets, width, 1.0)
    with pytest.raises(ValueError, match="format"):
        r.to_text("svg")
    with pytest.raises(ValueError, match="^scale: "):
        r.to_text("ell", scale=0)


# ---- outputs against the region's pixels --------------------------------------------

@pytest.fixture(scope="module")
def box_regions():
    """Regions of a grey photograph of every shape (holes, touching the border)."""
    return {output: peaklet.detect(BOX, (1, 2), output=output, **SMALL)
            for output in peaklet.OUTPUTS}


def component(image, r, i):
    """Brute force: the 4-connected component of the pixels at or below region i's
    threshold on its channel that holds its root pixel."""
    s = r.stats[i]
    level = 255 - s["threshold"] if r.bright else s["threshold"]
    below = (channel(image, r) <= level).astype(np.uint8)
    _, labels = cv2.connectedComponents(below, connectivity=4)
    return labels == labels[s["root_y"], s["root_x"]]


@pytest.mark.parametrize("output", peaklet.OUTPUTS)
def test_masks_are_the_connected_components(box_regions, output):
    for r in box_regions[output]:
        assert len(r) > 100
        for i in range(len(r)):
            mask = r.mask(i)
            np.testing.assert_array_equal(mask, component(BOX, r, i))
            assert mask.sum() == r.stats["area"][i]
        np.testing.assert_array_equal(r.mask(-1), r.mask(len(r) - 1))
        with pytest.raises(IndexError):
            r.mask(len(r))


@pytest.mark.parametrize("output", peaklet.OUTPUTS)
def test_to_opencv_gives_the_pixels_and_their_boxes(box_regions, output):
    for r in box_regions[output]:
        pixels, boxes = r.to_opencv()
        assert len(pixels) == len(r) and boxes.shape == (len(r), 4) and boxes.dtype == np.int32
        for i, (p, box) in enumerate(zip(pixels, boxes)):
            assert p.dtype == np.int32 and p.shape == (r.stats["area"][i], 2)
            ys, xs = np.nonzero(r.mask(i))  # raster order, as the runs
            np.testing.assert_array_equal(p, np.stack([xs, ys], axis=1))
            assert list(box) == [xs.min(), ys.min(), xs.max() - xs.min() + 1,
                                 ys.max() - ys.min() + 1]
            assert list(box) == list(cv2.boundingRect(p))


def test_to_opencv_pixel_counts_are_the_areas_on_a_colour_photograph():
    for r in peaklet.detect(ROOFS, range(1, 15), bgr=True):
        pixels, _ = r.to_opencv()
        assert [len(p) for p in pixels] == r.stats["area"].tolist()


def crack_edges(mask):
    """The edges between a region pixel and an outside one: (horizontal, vertical)."""
    m = np.pad(mask, 1)
    return (m[1:, :] != m[:-1, :]).sum(), (m[:, 1:] != m[:, :-1]).sum()


def even_odd_fill(contours, shape):
    """Pixels whose centres lie inside the contours by the even-odd rule."""
    inside = np.zeros(shape, bool)
    for c in contours:
        for (x0, y0), (x1, y1) in zip(c[:-1].tolist(), c[1:].tolist()):
            if x0 == x1 and y0 != y1:  # a vertical edge flips the pixels to its right
                inside[min(y0, y1), x0:] ^= True
    return inside


def signed_area(c):
    x, y = c[:, 0].astype(np.int64), c[:, 1].astype(np.int64)
    return (x[:-1] * y[1:] - x[1:] * y[:-1]).sum() / 2


@pytest.mark.parametrize("output", peaklet.OUTPUTS)
def test_contours_trace_the_region(box_regions, output):
    holes_seen = 0
    for r in box_regions[output]:
        for i, contours in enumerate(r.contours()):
            mask = r.mask(i)
            outer, holes = contours[0], contours[1:]
            holes_seen += len(holes)
            for c in contours:
                assert c.dtype == np.int32 and c.shape[1] == 2
                assert (c[0] == c[-1]).all()
                assert (np.abs(np.diff(c, axis=0)).sum(axis=1) == 1).all()  # one edge a step
            assert sum(len(c) - 1 for c in contours) == r.stats["border"][i] == sum(crack_edges(mask))
            # outer counter-clockwise on the screen (negative in x right, y down), holes clockwise
            assert signed_area(outer) < 0 and all(signed_area(h) > 0 for h in holes)
            assert -signed_area(outer) - sum(signed_area(h) for h in holes) == mask.sum()
            np.testing.assert_array_equal(even_odd_fill(contours, mask.shape), mask)
    assert holes_seen > 10


def test_smoothed_contours_follow_the_outer_contour(box_regions):
    r = box_regions["boundary"][0]
    for simplify in (False, True):
        for i, (smooth, contours) in enumerate(zip(r.smoothed_contours(simplify), r.contours())):
            outer = contours[0]
            assert smooth.dtype == np.float32 and (smooth[0] == smooth[-1]).all()
            if not simplify:
                assert len(smooth) == len(outer)
            else:
                assert 4 <= len(smooth) <= len(outer)
            # a Gaussian of the corner points stays within their bounding box
            assert (smooth.min(axis=0) >= outer.min(axis=0)).all()
            assert (smooth.max(axis=0) <= outer.max(axis=0)).all()


def test_ellipses_have_the_second_moments_of_the_pixels(box_regions):
    for r in box_regions["rle"]:
        ellipses = r.ellipses()
        assert ellipses.shape == (len(r), 5) and ellipses.dtype == np.float64
        for i, (u, v, a, b, c) in enumerate(ellipses):
            ys, xs = np.nonzero(r.mask(i))
            # pixel squares: the centres' covariance plus 1/12 for each square's own spread
            m = np.cov(np.stack([xs, ys]), bias=True) + np.eye(2) / 12
            assert u == pytest.approx(xs.mean()) and v == pytest.approx(ys.mean())
            np.testing.assert_allclose([[a, b], [b, c]], np.linalg.inv(4 * m), rtol=1e-9)


def test_ellipses_scale_their_axes(box_regions):
    r = box_regions["boundary"][0]
    np.testing.assert_allclose(r.ellipses(3)[:, 2:], r.ellipses()[:, 2:] / 9, rtol=1e-12)
    np.testing.assert_array_equal(r.ellipses(3)[:, :2], r.ellipses()[:, :2])
    for scale in (0, -1, 1e-7, 2e6, math.nan):
        with pytest.raises(ValueError, match="^scale: "):
            r.ellipses(scale)


def test_ellipse_formats_refuse_regions_without_moments():
    r = peaklet.detect(BOX, 1)[0]
    r.stats["sxx"][3] = 0  # a degenerate moment matrix
    r.stats["sxy"][3] = 0
    for fmt in ("aff", "ell", "oxford"):
        with pytest.raises(ValueError, match="region 3 is not finite"):
            r.to_text(fmt)
    assert not np.isfinite(r.ellipses()[3]).all() and np.isfinite(r.ellipses()[4]).all()


def test_ellipse_boxes_describe_the_same_ellipses(box_regions):
    r = box_regions["rle"][1]
    for (u, v, a, b, c), (cx, cy, w, h, angle) in zip(r.ellipses(), r.ellipse_boxes()):
        assert (cx, cy) == (u, v) and w >= h > 0
        t = math.radians(angle)
        rot = np.array([[math.cos(t), -math.sin(t)], [math.sin(t), math.cos(t)]])
        form = rot @ np.diag([4 / w**2, 4 / h**2]) @ rot.T
        np.testing.assert_allclose(form, [[a, b], [b, c]], rtol=1e-9, atol=1e-12)


def test_stats_fields_and_order():
    r = peaklet.detect(BOX, 1)[0]
    assert r.stats.dtype.names == (
        "id", "label", "parent_label", "minimum_int", "maximum_int", "margin", "threshold",
        "area", "border", "cx", "cy", "sxx", "sxy", "syy", "root_x", "root_y", "octave",
        "variation")
    assert r.stats["id"].tolist() == list(range(len(r)))


# ---- types, versions, files ----------------------------------------------------------

def test_region_types_are_the_tools():
    listed = [line.split() for line in run_tool(["--help"]).splitlines()
              if line[:4].strip().isdigit() and line.startswith("  ")]
    assert len(peaklet.region_types) == 14
    for t, fields in zip(peaklet.region_types, listed):
        assert int(fields[0]) == t.id
        assert " ".join(fields[1:-2]) == t.name
        assert fields[-2] == ("bright" if t.bright else "dark")
    assert [t.channel for t in peaklet.region_types[:8:2]] == ["intensity", "redblue",
                                                               "saturation", "hue"]
    assert {t.criterion for t in peaklet.region_types} == {"MSER", "BD", "SQ", "SQ2"}
    for r in peaklet.detect(ROOFS, range(1, 15), bgr=True):
        t = peaklet.region_types[r.type - 1]
        assert (r.name, r.bright, r.channel, r.criterion) == (t.name, t.bright, t.channel,
                                                              t.criterion)


def test_version_is_the_tools():
    assert run_tool(["--version"]).split() == ["peaklet", peaklet.__version__]


def test_regions_survive_pickle_and_npz(tmp_path):
    for output in peaklet.OUTPUTS:
        regions = peaklet.detect(ROOFS, (1, 2, 7), bgr=True, output=output)
        regions[0].contours(), regions[0].runs, regions[0].boundary  # fill the caches
        same_regions(pickle.loads(pickle.dumps(regions)), regions)
        peaklet.save(tmp_path / "r.npz", regions)
        loaded = peaklet.load(tmp_path / "r.npz")
        same_regions(loaded, regions)
        assert [r.output for r in loaded] == [output] * 3


def spoiled(path, tmp_path, **changes):
    """A copy of the .npz file at `path` with some of its arrays replaced."""
    with np.load(path) as data:
        arrays = {name: data[name] for name in data.files}
    arrays.update(changes)
    target = tmp_path / "spoiled.npz"
    np.savez(target, **arrays)
    return target


def test_files_that_save_did_not_write_are_refused(tmp_path):
    regions = peaklet.detect(BOX, (1, 2))
    peaklet.save(tmp_path / "r.npz", regions)
    good = tmp_path / "r.npz"
    stats = regions[0].stats
    cases = {
        "type 0": dict(types=np.array([0, 2], np.int32)),
        "type 15": dict(types=np.array([1, 15], np.int32)),
        "polarity": dict(bright=np.array([True, True])),
        "output": dict(outputs=np.array(["rle", "polygons"])),
        "stats dtype": dict(stats_0=np.zeros(len(stats), np.float64)),
        "item shape": dict(items_0=np.zeros((4, 2), np.int32)),
        "offsets": dict(offsets_0=np.arange(len(stats) + 1)[::-1].copy()),
        "shape": dict(shape=np.array([3], np.int64)),
    }
    for name, change in cases.items():
        with pytest.raises(ValueError, match="load"):
            peaklet.load(spoiled(good, tmp_path, **change))
    same_regions(peaklet.load(spoiled(good, tmp_path)), regions)


def moved(items, row, column, value):
    items = items.copy()
    items[row, column] = value
    return items


def test_runs_and_points_outside_the_image_are_refused(tmp_path):
    height, width = BOX.shape
    for output, cases in [
        ("rle", [(0, -1), (0, height), (1, -1), (2, width), (2, 2**29), (1, 2**30)]),
        ("boundary", [(0, -2), (0, height + 1), (1, -2), (1, width + 1)]),
    ]:
        regions = peaklet.detect(BOX, (1, 2), output=output)
        peaklet.save(tmp_path / "r.npz", regions)
        items = regions[1]._flat[output][0]
        for column, value in cases:
            with pytest.raises(ValueError, match="^load: entry 1 holds "):
                peaklet.load(spoiled(tmp_path / "r.npz", tmp_path,
                                     items_1=moved(items, 5, column, value)))
        # the extreme values that are inside are kept
        edge = [(0, height - 1), (2, width - 1)] if output == "rle" else [(0, height), (1, -1)]
        for column, value in edge:
            changed = moved(items, 0, column, value)
            if output == "rle":
                changed[0, 1] = min(changed[0, 1], changed[0, 2])
            loaded = peaklet.load(spoiled(tmp_path / "r.npz", tmp_path, items_1=changed))
            np.testing.assert_array_equal(loaded[1]._flat[output][0], changed)
    # a run whose last column comes before its first
    regions = peaklet.detect(BOX, (1, 2))
    peaklet.save(tmp_path / "r.npz", regions)
    runs = regions[0].flat_runs()[0]
    backwards = moved(runs, 3, 2, runs[3, 1] - 1)
    with pytest.raises(ValueError, match="^load: entry 0 holds "):
        peaklet.load(spoiled(tmp_path / "r.npz", tmp_path, items_0=backwards))


def test_write_to_paths_and_files(tmp_path):
    r = peaklet.detect(BOX, 2)[0]
    r.write(tmp_path / "a.rle")
    r.write(str(tmp_path / "b.gf"), "gf")
    text, binary = io.StringIO(), io.BytesIO()
    r.write(text, "boundary")
    r.write(binary, "ell", scale=2)
    assert (tmp_path / "a.rle").read_text() == r.to_text("rle")
    assert (tmp_path / "b.gf").read_text() == r.to_text("gf")
    assert text.getvalue() == r.to_text("boundary")
    assert binary.getvalue().decode() == r.to_text("ell", 2)


# ---- threads ---------------------------------------------------------------------------

JOBS = [(ROOFS, dict(types=(1, 2, 3, 4), bgr=True)),
        (BOX, dict(types=(1, 2), output="boundary")),
        (ROOFS[::2, ::2], dict(types=range(5, 15), bgr=True, min_size=5)),
        (BOX.T, dict(types=(9, 10), min_margin=3, nms_method=3))]


@pytest.mark.parametrize("threads", [2, 3, 0, None])
def test_threads_of_a_call_detect_what_one_thread_detects(threads):
    for image, kw in JOBS:
        same_regions(peaklet.detect(image, threads=threads, **kw),
                     peaklet.detect(image, threads=1, **kw))


def test_python_threads_detect_what_one_thread_detects():
    jobs = JOBS * 4
    sequential = [peaklet.detect(image, threads=1, **kw) for image, kw in jobs]
    for threads in (1, None):
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            parallel = list(pool.map(lambda job: peaklet.detect(job[0], threads=threads, **job[1]),
                                     jobs))
        for a, b in zip(sequential, parallel):
            same_regions(a, b)


def test_the_thread_setting():
    try:
        peaklet.set_num_threads(3)
        assert peaklet.get_num_threads() == 3
        same_regions(peaklet.detect(ROOFS, range(1, 15), bgr=True),
                     peaklet.detect(ROOFS, range(1, 15), bgr=True, threads=1))
        peaklet.set_num_threads(0)
        assert peaklet.get_num_threads() == peaklet._cores()
        for bad, error in ((-1, ValueError), (2.0, TypeError), (None, TypeError)):
            with pytest.raises(error, match="^n: "):
                peaklet.set_num_threads(bad)
        assert peaklet.get_num_threads() == peaklet._cores()
    finally:
        peaklet.set_num_threads(0)
