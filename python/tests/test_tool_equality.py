"""The package's regions equal the command-line tool's files for the same photographs and
settings, for all 14 region types: written by the package, written here from the arrays
as the README describes the formats, and through the form the package computes from the
other output (runs from boundaries and boundaries from runs)."""

import numpy as np
import pytest

import peaklet
from conftest import ALL_TYPES, photographs, read_image, run_tool, sorted_by_margin

FORMATS = ("rle", "boundary", "gf")
PHOTOS = photographs()
SETTINGS = {  # the tool's options and the same settings for detect
    "defaults": ([], {}),
    "small regions": (["--min-size", "5", "--max-area", "0.2", "--min-margin", "5"],
                      {"min_size": 5, "max_area": 0.2, "min_margin": 5}),
    "method 3": (["--nms-method", "3", "--min-areadiff", "0.1", "--replace-ext"],
                 {"nms_method": 3, "min_areadiff": 0.1, "replace_ext": True}),
}


@pytest.fixture(scope="module")
def tool_files(tmp_path_factory):
    """(settings, format) -> {(image name, type): text} of the tool's files."""
    out = tmp_path_factory.mktemp("tool")
    files = {}
    for setting, (options, _) in SETTINGS.items():
        for fmt in FORMATS:
            folder = out / f"{setting.replace(' ', '_')}-{fmt}"
            folder.mkdir()
            run_tool(["-t", ",".join(map(str, ALL_TYPES)), "-f", fmt, "-o",
                      f"{folder}/{{name}}-{{type}}.txt"] + options + PHOTOS)
            files[setting, fmt] = {(p.stem, t): (folder / f"{p.stem}-{t}.txt").read_text()
                                   for p in PHOTOS for t in ALL_TYPES}
    return files


@pytest.fixture(scope="module")
def detected():
    """(settings, output, image name) -> the list of Regions of all 14 types."""
    result = {}
    for setting, (_, settings) in SETTINGS.items():
        for path in PHOTOS:
            image, bgr = read_image(path)
            for output in peaklet.OUTPUTS:
                result[setting, output, path.stem] = peaklet.detect(
                    image, ALL_TYPES, output=output, bgr=bgr, **settings)
    return result


# ---- the formats as the README describes them, written from the arrays ----

def rle_text(r):
    lines = [f"{len(r)}\n"]
    for i in sorted_by_margin(r):
        runs = r.runs[i].tolist()
        lines.append(f"{len(runs)}" + "".join(f" {a} {b} {c}" for a, b, c in runs) + "\n")
    return "".join(lines)


def points_text(points):
    return "".join(f" {col} {row}" for row, col in points.tolist())


def boundary_text(r):
    return f"{len(r)}\n" + "".join(f"{len(r.boundary[i])}{points_text(r.boundary[i])}\n"
                                    for i in sorted_by_margin(r))


def gf_text(r):
    width = r.shape[1]
    lines = ["Format num reg_id mini thresh margin min_y min_x area border Pointset\n"]
    for rank, i in enumerate(sorted_by_margin(r), 1):
        s = r.stats[i]
        root = (s["root_y"] + 1) * (width + 2) + s["root_x"] + 1  # index in the framed image
        points = points_text(r.boundary[i])
        lines.append(f"{rank:<3d} {s['label']:<5d} {s['minimum_int']:3d} {s['threshold']:3d} "
                     f"{s['margin']:3d}   {root:3d} {0:3d}   {s['area']:6d} {s['border']:6d} "
                     f"{len(r.boundary[i])}   {points}\n")
    return "".join(lines) + "@\n"


TEXT_FROM_ARRAYS = {"rle": rle_text, "boundary": boundary_text, "gf": gf_text}


def output_of(fmt):
    return "rle" if fmt == "rle" else "boundary"


def other_output(fmt):
    return "boundary" if fmt == "rle" else "rle"


@pytest.mark.parametrize("setting", SETTINGS)
@pytest.mark.parametrize("path", PHOTOS, ids=lambda p: p.name)
@pytest.mark.parametrize("fmt", FORMATS)
def test_written_text_equals_the_tool(tool_files, detected, setting, path, fmt):
    regions = detected[setting, output_of(fmt), path.stem]
    assert [r.type for r in regions] == ALL_TYPES
    for r in regions:
        assert r.to_text(fmt) == tool_files[setting, fmt][path.stem, r.type], (r.type, fmt)


@pytest.mark.parametrize("setting", SETTINGS)
@pytest.mark.parametrize("path", PHOTOS, ids=lambda p: p.name)
@pytest.mark.parametrize("fmt", FORMATS)
def test_arrays_give_the_tool_text(tool_files, detected, setting, path, fmt):
    for r in detected[setting, output_of(fmt), path.stem]:
        assert TEXT_FROM_ARRAYS[fmt](r) == tool_files[setting, fmt][path.stem, r.type], r.type


@pytest.mark.parametrize("path", PHOTOS, ids=lambda p: p.name)
@pytest.mark.parametrize("fmt", FORMATS)
def test_computed_form_gives_the_tool_text(tool_files, detected, path, fmt):
    # runs computed from boundaries (boundary output) and boundaries from runs (rle output)
    for r in detected["small regions", other_output(fmt), path.stem]:
        assert TEXT_FROM_ARRAYS[fmt](r) == tool_files["small regions", fmt][path.stem, r.type]


@pytest.mark.parametrize("setting", SETTINGS)
@pytest.mark.parametrize("path", PHOTOS, ids=lambda p: p.name)
def test_both_outputs_have_the_same_statistics(detected, setting, path):
    for rle, boundary in zip(detected[setting, "rle", path.stem],
                             detected[setting, "boundary", path.stem]):
        assert rle.stats.dtype == peaklet.stats_dtype
        np.testing.assert_array_equal(rle.stats, boundary.stats)


@pytest.mark.parametrize("path", PHOTOS, ids=lambda p: p.name)
@pytest.mark.parametrize("fmt", ["aff", "ell", "oxford"])
@pytest.mark.parametrize("scale", [1, 2.5])
def test_ellipse_formats_equal_the_tool(tmp_path, path, fmt, scale):
    run_tool(["-t", "1,2,5,12", "-f", fmt, "--scale", scale, "-o", f"{tmp_path}/{{type}}", path])
    image, bgr = read_image(path)
    for r in peaklet.detect(image, (1, 2, 5, 12), bgr=bgr, output="boundary"):
        assert r.to_text(fmt, scale=scale) == (tmp_path / str(r.type)).read_text()


@pytest.mark.parametrize("path", PHOTOS, ids=lambda p: p.name)
def test_oxford_file_of_all_types_equals_the_tool(tmp_path, path):
    run_tool(["-t", "3,1,14", "-f", "oxford", "-o", tmp_path / "all", path])
    image, bgr = read_image(path)
    regions = peaklet.detect(image, (3, 1, 14), bgr=bgr)
    assert peaklet.oxford_text(regions) == (tmp_path / "all").read_text()


def test_every_type_finds_regions_on_the_photographs(detected):
    # the comparisons above compare something: no type is empty on every photograph
    for t in ALL_TYPES:
        assert sum(len(detected["defaults", "rle", p.stem][t - 1]) for p in PHOTOS) > 0, t
