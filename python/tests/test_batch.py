"""examples/python/batch.py on a local Dask cluster of two worker processes: its result
files equal the tool's, a broken image is reported in the summary and the others go on."""

import csv
import importlib.util
import os
import subprocess
import sys

import cv2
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

    raw = (out / "summary.csv").read_bytes()
    assert b"\r" not in raw and raw.count(b"\n") == len(PHOTOS) + 2
    rows = summary(out / "summary.csv")
    assert list(rows[0]) == (["image", "width", "height"] + [f"regions_type{t}" for t in range(1, 15)]
                             + ["seconds", "error", "retries"])
    assert [r["image"] for r in rows] == [str(p) for p in PHOTOS[:2] + [broken] + PHOTOS[2:]]
    for row in rows:
        if row["image"] == str(broken):
            assert row["error"] and row["width"] == "" and row["regions_type1"] == ""
            continue
        image, bgr = read_image(row["image"])
        assert (int(row["height"]), int(row["width"])) == image.shape[:2]
        assert row["error"] == "" and float(row["seconds"]) >= 0 and row["retries"] == "0"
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
    (["--timeout", "0"], "--timeout"),
    (["--timeout", "nan"], "--timeout"),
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


def test_workers_default_to_the_cores_the_process_may_use(monkeypatch):
    module_def = importlib.util.spec_from_file_location("batch", BATCH)
    batch = importlib.util.module_from_spec(module_def)
    monkeypatch.setattr(os, "sched_getaffinity", lambda pid: {0, 3, 5})
    module_def.loader.exec_module(batch)
    assert batch.parse_arguments(["a.png", "--out", "o"]).workers == 3


@pytest.fixture
def cluster(request, tmp_path):
    """A local cluster of `request.param` worker processes, each of them first running a
    script that makes the detection of an image of 37 rows end its worker once."""
    from distributed import LocalCluster

    marker = tmp_path / "died"
    script = tmp_path / "die_once.py"
    script.write_text(f"""
import os
import peaklet

detect = getattr(peaklet, "unpatched_detect", peaklet.detect)  # run again on a restart


def detect_or_die(image, *args, **kwargs):
    if len(image) == 37 and not os.path.exists({str(marker)!r}):
        open({str(marker)!r}, "w").close()
        os._exit(3)
    return detect(image, *args, **kwargs)


peaklet.unpatched_detect = detect
peaklet.detect = detect_or_die
""")
    with LocalCluster(n_workers=request.param, threads_per_worker=1, processes=True,
                      dashboard_address=None, preload=[str(script)]) as c:
        yield c, marker


@pytest.mark.parametrize("cluster", [1], indirect=True)
def test_a_task_whose_worker_died_is_retried_and_reported(tmp_path, cluster):
    address, marker = cluster[0].scheduler_address, cluster[1]
    image, _ = read_image(PHOTOS[0])
    victim = tmp_path / "victim.png"
    assert cv2.imwrite(str(victim), image[:37])
    out = tmp_path / "out"
    done = run_batch([PHOTOS[0], victim, "--out", out, "--scheduler", address, "-f", "rle"],
                     tmp_path)
    assert done.returncode == 0, done.stderr
    assert marker.exists()
    assert f"{victim}: retried once after a worker died" in done.stderr
    rows = {r["image"]: r for r in summary(out / "summary.csv")}
    assert rows[str(victim)]["retries"] == "1" and rows[str(victim)]["error"] == ""
    # the photograph's task waited on the same worker: given again too, or done before
    assert rows[str(PHOTOS[0])]["error"] == "" and rows[str(PHOTOS[0])]["retries"] in ("0", "1")
    expected = peaklet.detect(image[:37], (1, 2), bgr=True)
    assert (out / "victim-2.rle").read_text() == expected[1].to_text("rle")


@pytest.mark.parametrize("cluster", [0], indirect=True)
def test_without_workers_it_gives_up_after_the_timeout(tmp_path, cluster):
    out = tmp_path / "out"
    done = run_batch(PHOTOS[:2] + ["--out", out, "--scheduler", cluster[0].scheduler_address,
                                   "--timeout", "2"], tmp_path)
    assert done.returncode == 1, done.stderr
    assert "no worker has been alive for 2 s; 2 of 2 images not done" in done.stderr
    rows = summary(out / "summary.csv")
    assert [r["image"] for r in rows] == [str(p) for p in PHOTOS[:2]]
    assert all(r["error"] == "not done: no worker alive for 2 s" for r in rows)
    assert "0 of 2 images done" in done.stderr


def test_a_scheduler_that_cannot_be_reached_is_reported(tmp_path):
    import socket

    with socket.socket() as s:  # a port that nothing listens on
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    done = run_batch(PHOTOS[:1] + ["--out", tmp_path / "out", "--timeout", "2",
                                   "--scheduler", f"tcp://127.0.0.1:{port}"], tmp_path)
    assert done.returncode == 1
    assert f"cannot reach the scheduler tcp://127.0.0.1:{port} within 2 s" in done.stderr
