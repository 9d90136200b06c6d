"""The three detectors of the benchmark, each giving ellipses u v a b c
(see protocol.py) with the second moments of the union of the region's pixel
squares, scaled by 2 (E = inv(4 M)).

- peaklet: the Python package (peaklet.detect and Regions.ellipses()), or,
  when the package cannot be imported, the command-line tool with
  "-f ell --scale 2", converted to the same convention;
- OpenCV: cv2.MSER_create(delta 5, min area 30, max area 1 % of the pixels),
  ellipses from its pixel lists;
- VLFeat: vl_mser with delta 5 and the same area limits, on the image and
  its complement, through a small C helper (VLFeat's setters are inline
  functions, which ctypes cannot call).

OpenCV and VLFeat see the intensity channel that peaklet's types 1 and 2
see: (R + G + B) / 3, rounded down.
"""

import ctypes
import dataclasses
import os
import subprocess
import sys
import tempfile

import numpy as np

from protocol import ellipse_from_moments, ellipse_from_pixels

DELTA = 5
MIN_AREA = 30
MAX_AREA = 0.01


def intensity(image):
    """The intensity channel of a grey (H, W) or colour (H, W, 3) uint8 image."""
    if image.ndim == 2:
        return image
    return (image.astype(np.uint16).sum(axis=2) // 3).astype(np.uint8)


# ---- peaklet ---------------------------------------------------------------


@dataclasses.dataclass
class PeakletSettings:
    """The detection settings of peaklet that the benchmark varies."""
    types: tuple = (1, 2)
    min_size: int = MIN_AREA
    max_area: float = MAX_AREA
    min_margin: float = 10.0
    min_areadiff: float = 0.2
    relative: bool = False
    replace_ext: bool = False
    nms_method: int = 0
    suppress: bool = True
    octaves: int = 1
    delta: int = DELTA  # method 4's parameters, passed only under method 4
    max_variation: float = 0.25
    min_diversity: float = 0.2

    def variation_options(self):
        """Method 4's parameters as detect's keywords, empty under another method."""
        if self.nms_method != 4:
            return {}
        return dict(delta=self.delta, max_variation=self.max_variation,
                    min_diversity=self.min_diversity)

    def describe(self):
        """The settings that differ from the defaults, as tool options."""
        default = PeakletSettings()
        words = []
        if self.types != default.types:
            words.append("-t " + ",".join(str(t) for t in self.types))
        for field, option in (("min_size", "--min-size"), ("max_area", "--max-area"),
                              ("min_margin", "--min-margin"),
                              ("min_areadiff", "--min-areadiff"),
                              ("nms_method", "--nms-method"), ("octaves", "--octaves"),
                              ("delta", "--delta"), ("max_variation", "--max-variation"),
                              ("min_diversity", "--min-diversity")):
            if getattr(self, field) != getattr(default, field):
                words.append("%s %g" % (option, getattr(self, field)))
        for field, option in (("relative", "--relative"), ("replace_ext", "--replace-ext")):
            if getattr(self, field):
                words.append(option)
        if not self.suppress:
            words.append("--no-suppress")
        return " ".join(words) or "defaults"

    def tool_arguments(self):
        args = ["-t", ",".join(str(t) for t in self.types),
                "--min-size", str(self.min_size), "--max-area", repr(self.max_area),
                "--min-margin", repr(self.min_margin), "--min-areadiff", repr(self.min_areadiff),
                "--nms-method", str(self.nms_method)]
        if self.octaves != 1:
            args += ["--octaves", str(self.octaves)]
        if self.relative:
            args.append("--relative")
        if self.replace_ext:
            args.append("--replace-ext")
        if not self.suppress:
            args.append("--no-suppress")
        for name, value in self.variation_options().items():
            args += ["--" + name.replace("_", "-"), repr(value)]
        return args


@dataclasses.dataclass
class PeakletBackend:
    """Where peaklet's detections come from: the package (module) or the
    tool (path)."""
    module: object = None
    tool: str = None

    def name(self):
        return "Python package" if self.module is not None else "tool " + self.tool


def find_peaklet(choice="auto", python_path=None, tool=None):
    """The backend: "package" imports peaklet (after putting python_path
    first on sys.path, when given), "tool" uses the command-line tool at
    tool, "auto" tries the package and falls back to the tool."""
    if choice in ("auto", "package"):
        if python_path:
            sys.path.insert(0, python_path)
        try:
            import peaklet

            return PeakletBackend(module=peaklet)
        except ImportError as error:
            if choice == "package":
                raise RuntimeError("cannot import the peaklet package: %s" % error)
    if not tool or not os.access(tool, os.X_OK):
        raise RuntimeError("no peaklet package and no tool at %s (make build)" % tool)
    return PeakletBackend(tool=tool)


def peaklet_ellipses(image, settings, backend):
    """peaklet's regions of all settings.types on image (grey or BGR)."""
    if backend.module is not None:
        return _peaklet_package(image, settings, backend.module)
    return _peaklet_tool(image, settings, backend.tool)


def _peaklet_package(image, settings, peaklet):
    regions = peaklet.detect(image, types=tuple(settings.types), min_size=settings.min_size,
                             max_area=settings.max_area, min_margin=settings.min_margin,
                             min_areadiff=settings.min_areadiff, relative=settings.relative,
                             replace_ext=settings.replace_ext, nms_method=settings.nms_method,
                             suppress=settings.suppress, bgr=image.ndim == 3, threads=1,
                             **({"octaves": settings.octaves} if settings.octaves != 1 else {}),
                             **settings.variation_options())
    parts = [np.asarray(r.ellipses(), dtype=np.float64).reshape(-1, 5) for r in regions]
    return np.concatenate(parts) if parts else np.zeros((0, 5))


def write_netpbm(path, image):
    """A grey (H, W) image as binary PGM, a BGR (H, W, 3) one as binary PPM."""
    if image.ndim == 2:
        magic, data = b"P5", image
    else:
        magic, data = b"P6", image[:, :, ::-1]
    with open(path, "wb") as f:
        f.write(b"%s\n%d %d\n255\n" % (magic, image.shape[1], image.shape[0]))
        f.write(np.ascontiguousarray(data, dtype=np.uint8).tobytes())


def tool_ell_to_ellipses(text):
    """Ellipses from the tool's "-f ell --scale 2" lines "cx cy E00 E01 E11
    margin": the centroid is in pixel-corner coordinates (a pixel's centre
    at column + 0.5), E is already inv(4 M)."""
    rows = [line.split() for line in text.splitlines() if line.strip()]
    if not rows:
        return np.zeros((0, 5))
    values = np.array([[float(w) for w in row[:5]] for row in rows])
    values[:, :2] -= 0.5
    return values


def _peaklet_tool(image, settings, tool):
    with tempfile.TemporaryDirectory(prefix="peaklet-rep-") as folder:
        path = os.path.join(folder, "image.pgm" if image.ndim == 2 else "image.ppm")
        write_netpbm(path, image)
        output = os.path.join(folder, "{type}.txt")
        command = [tool, "-q", "-f", "ell", "--scale", "2", "-o", output]
        command += settings.tool_arguments() + [path]
        done = subprocess.run(command, capture_output=True, text=True)
        if done.returncode != 0:
            raise RuntimeError("%s failed (%d): %s" % (" ".join(command), done.returncode,
                                                       done.stderr.strip()))
        parts = []
        for t in settings.types:
            with open(os.path.join(folder, "%d.txt" % t)) as f:
                parts.append(tool_ell_to_ellipses(f.read()))
    return np.concatenate(parts) if parts else np.zeros((0, 5))


# ---- OpenCV ----------------------------------------------------------------


def opencv_ellipses(image):
    """OpenCV's MSER regions (both polarities) of image's intensity."""
    import cv2

    grey = intensity(image)
    max_area = int(MAX_AREA * grey.shape[0] * grey.shape[1])
    mser = cv2.MSER_create(DELTA, MIN_AREA, max_area)
    regions, _ = mser.detectRegions(grey)
    ell = [ellipse_from_pixels(r[:, 0], r[:, 1]) for r in regions]
    return np.array(ell).reshape(-1, 5)


# ---- VLFeat ----------------------------------------------------------------

_VLFEAT = {}


def load_vlfeat_helper(path):
    """The C helper around VLFeat's MSER filter, loaded with ctypes."""
    if path not in _VLFEAT:
        lib = ctypes.CDLL(path)
        fn = lib.peaklet_vlfeat_mser
        fn.restype = ctypes.c_int
        fn.argtypes = [ctypes.POINTER(ctypes.c_uint8), ctypes.c_int, ctypes.c_int, ctypes.c_int,
                       ctypes.c_double, ctypes.c_double, ctypes.POINTER(ctypes.c_double),
                       ctypes.c_int]
        _VLFEAT[path] = fn
    return _VLFEAT[path]


def _vlfeat_pass(fn, grey):
    """VLFeat's regions of one polarity (dark regions of grey), as VLFeat's
    ellipses: mean and covariance of the pixel positions, (column, row)."""
    grey = np.ascontiguousarray(grey, dtype=np.uint8)
    height, width = grey.shape
    pixels = grey.ctypes.data_as(ctypes.POINTER(ctypes.c_uint8))
    min_area = MIN_AREA / float(width * height)
    capacity = 1024
    while True:
        out = np.zeros((capacity, 5))
        n = fn(pixels, width, height, DELTA, min_area, MAX_AREA,
               out.ctypes.data_as(ctypes.POINTER(ctypes.c_double)), capacity)
        if n < 0:
            raise RuntimeError("VLFeat's MSER filter could not be created")
        if n <= capacity:
            return out[:n]
        capacity = n


def vlfeat_ellipses(image, helper):
    """VLFeat's MSER regions of image's intensity, dark (on the image) and
    bright (on its complement)."""
    fn = load_vlfeat_helper(helper)
    grey = intensity(image)
    moments = np.concatenate([_vlfeat_pass(fn, grey), _vlfeat_pass(fn, 255 - grey)])
    # VLFeat's covariance is that of the pixel centres; a unit square adds 1/12.
    ell = [ellipse_from_moments(m[0], m[1], [[m[2] + 1.0 / 12.0, m[3]],
                                             [m[3], m[4] + 1.0 / 12.0]]) for m in moments]
    return np.array(ell).reshape(-1, 5)


# ---- one interface -----------------------------------------------------------


@dataclasses.dataclass
class Detector:
    """A named detector: kind "peaklet" (with settings), "opencv" or "vlfeat"."""
    label: str
    kind: str
    settings: PeakletSettings = None


@dataclasses.dataclass
class Context:
    """What the detectors need besides the image."""
    peaklet: PeakletBackend = None
    vlfeat_helper: str = None


def detect(detector, image, context):
    """The ellipses of detector's regions on image, (N, 5)."""
    if detector.kind == "peaklet":
        return peaklet_ellipses(image, detector.settings, context.peaklet)
    if detector.kind == "opencv":
        return opencv_ellipses(image)
    if detector.kind == "vlfeat":
        return vlfeat_ellipses(image, context.vlfeat_helper)
    raise ValueError("unknown detector kind %r" % detector.kind)
