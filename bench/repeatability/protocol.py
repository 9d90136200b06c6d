"""Affine-region repeatability: ellipses, their mapping by a homography,
the overlap error and the one-to-one correspondences between two images.

Ellipses are rows u v a b c: the points x with (x - m)^T [a b; b c] (x - m) = 1
around the centre m = (u, v), in pixel-centre coordinates (pixel column c,
row r lies at (c, r)). Homographies are 3 x 3 arrays that map the first
image's coordinates to the second's. Needs only NumPy.
"""

import numpy as np

# A correspondence is a pair of regions whose overlap error is below this.
MAX_OVERLAP_ERROR = 0.4
# Both ellipses of a pair are scaled so that the reference one has this radius.
NORMALISED_RADIUS = 30.0
# Steps of the numerical integration of an intersection area; a first
# rough pass with few steps (off by less than 0.002 in the error on
# detected regions) screens out the pairs far above the threshold.
STRIPS = 256
ROUGH_STRIPS = 16
ROUGH_MARGIN = 0.05


def as_ellipses(rows):
    """An (N, 5) float64 array of ellipses from anything array-like."""
    ell = np.asarray(rows, dtype=np.float64)
    if ell.size == 0:
        return np.zeros((0, 5))
    if ell.ndim != 2 or ell.shape[1] != 5:
        raise ValueError("ellipses must be rows of u v a b c, got shape %s" % (ell.shape,))
    return ell


def ellipse_from_moments(u, v, cov, scale=2.0):
    """The ellipse of centre (u, v) and second-moment matrix cov, scaled by
    scale: E = inv(scale^2 cov). With scale 2 a uniform filled ellipse gives
    back its own outline."""
    cov = np.asarray(cov, dtype=np.float64) * scale * scale
    e = np.linalg.inv(cov)
    return np.array([u, v, e[0, 0], 0.5 * (e[0, 1] + e[1, 0]), e[1, 1]])


def ellipse_from_pixels(xs, ys, scale=2.0):
    """The ellipse of a pixel set (columns xs, rows ys) with the moments of
    the union of its unit pixel squares: mean of the pixel centres, their
    covariance plus 1/12 on the diagonal."""
    xs = np.asarray(xs, dtype=np.float64)
    ys = np.asarray(ys, dtype=np.float64)
    u, v = xs.mean(), ys.mean()
    dx, dy = xs - u, ys - v
    cov = np.array([[np.mean(dx * dx) + 1.0 / 12.0, np.mean(dx * dy)],
                    [np.mean(dx * dy), np.mean(dy * dy) + 1.0 / 12.0]])
    return ellipse_from_moments(u, v, cov, scale)


def _determinants(ell):
    return ell[:, 2] * ell[:, 4] - ell[:, 3] * ell[:, 3]


def areas(ell):
    """Areas pi / sqrt(det E) of the ellipses."""
    return np.pi / np.sqrt(_determinants(as_ellipses(ell)))


def radii(ell):
    """Radii sqrt(semi-major x semi-minor) = det(E)^(-1/4)."""
    return _determinants(as_ellipses(ell)) ** -0.25


def half_extents(ell):
    """Half width and half height of the ellipses' bounding boxes, (N, 2)."""
    ell = as_ellipses(ell)
    det = _determinants(ell)
    return np.stack([np.sqrt(ell[:, 4] / det), np.sqrt(ell[:, 2] / det)], axis=1)


def semi_major(ell):
    """Largest semi-axis 1 / sqrt(smallest eigenvalue of E)."""
    ell = as_ellipses(ell)
    mean = 0.5 * (ell[:, 2] + ell[:, 4])
    spread = np.hypot(0.5 * (ell[:, 2] - ell[:, 4]), ell[:, 3])
    return 1.0 / np.sqrt(mean - spread)


def inside_image(ell, width, height):
    """True for every ellipse that lies wholly inside a width x height image,
    whose pixel squares cover [-0.5, width - 0.5] x [-0.5, height - 0.5]."""
    ell = as_ellipses(ell)
    ext = half_extents(ell)
    u, v = ell[:, 0], ell[:, 1]
    with np.errstate(invalid="ignore"):
        return ((u - ext[:, 0] >= -0.5) & (u + ext[:, 0] <= width - 0.5) &
                (v - ext[:, 1] >= -0.5) & (v + ext[:, 1] <= height - 0.5))


def project(h, points):
    """Points (N, 2) mapped by the homography h."""
    points = np.asarray(points, dtype=np.float64).reshape(-1, 2)
    p = points @ h[:, :2].T + h[:, 2]
    return p[:, :2] / p[:, 2:3]


def jacobians(h, points):
    """Jacobians (N, 2, 2) of the projective map h at the points: the local
    affine approximation of h there."""
    points = np.asarray(points, dtype=np.float64).reshape(-1, 2)
    p = points @ h[:, :2].T + h[:, 2]
    w = p[:, 2]
    mapped = p[:, :2] / w[:, None]
    # d(p_i / w) / dx_j = (h_ij - mapped_i h_2j) / w
    return (h[None, :2, :2] - mapped[:, :, None] * h[None, 2:3, :2]) / w[:, None, None]


def map_ellipses(h, ell):
    """Ellipses mapped by the local affine approximation A of h at their
    centres: the centre goes to h(m), the matrix E to A^-T E A^-1."""
    ell = as_ellipses(ell)
    if len(ell) == 0:
        return ell.copy()
    centres = ell[:, :2]
    a = jacobians(h, centres)
    a_inv = np.linalg.inv(a)
    e = np.empty((len(ell), 2, 2))
    e[:, 0, 0], e[:, 0, 1], e[:, 1, 0], e[:, 1, 1] = ell[:, 2], ell[:, 3], ell[:, 3], ell[:, 4]
    mapped = np.transpose(a_inv, (0, 2, 1)) @ e @ a_inv
    out = np.empty_like(ell)
    out[:, :2] = project(h, centres)
    out[:, 2] = mapped[:, 0, 0]
    out[:, 3] = 0.5 * (mapped[:, 0, 1] + mapped[:, 1, 0])
    out[:, 4] = mapped[:, 1, 1]
    return out


def normalise_pair(ref, other, radius=NORMALISED_RADIUS):
    """Both ellipse shapes scaled by the one factor that gives the reference
    ellipse the given radius; each about its own centre, so the distance of
    the centres stays in image pixels. Returns the scaled (ref, other)."""
    ref, other = as_ellipses(ref), as_ellipses(other)
    factor = radius / radii(ref)
    inv_sq = 1.0 / (factor * factor)
    ref_n, other_n = ref.copy(), other.copy()
    ref_n[:, 2:] *= inv_sq[:, None]
    other_n[:, 2:] *= inv_sq[:, None]
    return ref_n, other_n


def _chords(ell, x):
    """Lower and upper ends of the ellipses' vertical chords at the abscissas
    x (one row of abscissas per ellipse); empty chords have lower > upper."""
    u, v, a, b, c = (ell[:, k:k + 1] for k in range(5))
    dx = x - u
    det = a * c - b * b
    root = np.sqrt(np.maximum(c - det * dx * dx, 0.0))
    centre = v - b * dx / c
    return centre - root / c, centre + root / c


def intersection_areas(ell1, ell2, strips=STRIPS):
    """Areas of the intersections of the ellipse pairs (ell1[i], ell2[i]):
    the length of the common vertical chord, exact at every abscissa,
    integrated over the abscissas where both ellipses are. The abscissa
    x = mid + half sin(t) makes the chords' square-root ends smooth, so the
    midpoint rule in t converges fast."""
    ell1, ell2 = as_ellipses(ell1), as_ellipses(ell2)
    ext1, ext2 = half_extents(ell1)[:, 0], half_extents(ell2)[:, 0]
    left = np.maximum(ell1[:, 0] - ext1, ell2[:, 0] - ext2)
    right = np.minimum(ell1[:, 0] + ext1, ell2[:, 0] + ext2)
    mid, half = 0.5 * (left + right), np.maximum(0.5 * (right - left), 0.0)
    step = np.pi / strips
    t = -0.5 * np.pi + step * (np.arange(strips) + 0.5)
    x = mid[:, None] + half[:, None] * np.sin(t)[None, :]
    weight = half[:, None] * np.cos(t)[None, :] * step
    lo1, hi1 = _chords(ell1, x)
    lo2, hi2 = _chords(ell2, x)
    overlap = np.maximum(np.minimum(hi1, hi2) - np.maximum(lo1, lo2), 0.0)
    return (overlap * weight).sum(axis=1)


def overlap_errors(ell1, ell2, strips=STRIPS):
    """1 - area(intersection) / area(union) of the ellipse pairs, as given
    (no normalisation)."""
    ell1, ell2 = as_ellipses(ell1), as_ellipses(ell2)
    chunk = max(1, 2_000_000 // strips)
    inter = np.concatenate([intersection_areas(ell1[k:k + chunk], ell2[k:k + chunk], strips)
                            for k in range(0, len(ell1), chunk)] or [np.zeros(0)])
    union = areas(ell1) + areas(ell2) - inter
    return 1.0 - inter / union


def candidate_pairs(ref, other, max_error=MAX_OVERLAP_ERROR, radius=NORMALISED_RADIUS):
    """Index pairs (i, j) that can have an overlap error below max_error once
    normalised: their area ratio is above 1 - max_error (the intersection is
    at most the smaller, the union at least the larger area) and their
    normalised bounding circles meet."""
    ref, other = as_ellipses(ref), as_ellipses(other)
    if len(ref) == 0 or len(other) == 0:
        return np.zeros(0, dtype=np.intp), np.zeros(0, dtype=np.intp)
    factor = radius / radii(ref)
    area1, area2 = areas(ref), areas(other)
    major1, major2 = semi_major(ref) * factor, semi_major(other)
    keep_i, keep_j = [], []
    rows = max(1, 4_000_000 // len(other))
    for start in range(0, len(ref), rows):
        sl = slice(start, start + rows)
        ratio = area1[sl, None] / area2[None, :]
        ok = (ratio > 1.0 - max_error) & (ratio < 1.0 / (1.0 - max_error))
        reach = major1[sl, None] + major2[None, :] * factor[sl, None]
        dist2 = ((ref[sl, 0, None] - other[None, :, 0]) ** 2 +
                 (ref[sl, 1, None] - other[None, :, 1]) ** 2)
        ok &= dist2 < reach * reach
        i, j = np.nonzero(ok)
        keep_i.append(i + start)
        keep_j.append(j)
    return np.concatenate(keep_i), np.concatenate(keep_j)


def pair_errors(ref, other, max_error=MAX_OVERLAP_ERROR, radius=NORMALISED_RADIUS):
    """Overlap errors of the normalised pairs (ref[k], other[k]): exact to
    the quadrature's accuracy below max_error; pairs that the rough pass puts
    well above it keep the rough value."""
    ref_n, other_n = normalise_pair(ref, other, radius)
    errors = overlap_errors(ref_n, other_n, ROUGH_STRIPS)
    near = errors < max_error + ROUGH_MARGIN
    errors[near] = overlap_errors(ref_n[near], other_n[near])
    return errors


def match_one_to_one(i, j, errors, max_error=MAX_OVERLAP_ERROR):
    """Greedy one-to-one matching: the candidate pairs below max_error taken
    by increasing error, each kept when neither of its regions is matched
    yet. Returns the kept (i, j, error) as arrays, best first."""
    i, j, errors = np.asarray(i), np.asarray(j), np.asarray(errors, dtype=np.float64)
    order = np.argsort(errors, kind="stable")
    used_i, used_j = set(), set()
    kept = []
    for k in order:
        if errors[k] >= max_error:
            break
        if i[k] in used_i or j[k] in used_j:
            continue
        used_i.add(i[k])
        used_j.add(j[k])
        kept.append(k)
    kept = np.asarray(kept, dtype=np.intp)
    return i[kept], j[kept], errors[kept]


def twins(ell, max_error=MAX_OVERLAP_ERROR, radius=NORMALISED_RADIUS):
    """True for every region that has another region of the same detection
    within max_error of it (normalised to the region itself): near
    duplicates, which this measure counts as separate correspondences."""
    ell = as_ellipses(ell)
    i, j = candidate_pairs(ell, ell, max_error, radius)
    other = i != j
    i, j = i[other], j[other]
    errors = pair_errors(ell[i], ell[j], max_error, radius)
    out = np.zeros(len(ell), dtype=bool)
    out[i[errors < max_error]] = True
    return out


def regions_in_both(ell1, ell2, h, size1, size2):
    """The regions of each image whose ellipse lies inside its own image and,
    mapped into the other image, inside that one too. size is (width,
    height). Returns (ell1 kept, ell2 kept, ell2 kept mapped into image 1)."""
    ell1, ell2 = as_ellipses(ell1), as_ellipses(ell2)
    h_inv = np.linalg.inv(h)
    to2 = map_ellipses(h, ell1)
    to1 = map_ellipses(h_inv, ell2)
    keep1 = inside_image(ell1, *size1) & inside_image(to2, *size2)
    keep2 = inside_image(ell2, *size2) & inside_image(to1, *size1)
    return ell1[keep1], ell2[keep2], to1[keep2]


def repeatability(ell1, ell2, h, size1, size2, max_error=MAX_OVERLAP_ERROR,
                  radius=NORMALISED_RADIUS):
    """The repeatability of two detections related by the homography h (image
    1 to image 2). Regions outside the part both images see are dropped; the
    regions of image 2 are mapped into image 1, every pair is normalised to
    the reference (image 1) ellipse's radius and matched one to one.

    Returns a dict: n1, n2 (regions in the common part), correspondences and
    repeatability = correspondences / min(n1, n2) (NaN when that is 0)."""
    ref, _, other = regions_in_both(ell1, ell2, h, size1, size2)
    i, j = candidate_pairs(ref, other, max_error, radius)
    errors = pair_errors(ref[i], other[j], max_error, radius)
    _, matched, _ = match_one_to_one(i, j, errors, max_error)
    n1, n2 = len(ref), len(other)
    smaller = min(n1, n2)
    return {"n1": n1, "n2": n2, "correspondences": len(matched),
            "repeatability": len(matched) / smaller if smaller else float("nan")}
