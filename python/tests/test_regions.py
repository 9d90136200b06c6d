"""Regions as OpenCV and NumPy users take them: contours through pixel centres that cv2 fills
and draws onto the masks, one Region per index, selections, parents; the inputs a Python
user passes (lists, uint16, floats, arrays too large to frame); the typing files."""

import ast
import inspect
import pathlib
import pydoc

import cv2
import numpy as np
import pytest

import peaklet
from conftest import REPO, photographs, read_image, run_tool

ROOFS, _ = read_image(REPO / "data" / "roofs1.jpg")  # BGR
BOX, _ = read_image(REPO / "data" / "box.pgm")
SMALL = dict(min_size=3, max_area=0.3, min_margin=4)  # many regions of all shapes


def synthetic_shapes():
    """A grey image of dark shapes with holes on a bright background: a ring, a plate of
    holes (two touching only at a corner), a ring closed only through a diagonal, thin
    lines, a single pixel and a comb."""
    img = np.full((90, 120), 230, np.uint8)
    cv2.ellipse(img, (25, 25), (18, 12), 30, 0, 360, 20, 5)       # a ring
    img[5:45, 55:100] = 30                                          # a plate ...
    img[10:15, 60:65] = img[15:20, 65:70] = 200                     # ... holes touching at a corner
    img[25:28, 80:95] = img[35, 60:62] = 210                        # ... a slot, a 2-pixel hole
    img[55:70, 5:20] = 40                                           # a square ring whose ...
    img[57:68, 7:18] = 220                                          # ... wall has one diagonal gap
    img[55, 12] = 220
    img[56, 12] = 220
    img[56, 11] = 40
    cv2.line(img, (30, 80), (60, 55), 10, 1)                        # thin 8-connected line
    img[60:61, 70:110] = 15                                         # one-pixel-wide bar
    img[80, 100] = 0                                                # a single pixel
    img[75:88, 30:60:2] = 25                                        # a comb: teeth and back
    img[75:77, 30:60] = 25
    return img


def all_regions():
    """Regions of every shape: the synthetic image, the bundled photographs."""
    cases = [("synthetic", peaklet.detect(synthetic_shapes(), (1, 2), min_size=0, max_area=1,
                                          min_margin=1))]
    for path in photographs()[:3]:
        image, bgr = read_image(path)
        cases.append((path.name, peaklet.detect(image, (1, 2, 3, 8), bgr=bgr, **SMALL)))
    return cases


CASES = all_regions()


def border_pixels(mask):
    """Region pixels with a 4-neighbour outside the region."""
    m = np.pad(mask, 1)
    inner = m[1:-1, 1:-1] & m[:-2, 1:-1] & m[2:, 1:-1] & m[1:-1, :-2] & m[1:-1, 2:]
    return mask & ~inner


# ---- contours(kind="opencv") --------------------------------------------------------

def window(r, i):
    """Region i's mask within its bounding box and a margin of one pixel, and the image
    position of the window's corner."""
    x, y, w, h = r[i].bbox
    mask = np.zeros((h + 2, w + 2), bool)
    for row, first, last in r.runs[i]:
        mask[row - y + 1, first - x + 1:last - x + 2] = True
    return mask, (x - 1, y - 1)


@pytest.mark.parametrize("name,found", CASES, ids=[n for n, _ in CASES])
def test_opencv_contours_fill_and_draw_the_masks(name, found):
    holes = 0
    for r in found:
        assert len(r) > 0
        for i, contours in enumerate(r.contours(kind="opencv")):
            mask, (x, y) = window(r, i)
            shift = (-x, -y)
            holes += len(contours) - 1
            for c in contours:
                assert c.dtype == np.int32 and c.ndim == 3 and c.shape[1:] == (1, 2)
            filled = np.zeros(mask.shape, np.uint8)
            cv2.fillPoly(filled, contours, 1, offset=shift)
            np.testing.assert_array_equal(filled.astype(bool), mask, err_msg=f"{r.type} {i}")
            filled[:] = 0
            cv2.drawContours(filled, contours, 0, 1, cv2.FILLED,
                             hierarchy=peaklet.opencv_hierarchy(len(contours)), offset=shift)
            np.testing.assert_array_equal(filled.astype(bool), mask)
            drawn = np.zeros(mask.shape, np.uint8)
            cv2.drawContours(drawn, contours, -1, 1, 1, offset=shift)
            np.testing.assert_array_equal(drawn.astype(bool), border_pixels(mask))
    if name == "synthetic":
        assert holes >= 5


@pytest.mark.parametrize("name,found", CASES, ids=[n for n, _ in CASES])
def test_opencv_contours_are_find_contours_of_the_mask(name, found):
    for r in found:
        for i, contours in enumerate(r.contours(kind="opencv")):
            mask, corner = window(r, i)
            expected, hierarchy = cv2.findContours(mask.astype(np.uint8), cv2.RETR_CCOMP,
                                                   cv2.CHAIN_APPROX_NONE, offset=corner)
            assert len(contours) == len(expected)
            for mine, theirs in zip(contours, expected):
                np.testing.assert_array_equal(mine, theirs)
            np.testing.assert_array_equal(peaklet.opencv_hierarchy(len(contours)), hierarchy)


def test_the_masks_window_is_the_mask():
    r = CASES[1][1][0]
    for i in range(0, len(r), 7):
        mask, (x, y) = window(r, i)
        full = np.zeros((r.shape[0] + 2, r.shape[1] + 2), bool)
        full[y + 1:y + 1 + mask.shape[0], x + 1:x + 1 + mask.shape[1]] = mask
        np.testing.assert_array_equal(full[1:-1, 1:-1], r.mask(i))


def test_corner_contours_stay_the_default():
    r = CASES[0][1][0]
    corners = r.contours()
    assert all(c.shape[1] == 2 and (c[0] == c[-1]).all() for region in corners for c in region)
    for a, b in zip(corners, r.contours(kind="corners")):
        assert all(np.array_equal(u, v) for u, v in zip(a, b))
    with pytest.raises(ValueError, match="^kind: "):
        r.contours(kind="centres")


def test_opencv_hierarchy_of_no_and_one_hole():
    assert peaklet.opencv_hierarchy(1).tolist() == [[[-1, -1, -1, -1]]]
    assert peaklet.opencv_hierarchy(3).tolist() == [[[-1, -1, 1, -1], [2, -1, -1, 0],
                                                     [-1, 1, -1, 0]]]


# ---- Region, selections, parents ----------------------------------------------------

@pytest.fixture(scope="module", params=peaklet.OUTPUTS)
def box_dark(request):
    return peaklet.detect(BOX, 1, output=request.param, **SMALL)[0]


def test_a_region_holds_its_record(box_dark):
    r = box_dark
    assert len(list(r)) == len(r) > 100
    ellipses, boxes = r.ellipses(), r.ellipse_boxes()
    corners, centres = r.contours(), r.contours("opencv")
    for i, region in enumerate(r):
        assert isinstance(region, peaklet.Region) and region.index == i and region.regions is r
        for name in peaklet.stats_dtype.names:
            assert getattr(region, name) == r.stats[name][i], name
        np.testing.assert_array_equal(region.runs, r.runs[i])
        np.testing.assert_array_equal(region.boundary, r.boundary[i])
        np.testing.assert_array_equal(region.mask(), r.mask(i))
        np.testing.assert_array_equal(region.ellipse, ellipses[i])
        np.testing.assert_array_equal(region.ellipse_box, boxes[i])
        for a, b in zip(region.contours(), corners[i]):
            np.testing.assert_array_equal(a, b)
        for a, b in zip(region.contours("opencv"), centres[i]):
            np.testing.assert_array_equal(a, b)
        ys, xs = np.nonzero(region.mask())
        assert region.bbox == cv2.boundingRect(np.stack([xs, ys], axis=1).astype(np.int32))
    assert r[-1].index == len(r) - 1 and r[np.int64(2)].index == 2
    for bad in (len(r), -len(r) - 1):
        with pytest.raises(IndexError):
            r[bad]
    for bad in (1.5, "a", None):
        with pytest.raises(TypeError):
            r[bad]


SELECTIONS = {
    "slice": lambda r: slice(3, 40, 3),
    "reversed": lambda r: slice(None, None, -1),
    "empty slice": lambda r: slice(5, 5),
    "boolean": lambda r: r.stats["area"] > 100,
    "no region": lambda r: np.zeros(len(r), bool),
    "indices": lambda r: [7, 2, 2, -1],
    "index array": lambda r: np.array([0, 4, 1], np.int32),
}


@pytest.mark.parametrize("name", SELECTIONS)
def test_selections_are_regions_of_the_selected(box_dark, name):
    r = box_dark
    key = SELECTIONS[name](r)
    chosen = np.arange(len(r))[key]
    part = r[key]
    assert isinstance(part, peaklet.Regions) and len(part) == len(chosen)
    assert (part.type, part.bright, part.shape, part.output) == (r.type, r.bright, r.shape,
                                                                 r.output)
    np.testing.assert_array_equal(part.stats, r.stats[chosen])
    for k, i in enumerate(chosen):
        np.testing.assert_array_equal(part.runs[k], r.runs[i])
        np.testing.assert_array_equal(part.boundary[k], r.boundary[i])
        np.testing.assert_array_equal(part.mask(k), r.mask(i))
    assert len(part.to_text("rle").splitlines()) == 1 + len(part)


def test_a_boolean_selection_of_another_length_is_refused(box_dark):
    with pytest.raises(IndexError, match="boolean"):
        box_dark[np.ones(len(box_dark) - 1, bool)]


def expected_parents(r):
    """By brute force over the masks: the smallest region of the parent record that holds
    the region's pixels."""
    masks = [r.mask(i) for i in range(len(r))]
    out = []
    for i in range(len(r)):
        holding = [j for j in range(len(r))
                   if r.stats["label"][j] == r.stats["parent_label"][i]
                   and not (masks[i] & ~masks[j]).any()]
        out.append(min(holding, key=lambda j: r.stats["area"][j]) if holding else -1)
    return out


def test_parents_are_the_smallest_holding_region_of_the_parent_record():
    found = peaklet.detect(BOX, (1, 2), min_size=3, max_area=1, min_margin=2)
    with_parent = 0
    for r in found:
        parents = r.parents()
        assert parents.dtype == np.int64 and parents.tolist() == expected_parents(r)
        assert [region.parent for region in r] == parents.tolist()
        with_parent += (parents >= 0).sum()
        part = r[r.stats["area"] > 50]  # indices within the selection
        assert part.parents().tolist() == expected_parents(part)
    assert with_parent > 20


# ---- inputs -------------------------------------------------------------------------

def test_nested_lists_of_small_integers_are_images():
    grey, colour = BOX[:60, :80], ROOFS[:50, :70]
    for image in (grey, colour):
        for a, b in zip(peaklet.detect(image.tolist(), (1, 2), **SMALL),
                        peaklet.detect(image, (1, 2), **SMALL)):
            np.testing.assert_array_equal(a.stats, b.stats)
            assert a.to_text("rle") == b.to_text("rle")
    assert len(peaklet.detect([[0, 255], [255, 0]])) == 2


@pytest.mark.parametrize("image,error,message", [
    ([[0, 256]], ValueError, "0..256"),
    ([[-1, 3]], ValueError, "-1..3"),
    ([[0.5, 1.0]], TypeError, "astype"),
    ([[1, 2], [3]], ValueError, "image"),
    ([[2**70]], TypeError, "image"),
    ([["a"]], TypeError, "image"),
    (np.zeros((4, 4), np.float32), TypeError, r"\(image \* 255\)\.round\(\)\.astype\(np\.uint8\)"),
    (np.zeros((4, 4, 3), np.float64), TypeError, "float64; convert"),
    (np.zeros((4, 4), np.uint16), TypeError, "bits16"),
])
def test_other_values_are_refused_saying_how_to_convert(image, error, message):
    with pytest.raises(error, match=message):
        peaklet.detect(image)


def stretched(image):
    """The tool's --bits16 stretch, computed sample by sample with Python's integers."""
    lo, hi = int(image.min()), int(image.max())
    if hi <= lo:
        return (image >> 8).astype(np.uint8)
    out = [((int(v) - lo) * 255 + (hi - lo) // 2) // (hi - lo) for v in image.ravel()]
    return np.array(out, np.uint8).reshape(image.shape)


SIXTEEN = {
    "grey": (BOX[:120, :160].astype(np.uint16) * 97 + 3000),
    "colour": (ROOFS[:100, :150].astype(np.uint16) * 181 + 12),
    "full range": np.where(BOX[:80, :80] > 128, 65535, 0).astype(np.uint16),
}


@pytest.mark.parametrize("name", SIXTEEN)
@pytest.mark.parametrize("bits16", ["high", "stretch"])
def test_uint16_images_reduce_as_the_tools_bits16(tmp_path, name, bits16):
    image = SIXTEEN[name]
    path = tmp_path / f"{name}.png"
    assert cv2.imwrite(str(path), image)
    colour = image.ndim == 3
    text = run_tool(["--bits16", bits16, "-f", "rle", "-t", "1,2", "--min-size", "3",
                     "--min-margin", "4", "--max-area", "0.3", "-o", f"{tmp_path}/{{type}}.rle",
                     path])
    assert text == ""
    found = peaklet.detect(image, (1, 2), bits16=bits16, bgr=colour, **SMALL)
    reduced = stretched(image) if bits16 == "stretch" else (image >> 8).astype(np.uint8)
    expected = peaklet.detect(reduced, (1, 2), bgr=colour, **SMALL)
    for t, r, e in zip((1, 2), found, expected):
        assert len(r) > 0
        assert r.to_text("rle") == (tmp_path / f"{t}.rle").read_text() == e.to_text("rle")


def test_uint16_of_one_value_stretches_as_high_and_bits16_is_checked():
    flat = np.full((20, 20), 5000, np.uint16)
    flat[5:12, 5:12] = 5000
    for a, b in zip(peaklet.detect(flat, bits16="stretch"), peaklet.detect(flat >> 8 & 255,
                                                                           bits16="high")):
        np.testing.assert_array_equal(a.stats, b.stats)
    with pytest.raises(ValueError, match="^bits16: "):
        peaklet.detect(flat, bits16="low")
    # an 8-bit image is what it is with either rule
    for a, b in zip(peaklet.detect(BOX, bits16="stretch"), peaklet.detect(BOX)):
        np.testing.assert_array_equal(a.stats, b.stats)


def huge(shape, dtype=np.uint8):
    """An array of `shape` with no memory behind it: every stride 0."""
    return np.lib.stride_tricks.as_strided(np.zeros(1, dtype), shape, (0,) * len(shape))


TOO_LARGE = {  # arrays whose copy alone would not fit in memory
    "broadcast": np.broadcast_to(np.uint8(7), (2**20, 2**20)),
    "broadcast colour": np.broadcast_to(np.zeros(3, np.uint8), (2**16, 2**16, 3)),
    "transposed": np.broadcast_to(np.uint8(7), (2**18, 2**22)).T,
    # rows a row apart, as a contiguous image's: never read, since refused first
    "rows readable in place": np.lib.stride_tricks.as_strided(np.zeros(1, np.uint8),
                                                              (2**16, 2**16), (2**16, 1)),
    "one column beyond 2^31 rows": huge((2**31, 1)),
    "one row beyond 2^32 columns": huge((1, 2**33)),
    "uint16": np.broadcast_to(np.uint16(7), (2**20, 2**20)),
}


@pytest.mark.parametrize("name", TOO_LARGE)
def test_images_too_large_to_frame_are_refused_before_any_copy(name):
    image = TOO_LARGE[name]
    height, width = image.shape[:2]
    with pytest.raises(peaklet.PeakletError) as caught:
        peaklet.detect(image, bits16="high")
    assert str(caught.value) == (f"Image too large: a {width} x {height} image cannot be framed "
                                 "(2^31 or more elements).")
    assert isinstance(caught.value, ValueError)


def test_the_largest_frameable_width_passes_the_size_check():
    widest = (2**31 - 1) // 3 - 2  # (1 + 2) x (widest + 2) < 2^31 elements
    peaklet._peaklet.check_frame(1, widest)
    with pytest.raises(peaklet.PeakletError):
        peaklet._peaklet.check_frame(1, widest + 1)


# ---- typing and the reference ---------------------------------------------------------

PACKAGE = pathlib.Path(peaklet.__file__).parent


def test_the_stub_lists_what_the_extension_has():
    stub = ast.parse((PACKAGE / "_peaklet.pyi").read_text())
    declared = {}
    for node in stub.body:
        if isinstance(node, ast.FunctionDef):
            declared[node.name] = [a.arg for a in node.args.args]
        elif isinstance(node, ast.ClassDef):
            declared[node.name] = None
        elif isinstance(node, ast.AnnAssign):
            declared[node.target.id] = None
    module = peaklet._peaklet
    public = {n for n in dir(module) if not n.startswith("__") or n == "__version__"}
    assert set(declared) == public
    for name, args in declared.items():
        if args is not None:  # pybind11's signature line: name(arg: type, ...) -> type
            line = getattr(module, name).__doc__.splitlines()[0]
            inside = line[line.index("(") + 1:line.rindex(") ->")]
            names = [a.split(":")[0].strip() for a in inside.split(", ") if ":" in a]
            assert names == args, name
    assert (PACKAGE / "py.typed").exists()


def test_public_functions_are_annotated_and_documented():
    for name in peaklet.__all__:
        item = getattr(peaklet, name)
        if name in ("__version__", "region_types"):
            continue
        assert item.__doc__ and item.__doc__.strip(), name
    functions = [peaklet.detect, peaklet.save, peaklet.load, peaklet.oxford_text,
                 peaklet.set_num_threads, peaklet.get_num_threads, peaklet.opencv_hierarchy,
                 peaklet.Regions.contours, peaklet.Regions.parents, peaklet.Regions.ellipses,
                 peaklet.Regions.to_text, peaklet.Region.contours, peaklet.Region.mask]
    for f in functions:
        signature = inspect.signature(f)
        assert signature.return_annotation is not inspect.Signature.empty, f.__name__
        for p in signature.parameters.values():
            assert p.name == "self" or p.annotation is not inspect.Parameter.empty, (f, p)


def test_help_is_a_reference():
    text = pydoc.render_doc(peaklet, renderer=pydoc.plaintext)
    for phrase in ("floor((R + G + B) / 3)", "cv2.COLOR_BGR2GRAY", "PeakletError",
                   "subclass of ValueError", 'kind="opencv"', "bits16", "parents()"):
        assert phrase in text, phrase
    assert issubclass(peaklet.PeakletError, ValueError)


def test_the_intensity_of_a_colour_image_is_the_floor_of_the_mean():
    rgb = np.ascontiguousarray(ROOFS[:, :, ::-1])
    mean = (rgb.astype(np.int32).sum(axis=2) // 3).astype(np.uint8)
    for a, b in zip(peaklet.detect(rgb, (1, 2)), peaklet.detect(mean, (1, 2))):
        np.testing.assert_array_equal(a.stats, b.stats)
    # and OpenCV's weighted grey finds other regions: the documented way to get them
    grey = cv2.cvtColor(ROOFS, cv2.COLOR_BGR2GRAY)
    assert peaklet.detect(grey, 1)[0].stats.tobytes() != peaklet.detect(rgb, 1)[0].stats.tobytes()


def test_the_readme_example_fills_the_region_exactly(tmp_path, monkeypatch):
    readme = (REPO / "README.md").read_text()
    section = readme[readme.index("\n## Python\n"):]
    code = section[section.index("```python\n") + 10:]
    code = code[:code.index("```")]
    assert 'kind="opencv"' in code and "cv2.fillPoly" in code
    monkeypatch.chdir(tmp_path)
    (tmp_path / "data").mkdir()
    (tmp_path / "data" / "roofs1.jpg").write_bytes((REPO / "data" / "roofs1.jpg").read_bytes())
    printed = []
    exec(compile(code, "README.md", "exec"), {"print": lambda *a: printed.append(a)})
    assert printed == [(True, True)]
    assert (tmp_path / "regions.png").exists()
