"""Builds the Python package peaklet without CMake, for pip:

    python3 -m venv --system-site-packages venv
    venv/bin/pip install --no-build-isolation .

The compiled module is made from the binding (python/src/_peaklet.cpp) and the
library's own sources; setuptools, wheel and pybind11's setup helpers come from
the system (Debian: python3-setuptools, python3-wheel, python3-pybind11), so
nothing is downloaded. The C++ build files go to build-python/.
"""

import glob
import os
import re

from pybind11.setup_helpers import ParallelCompile, Pybind11Extension
from setuptools import setup

HERE = os.path.dirname(os.path.abspath(__file__))


def version():
    with open(os.path.join(HERE, "CMakeLists.txt"), encoding="utf-8") as f:
        return re.search(r"project\(peaklet VERSION ([0-9.]+)", f.read()).group(1)


def sources():
    library = sorted(glob.glob("src/peaklet/*.cpp") + glob.glob("utls/*.cpp"))
    return ["python/src/_peaklet.cpp"] + library


# The optimisation of the CMake build (CMAKE_BUILD_TYPE Release: -O3 -DNDEBUG, no
# -fwrapv, no debug information).
OPTIMISATION = ["-O3", "-DNDEBUG", "-fno-wrapv", "-g0"]

os.chdir(HERE)
ParallelCompile("PEAKLET_BUILD_JOBS", default=4, max=8).install()
setup(
    name="peaklet",
    version=version(),
    description="Maximally stable extremal regions (MSER) of 8-bit images",
    python_requires=">=3.9",
    install_requires=["numpy"],
    package_dir={"": "python"},
    packages=["peaklet"],
    package_data={"peaklet": ["py.typed", "*.pyi"]},
    ext_modules=[
        Pybind11Extension(
            "peaklet._peaklet",
            sources(),
            include_dirs=["src", "src/peaklet", "."],
            define_macros=[("PEAKLET_VERSION", '"%s"' % version())],
            cxx_std=17,
            # CMake's Release flags, after (so overriding) the interpreter's -O2 -fwrapv -g.
            extra_compile_args=OPTIMISATION,
        )
    ],
    options={"build": {"build_base": "build-python"},
             "egg_info": {"egg_base": "build-python"}},
    zip_safe=False,
)
