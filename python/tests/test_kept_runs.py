"""Boundary output hands over the runs the detection computed for the moments: they are
the runs of the same regions in run-length output, and what the runs traced from the
extended boundaries give."""

import pickle

import numpy as np

import peaklet
from conftest import REPO, read_image

BOX, _ = read_image(REPO / "data" / "box.pgm")
SMALL = dict(min_size=3, max_area=0.3, min_margin=4)


def test_boundary_output_keeps_the_runs_of_run_length_output():
    rle = peaklet.detect(BOX, types=(1, 2), output="rle", **SMALL)
    bnd = peaklet.detect(BOX, types=(1, 2), output="boundary", **SMALL)
    for a, b in zip(rle, bnd):
        assert len(a) > 10
        assert "rle" in b._flat  # handed over by detect, not traced again
        np.testing.assert_array_equal(a.stats, b.stats)
        for u, v in zip(a.flat_runs(), b.flat_runs()):
            np.testing.assert_array_equal(u, v)
        traced = peaklet._peaklet.runs_from_boundary(*b.flat_boundary())
        for u, v in zip(traced, b.flat_runs()):
            np.testing.assert_array_equal(u, v)
        for u, v in zip(peaklet._peaklet.boundary_from_runs(*a.flat_runs()), b.flat_boundary()):
            np.testing.assert_array_equal(u, v)


def test_kept_runs_survive_pickling_as_the_boundary_they_come_from():
    bnd = peaklet.detect(BOX, types=(1,), output="boundary", **SMALL)[0]
    back = pickle.loads(pickle.dumps(bnd))
    for u, v in zip(back.flat_runs(), bnd.flat_runs()):
        np.testing.assert_array_equal(u, v)
