"""Selection method 4 (area variation) through the package: its keywords reach the
detection, bad values are refused naming the argument, and the package's regions equal
the command-line tool's for the same settings, the per-region variation among them."""

import json
import math

import numpy as np
import pytest

import peaklet
from conftest import read_image, run_tool, photographs
from test_tool_equality import rle_text

# A 6x6 square at level 50 inside a 7x7 one at 60, on 255: at delta 5 both regions
# have variation 0 at their first level; their areas differ by 13/49 of the larger.
NESTED = np.full((30, 30), 255, np.uint8)
NESTED[9:16, 9:16] = 60
NESTED[9:15, 9:15] = 50
SMALL = dict(min_size=10, max_area=0.5, nms_method=4)


def found(**settings):
    r = peaklet.detect(NESTED, 1, **{**SMALL, **settings})[0]
    return sorted(r.stats["area"].tolist()), sorted(set(r.stats["margin"].tolist()))


def test_the_keywords_reach_the_detection():
    assert found() == ([36, 49], [5])
    assert found(delta=8) == ([36, 49], [8])
    assert found(min_diversity=0.3) == ([36], [5])
    assert found(min_diversity=0.26) == ([36, 49], [5])
    # delta 12 reaches from 50 over the ring at 60: q(50) = 13/36
    assert found(delta=12, max_variation=0.3)[0] == [49]
    assert found(delta=12, max_variation=0.4)[0] == [36, 49]
    # the method's own parameters do nothing under another method
    assert (peaklet.detect(NESTED, 1, min_size=10, max_area=0.5, delta=9)[0].stats.tobytes()
            == peaklet.detect(NESTED, 1, min_size=10, max_area=0.5)[0].stats.tobytes())


REFUSALS = [
    ({"delta": 0}, ValueError), ({"delta": 256}, ValueError), ({"delta": 2.0}, TypeError),
    ({"delta": True}, TypeError),
    ({"max_variation": -0.1}, ValueError), ({"max_variation": math.nan}, ValueError),
    ({"max_variation": math.inf}, ValueError), ({"max_variation": "0.2"}, TypeError),
    ({"min_diversity": -0.1}, ValueError), ({"min_diversity": 1.5}, ValueError),
    ({"min_diversity": math.nan}, ValueError),
]


@pytest.mark.parametrize("setting,error", REFUSALS, ids=[repr(s) for s, _ in REFUSALS])
def test_bad_values_are_refused_naming_the_argument(setting, error):
    (name, _), = setting.items()
    with pytest.raises(error, match=f"^{name}: "):
        peaklet.detect(NESTED, nms_method=4, **setting)


def test_the_limits_are_accepted():
    for setting in ({"delta": 1}, {"delta": 255}, {"max_variation": 0}, {"min_diversity": 0},
                    {"min_diversity": 1}):
        peaklet.detect(NESTED, nms_method=4, **setting)


@pytest.mark.parametrize("path", photographs()[:2], ids=lambda p: p.stem)
def test_the_package_equals_the_tool(path, tmp_path):
    image, bgr = read_image(path)
    for options, settings in (([], {}), (["--delta", "3", "--max-variation", "0.5",
                                          "--min-diversity", "0.1"],
                                         {"delta": 3, "max_variation": 0.5,
                                          "min_diversity": 0.1})):
        run_tool(["-t", "1,2", "-f", "rle", "--nms-method", "4", "-o",
                  f"{tmp_path}/{{type}}.txt"] + options + [path])
        regions = peaklet.detect(image, (1, 2), nms_method=4, bgr=bgr, **settings)
        assert sum(len(r) for r in regions) > 0
        for t, r in zip((1, 2), regions):
            assert rle_text(r) == (tmp_path / f"{t}.txt").read_text(), (path, t, options)


def test_the_variation_of_a_region_is_its_area_growth_over_delta():
    # delta 12 from level 50 reaches over the ring at 60: the 6x6 square grows to 7x7
    r = peaklet.detect(NESTED, 1, **SMALL, delta=12, max_variation=0.4)[0]
    by_area = dict(zip(r.stats["area"].tolist(), r.variation.tolist()))
    assert by_area == {36: np.float32(13 / 36), 49: 0.0}
    assert r.stats.dtype["variation"] == np.float32
    assert [region.variation for region in r] == r.variation.tolist()
    # another method leaves the column 0
    other = peaklet.detect(NESTED, 1, min_size=10, max_area=0.5)[0]
    assert len(other) and not other.variation.any()


@pytest.mark.parametrize("path", photographs()[:2], ids=lambda p: p.stem)
def test_the_variation_equals_the_tools_json(path):
    image, bgr = read_image(path)
    for options, settings in (([], {}), (["--delta", "3", "--max-variation", "0.5"],
                                         {"delta": 3, "max_variation": 0.5})):
        document = json.loads(run_tool(["-t", "1,2", "-f", "json", "--nms-method", "4"]
                                       + options + [path]))
        regions = peaklet.detect(image, (1, 2), nms_method=4, bgr=bgr, **settings)
        for entry, r in zip(document["types"], regions):
            assert entry["id"] == r.type
            tool = {(j["label"], j["threshold"]): j["variation"] for j in entry["regions"]}
            package = dict(zip(zip(r.stats["label"].tolist(), r.stats["threshold"].tolist()),
                               r.variation.tolist()))
            assert len(package) == len(r) > 0 and package == tool, (path, r.type, options)
            limit = settings.get("max_variation", 0.25)
            assert (r.variation >= 0).all() and (r.variation <= limit).all()
            assert r.variation.any()


def test_files_saved_before_the_variation_column_load(tmp_path):
    image, bgr = read_image(photographs()[0])
    found = peaklet.detect(image, (1, 2), bgr=bgr, nms_method=4)
    path = tmp_path / "regions.npz"
    peaklet.save(path, found)
    with np.load(path) as data:
        arrays = dict(data)
    names = peaklet.stats_dtype.names
    old = [(n, peaklet.stats_dtype.fields[n][0]) for n in names[:names.index("variation")]]
    for k in range(len(found)):
        arrays[f"stats_{k}"] = np.array([tuple(row[n] for n, _ in old)
                                         for row in arrays[f"stats_{k}"]], dtype=old)
    older = tmp_path / "older.npz"
    np.savez_compressed(older, **arrays)
    for a, b in zip(peaklet.load(older), found):
        assert not a.variation.any() and b.variation.any()
        for name in names[:-1]:
            np.testing.assert_array_equal(a.stats[name], b.stats[name])
        assert rle_text(a) == rle_text(b)
