"""examples/python/batch.py on a local Dask cluster of two worker processes: its result
files equal the tool's, a broken image is reported in the summary and the others go on."""

import csv
import os
import subprocess
import sys

import numpy as np
import pytest

pytest.importorskip("distributed")

import peaklet  # noqa: E402
from conftest import REPO, photographs, read_image, run_tool  # noqa: E402

BATCH = REPO / "examples" / "python" / "batch.py"
PHOTOS = photographs()
TYPES = "1,2,3,4,5,6,7,8,9,10,11,12,13,14"


def run_batch(args, tmp_path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.run([sys.executable, str(BATCH), "--workers", "2"] + [str(a) for a in args],
                          capture_output=True, text=True, env=env, cwd=tmp_path, timeout=300)


def summary(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


@pytest.mark.parametrize("fmt,options,batch_options", [
    ("gf", [], []),
    ("rle", ["--min-size", "10", "--nms-method", "2"], []),
    ("oxford", ["--scale", "3", "--replace-ext"], ["--threads", "3"]),
])
def test_batch_files_equal_the_tools(tmp_path, fmt, options, batch_options):
    broken = tmp_path / "broken.jpg"
    broken.write_bytes(b"\xff\xd8 not a JPEG")
    out = tmp_path / "out"
    done = run_batch(PHOTOS[:2] + [broken] + PHOTOS[2:] + ["--out", out, "-t", TYPES, "-f", fmt]
                     + options + batch_options, tmp_path)
    assert done.returncode == 1, done.stderr  # one image failed
    assert f"{len(PHOTOS)} of {len(PHOTOS) + 1} images done" in done.stderr

    run_tool(["-t", TYPES, "-f", fmt, "-o", f"{tmp_path}/{{name}}-{{type}}.tool"] + options + PHOTOS)
    for p in PHOTOS:
        for t in range(1, 15):
            assert ((out / f"{p.stem}-{t}.{fmt}").read_text()
                    == (tmp_path / f"{p.stem}-{t}.tool").read_text()), (p.name, t)

    rows = summary(out / "summary.csv")
    assert list(rows[0]) == (["image", "width", "height"] + [f"regions_type{t}" for t in range(1, 15)]
                             + ["seconds", "error"])
    assert [r["image"] for r in rows] == [str(p) for p in PHOTOS[:2] + [broken] + PHOTOS[2:]]
    for row in rows:
        if row["image"] == str(broken):
            assert row["error"] and row["width"] == "" and row["regions_type1"] == ""
            continue
        image, bgr = read_image(row["image"])
        assert (int(row["height"]), int(row["width"])) == image.shape[:2]
        assert row["error"] == "" and float(row["seconds"]) >= 0
        name = os.path.splitext(os.path.basename(row["image"]))[0]
        for t in range(1, 15):
            lines = (out / f"{name}-{t}.{fmt}").read_text().splitlines()
            count = len(lines) - 2 if fmt == "gf" else int(lines[fmt == "oxford"])
            assert int(row[f"regions_type{t}"]) == count


def test_batch_npz_files_load_as_detected(tmp_path):
    out = tmp_path / "out"
    done = run_batch(PHOTOS + ["--out", out, "-t", "1,2,8", "-f", "npz", "--min-margin", "6"],
                     tmp_path)
    assert done.returncode == 0, done.stderr
    for p in PHOTOS:
        image, bgr = read_image(p)
        expected = peaklet.detect(image, (1, 2, 8), bgr=bgr, min_margin=6, output="boundary")
        loaded = peaklet.load(out / f"{p.stem}.npz")
        assert [r.type for r in loaded] == [1, 2, 8]
        for a, b in zip(loaded, expected):
            np.testing.assert_array_equal(a.stats, b.stats)
            assert a.to_text("gf") == b.to_text("gf")


@pytest.mark.parametrize("args,message", [
    (["--min-margin", "-3"], "min_margin"),
    (["-t", "1,15"], "type ids"),
    (["--workers", "0"], "--workers"),
    (["--scale", "0"], "--scale"),
    (["--threads", "-1"], "threads"),
])
def test_batch_refuses_bad_usage(tmp_path, args, message):
    done = run_batch(PHOTOS[:1] + ["--out", tmp_path / "out"] + args, tmp_path)
    assert done.returncode == 2 and message in done.stderr


def test_batch_refuses_images_whose_files_collide(tmp_path):
    (tmp_path / "a").mkdir()
    copy = tmp_path / "a" / PHOTOS[0].name
    copy.write_bytes(PHOTOS[0].read_bytes())
    done = run_batch([PHOTOS[0], copy, "--out", tmp_path / "out"], tmp_path)
    assert done.returncode == 2 and "share the name" in done.stderr
