"""Maximally stable extremal regions (MSER) of 8-bit images.

    import cv2, peaklet
    image = cv2.imread("photo.jpg")                      # BGR, as OpenCV reads it
    dark, bright = peaklet.detect(image, (1, 2), bgr=True)  # one Regions per type
    print(dark.name, len(dark), dark.stats["area"])
    big = dark[dark.stats["area"] > 100]                 # a Regions again
    for region in big:                                   # one Region each
        print(region.area, region.bbox, region.parent)

A region is the 4-connected component of the pixels at or below its
threshold on its type's channel that holds its root pixel, so the types that
keep the channel (1, 3, ..., 13) find the regions darker than their
surroundings and the inverted types (2, 4, ..., 14) the brighter ones
(Regions.bright says which). Positions are 0-based image columns x and rows y;
runs, boundaries and statistics equal those of the command-line tool and the
C++ library for the same pixels and settings.

Images
    A (H, W) grey or (H, W, 3) colour uint8 NumPy array (RGB, or BGR with
    bgr=True), of any strides; a nested list of integers 0..255; a uint16
    array with bits16="high" (v >> 8) or bits16="stretch" (the image's own
    lowest..highest sample to 0..255), the command-line tool's --bits16 rule.
    Float images are refused: convert them first, e.g.
    (image * 255).round().astype(np.uint8) for values in 0..1.

Intensity of a colour image
    The intensity types (1, 2, 9, ..., 14) of a colour image detect on the
    mean of its samples, floor((R + G + B) / 3), not on cv2.cvtColor's
    weighted grey. For the regions of OpenCV's grey, pass the grey image:
    peaklet.detect(cv2.cvtColor(image, cv2.COLOR_BGR2GRAY)). A grey image is
    detected on its grey values for every type.

Results
    detect() gives one Regions per requested type. Regions: statistics as a
    NumPy structured array (stats), runs, extended boundaries, contours (pixel
    corners, or cv2.findContours' pixel centres with kind="opencv"), ellipses,
    masks, OpenCV's MSER shapes (to_opencv) and the tool's text formats;
    r[i] is one Region, slices and boolean or index arrays select a Regions,
    r.parents() gives each region's parent within the Regions. save() and
    load() keep a result in a .npz file; Regions pickle.

Errors
    Bad arguments raise TypeError or ValueError naming the argument.
    PeakletError (a subclass of ValueError) is raised when the library refuses
    a call: an image too large to frame (2^31 or more elements with its
    one-pixel frame), whatever the array's layout, before any pixel is copied.
"""

from __future__ import annotations

import collections
import io
import math
import numbers
import os
from typing import IO, Iterator, Literal, Optional, Sequence, Union

import numpy as np

from . import _peaklet

__version__ = _peaklet.__version__
__all__ = ["detect", "Regions", "Region", "opencv_hierarchy", "region_types", "RegionType", "PeakletError", "save",
           "load", "oxford_text",
           "set_num_threads", "get_num_threads", "__version__"]

PeakletError = _peaklet.PeakletError
PeakletError.__doc__ = """Raised when the detection library refuses a call, e.g. an image too
large to frame (2^31 or more elements with its one-pixel frame), whatever the array's layout,
before any pixel is copied. A subclass of ValueError, so `except ValueError` catches it with
the argument errors."""
stats_dtype = _peaklet.stats_dtype

RegionType = collections.namedtuple("RegionType", "id name channel bright criterion")
RegionType.__doc__ = """A region type: its id 1..14, its name, the channel it detects on
("intensity", "redblue", "saturation" or "hue"; a grey image is detected on its
grey values for every type), whether it finds the regions brighter than their
surroundings, and its stability criterion ("MSER": the perimeter as growth
allowance, "BD": twice the perimeter, "SQ": 7 sqrt(area), "SQ2": 14 sqrt(area))."""

_CHANNELS = {1: "intensity", 2: "saturation", 3: "hue", 4: "redblue"}
_CRITERIA = ("MSER", "BD", "SQ", "SQ2")
region_types = tuple(
    RegionType(id_, name, _CHANNELS[code], bright, _CRITERIA[criterion])
    for id_, name, code, bright, criterion in _peaklet.region_types())

OUTPUTS = ("rle", "boundary")
CONTOUR_KINDS = ("corners", "opencv")
ImageLike = Union[np.ndarray, Sequence[Sequence[int]], Sequence[Sequence[Sequence[int]]]]
FORMATS = ("gf", "boundary", "rle", "aff", "ell", "oxford")


# ---- Arguments ------------------------------------------------------------------

def _integer(name, value, low, high):
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{name}: expected an integer, got {type(value).__name__}")
    value = int(value)
    if not low <= value <= high:
        raise ValueError(f"{name}: expected an integer in {low}..{high}, got {value}")
    return value


def _number(name, value, low, high, low_open=False):
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name}: expected a number, got {type(value).__name__}")
    value = float(value)
    above = value > low if low_open else value >= low
    if not math.isfinite(value) or not above or not value <= high:
        interval = (("(" if low_open else "[") + f"{low:g}, " +
                    (f"{high:g}]" if high < math.inf else "inf)"))
        raise ValueError(f"{name}: expected a number in {interval}, got {value!r}")
    return value


def _boolean(name, value):
    if not isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name}: expected True or False, got {type(value).__name__}")
    return bool(value)


def _types(types):
    if isinstance(types, numbers.Integral) and not isinstance(types, bool):
        types = (types,)
    try:
        items = list(types)
    except TypeError:
        raise TypeError(f"types: expected a type id or a sequence of them, "
                        f"got {type(types).__name__}") from None
    ids = []
    for t in items:
        if isinstance(t, bool) or not isinstance(t, numbers.Integral):
            raise TypeError(f"types: expected integer type ids, got {type(t).__name__}")
        if not 1 <= int(t) <= len(region_types):
            raise ValueError(f"types: {int(t)} is not a region type id (1..{len(region_types)})")
        ids.append(int(t))
    return ids


_FLOAT_ADVICE = ("convert it first: (image * 255).round().astype(np.uint8) for values in "
                 "0..1, image.round().clip(0, 255).astype(np.uint8) for values in 0..255")
BITS16 = ("high", "stretch")


def _listed_image(image):
    """A nested list or tuple of integers 0..255 as a uint8 array."""
    try:
        array = np.asarray(image)
    except ValueError as e:  # ragged rows
        raise ValueError(f"image: {e}") from None
    if array.size == 0:
        return array.astype(np.uint8)
    if array.dtype.kind == "f":
        raise TypeError(f"image: expected integers 0..255, got numbers of dtype {array.dtype}; "
                        + _FLOAT_ADVICE)
    if array.dtype.kind not in "iu":
        raise TypeError(f"image: expected integers 0..255, got dtype {array.dtype}")
    low, high = int(array.min()), int(array.max())
    if low < 0 or high > 255:
        raise ValueError(f"image: expected integers 0..255, got values {low}..{high}")
    return array.astype(np.uint8)


def _reduce16(image, bits16):
    """uint16 samples to 8 bits as the tool's --bits16: "high" keeps v >> 8, "stretch" maps
    the image's lowest..highest sample to 0..255, (v - lo) * 255 / (hi - lo) rounded (an
    image of one value as "high")."""
    if image.ndim >= 2:  # refuse a too large image before the reduction copies it
        _peaklet.check_frame(image.shape[0], image.shape[1])
    if bits16 == "stretch" and image.size:
        low, high = int(image.min()), int(image.max())
        if high > low:
            span = high - low
            wide = (image.astype(np.uint32) - low) * 255 + span // 2
            return (wide // span).astype(np.uint8)
    return (image >> 8).astype(np.uint8)


def _image(image, bits16=None):
    if bits16 is not None and (not isinstance(bits16, str) or bits16 not in BITS16):
        raise ValueError(f"bits16: expected 'high', 'stretch' or None, got {bits16!r}")
    if isinstance(image, (list, tuple)):
        image = _listed_image(image)
    elif not isinstance(image, np.ndarray):
        if not (hasattr(image, "__array__") or hasattr(image, "__array_interface__")):
            raise TypeError(f"image: expected a uint8 NumPy array, got {type(image).__name__}")
        image = np.asarray(image)
    if image.dtype == np.uint16:
        if bits16 is None:
            raise TypeError("image: a uint16 image needs bits16='high' (v >> 8) or "
                            "bits16='stretch' (its lowest..highest sample to 0..255)")
        return _reduce16(image, bits16)
    if image.dtype.kind == "f":
        raise TypeError(f"image: expected a uint8 array, got dtype {image.dtype}; "
                        + _FLOAT_ADVICE)
    return image


def _mask(mask, shape):
    """The detection mask as a C-contiguous uint8 array of `shape`, or None."""
    if mask is None:
        return None
    if not isinstance(mask, np.ndarray):
        raise TypeError(f"mask: expected a bool or uint8 NumPy array, got {type(mask).__name__}")
    if mask.dtype != np.bool_ and mask.dtype != np.uint8:
        raise TypeError(f"mask: expected a bool or uint8 array, got dtype {mask.dtype}")
    if mask.shape != tuple(shape):
        raise ValueError(f"mask: expected the image's shape {tuple(shape)}, got {mask.shape}")
    return np.ascontiguousarray(np.ma.getdata(mask), dtype=np.uint8)


def _roi(roi):
    """roi as [x, y, width, height] of ints."""
    try:
        values = list(roi)
    except TypeError:
        raise TypeError(f"roi: expected (x, y, width, height), got {type(roi).__name__}") from None
    if len(values) != 4:
        raise ValueError(f"roi: expected (x, y, width, height), got {len(values)} values")
    return [_integer("roi", v, -(2**31), 2**31 - 1) for v in values]


def _scale(scale):
    return _number("scale", scale, 1e-6, 1e6)


def _cores():
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def _threads(threads):
    """The library's thread count of one call: 0 for its own setting."""
    if threads is None:
        return 0
    threads = _integer("threads", threads, 0, 1 << 16)
    return threads if threads > 0 else _cores()


# ---- Detection -------------------------------------------------------------------

def detect(image: ImageLike, types: Union[int, Sequence[int]] = (1, 2), *, min_size: int = 30,
           max_area: float = 0.01, min_margin: float = 10.0, min_areadiff: float = 0.2,
           relative: bool = False, replace_ext: bool = False, nms_method: int = 0,
           suppress: bool = True, output: Literal["rle", "boundary"] = "rle", bgr: bool = False,
           threads: Optional[int] = None,
           bits16: Optional[Literal["high", "stretch"]] = None,
           mask: Optional[np.ndarray] = None,
           roi: Optional[Sequence[int]] = None, delta: int = 5,
           max_variation: float = 0.25, min_diversity: float = 0.2,
           octaves: int = 1) -> list[Regions]:
    """Detects the regions of every requested type; returns one Regions per type, in order.

    image: a (H, W) grey or (H, W, 3) colour uint8 array, RGB unless bgr=True (use
    bgr=True for arrays from cv2.imread). Any strides: the pixels are read in
    place when each row's pixels lie next to each other (slices, crops, every
    other row), else from one contiguous copy (transposes, negative or column
    steps). A nested list of integers 0..255 is taken as such an array. A uint16
    image needs bits16: "high" keeps each sample's high byte (v >> 8), "stretch"
    maps the image's own lowest..highest sample to 0..255 ((v - lo) * 255 / (hi -
    lo), rounded; an image of one value as "high"), as the tool's --bits16. Float
    images are refused (convert them, e.g. (image * 255).round().astype(np.uint8)).
    The intensity of a colour image is floor((R + G + B) / 3); for the regions of
    cv2.COLOR_BGR2GRAY's weighted grey pass that grey image instead.
    An image too large to frame raises PeakletError before any pixel is copied.
    types: region type ids 1..14 (see region_types), default (1, 2): the dark and
    the bright regions of the intensity.
    min_size: regions of more than min_size pixels are kept. max_area: the
    largest region, a fraction (0, 1] of the image. min_margin: levels a region
    must persist, 0..255 (a percentage with relative=True). replace_ext: replace
    single-pixel extrema before detection. nms_method: threshold selection 0..4
    (0 margin maxima, 1 regular level steps, 2 largest relative growth, 3 margin
    scores with area-overlap suppression, which reads min_areadiff, 4 the area
    variation of OpenCV's and VLFeat's MSER). suppress: drop overlapping
    thresholds of a region (method 0).
    delta, max_variation, min_diversity (method 4 only): a region at level L is
    kept where its area variation (A(L + delta) - A(L)) / A(L) is a local minimum
    over the levels and at most max_variation; of two nested kept regions whose
    areas differ by less than min_diversity times the larger, the smaller stays.
    delta 1..255, max_variation >= 0, min_diversity in [0, 1]. A region's margin
    is delta under method 4.
    output: "rle" (runs and moments) or "boundary" (extended boundaries and
    moments); both kinds of Regions give runs, boundaries and contours, the
    other form computed from the detected one when first asked for.
    relative, replace_ext, suppress and bgr take True or False (NumPy's bool too).
    threads: the most threads for this call (0: one per core; None: get_num_threads()).
    With more than one, the requested types are detected at once, each on a thread of
    its own; the results are those of one thread.
    octaves: levels of a scale pyramid each type is detected on, each level the one
    before blurred and halved (default 1: the image alone; levels stop before a side
    below 16 pixels). The regions of level 0 come first, then those of each coarser
    level in the image's frame (their runs and boundaries cover 2^k x 2^k blocks)
    without the ones that repeat a finer region; stats "octave" (Regions.octave) holds
    each region's level. label and parent_label name regions of one level.

    mask: a (H, W) bool or uint8 array; only the pixels where it is True (nonzero) are
    detected. A region is then a 4-connected set of masked pixels; the pixels outside
    belong to no region and border one next to them as the image's edge does. The
    mask of a NumPy masked array image is used too: its masked (invalid) pixels, in
    any channel, are left out (with mask= as well, both apply). max_area stays a
    fraction of the whole image (of the roi with one).
    roi: (x, y, width, height), 0-based columns x..x+width-1 of rows y..y+height-1:
    the rectangle is detected as an image of its own, and every coordinate of the
    results (runs, boundaries, contours, centroids, roots) is the whole image's.

    The detection runs without the GIL, so Python threads detect in parallel, each call
    on its own images.
    Bad arguments raise TypeError or ValueError naming the argument.
    """
    invalid = None
    if isinstance(image, np.ma.MaskedArray):
        invalid = np.ma.getmaskarray(image)
        image = np.ma.getdata(image)
    image = _image(image, bits16)
    detected = _mask(mask, image.shape[:2])
    if invalid is not None and invalid.any():
        if invalid.ndim == 3:
            invalid = invalid.any(axis=2)
        valid = np.ascontiguousarray(~invalid, dtype=np.uint8)
        detected = valid if detected is None else detected & valid
    area = [] if roi is None else _roi(roi)
    ids = _types(types)
    if not isinstance(output, str) or output not in OUTPUTS:
        raise ValueError(f"output: expected 'rle' or 'boundary', got {output!r}")
    settings = dict(
        min_size=_integer("min_size", min_size, 0, 2**31 - 1),
        max_area=_number("max_area", max_area, 0.0, 1.0, low_open=True),
        min_margin=_number("min_margin", min_margin, 0.0, 255.0),
        min_areadiff=_number("min_areadiff", min_areadiff, 0.0, math.inf),
        relative=_boolean("relative", relative),
        replace_ext=_boolean("replace_ext", replace_ext),
        nms_method=_integer("nms_method", nms_method, 0, 4),
        suppress=_boolean("suppress", suppress),
        delta=_integer("delta", delta, 1, 255),
        max_variation=_number("max_variation", max_variation, 0.0, math.inf),
        min_diversity=_number("min_diversity", min_diversity, 0.0, 1.0))
    bgr = _boolean("bgr", bgr)
    octaves = _integer("octaves", octaves, 1, 2**31 - 1)
    found = _peaklet.detect(image, ids, boundary=output == "boundary", bgr=bgr,
                            threads=_threads(threads), mask=detected, roi=area,
                            octaves=octaves, **settings)
    shape = tuple(int(n) for n in image.shape[:2])
    regions = []
    for t, bright, stats, items, offsets, runs in found:
        r = Regions(t, bright, stats, items, offsets, output, shape)
        if runs is not None:  # boundary output: the runs the detection computed
            r._flat["rle"] = runs
        regions.append(r)
    return regions


def set_num_threads(n: int) -> None:
    """Sets how many threads a detection may use when detect() is not given threads: n,
    or with 0 (the default) one per core the process may run on."""
    _peaklet.set_num_threads(_integer("n", n, 0, 1 << 16))


def get_num_threads() -> int:
    """How many threads a detection without threads= may use."""
    return _peaklet.get_num_threads()


# ---- Results ----------------------------------------------------------------------

def _split(items, offsets):
    return np.split(items, offsets[1:-1]) if len(offsets) > 1 else []


class Regions:
    """The regions of one region type of one image.

    type, name, bright, channel, criterion: the region type (see region_types).
    shape: (H, W) of the image. output: "rle" or "boundary", as detected.
    stats: NumPy structured array, one row per region, in the library's order
    (not sorted): id label parent_label minimum_int maximum_int margin threshold
    area border cx cy sxx sxy syy root_x root_y octave variation. cx cy are the mean of
    the pixel centres (the pixel in column x spans x..x+1, its centre is x + 0.5); sxx sxy
    syy the second central moments of the union of the pixel squares; root_x
    root_y the region's root pixel; octave the pyramid level it was found on (detect's
    octaves; 0: the image); variation, float32, the area variation at the threshold under
    nms_method 4 (0 under the other methods). On the bright types threshold is on the
    image's scale and minimum_int, maximum_int on the inverted channel.
    """

    type: int
    name: str
    bright: bool
    channel: str
    criterion: str
    output: str
    shape: tuple[int, int]
    stats: np.ndarray

    def __init__(self, type, bright, stats, items, offsets, output, shape):
        info = region_types[type - 1]
        self.type = type
        self.name = info.name
        self.bright = bool(bright)
        self.channel = info.channel
        self.criterion = info.criterion
        self.output = output
        self.shape = shape
        self.stats = stats
        self._flat = {output: (items, offsets)}
        self._lists = {}

    def __len__(self) -> int:
        return len(self.stats)

    def __getitem__(self, key):  # -> Region for an integer, else Regions
        """r[i]: the Region i (negative i from the end). r[slice], r[bool array of len(r)],
        r[index array or list]: a Regions of those regions, in that order."""
        if isinstance(key, (numbers.Integral, np.integer)) and not isinstance(key, (bool, np.bool_)):
            return Region(self, range(len(self))[int(key)])
        if isinstance(key, slice):
            return self._subset(np.arange(len(self))[key])
        selection = np.asarray(key)
        if selection.dtype == bool:
            if selection.shape != (len(self),):
                raise IndexError(f"Regions: a boolean selection needs {len(self)} values, "
                                 f"got shape {selection.shape}")
            return self._subset(np.flatnonzero(selection))
        if selection.dtype.kind in "iu" and selection.ndim == 1:
            return self._subset(np.arange(len(self))[selection])
        if selection.size == 0 and selection.ndim == 1:
            return self._subset(np.zeros(0, np.int64))
        raise TypeError(f"Regions indices must be integers, slices or boolean or integer arrays, "
                        f"not {type(key).__name__}")

    def __iter__(self) -> Iterator[Region]:
        return (Region(self, i) for i in range(len(self)))

    def _subset(self, index):
        """A Regions of the regions `index`, in that order."""
        items, offsets = self._flat[self.output]
        begin, end = offsets[:-1][index], offsets[1:][index]
        lengths = end - begin
        new_offsets = np.zeros(len(index) + 1, np.int64)
        np.cumsum(lengths, out=new_offsets[1:])
        rows = (np.repeat(begin - new_offsets[:-1], lengths)
                + np.arange(new_offsets[-1], dtype=np.int64))
        return Regions(self.type, self.bright, self.stats[index], items[rows], new_offsets,
                       self.output, self.shape)

    @property
    def octave(self) -> np.ndarray:
        """(N,) int32: the pyramid level of each region (stats "octave"; detect's octaves)."""
        return self.stats["octave"].copy()

    @property
    def variation(self) -> np.ndarray:
        """(N,) float32: the area variation of each region at its threshold under
        nms_method 4, 0 under the other methods (stats "variation")."""
        return self.stats["variation"].copy()

    def parents(self) -> np.ndarray:
        """(N,) int64: for each region the index within these Regions of its parent, or -1.
        The parent is the region of the record that the region's record merged into
        (stats parent_label) that contains it, the smallest of them when that record has
        several thresholds here; -1 when these Regions hold none (the parent record was not
        stable, or was not selected)."""
        if "parents" not in self._lists:
            self._lists["parents"] = self._find_parents()
        return self._lists["parents"].copy()

    def _find_parents(self):
        s = self.stats
        n = len(self)
        parents = np.full(n, -1, np.int64)
        # Candidate pairs (child, k): every region k of the child's parent record.
        # Labels name the records of one pyramid level.
        level = s["octave"].astype(np.int64) << 32
        own, parent = s["label"] + level, s["parent_label"] + level
        by_label = np.argsort(own, kind="stable")
        labels = own[by_label]
        first = np.searchsorted(labels, parent, side="left")
        count = np.searchsorted(labels, parent, side="right") - first
        child = np.repeat(np.arange(n), count)
        if not len(child):
            return parents
        start = np.repeat(first - (np.cumsum(count) - count), count)
        k = by_label[start + np.arange(len(child))]
        # k holds the child when it holds the child's root pixel (regions nest or are
        # disjoint): look the pixel up among k's runs, sorted by (region, row, column).
        runs, offsets = self.flat_runs()
        owner = np.repeat(np.arange(n), np.diff(offsets))
        rows = np.int64(self.shape[0] + 2)
        cols = np.int64(self.shape[1] + 2)
        line = owner * rows + runs[:, 0]
        order = np.lexsort((runs[:, 1], line))
        key = line[order] * cols + runs[order, 1]
        wanted_line = k * rows + s["root_y"][child]
        at = np.searchsorted(key, wanted_line * cols + s["root_x"][child], side="right") - 1
        ok = at >= 0
        run = order[np.maximum(at, 0)]
        ok &= (line[run] == wanted_line) & (runs[run, 2] >= s["root_x"][child])
        child, k = child[ok], k[ok]
        # The smallest of them (the first on equal areas).
        best = np.lexsort((k, s["area"][k], child))
        child, k = child[best], k[best]
        firsts = np.ones(len(child), bool)
        firsts[1:] = child[1:] != child[:-1]
        parents[child[firsts]] = k[firsts]
        return parents

    def __repr__(self):
        polarity = "bright" if self.bright else "dark"
        return (f"<peaklet.Regions type {self.type} {self.name!r} ({polarity}): {len(self)} "
                f"regions of a {self.shape[1]} x {self.shape[0]} image>")

    def __getstate__(self):
        state = self.__dict__.copy()
        state["_flat"] = {self.output: self._flat[self.output]}
        state["_lists"] = {}
        return state

    # -- flat forms: all regions' items one after the other --

    def flat_runs(self) -> tuple[np.ndarray, np.ndarray]:
        """(runs, offsets): all runs as one (M, 3) int32 array (row, first column, last
        column, 0-based), region i's runs in rows offsets[i]:offsets[i + 1]."""
        if "rle" not in self._flat:
            self._flat["rle"] = _peaklet.runs_from_boundary(*self._flat["boundary"])
        return self._flat["rle"]

    def flat_boundary(self) -> tuple[np.ndarray, np.ndarray]:
        """(points, offsets): all extended boundary points as one (B, 2) int32 array
        (row, column), region i's points in rows offsets[i]:offsets[i + 1]."""
        if "boundary" not in self._flat:
            self._flat["boundary"] = _peaklet.boundary_from_runs(*self._flat["rle"])
        return self._flat["boundary"]

    def _list(self, key, flat):
        if key not in self._lists:
            self._lists[key] = _split(*flat())
        return self._lists[key]

    @property
    def runs(self) -> list[np.ndarray]:
        """Per region a (K, 3) int32 array of its runs: row, first column, last column
        (inclusive), 0-based, in raster order."""
        return self._list("runs", self.flat_runs)

    @property
    def boundary(self) -> list[np.ndarray]:
        """Per region a (P, 2) int32 array of its extended boundary: (row, column) of the
        pixels just outside the region, once per crack edge, in raster order (a set, not a
        polygon; rows -1..H, columns -1..W)."""
        return self._list("boundary", self.flat_boundary)

    # -- geometry --

    def contours(self, kind: Literal["corners", "opencv"] = "corners") -> list[list[np.ndarray]]:
        """Per region a list of closed contours, the outer one first, then the holes.

        kind="corners": (P, 2) int32 arrays of pixel corners (x, y) (the pixel in column
        x, row y spans x..x+1, y..y+1), the last point repeating the first; the outer
        contour runs counter-clockwise on the screen, holes clockwise, as the
        Octave/MATLAB function's {1,i} and the tool's json. These polygons enclose the
        pixels exactly, but cv2 draws and fills a polygon through pixel centres, so
        drawn with cv2 they lie one pixel too far right and down.

        kind="opencv": what cv2.findContours(mask, cv2.RETR_CCOMP,
        cv2.CHAIN_APPROX_NONE) gives for the region's mask: (P, 1, 2) int32 arrays of the
        centres (x, y) of the border pixels, the outer contour first and its holes after
        it in cv2's order, with the hierarchy opencv_hierarchy(len(contours)). For cv2:
        cv2.fillPoly(img, contours, colour) and cv2.drawContours(img, contours, 0, colour,
        cv2.FILLED, hierarchy=opencv_hierarchy(len(contours))) fill exactly the region's
        pixels; cv2.drawContours(img, contours, -1, colour, 1) draws its border pixels.
        Holes are cv2's: 4-connected background components inside the region.
        """
        if not isinstance(kind, str) or kind not in CONTOUR_KINDS:
            raise ValueError(f"kind: expected 'corners' or 'opencv', got {kind!r}")
        if kind == "opencv":
            return _peaklet.centre_contours(*self.flat_runs())
        return _peaklet.contours(*self.flat_boundary())

    def smoothed_contours(self, simplify: bool = True) -> list[np.ndarray]:
        """Per region its outer contour smoothed with a Gaussian that widens with the area
        and, with simplify, simplified with a tolerance of 0.2 pixels: (R, 2) float32 (x, y),
        as the Octave/MATLAB function's {3,i}."""
        return _peaklet.smoothed_contours(*self.flat_boundary(), self.stats["area"],
                                          bool(simplify))

    def ellipses(self, scale: float = 1.0) -> np.ndarray:
        """(N, 5) float64 rows u v a b c: the ellipse x^T [a b; b c] x = 1 around (u, v) whose
        second moments are the region's (at scale 1; scale s multiplies its axes by s), centre
        in pixel-centre coordinates (the pixel in column x has its centre at x), as OpenCV and
        the affine-region files of the Oxford benchmark (the tool's oxford format)."""
        return _peaklet.oxford_ellipses(self.stats, _scale(scale))

    def ellipse_boxes(self) -> np.ndarray:
        """(N, 5) float64 rows cx cy width height angle: the same ellipses as rotated boxes
        for cv2.ellipse(img, ((cx, cy), (width, height), angle), colour); full axis lengths,
        angle in degrees from the x axis towards y."""
        s = self.stats
        half_trace = (s["sxx"] + s["syy"]) / 2
        root = np.hypot((s["sxx"] - s["syy"]) / 2, s["sxy"])
        major = 4 * np.sqrt(half_trace + root)
        minor = 4 * np.sqrt(np.maximum(half_trace - root, 0))
        angle = np.degrees(0.5 * np.arctan2(2 * s["sxy"], s["sxx"] - s["syy"]))
        return np.stack([s["cx"] - 0.5, s["cy"] - 0.5, major, minor, angle], axis=1)

    def _pixels(self):
        runs, offsets = self.flat_runs()
        lengths = (runs[:, 2] - runs[:, 1] + 1).astype(np.int64)
        run_start = np.cumsum(lengths) - lengths
        rows = np.repeat(runs[:, 0], lengths)
        cols = np.repeat(runs[:, 1] - run_start, lengths) + np.arange(lengths.sum())
        pixel_offsets = np.concatenate([[0], np.cumsum(lengths)])[offsets]
        return np.stack([cols, rows], axis=1).astype(np.int32), pixel_offsets

    def to_opencv(self) -> tuple[list[np.ndarray], np.ndarray]:
        """(regions, boxes) in the shapes of cv2.MSER.detectRegions: per region a (P, 2)
        int32 array of its pixels (x, y) in raster order, and the (N, 4) int32 bounding
        boxes x y w h of the pixels."""
        points, offsets = self._pixels()
        boxes = np.zeros((len(self), 4), np.int32)
        filled = offsets[1:] > offsets[:-1]
        if filled.any():
            starts = offsets[:-1][filled]
            low = np.minimum.reduceat(points, starts, axis=0)
            high = np.maximum.reduceat(points, starts, axis=0)
            boxes[filled, 0:2] = low
            boxes[filled, 2:4] = high - low + 1
        return _split(points, offsets), boxes

    def mask(self, i: int) -> np.ndarray:
        """bool (H, W) image of region i."""
        index = range(len(self))[i]
        runs, offsets = self.flat_runs()
        image = np.zeros(self.shape, bool)
        for row, first, last in runs[offsets[index]:offsets[index + 1]]:
            image[row, first:last + 1] = True
        return image

    # -- text formats --

    def to_text(self, format: Optional[str] = None, scale: float = 1.0) -> str:
        """The regions in one of the command-line tool's formats, as it writes them (sorted
        by margin, largest first): "gf" (default for boundary output), "boundary", "rle"
        (default for rle output), "aff", "ell" or "oxford" (ellipses at `scale`)."""
        format = self._format(format)
        scale = _scale(scale)
        if format == "oxford":
            return oxford_text([self], scale)
        flat = self.flat_boundary() if format in ("gf", "boundary") else self.flat_runs()
        return _peaklet.export_text(format, self.stats, *flat, self.shape[1], scale).decode()

    def write(self, file: Union[str, os.PathLike, IO], format: Optional[str] = None,
              scale: float = 1.0) -> None:
        """Writes to_text(format, scale) to a path or an open file."""
        text = self.to_text(format, scale)
        if isinstance(file, (str, os.PathLike)):
            with open(file, "w", encoding="ascii", newline="") as out:
                out.write(text)
        elif isinstance(file, io.TextIOBase):
            file.write(text)
        else:
            file.write(text.encode("ascii"))

    def _format(self, format):
        if format is None:
            return "rle" if self.output == "rle" else "gf"
        if not isinstance(format, str) or format not in FORMATS:
            raise ValueError(f"format: expected one of {', '.join(FORMATS)}, got {format!r}")
        return format


def opencv_hierarchy(count: int) -> np.ndarray:
    """(1, count, 4) int32: cv2.RETR_CCOMP's hierarchy (next, previous, first child, parent)
    of one region's contours(kind="opencv"): contour 0 the outer one, the others its holes."""
    count = _integer("count", count, 0, 2**31 - 1)
    h = np.full((1, count, 4), -1, np.int32)
    if count > 1:
        h[0, 0, 2] = 1
        h[0, 1:, 3] = 0
        h[0, 1:-1, 0] = np.arange(2, count)
        h[0, 2:, 1] = np.arange(1, count - 1)
    return h


class Region:
    """One region of a Regions r, r[i]: its statistics as attributes (id label parent_label
    minimum_int maximum_int margin threshold area border cx cy sxx sxy syy root_x root_y
    octave variation, see Regions), index (i), regions (r), and:

    runs: (K, 3) int32 runs (row, first column, last column). boundary: (P, 2) int32
    extended boundary (row, column). contours(kind="corners"|"opencv"): its closed
    contours, the outer one first (Regions.contours). ellipse: u v a b c (Regions.ellipses).
    ellipse_box: cx cy width height angle for cv2.ellipse. bbox: (x, y, width, height) of
    its pixels, as cv2.boundingRect. mask(): its bool (H, W) image. parent: the index of its
    parent within r, or -1 (Regions.parents)."""

    id: int
    label: int
    parent_label: int
    minimum_int: int
    maximum_int: int
    margin: int
    threshold: int
    area: int
    border: int
    cx: float
    cy: float
    sxx: float
    syy: float
    sxy: float
    root_x: int
    root_y: int
    octave: int
    variation: float

    def __init__(self, regions: Regions, index: int):
        self.regions = regions
        self.index = index
        for name, value in zip(stats_dtype.names, regions.stats[index].tolist()):
            setattr(self, name, value)

    def __repr__(self):
        return (f"<peaklet.Region {self.index} of type {self.regions.type}: area {self.area}, "
                f"threshold {self.threshold}, margin {self.margin}>")

    @property
    def runs(self) -> np.ndarray:
        """(K, 3) int32: row, first column, last column (inclusive) of each run."""
        return self.regions.runs[self.index]

    @property
    def boundary(self) -> np.ndarray:
        """(P, 2) int32: (row, column) of the pixels just outside, once per crack edge."""
        return self.regions.boundary[self.index]

    def contours(self, kind: Literal["corners", "opencv"] = "corners") -> list[np.ndarray]:
        """Its outer contour, then its holes: pixel corners or, with kind="opencv",
        cv2.findContours' pixel centres (see Regions.contours)."""
        return self.regions[self.index:self.index + 1].contours(kind)[0]

    @property
    def ellipse(self) -> np.ndarray:
        """u v a b c: the ellipse x^T [a b; b c] x = 1 around (u, v) (Regions.ellipses)."""
        return self.regions[self.index:self.index + 1].ellipses()[0]

    @property
    def ellipse_box(self) -> np.ndarray:
        """cx cy width height angle of the same ellipse, for cv2.ellipse."""
        return self.regions[self.index:self.index + 1].ellipse_boxes()[0]

    @property
    def bbox(self) -> tuple[int, int, int, int]:
        """(x, y, width, height) of its pixels, as cv2.boundingRect."""
        runs = self.runs
        if not len(runs):
            return (0, 0, 0, 0)
        x, y = int(runs[:, 1].min()), int(runs[:, 0].min())
        return (x, y, int(runs[:, 2].max()) - x + 1, int(runs[:, 0].max()) - y + 1)

    @property
    def parent(self) -> int:
        """The index of its parent within its Regions, or -1 (Regions.parents)."""
        return int(self.regions.parents()[self.index])

    def mask(self) -> np.ndarray:
        """Its bool (H, W) image."""
        return self.regions.mask(self.index)


def oxford_text(regions: Sequence[Regions], scale: float = 1.0) -> str:
    """The affine-region file of several Regions (the types of one image) under one
    count, as the tool's oxford format writes all types of an image into one file."""
    width = regions[0].shape[1] if regions else 0
    return _peaklet.export_oxford([r.stats for r in regions], width, _scale(scale)).decode()


# ---- Files -------------------------------------------------------------------------

def save(file: Union[str, os.PathLike, IO[bytes]], regions: Sequence[Regions]) -> None:
    """Saves a list of Regions (one detect call's result) to a .npz file."""
    arrays = {"peaklet_version": np.array(__version__),
              "types": np.array([r.type for r in regions], np.int32),
              "bright": np.array([r.bright for r in regions], bool),
              "outputs": np.array([r.output for r in regions]),
              "shape": np.array(regions[0].shape if regions else (0, 0), np.int64)}
    for k, r in enumerate(regions):
        items, offsets = r._flat[r.output]
        arrays[f"stats_{k}"] = r.stats
        arrays[f"items_{k}"] = items
        arrays[f"offsets_{k}"] = offsets
    np.savez_compressed(file, **arrays)


def _with_later_columns(stats):
    """Statistics saved before the columns octave or variation existed, with those
    columns 0 (octave 0: the image)."""
    names = stats_dtype.names
    saved = stats.dtype.names or ()
    if saved not in (names[:names.index("octave")], names[:names.index("variation")]) or any(
            stats.dtype.fields[n][0] != stats_dtype.fields[n][0] for n in saved):
        return stats
    out = np.zeros(stats.shape, stats_dtype)
    for name in saved:
        out[name] = stats[name]
    return out


def _loaded(k, type, bright, output, data, shape):
    """Regions k of a file made by save(), checked for what save() writes."""
    if not 1 <= type <= len(region_types):
        raise ValueError(f"load: region type {type} of entry {k} is not a type id 1..14")
    if output not in OUTPUTS:
        raise ValueError(f"load: output {output!r} of entry {k} is not one of {OUTPUTS}")
    if bright != region_types[type - 1].bright:
        raise ValueError(f"load: entry {k} is marked {'bright' if bright else 'dark'}, "
                         f"but type {type} finds the {'bright' if not bright else 'dark'} regions")
    stats, items, offsets = data[f"stats_{k}"], data[f"items_{k}"], data[f"offsets_{k}"]
    stats = _with_later_columns(stats)
    if stats.dtype != stats_dtype or stats.ndim != 1:
        raise ValueError(f"load: the statistics of entry {k} are not peaklet's")
    width = 3 if output == "rle" else 2
    if (items.ndim != 2 or items.shape[1] != width or offsets.ndim != 1
            or len(offsets) != len(stats) + 1 or (len(offsets) and offsets[-1] != len(items))
            or np.any(np.diff(offsets) < 0) or (len(offsets) and offsets[0] != 0)):
        raise ValueError(f"load: the {output} items of entry {k} do not fit its regions")
    _check_inside(k, output, items, shape)
    return Regions(type, bright, stats, items.astype(np.int32, copy=False),
                   offsets, output, shape)


def _check_inside(k, output, items, shape):
    """Refuses runs that leave the image, or boundary points beyond its one-pixel frame."""
    height, width = shape
    if not len(items):
        return
    if output == "rle":
        rows, first, last = items[:, 0], items[:, 1], items[:, 2]
        inside = ((rows >= 0) & (rows < height) & (first >= 0) & (first <= last)
                  & (last < width))
        what = f"runs within the {width} x {height} image"
    else:
        rows, cols = items[:, 0], items[:, 1]
        inside = (rows >= -1) & (rows <= height) & (cols >= -1) & (cols <= width)
        what = f"boundary points within the frame of the {width} x {height} image"
    if not inside.all():
        bad = tuple(int(v) for v in items[np.argmin(inside)])
        raise ValueError(f"load: entry {k} holds {bad}, not one of the {what}")


def load(file: Union[str, os.PathLike, IO[bytes]]) -> list[Regions]:
    """The list of Regions saved by save(). A file that save() did not write
    raises ValueError, as do runs outside the image's shape and boundary points beyond
    its one-pixel frame."""
    with np.load(file, allow_pickle=False) as data:
        shape = tuple(int(n) for n in data["shape"])
        if len(shape) != 2 or min(shape) < 0:
            raise ValueError(f"load: {shape} is not an image shape")
        return [_loaded(k, int(t), bool(b), str(o), data, shape)
                for k, (t, b, o) in enumerate(zip(data["types"], data["bright"],
                                                  data["outputs"]))]
