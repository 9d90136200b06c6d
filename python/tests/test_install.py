"""The package installed the two documented ways detects as the built one: cmake --install
with PYTHONPATH, and pip without network into a virtual environment made with
--system-site-packages, the library compiled with CMake's Release optimisation there too.
Both install the type stubs and the py.typed marker."""

import os
import pathlib
import re
import shlex
import shutil
import subprocess
import sys

import numpy as np
import pytest

import peaklet
from conftest import ALL_TYPES, REPO, photographs, read_image

CHECK = ("import sys, numpy, peaklet; print(peaklet.__file__); "
         "r = peaklet.detect(numpy.load(sys.argv[1]), (2, 7), output='boundary', bgr=True); "
         "sys.stdout.write(r[0].to_text('gf') + r[1].to_text('rle'))")


def expected_output(image):
    r = peaklet.detect(image, (2, 7), output="boundary", bgr=True)
    return r[0].to_text("gf") + r[1].to_text("rle")


def clean_environment(**extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PYTHON", "PIP_"))}
    env.update(extra)
    return env


def check_import(python, image_file, env, cwd, where):
    done = subprocess.run([str(python), "-s", "-c", CHECK, str(image_file)], env=env, cwd=cwd,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    module, text = done.stdout.split("\n", 1)
    assert pathlib.Path(module).resolve().is_relative_to(pathlib.Path(where).resolve()), module
    package = pathlib.Path(module).parent
    assert (package / "py.typed").is_file() and (package / "_peaklet.pyi").is_file()
    return text


# Every photograph, every type, both outputs: statistics and items into one .npz file.
DETECT_ALL = """
import sys, numpy, peaklet
arrays = {}
for k, path in enumerate(sys.argv[2:]):
    image = numpy.load(path)
    for output in peaklet.OUTPUTS:
        for r in peaklet.detect(image, range(1, 15), output=output, bgr=image.ndim == 3,
                                min_size=5, min_margin=5):
            items, offsets = r._flat[output]
            for name, a in (("stats", r.stats), ("items", items), ("offsets", offsets)):
                arrays[f"{k}-{output}-{r.type}-{name}"] = a
numpy.savez(sys.argv[1], **arrays)
"""


def detect_all(python, images, target, env):
    done = subprocess.run([str(python), "-s", "-c", DETECT_ALL, str(target)] +
                          [str(i) for i in images], env=env, capture_output=True, text=True,
                          timeout=600)
    assert done.returncode == 0, done.stderr
    with np.load(target) as data:
        return {name: data[name] for name in data.files}


def compile_flags(log):
    """Per C++ source that pip compiled, the optimisation flags of its command, in order."""
    flags = {}
    for line in log.splitlines():
        if " -c " in line and ".cpp" in line:
            words = shlex.split(line.strip())
            source = next(w for w in words if w.endswith(".cpp"))
            flags[source] = [w for w in words if re.fullmatch(r"-O\d|-f(no-)?wrapv|-DNDEBUG", w)]
    return flags


@pytest.fixture(scope="module")
def photograph_files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("photographs")
    paths = []
    for path in photographs():
        paths.append(folder / (path.stem + ".npy"))
        np.save(paths[-1], read_image(path)[0])
    return paths


@pytest.fixture(scope="module")
def image_file(tmp_path_factory):
    image, _ = read_image(REPO / "data" / "roofs1.jpg")
    path = tmp_path_factory.mktemp("image") / "roofs1.npy"
    np.save(path, image)
    return path, image


def test_cmake_install_with_pythonpath(tmp_path, image_file):
    build = os.environ.get("PEAKLET_BUILD_DIR")
    site_dir = os.environ.get("PEAKLET_PYTHON_INSTALL_DIR")
    if not build or not site_dir:
        pytest.skip("run by CTest, which names the build (PEAKLET_BUILD_DIR)")
    prefix = tmp_path / "prefix"
    done = subprocess.run(["cmake", "--install", build, "--prefix", str(prefix)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    site = prefix / site_dir
    text = check_import(sys.executable, image_file[0], clean_environment(PYTHONPATH=str(site)),
                        tmp_path, site)
    assert text == expected_output(image_file[1])


def test_pip_install_offline_into_a_venv(tmp_path, image_file, photograph_files):
    source = tmp_path / "source"
    shutil.copytree(REPO, source, ignore=shutil.ignore_patterns(
        "build", "build-*", ".git", "__pycache__", "*.egg-info"))
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)],
                   check=True, timeout=120)
    python = venv / "bin" / "python"
    env = clean_environment(PEAKLET_BUILD_JOBS="4")
    done = subprocess.run([str(python), "-m", "pip", "install", "--no-build-isolation",
                           "--no-index", "--no-cache-dir", "--verbose", "."], cwd=source, env=env,
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr
    # the binding and every library source at -O3 (the last -O wins), without -fwrapv
    flags = compile_flags(done.stdout + done.stderr)
    library = {str(p.relative_to(REPO)) for p in (REPO / "src" / "peaklet").glob("*.cpp")}
    assert library | {"python/src/_peaklet.cpp"} <= set(flags), sorted(flags)
    for source, used in flags.items():
        assert [f for f in used if f.startswith("-O")][-1] == "-O3", (source, used)
        assert "-fno-wrapv" in used and "-DNDEBUG" in used, (source, used)
        assert "-fwrapv" not in used[used.index("-fno-wrapv"):], (source, used)
    text = check_import(python, image_file[0], env, tmp_path, venv)
    assert text == expected_output(image_file[1])
    # the pip build detects on every photograph what the CMake build detects
    pip = detect_all(python, photograph_files, tmp_path / "pip.npz", env)
    cmake = detect_all(sys.executable, photograph_files, tmp_path / "cmake.npz",
                       dict(os.environ))
    assert len(pip) == len(photograph_files) * 2 * len(ALL_TYPES) * 3
    assert pip.keys() == cmake.keys()
    for name in pip:
        np.testing.assert_array_equal(pip[name], cmake[name], err_msg=name)
