"""The thread that runs a calling thread's detections: kept from one call to the next
(the library's per-thread buffers serve every call), ended with its calling thread, and
made anew in a child process started by fork, where the parent's does not exist."""

import os
import signal
import threading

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
    count = tasks()
    for _ in range(4):
        for k in range(3):
            assert same(peaklet.detect(image(k), threads=1), expected[k])
            assert tasks() == count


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
    for _ in range(100):  # a thread's last steps may lag its join by a moment
        if tasks() == count:
            break
        threading.Event().wait(0.01)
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
