"""What the README (and a docstring) says of an unplugged camera, tried on
the simulated camera: one row per claim, its words beside what the camera
shows. The claims about recordings and replays are rows of
tests/unit/test_header_claims.cpp."""
import os
import time

import pytest

from simcam import Camera, start

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..")
with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as _f:
    README = " ".join(_f.read().split())
FRAME = 4 << 20
UNKNOWN = -10               # ZELOX_ERR_CAP_UNKNOWN: a transfer failed


def unplugged(z, P, simlib, tmp_path):
    """A camera unplugged while nobody fetches, an error callable
    registered: what the fetches, the callable and the stop see."""
    cam = Camera(simlib, 200)
    calls = []
    try:
        dev = z.dev_open_by_uri(b"usb://1:3")
        z.cap_set_callback_on_error(dev, lambda d, code, arg: calls.append(code) or True)
        start(z, P, dev)
        buf = bytearray(FRAME)
        assert z.cap_get_frames(dev, 1, buf, None) == 1
        cam.unplug()
        until = time.monotonic() + 60            # a watchdog, not a measurement
        while z.cap_is_ongoing(dev) and time.monotonic() < until:
            time.sleep(0.01)
        results = [z.cap_get_frames(dev, 1, buf, None) for _ in range(8)]
        first = next(r for r in results if r != 1)  # after the frames cached before the unplug
        stopped = z.cap_stop(dev)
        after = [z.cap_get_frames(dev, 1, buf, None) for _ in range(3)]
        z.dev_close(dev)
        return {"first": first, "callable got it": UNKNOWN in calls, "stop": stopped, "after": after}
    finally:
        cam.close()


CLAIMS = [
    # where the words are (the README, or a module function's docstring), the
    # words, the scenario, what it shows
    ([("README", "A negative one stored while no fetch runs (a camera unplugged between two fetches) never "
                 "reaches the callback: once the frames assembled before it are handed out, it is the next "
                 "fetch's result")],
     unplugged, {"first": UNKNOWN, "callable got it": False}),
    ([("README", "After an unplug the transport cannot stop: `zelox_cap_stop` answers false, and the fetches go "
                 "on returning 0 until the device is closed"),
      ("cap_stop", "False also for an unplugged camera, which cannot be stopped")],
     unplugged, {"stop": False, "after": [0, 0, 0]}),
]


@pytest.fixture
def started(z):
    z.init(b"")
    z.log_cfg(z.LOG_LEVEL_NONE, z.LOG_LEVEL_NONE, z.LOG_LEVEL_NONE)
    yield
    z.uninit()


@pytest.mark.parametrize("where,scenario,want", CLAIMS, ids=[c[0][0][1][:48] for c in CLAIMS])
def test_what_the_readme_says_holds(z, proxy, simlib, started, tmp_path, where, scenario, want):
    for name, words in where:
        text = README if name == "README" else " ".join(getattr(z, name).__doc__.split())
        assert words in text, (name, words)
    got = scenario(z, proxy, simlib, tmp_path)
    assert {k: got[k] for k in want} == want, got
