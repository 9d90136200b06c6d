"""Interrupting peaklet.detect: a signal whose handler raises while a detection runs
(Ctrl-C's KeyboardInterrupt) stops the detection, on every thread it uses, and the
handler's exception comes out of detect; a handler that does not raise changes
nothing."""

import os
import signal
import threading

import numpy as np
import pytest

import peaklet
from peaklet import _peaklet

# Long enough that the signal, sent a fifth of a second after the call began,
# arrives while it runs: all 14 types of 6 megapixels take seconds.
SIGNAL_DELAY = 0.2


def large_image():
    rng = np.random.default_rng(3)
    rows, cols = np.mgrid[0:2400, 0:2600]
    blobs = 128 + 70 * np.sin(cols * 0.05) * np.cos(rows * 0.07)
    return np.clip(blobs + rng.integers(0, 50, blobs.shape), 0, 255).astype(np.uint8)


def small_image():
    rng = np.random.default_rng(4)
    return rng.integers(0, 256, (60, 80), dtype=np.uint8)


def signal_soon(signum):
    timer = threading.Timer(SIGNAL_DELAY, os.kill, (os.getpid(), signum))
    timer.start()
    return timer


class Raised(Exception):
    pass


@pytest.mark.parametrize("threads", [1, 4])
def test_sigint_stops_a_running_detection_with_keyboard_interrupt(threads):
    image = large_image()
    expected = peaklet.detect(small_image(), range(1, 15))
    before = _peaklet.cancelled_detections()
    timer = signal_soon(signal.SIGINT)
    try:
        with pytest.raises(KeyboardInterrupt):
            peaklet.detect(image, range(1, 15), threads=threads)
    finally:
        timer.cancel()
        timer.join()
    # The detection itself stopped on the flag: it did not run to its end.
    assert _peaklet.cancelled_detections() == before + 1
    # Nothing of it stayed behind: the next detection is complete.
    again = peaklet.detect(small_image(), range(1, 15))
    for a, b in zip(again, expected):
        assert np.array_equal(a.stats, b.stats)
        assert all(np.array_equal(x, y) for x, y in zip(a.runs, b.runs))


def test_a_handler_that_raises_stops_the_detection_with_its_exception():
    def handler(signum, frame):
        raise Raised(signum)

    image = large_image()
    previous = signal.signal(signal.SIGUSR1, handler)
    before = _peaklet.cancelled_detections()
    timer = signal_soon(signal.SIGUSR1)
    try:
        with pytest.raises(Raised):
            peaklet.detect(image, range(1, 15), threads=2)
    finally:
        timer.cancel()
        timer.join()
        signal.signal(signal.SIGUSR1, previous)
    assert _peaklet.cancelled_detections() == before + 1


def test_a_handler_that_does_not_raise_leaves_the_detection_alone():
    calls = []
    previous = signal.signal(signal.SIGUSR1, lambda signum, frame: calls.append(signum))
    image = large_image()[:1200, :1300]
    expected = peaklet.detect(image, (1, 2, 5))
    before = _peaklet.cancelled_detections()
    timer = signal_soon(signal.SIGUSR1)
    try:
        found = peaklet.detect(image, (1, 2, 5), threads=1)
        timer.join()
    finally:
        timer.cancel()
        signal.signal(signal.SIGUSR1, previous)
    assert calls == [signal.SIGUSR1]
    assert _peaklet.cancelled_detections() == before
    for a, b in zip(found, expected):
        assert np.array_equal(a.stats, b.stats)
