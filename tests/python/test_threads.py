"""The interpreter lock is released around each library call: another
Python thread runs while a long call is in progress.

With a long switch interval the main thread keeps the lock between two
bytecodes unless a call releases it, so a worker thread's counter moves
during a call only if the call let go of the lock."""
import sys
import threading

import numpy as np
import pytest


@pytest.fixture
def worker():
    state = {"n": 0, "stop": False}

    def spin():
        while not state["stop"]:
            state["n"] += 1

    old = sys.getswitchinterval()
    sys.setswitchinterval(0.05)
    t = threading.Thread(target=spin, daemon=True)
    t.start()
    while state["n"] == 0:
        pass
    yield state
    state["stop"] = True
    t.join()
    sys.setswitchinterval(old)


def ran_during(state, call):
    before = state["n"]
    call()
    return state["n"] - before


# Each check is tried a few times: a loaded machine may deschedule the main
# thread for a whole switch interval (the worker then runs during pure
# Python), or give the worker no time during a library call; neither
# happens every time, while a call that keeps the lock never lets the
# worker run.
def test_control_pure_python_keeps_the_lock(worker):
    assert any(ran_during(worker, lambda: sum(range(1000))) == 0 for _ in range(5))


def test_long_library_call_lets_other_threads_run(z, worker):
    src = np.random.default_rng(0).random((1500, 1500)).astype(np.float32)
    dst = np.empty_like(src)
    assert any(ran_during(worker, lambda: z.zqalgo_gauss2d_iir_f32(dst, src, 4.0)) > 0 for _ in range(10))
