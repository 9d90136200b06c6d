"""Synthetic image changes with their exact homographies, and real image
sequences with given ones.

A family is a kind of change with a list of levels of growing strength; each
level turns a reference image into a second image and gives the homography
that maps the reference's pixel-centre coordinates to the second's. The
homographies need only NumPy; the images are made with OpenCV, imported when
an image is made.
"""

import math
import os
import re

import numpy as np

from protocol import jacobians


def zoom_rotation(scale, degrees, width, height):
    """Zoom by scale and rotation by degrees about the image centre."""
    cx, cy = (width - 1) / 2.0, (height - 1) / 2.0
    t = math.radians(degrees)
    c, s = scale * math.cos(t), scale * math.sin(t)
    return np.array([[c, -s, cx - c * cx + s * cy],
                     [s, c, cy - s * cx - c * cy],
                     [0.0, 0.0, 1.0]])


def focal_length(width, height):
    """The focal length of the viewpoint family: the larger image side, a
    lens of about 53 degrees across that side."""
    return float(max(width, height))


def viewpoint(degrees, width, height):
    """A planar scene seen first head-on, then by a camera that has turned
    by degrees about the vertical axis through the scene point at the image
    centre, keeping its distance to that point: H = K [r1 r2 e3] K^-1, with
    r1, r2 the first columns of the rotation and K the camera with the focal
    length above and the principal point at the image centre."""
    f = focal_length(width, height)
    cx, cy = (width - 1) / 2.0, (height - 1) / 2.0
    k = np.array([[f, 0.0, cx], [0.0, f, cy], [0.0, 0.0, 1.0]])
    t = math.radians(degrees)
    plane = np.array([[math.cos(t), 0.0, 0.0], [0.0, 1.0, 0.0], [-math.sin(t), 0.0, 1.0]])
    return k @ plane @ np.linalg.inv(k)


def supersampling(h, width, height, largest=4):
    """How many times finer than the result a warp by h is rendered: 1 when
    h enlarges everywhere in the image, else the inverse of its strongest
    reduction (the smallest singular value of its Jacobian at the image's
    corners), rounded up, at most largest."""
    corners = np.array([[0.0, 0.0], [width - 1.0, 0.0], [0.0, height - 1.0],
                        [width - 1.0, height - 1.0]])
    smallest = np.linalg.svd(jacobians(h, corners), compute_uv=False)[:, -1].min()
    if smallest >= 1.0:
        return 1
    return int(min(largest, math.ceil(1.0 / smallest - 1e-9)))


def _warp(image, h, width, height):
    """image warped by h into a width x height image with bicubic
    interpolation; where h reduces, rendered k times finer and reduced by
    averaging k x k pixels, so that the reduced parts do not alias. Outside
    the source: black."""
    import cv2

    k = supersampling(h, image.shape[1], image.shape[0])
    # Pixel centres x of the result and xk of the k times finer image: xk = k x + (k - 1) / 2.
    finer = np.array([[k, 0.0, (k - 1) / 2.0], [0.0, k, (k - 1) / 2.0], [0.0, 0.0, 1.0]])
    big = cv2.warpPerspective(image, finer @ h, (k * width, k * height), flags=cv2.INTER_CUBIC,
                              borderMode=cv2.BORDER_CONSTANT, borderValue=0)
    if k == 1:
        return big
    return cv2.resize(big, (width, height), interpolation=cv2.INTER_AREA)


def _blur(image, sigma):
    import cv2

    return cv2.GaussianBlur(image, (0, 0), sigmaX=sigma, sigmaY=sigma,
                            borderType=cv2.BORDER_REFLECT)


def _jpeg(image, quality):
    import cv2

    ok, data = cv2.imencode(".jpg", image, [cv2.IMWRITE_JPEG_QUALITY, int(quality)])
    if not ok:
        raise RuntimeError("JPEG encoding failed")
    flags = cv2.IMREAD_GRAYSCALE if image.ndim == 2 else cv2.IMREAD_COLOR
    return cv2.imdecode(data, flags)


def illumination_curve(factor):
    """The 256-entry table of the illumination change: brightness times
    factor with a gamma of 2 - factor, so that darkening compresses the
    shadows more than the highlights, as a camera's response does."""
    x = np.arange(256) / 255.0
    return np.clip(np.rint(255.0 * factor * x ** (2.0 - factor)), 0, 255).astype(np.uint8)


def _illumination(image, factor):
    return illumination_curve(factor)[image]


IDENTITY = np.eye(3)

# name: (axis label, levels, level label, maker(image, level) -> (image2, H))
FAMILIES = {
    "zoom": (
        "zoom factor (with a rotation of 10 to 40 degrees)",
        [(1.25, 10), (1.5, 16), (1.75, 22), (2.0, 28), (2.25, 34), (2.5, 40)],
        lambda lv: "x%.2f %d deg" % lv,
        lambda im, lv: _geometric(im, zoom_rotation(lv[0], lv[1], im.shape[1], im.shape[0])),
    ),
    "viewpoint": (
        "viewpoint angle (degrees)",
        [20, 30, 40, 50, 60],
        lambda lv: "%d deg" % lv,
        lambda im, lv: _geometric(im, viewpoint(lv, im.shape[1], im.shape[0])),
    ),
    "blur": (
        "Gaussian blur sigma (pixels)",
        [1.0, 1.5, 2.0, 2.5, 3.0, 4.0],
        lambda lv: "sigma %.1f" % lv,
        lambda im, lv: (_blur(im, lv), IDENTITY),
    ),
    "jpeg": (
        "JPEG quality",
        [60, 50, 40, 30, 20, 10],
        lambda lv: "quality %d" % lv,
        lambda im, lv: (_jpeg(im, lv), IDENTITY),
    ),
    "light": (
        "brightness factor",
        [0.8, 0.7, 0.6, 0.5, 0.4],
        lambda lv: "x%.1f" % lv,
        lambda im, lv: (_illumination(im, lv), IDENTITY),
    ),
}


def _geometric(image, h):
    return _warp(image, h, image.shape[1], image.shape[0]), h


def level_value(level):
    """The number a level is plotted at: the zoom factor for zoom and
    rotation, the level itself otherwise."""
    return level[0] if isinstance(level, tuple) else level


def make_pair(family, image, level):
    """(second image, homography) of one level of a synthetic family."""
    return FAMILIES[family][3](image, level)


# ---- real sequences -------------------------------------------------------

_IMAGE_NAME = re.compile(r"^img(\d+)\.(ppm|pgm|png|jpe?g|tiff?|bmp)$", re.IGNORECASE)
_H_NAME = re.compile(r"^H1to(\d+)p?$")


def read_homography(path):
    """A 3 x 3 homography from a text file of nine numbers."""
    with open(path) as f:
        values = [float(t) for t in f.read().split()]
    if len(values) != 9:
        raise ValueError("%s: expected 9 numbers, found %d" % (path, len(values)))
    return np.array(values).reshape(3, 3)


def shift_origin(h, origin):
    """A homography given for coordinates whose first pixel centre is at
    (origin, origin), rewritten for 0-based pixel-centre coordinates."""
    if origin == 0:
        return h
    t = np.array([[1.0, 0.0, origin], [0.0, 1.0, origin], [0.0, 0.0, 1.0]])
    return np.linalg.inv(t) @ h @ t


def scan_sequence(folder):
    """The reference image path and the list of (k, image path, H path) of a
    sequence folder with img1..imgN and H1toK (or H1toKp) files."""
    images, hs = {}, {}
    for name in os.listdir(folder):
        m = _IMAGE_NAME.match(name)
        if m:
            images[int(m.group(1))] = os.path.join(folder, name)
        m = _H_NAME.match(name)
        if m:
            hs[int(m.group(1))] = os.path.join(folder, name)
    if 1 not in images:
        raise ValueError("%s: no img1 image" % folder)
    pairs = [(k, images[k], hs[k]) for k in sorted(images) if k != 1 and k in hs]
    if not pairs:
        raise ValueError("%s: no imgK with an H1toK homography" % folder)
    return images[1], pairs
