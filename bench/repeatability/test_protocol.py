"""The arithmetic of the repeatability protocol against closed-form cases:
overlap areas, the mapping of ellipses, the inside test, the normalisation,
the one-to-one matching and a whole repeatability count. NumPy and pytest."""

import math

import numpy as np
import pytest

import protocol as p
import transforms as tr


def circle(u, v, r):
    return [u, v, 1.0 / r ** 2, 0.0, 1.0 / r ** 2]


def ellipse(u, v, major, minor, degrees):
    """The ellipse with semi-axes major (along the direction degrees) and minor."""
    t = math.radians(degrees)
    rot = np.array([[math.cos(t), -math.sin(t)], [math.sin(t), math.cos(t)]])
    e = rot @ np.diag([1.0 / major ** 2, 1.0 / minor ** 2]) @ rot.T
    return [u, v, e[0, 0], e[0, 1], e[1, 1]]


def boundary(ell, count=360):
    """Points on the outline of the ellipse ell."""
    u, v, a, b, c = ell
    e = np.array([[a, b], [b, c]])
    w, vec = np.linalg.eigh(e)
    t = np.linspace(0, 2 * np.pi, count, endpoint=False)
    unit = np.stack([np.cos(t), np.sin(t)], axis=1)
    return unit @ (vec @ np.diag(1 / np.sqrt(w))).T + [u, v]


def quadratic_form(ell, pts):
    """(x - m)^T E (x - m) of the points x: 1 on the ellipse's outline."""
    u, v, a, b, c = ell
    dx, dy = pts[:, 0] - u, pts[:, 1] - v
    return a * dx * dx + 2 * b * dx * dy + c * dy * dy


def lens_error(r, d):
    """Overlap error of two circles of radius r whose centres are d apart."""
    if d >= 2 * r:
        return 1.0
    lens = 2 * r * r * math.acos(d / (2 * r)) - 0.5 * d * math.sqrt(4 * r * r - d * d)
    return 1.0 - lens / (2 * math.pi * r * r - lens)


def crossed_error(major, minor):
    """Overlap error of two concentric ellipses with the same semi-axes at
    right angles: their intersection has the area 4 major minor atan(minor / major)."""
    inter = 4 * major * minor * math.atan(minor / major)
    return 1.0 - inter / (2 * math.pi * major * minor - inter)


def relative(a, b):
    return abs(a - b) / max(abs(b), 1e-12)


@pytest.mark.parametrize("r, d", [(30, 0.0), (30, 3.0), (30, 12.0), (30, 30.0), (30, 45.0),
                                  (30, 59.0), (30, 60.0), (30, 75.0), (4, 1.5)])
def test_equal_circles_give_the_lens_formula(r, d):
    got = p.overlap_errors([circle(10, 20, r)], [circle(10 + d * 0.6, 20 + d * 0.8, r)])[0]
    assert abs(got - lens_error(r, d)) <= 0.005 * max(lens_error(r, d), 1e-3)


@pytest.mark.parametrize("major, minor, degrees", [(30, 10, 0), (30, 10, 35), (40, 39, 80),
                                                   (90, 10, 120)])
def test_crossed_ellipses_give_the_closed_form(major, minor, degrees):
    got = p.overlap_errors([ellipse(5, -7, major, minor, degrees)],
                           [ellipse(5, -7, major, minor, degrees + 90)])[0]
    assert relative(got, crossed_error(major, minor)) < 0.005


@pytest.mark.parametrize("k", [0.5, 0.8, 0.99])
def test_nested_similar_ellipses_give_the_area_ratio(k):
    # Shifted by less than the smallest gap between the outlines: still nested.
    shift = 0.4 * (1 - k) * 12
    inner = ellipse(0.6 * shift, 0.8 * shift, 30 * k, 12 * k, 20)
    got = p.overlap_errors([ellipse(0, 0, 30, 12, 20)], [inner])[0]
    assert relative(got, 1 - k * k) < 0.005


def random_affine(rng):
    a = rng.normal(size=(2, 2)) + 2 * np.eye(2)
    return np.array([[a[0, 0], a[0, 1], rng.normal() * 50], [a[1, 0], a[1, 1], rng.normal() * 50],
                     [0.0, 0.0, 1.0]])


def test_overlap_error_of_affinely_mapped_pairs_keeps_the_closed_forms():
    # An affine map scales all areas alike, so the error of the mapped pair
    # is that of the original: generic, sheared, off-axis configurations.
    rng = np.random.default_rng(7)
    for _ in range(20):
        h = random_affine(rng)
        r, d = 10.0, rng.uniform(0, 22)
        pair = [circle(0, 0, r), circle(d, 0, r)]
        got = p.overlap_errors(p.map_ellipses(h, [pair[0]]), p.map_ellipses(h, [pair[1]]))[0]
        assert abs(got - lens_error(r, d)) <= 0.005 * max(lens_error(r, d), 1e-3)
        cross = [ellipse(3, 4, 20, 7, 10), ellipse(3, 4, 20, 7, 100)]
        got = p.overlap_errors(p.map_ellipses(h, [cross[0]]), p.map_ellipses(h, [cross[1]]))[0]
        assert relative(got, crossed_error(20, 7)) < 0.005


def test_overlap_error_of_off_centre_ellipses_matches_a_fine_raster():
    rng = np.random.default_rng(3)
    e1 = ellipse(0, 0, 20, 8, 30)
    for _ in range(3):
        e2 = ellipse(rng.uniform(-6, 6), rng.uniform(-6, 6), rng.uniform(8, 25), rng.uniform(5, 15),
                     rng.uniform(0, 180))
        xs = np.linspace(-45, 45, 3001)
        x, y = np.meshgrid(xs, xs)

        grid = np.stack([x.ravel(), y.ravel()], axis=1)
        i1, i2 = quadratic_form(e1, grid) <= 1, quadratic_form(e2, grid) <= 1
        raster = 1 - np.count_nonzero(i1 & i2) / np.count_nonzero(i1 | i2)
        got = p.overlap_errors([e1], [e2])[0]
        assert abs(got - raster) < 0.005 * max(raster, 0.05)


def test_disjoint_ellipses_have_error_one():
    assert p.overlap_errors([circle(0, 0, 5)], [circle(0, 20, 5)])[0] == 1.0
    # Bounding boxes overlap, the ellipses do not.
    got = p.overlap_errors([ellipse(0, 0, 20, 2, 45)], [ellipse(8, -8, 20, 2, 45)])[0]
    assert got == 1.0


def test_areas_radii_and_extents():
    e = ellipse(0, 0, 12, 3, 90)
    assert relative(p.areas([e])[0], math.pi * 36) < 1e-12
    assert relative(p.radii([e])[0], 6.0) < 1e-12
    assert relative(p.semi_major([e])[0], 12.0) < 1e-12
    assert np.allclose(p.half_extents([e])[0], [3.0, 12.0])
    rotated = ellipse(0, 0, 12, 3, 30)
    pts = boundary(rotated, 100000)
    assert np.allclose(p.half_extents([rotated])[0], np.abs(pts).max(axis=0), rtol=1e-6)


def test_pixel_set_moments_are_those_of_unit_squares():
    # rows 0..1, columns 0..2: centre (1, 0.5), sxx = 3^2 / 12, syy = 2^2 / 12.
    ys, xs = np.mgrid[0:2, 0:3]
    got = p.ellipse_from_pixels(xs.ravel(), ys.ravel())
    assert np.allclose(got, [1.0, 0.5, 1 / (4 * 0.75), 0.0, 1 / (4 / 3)])
    # A single pixel: the square's moments 1/12.
    assert np.allclose(p.ellipse_from_pixels([7], [4]), [7, 4, 3, 0, 3])


def test_affine_map_of_an_ellipse_is_exact():
    h = np.array([[2.0, 0.5, 10.0], [-0.3, 1.5, -4.0], [0.0, 0.0, 1.0]])
    e = ellipse(20, 30, 9, 4, 25)
    mapped = p.map_ellipses(h, [e])[0]
    pts = p.project(h, boundary(e))
    assert np.allclose(quadratic_form(mapped, pts), 1.0, atol=1e-12)
    # Scaling by 2 about the origin doubles a circle's radius and centre.
    assert np.allclose(p.map_ellipses(np.diag([2.0, 2.0, 1.0]), [circle(3, 4, 5)])[0],
                       circle(6, 8, 10))


def test_jacobian_of_a_projective_map_matches_finite_differences():
    h = tr.viewpoint(50, 640, 480)
    x = np.array([[100.0, 50.0], [600.0, 400.0]])
    got = p.jacobians(h, x)
    step = 1e-4
    for k in range(2):
        dx = np.zeros(2)
        dx[k] = step
        diff = (p.project(h, x + dx) - p.project(h, x - dx)) / (2 * step)
        assert np.allclose(got[:, :, k], diff, rtol=1e-7, atol=1e-9)


def test_small_ellipse_under_a_projective_map_is_its_first_order_image():
    h = tr.viewpoint(60, 640, 480)
    e = ellipse(150, 200, 0.02, 0.01, 40)
    mapped = p.map_ellipses(h, [e])[0]
    pts = p.project(h, boundary(e))
    assert np.allclose(quadratic_form(mapped, pts), 1.0, atol=1e-3)
    # Forth and back returns the ellipse.
    back = p.map_ellipses(np.linalg.inv(h), [mapped])[0]
    assert np.allclose(back, e, rtol=1e-9)


def test_inside_image_uses_the_pixel_squares_edges():
    # A 20 x 12 image spans [-0.5, 19.5] x [-0.5, 11.5].
    cases = [(circle(4.5, 5.5, 5.0), True), (circle(4.5, 5.5, 5.01), False),
             (circle(4.6, 5.5, 5.01), True), (circle(14.5, 5.5, 5.0), True),
             (circle(14.6, 5.5, 5.0), False), (circle(10, 5.5, 6.0), True),
             (circle(10, 5.49, 6.0), False), (circle(10, 5.51, 6.0), False),
             (ellipse(10, 5.5, 9.0, 2.0, 0), True),
             (ellipse(10, 5.5, 9.0, 2.0, 90), False), (ellipse(10, 5.5, 6.0, 1.0, 45), True)]
    got = p.inside_image([c for c, _ in cases], 20, 12)
    assert list(got) == [want for _, want in cases]


def test_normalisation_scales_both_shapes_by_the_reference_factor():
    ref, other = p.normalise_pair([circle(0, 0, 10)], [circle(3, 0, 12)])
    assert np.allclose(ref[0], circle(0, 0, 30))
    assert np.allclose(other[0], circle(3, 0, 36))
    # Equal circles of radius 10 at 3 px are compared as radius 30 at 3 px.
    ref, other = p.normalise_pair([circle(0, 0, 10)], [circle(3, 0, 10)])
    assert abs(p.overlap_errors(ref, other)[0] - lens_error(30, 3)) < 1e-4
    # A large reference makes the same offset count more.
    ref, other = p.normalise_pair([circle(0, 0, 90)], [circle(3, 0, 90)])
    assert abs(p.overlap_errors(ref, other)[0] - lens_error(30, 3)) < 1e-4


def test_one_to_one_matching_takes_errors_in_increasing_order():
    i = [0, 0, 1, 1, 2, 3]
    j = [0, 1, 1, 0, 2, 3]
    errors = [0.10, 0.05, 0.20, 0.30, 0.45, 0.399]
    mi, mj, me = p.match_one_to_one(i, j, errors)
    # (0, 1) first; (0, 0) and (1, 1) then reuse a region; (1, 0) is free;
    # (2, 2) is above the threshold.
    assert list(zip(mi, mj)) == [(0, 1), (1, 0), (3, 3)]
    assert list(me) == [0.05, 0.30, 0.399]
    assert len(p.match_one_to_one([], [], [])[0]) == 0


def test_candidate_pairs_keep_every_pair_below_the_threshold():
    rng = np.random.default_rng(11)
    ref = [ellipse(*rng.uniform(0, 100, 2), *sorted(rng.uniform(2, 15, 2))[::-1],
                   rng.uniform(0, 180)) for _ in range(60)]
    other = [ellipse(*rng.uniform(0, 100, 2), *sorted(rng.uniform(2, 15, 2))[::-1],
                     rng.uniform(0, 180)) for _ in range(60)]
    i, j = np.meshgrid(np.arange(60), np.arange(60), indexing="ij")
    i, j = i.ravel(), j.ravel()
    ref_n, other_n = p.normalise_pair(np.array(ref)[i], np.array(other)[j])
    errors = p.overlap_errors(ref_n, other_n)
    below = set(zip(i[errors < 0.4], j[errors < 0.4]))
    ci, cj = p.candidate_pairs(ref, other)
    assert below  # the random case has pairs below the threshold
    assert below <= set(zip(ci, cj))
    assert len(ci) < len(i)
    # The rough screening keeps the exact errors of all pairs below it.
    screened = p.pair_errors(np.array(ref)[i], np.array(other)[j])
    assert np.array_equal(screened < 0.4, errors < 0.4)
    assert np.allclose(screened[errors < 0.45], errors[errors < 0.45], rtol=0, atol=1e-12)


def test_repeatability_of_a_hand_made_pair():
    h = tr.zoom_rotation(2.0, 0, 101, 101)  # x2 about (50, 50)
    image1 = [circle(50, 50, 5),      # inside both, found again exactly
              circle(40, 45, 4),      # inside both, found again 1 px off
              circle(30, 60, 3),      # inside both, not found again
              circle(10, 10, 4),      # maps outside image 2
              circle(98, 50, 3)]      # crosses image 1's edge
    # image 2's regions, made in image 1 coordinates and mapped.
    in1 = [circle(50, 50, 5), circle(41, 45, 4), circle(60, 40, 2), circle(62, 62, 20)]
    image2 = p.map_ellipses(h, in1)
    got = p.repeatability(image1, image2, h, (101, 101), (101, 101))
    # image 1: three regions in the common part; image 2: the 20 px circle
    # becomes 40 px around (74, 74) and leaves image 2.
    want_error = lens_error(30, 1.0)  # the 4 px circles normalised to 30 px, 1 px apart
    assert want_error < 0.4
    assert (got["n1"], got["n2"], got["correspondences"]) == (3, 3, 2)
    assert got["repeatability"] == pytest.approx(2 / 3)


def test_regions_must_lie_inside_both_images_after_mapping():
    h = np.array([[1.0, 0.0, 30.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]])  # 30 px to the right
    image1 = [circle(50, 50, 5),   # lands at (80, 50): inside image 2
              circle(90, 50, 5)]   # lands at (120, 50): outside image 2
    image2 = [circle(80, 50, 5),   # comes from (50, 50)
              circle(10, 50, 5),   # comes from (-20, 50): outside image 1
              circle(40, 50, 5)]   # comes from (10, 50): inside image 1, unmatched
    got = p.repeatability(image1, image2, h, (101, 101), (101, 101))
    assert (got["n1"], got["n2"], got["correspondences"]) == (1, 2, 1)
    assert got["repeatability"] == 1.0


def test_twins_are_other_regions_of_the_same_image_within_the_threshold():
    regions = [circle(20, 20, 5), circle(20.5, 20, 5),   # twins of each other
               circle(20, 20, 12),                       # same centre, area ratio too far
               circle(60, 20, 5), circle(60, 31, 5)]     # 11 px apart, as 30 px circles: 0.38
    assert lens_error(30, 11) < 0.4 < lens_error(30, 13)
    assert list(p.twins(regions)) == [True, True, False, True, True]
    assert list(p.twins([circle(0, 0, 5)])) == [False]


def test_level_families_have_identity_or_the_given_homography():
    h = tr.zoom_rotation(1.5, 90, 11, 21)
    # A quarter turn and x1.5 about the centre (5, 10).
    assert np.allclose(p.project(h, [[5, 10], [6, 10]]), [[5, 10], [5, 11.5]])
    # The viewpoint map keeps the centre and compresses across it by cos.
    v = tr.viewpoint(60, 101, 51)
    centre = p.project(v, [[50, 25]])[0]
    assert np.allclose(centre, [50, 25])
    assert np.allclose(p.jacobians(v, [[50, 25]])[0], [[0.5, 0], [0, 1]])


def test_supersampling_follows_the_strongest_reduction():
    assert tr.supersampling(tr.zoom_rotation(1.25, 30, 640, 480), 640, 480) == 1
    assert tr.supersampling(tr.zoom_rotation(0.5, 30, 640, 480), 640, 480) == 2
    assert tr.supersampling(tr.zoom_rotation(0.3, 0, 640, 480), 640, 480) == 4
    # At 60 degrees the far side shrinks to cos 60 / (1 + sin 60 / 2)^2 = 0.24.
    assert tr.supersampling(tr.viewpoint(60, 640, 480), 640, 480) == 4
    assert tr.supersampling(tr.viewpoint(20, 640, 480), 640, 480) == 2


def test_illumination_curve_darkens_monotonically():
    for factor in (0.8, 0.4):
        curve = tr.illumination_curve(factor).astype(int)
        assert curve[0] == 0 and curve[255] == round(255 * factor)
        assert np.all(np.diff(curve) >= 0)


def test_sequence_homographies_move_to_zero_based_coordinates(tmp_path):
    (tmp_path / "img1.ppm").write_bytes(b"")
    (tmp_path / "img3.png").write_bytes(b"")
    (tmp_path / "H1to3p").write_text("2 0 1\n0 2 1\n0 0 1\n")
    ref, pairs = tr.scan_sequence(str(tmp_path))
    assert ref.endswith("img1.ppm") and [k for k, _, _ in pairs] == [3]
    h1 = tr.read_homography(pairs[0][2])
    h0 = tr.shift_origin(h1, 1)
    # 1-based (1, 1) -> (3, 3) is 0-based (0, 0) -> (2, 2).
    assert np.allclose(p.project(h0, [[0, 0]]), [[2, 2]])
