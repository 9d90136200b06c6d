"""detect(mask=..., roi=...): each masked region against a flood fill over the masked
pixels, the mask of a NumPy masked array, an all-ones mask against none, the roi's
coordinates against the crop's, and the refused masks and rectangles."""

from collections import deque

import numpy as np
import pytest

import peaklet

SMALL = dict(min_size=3, max_area=0.5, min_margin=3)


def image_and_mask(seed, height=24, width=31):
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:height, 0:width]
    image = (128 + 90 * np.sin(x * 0.5) * np.cos(y * 0.4) + rng.integers(0, 30, (height, width)))
    image = np.clip(image, 0, 255).astype(np.uint8)
    mask = (x + y // 2) % 5 != 0
    mask[:, :3] = False
    return image, mask


def flood(image, mask, root_y, root_x, level, bright):
    """The 4-connected masked pixels at or below level (at or above, bright) holding root."""
    inside = (image >= level) if bright else (image <= level)
    inside &= mask
    region = np.zeros(image.shape, bool)
    todo = deque([(root_y, root_x)])
    region[root_y, root_x] = True
    while todo:
        r, c = todo.popleft()
        for nr, nc in ((r - 1, c), (r, c - 1), (r, c + 1), (r + 1, c)):
            if 0 <= nr < image.shape[0] and 0 <= nc < image.shape[1] and inside[nr, nc] \
                    and not region[nr, nc]:
                region[nr, nc] = True
                todo.append((nr, nc))
    return region


@pytest.mark.parametrize("nms_method", [0, 1, 2, 3])
@pytest.mark.parametrize("as_type", [bool, np.uint8])
def test_regions_are_flood_fills_of_the_masked_pixels(nms_method, as_type):
    image, mask = image_and_mask(nms_method)
    given = mask if as_type is bool else mask.astype(np.uint8) * np.uint8(7)
    found = peaklet.detect(image, (1, 2), mask=given, nms_method=nms_method, **SMALL)
    count = 0
    for regions in found:
        for region in regions:
            want = flood(image, mask, region.root_y, region.root_x, region.threshold,
                         regions.bright)
            np.testing.assert_array_equal(region.mask(), want)
            assert region.area == want.sum()
            ys, xs = np.nonzero(want)
            assert region.cx == pytest.approx(xs.mean() + 0.5)
            assert region.cy == pytest.approx(ys.mean() + 0.5)
            count += 1
    assert count > 10
    unmasked = peaklet.detect(image, (1, 2), nms_method=nms_method, **SMALL)
    assert [len(r) for r in found] != [len(r) for r in unmasked] or any(
        not np.array_equal(a.stats, b.stats) for a, b in zip(found, unmasked))


def same(a, b):
    assert len(a) == len(b)
    for x, y in zip(a, b):
        np.testing.assert_array_equal(x.stats, y.stats)
        for u, v in zip(x.flat_runs(), y.flat_runs()):
            np.testing.assert_array_equal(u, v)


def test_all_ones_is_no_mask_and_all_zeros_finds_nothing():
    image, _ = image_and_mask(5)
    plain = peaklet.detect(image, (1, 2), **SMALL)
    same(peaklet.detect(image, (1, 2), mask=np.ones(image.shape, bool), **SMALL), plain)
    assert all(len(r) == 0 for r in peaklet.detect(image, (1, 2),
                                                    mask=np.zeros(image.shape, np.uint8),
                                                    **SMALL))


def test_a_masked_arrays_mask_is_used():
    image, mask = image_and_mask(7)
    masked = np.ma.masked_array(image, mask=~mask)
    same(peaklet.detect(masked, (1, 2), **SMALL), peaklet.detect(image, (1, 2), mask=mask, **SMALL))
    # With mask= too, both apply.
    extra = np.ones(image.shape, bool)
    extra[10:, :] = False
    same(peaklet.detect(masked, (1, 2), mask=extra, **SMALL),
         peaklet.detect(image, (1, 2), mask=mask & extra, **SMALL))
    # A colour masked array leaves out a pixel masked in any channel.
    colour = np.ma.masked_array(np.dstack([image] * 3), mask=np.zeros(image.shape + (3,), bool))
    colour.mask[..., 1] = ~mask
    same(peaklet.detect(colour, (1, 2), **SMALL), peaklet.detect(image, (1, 2), mask=mask, **SMALL))


@pytest.mark.parametrize("output", ["rle", "boundary"])
def test_roi_is_the_crop_in_the_images_frame(output):
    image, mask = image_and_mask(9, 40, 50)
    x, y, w, h = 7, 5, 30, 26
    for with_mask in (False, True):
        kw = dict(mask=mask) if with_mask else {}
        crop_kw = dict(mask=mask[y:y + h, x:x + w]) if with_mask else {}
        got = peaklet.detect(image, (1, 2), roi=(x, y, w, h), output=output, **kw, **SMALL)
        want = peaklet.detect(np.ascontiguousarray(image[y:y + h, x:x + w]), (1, 2),
                              output=output, **crop_kw, **SMALL)
        assert sum(len(r) for r in got) > 5
        for g, c in zip(got, want):
            assert len(g) == len(c)
            for key in ("root_x", "cx"):
                np.testing.assert_allclose(g.stats[key], c.stats[key] + x)
            for key in ("root_y", "cy"):
                np.testing.assert_allclose(g.stats[key], c.stats[key] + y)
            for key in ("area", "border", "threshold", "margin", "sxx", "sxy", "syy"):
                np.testing.assert_array_equal(g.stats[key], c.stats[key])
            for a, b in zip(g.runs, c.runs):
                np.testing.assert_array_equal(a, b + [y, x, x])
            for a, b in zip(g.contours(), c.contours()):
                for p, q in zip(a, b):
                    np.testing.assert_array_equal(p, q + [x, y])
            for i in range(len(g)):
                full = g.mask(i)
                assert full.shape == image.shape
                np.testing.assert_array_equal(full[y:y + h, x:x + w], c.mask(i))
                assert full.sum() == c.mask(i).sum()


@pytest.mark.parametrize("kwargs, error, text", [
    (dict(mask=np.ones((5, 5), bool)), ValueError, "image's shape"),
    (dict(mask=np.ones((24, 31), np.float32)), TypeError, "bool or uint8"),
    (dict(mask=[[1] * 31] * 24), TypeError, "NumPy array"),
    (dict(roi=(0, 0, 32, 5)), peaklet.PeakletError, "is not within the image of 31 x 24"),
    (dict(roi=(-1, 0, 3, 3)), peaklet.PeakletError, "is not within the image"),
    (dict(roi=(1, 2, 3)), ValueError, "(x, y, width, height)"),
    (dict(roi=(1, 2, 3, 4.5)), TypeError, "roi: expected an integer"),
])
def test_bad_masks_and_rectangles_are_refused(kwargs, error, text):
    image, _ = image_and_mask(1)
    with pytest.raises(error, match=None) as caught:
        peaklet.detect(image, **kwargs)
    assert text in str(caught.value)
