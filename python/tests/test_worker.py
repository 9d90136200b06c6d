"""The thread that runs a calling thread's detections: kept from one call to the next
(the library's per-thread buffers serve every call), ended with its calling thread, and
made anew in a child process started by fork, where the parent's does not exist."""

import os
import signal
import threading
import time

import numpy as np
import pytest

import peaklet


def image(seed):
    rng = np.random.default_rng(seed)
    rows, cols = np.mgrid[0:90, 0:120]
    waves = 128 + 80 * np.sin(cols * 0.2) * np.cos(rows * 0.15)
    return np.clip(waves + rng.integers(0, 40, waves.shape), 0, 255).astype(np.uint8)


def tasks():
    return len(os.listdir("/proc/self/task"))


def same(a, b):
    return len(a) == len(b) and all(
        np.array_equal(x.stats, y.stats) and np.array_equal(x.flat_runs()[0], y.flat_runs()[0])
        for x, y in zip(a, b))


pytestmark = pytest.mark.skipif(not os.path.isdir("/proc/self/task"),
                                reason="needs /proc/self/task")


def test_calls_of_one_thread_share_one_kept_worker():
    expected = [peaklet.detect(image(k), threads=1) for k in range(3)]
    counts = []

    def run():  # a new thread: its first call starts the worker, the later ones keep it
        before = tasks()
        for _ in range(4):
            for k in range(3):
                assert same(peaklet.detect(image(k), threads=1), expected[k])
                counts.append(tasks() - before)

    t = threading.Thread(target=run)
    t.start()
    t.join()
    assert counts == [1] * 12


def test_a_detection_called_by_a_signal_handler_during_one_gets_its_own_worker():
    big = np.tile(image(3), (20, 20))
    expected_big = peaklet.detect(big, range(1, 15), threads=1)
    expected_small = peaklet.detect(image(4), threads=1)
    inner = []

    def handler(signum, frame):
        inner.append(peaklet.detect(image(4), threads=1))

    previous = signal.signal(signal.SIGALRM, handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.1)
        outer = peaklet.detect(big, range(1, 15), threads=1)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert len(inner) == 1 and same(inner[0], expected_small)
    assert same(outer, expected_big)


def test_a_threads_worker_ends_with_it():
    peaklet.detect(image(0), threads=1)
    count = tasks()
    expected = peaklet.detect(image(1), threads=1)
    results = []
    during = []
    start = threading.Barrier(6)

    def run():
        results.append(peaklet.detect(image(1), threads=1))
        start.wait()  # every thread has its worker now
        during.append(tasks())
        start.wait()
        results.append(peaklet.detect(image(1), threads=1))

    threads = [threading.Thread(target=run) for _ in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    # Each Python thread had its worker beside it; both are gone now.
    assert min(during) >= count + 12
    assert all(same(r, expected) for r in results) and len(results) == 12
    for _ in range(1000):  # a thread's last steps may lag its join by a moment
        if tasks() == count:
            break
        time.sleep(0.01)
    assert tasks() == count


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_a_forked_child_detects_on_a_worker_of_its_own():
    expected = peaklet.detect(image(2), threads=1)
    pid = os.fork()
    if pid == 0:  # the child: the parent's worker thread was not copied
        code = 1
        try:
            signal.alarm(30)  # a child waiting for a worker that does not exist ends
            code = 0 if same(peaklet.detect(image(2), threads=1), expected) else 2
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0
    assert same(peaklet.detect(image(2), threads=1), expected)
