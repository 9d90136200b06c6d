"""The package installed the two documented ways detects as the built one: cmake --install
with PYTHONPATH, and pip without network into a virtual environment made with
--system-site-packages."""

import os
import pathlib
import shutil
import subprocess
import sys

import numpy as np
import pytest

import peaklet
from conftest import REPO, read_image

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
    return text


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


def test_pip_install_offline_into_a_venv(tmp_path, image_file):
    source = tmp_path / "source"
    shutil.copytree(REPO, source, ignore=shutil.ignore_patterns(
        "build", "build-*", ".git", "__pycache__", "*.egg-info"))
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)],
                   check=True, timeout=120)
    python = venv / "bin" / "python"
    env = clean_environment(PEAKLET_BUILD_JOBS="4")
    done = subprocess.run([str(python), "-m", "pip", "install", "--no-build-isolation",
                           "--no-index", "--no-cache-dir", "--quiet", "."], cwd=source, env=env,
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr
    text = check_import(python, image_file[0], env, tmp_path, venv)
    assert text == expected_output(image_file[1])
