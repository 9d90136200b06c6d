"""detect(..., octaves=N): the regions of a scale pyramid in the image's frame, against
their runs and the one-level detection, and the tool's --octaves."""

import json
import subprocess

import numpy as np
import pytest

import peaklet
from conftest import REPO, read_image, run_tool, tool_path

ROOFS = REPO / "data" / "roofs1.jpg"


@pytest.fixture(scope="module")
def roofs():
    image, bgr = read_image(ROOFS)
    return image, bgr


def same(a, b):
    assert a.stats.dtype == b.stats.dtype
    for name in a.stats.dtype.names:
        assert np.array_equal(a.stats[name], b.stats[name]), name
    runs_a, offsets_a = a.flat_runs()
    runs_b, offsets_b = b.flat_runs()
    assert np.array_equal(runs_a, runs_b) and np.array_equal(offsets_a, offsets_b)


def test_one_octave_is_the_default_detection(roofs):
    image, bgr = roofs
    for one, default in zip(peaklet.detect(image, (1, 2, 3), bgr=bgr, octaves=1),
                            peaklet.detect(image, (1, 2, 3), bgr=bgr)):
        same(one, default)
        assert not one.octave.any()


def test_coarse_regions_are_blocks_of_their_level(roofs):
    image, bgr = roofs
    for output in peaklet.OUTPUTS:
        one = peaklet.detect(image, (1, 2), bgr=bgr, output=output)
        for base, r in zip(one, peaklet.detect(image, (1, 2), bgr=bgr, octaves=3,
                                               output=output)):
            octave = r.octave
            n = len(base)
            assert octave[:n].tolist() == [0] * n
            assert 1 in octave[n:] and set(octave[n:].tolist()) <= {1, 2}
            assert r.stats["id"].tolist() == list(range(len(r)))
            same(base, r[np.arange(n)])
            height, width = r.shape
            for i in range(n, len(r), 7):
                s = 1 << int(octave[i])
                runs = r.runs[i]
                assert (runs[:, 1] % s == 0).all() and (runs[:, 2] % s == s - 1).all()
                assert runs[:, 0].min() >= 0 and runs[:, 0].max() < height
                assert runs[:, 1].min() >= 0 and runs[:, 2].max() < width
                # Every level row is s image rows with the same runs.
                rows = {}
                for row, first, last in runs.tolist():
                    rows.setdefault(row, []).append((first, last))
                assert all(rows[row] == rows[row - row % s] for row in rows)
                ys, xs = np.nonzero(r[i].mask())
                assert len(ys) == r.stats["area"][i]
                assert r.stats["cx"][i] == pytest.approx(xs.mean() + 0.5, abs=1e-9)
                assert r.stats["cy"][i] == pytest.approx(ys.mean() + 0.5, abs=1e-9)
                assert r.stats["sxx"][i] == pytest.approx(xs.var() + 1 / 12, rel=1e-9)
                assert r.stats["syy"][i] == pytest.approx(ys.var() + 1 / 12, rel=1e-9)
            parents = r.parents()
            found = parents >= 0
            assert found.any()
            assert (octave[parents[found]] == octave[found]).all()


def test_bad_octaves_are_refused(roofs):
    image, _ = roofs
    for bad in (0, -1):
        with pytest.raises(ValueError, match="octaves"):
            peaklet.detect(image, 1, octaves=bad)
    for bad in (1.5, "2", True):
        with pytest.raises(TypeError, match="octaves"):
            peaklet.detect(image, 1, octaves=bad)
    # A 20 x 20 image has no level above the first.
    small = np.random.default_rng(1).integers(0, 256, (20, 20), dtype=np.uint8)
    for a, b in zip(peaklet.detect(small, (1, 2), octaves=4, min_size=3),
                    peaklet.detect(small, (1, 2), min_size=3)):
        same(a, b)


def test_the_tool_writes_every_level(roofs, tmp_path):
    image, bgr = roofs
    found = peaklet.detect(image, (1, 2), bgr=bgr, octaves=2, output="boundary")
    text = run_tool(["-t", "1,2", "-f", "json", "--octaves", "2", str(ROOFS)])
    document = json.loads(text)
    for t, r in zip(document["types"], found):
        assert len(t["regions"]) == len(r)
        octaves = sorted(region.get("octave", 0) for region in t["regions"])
        assert octaves == sorted(r.octave.tolist())
    oxford = run_tool(["-t", "1,2", "-f", "oxford", "--octaves", "2", str(ROOFS)])
    assert int(oxford.splitlines()[1]) == sum(len(r) for r in found)
    bad = subprocess.run([tool_path(), "--octaves", "0", str(ROOFS)], capture_output=True,
                         text=True)
    assert bad.returncode != 0 and "--octaves needs a whole number >= 1" in bad.stderr


def test_files_saved_before_the_octave_column_load(roofs, tmp_path):
    image, bgr = roofs
    found = peaklet.detect(image, (1, 2), bgr=bgr)
    path = tmp_path / "regions.npz"
    peaklet.save(path, found)
    with np.load(path) as data:
        arrays = dict(data)
    names = peaklet.stats_dtype.names
    old = [(n, peaklet.stats_dtype.fields[n][0]) for n in names[:names.index("octave")]]
    for k in range(len(found)):
        stats = arrays[f"stats_{k}"]
        arrays[f"stats_{k}"] = np.array([tuple(row[n] for n, _ in old) for row in stats],
                                        dtype=old)
    older = tmp_path / "older.npz"
    np.savez_compressed(older, **arrays)
    for a, b in zip(peaklet.load(older), found):
        same(a, b)


def disc_mask(shape, cx, cy, radius):
    ys, xs = np.mgrid[0:shape[0], 0:shape[1]]
    return (xs - cx) ** 2 + (ys - cy) ** 2 <= radius ** 2


def test_a_mask_is_taken_with_octaves(roofs, tmp_path):
    image, bgr = roofs
    height, width = image.shape[:2]
    mask = disc_mask((height, width), width * 0.45, height * 0.5, min(width, height) * 0.4)
    found = peaklet.detect(image, (1, 2), bgr=bgr, octaves=3, mask=mask)
    for r in found:
        assert (r.octave > 0).sum() > 0
        for i in range(len(r)):
            assert not (r[i].mask() & ~mask).any(), i
    # An all-ones mask detects what no mask does.
    for a, b in zip(peaklet.detect(image, (1, 2), bgr=bgr, octaves=3,
                                   mask=np.ones((height, width), bool)),
                    peaklet.detect(image, (1, 2), bgr=bgr, octaves=3)):
        same(a, b)
    # The tool's --mask with --octaves writes the same regions.
    import cv2
    path = tmp_path / "mask.png"
    cv2.imwrite(str(path), mask.astype(np.uint8) * 255)
    document = json.loads(run_tool(["-t", "1,2", "-f", "json", "--octaves", "3", "--mask", path,
                                    str(ROOFS)]))
    for t, r in zip(document["types"], found):
        tool = sorted((region.get("octave", 0), region["area"], region["threshold"])
                      for region in t["regions"])
        assert tool == sorted(zip(r.octave.tolist(), r.stats["area"].tolist(),
                                  r.stats["threshold"].tolist()))
