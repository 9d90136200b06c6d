"""Shared pieces of the Python package's tests.

CTest sets PYTHONPATH to the built package and PEAKLET_SOURCE_DIR, PEAKLET_TOOL
(the command-line tool), PEAKLET_BUILD_DIR and, when the machine has them,
PEAKLET_EXTRA_IMAGES (a folder of further photographs).
"""

import os
import pathlib
import subprocess

import cv2
import numpy as np
import pytest

REPO = pathlib.Path(os.environ.get("PEAKLET_SOURCE_DIR", pathlib.Path(__file__).parents[2]))
ALL_TYPES = list(range(1, 15))


def photographs():
    """The bundled photographs, then those of PEAKLET_EXTRA_IMAGES with other names."""
    paths = [REPO / "data" / "roofs1.jpg", REPO / "data" / "box.pgm",
             REPO / "tests" / "data" / "spots.jpg"]
    extra = os.environ.get("PEAKLET_EXTRA_IMAGES")
    if extra and os.path.isdir(extra):
        names = {p.name for p in paths}
        paths += sorted(p for p in pathlib.Path(extra).iterdir()
                        if p.suffix in (".jpg", ".png", ".pgm", ".ppm") and p.name not in names)
    return paths


def read_image(path):
    """(pixels, bgr): the file's pixels as cv2 decodes them (the same libjpeg and
    libpng as the tool), BGR for colour images."""
    image = cv2.imread(str(path), cv2.IMREAD_UNCHANGED)
    assert image is not None, path
    assert image.dtype == np.uint8 and image.ndim in (2, 3), (path, image.dtype, image.shape)
    return image, image.ndim == 3


def tool_path():
    tool = os.environ.get("PEAKLET_TOOL")
    if not tool or not os.path.exists(tool):
        pytest.skip("the command-line tool is not built (PEAKLET_TOOL)")
    return tool


def run_tool(args):
    done = subprocess.run([tool_path(), "-q"] + [str(a) for a in args], capture_output=True,
                          text=True)
    assert done.returncode == 0, done.stderr
    return done.stdout


def sorted_by_margin(regions):
    """Record indices in the order of the text exports: larger margin first, equal
    margins in the order of detection (a stable sort)."""
    return np.argsort(-regions.stats["margin"].astype(np.int64), kind="stable")


@pytest.fixture(scope="session")
def tool():
    return tool_path()
