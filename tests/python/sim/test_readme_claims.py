"""What the README (and a docstring) says of an unplugged camera and of
one plugged in again, of the calibration file, of a callable that raises
and of what an error callable gets, tried on the simulated camera: one row
per claim, its words beside what the camera shows. The claims about
recordings and replays are rows of tests/unit/test_header_claims.cpp."""
import os
import sys
import time

import pytest

from simcam import Camera, SeenInside, drain, exported, start

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..")
with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as _f:
    README = " ".join(_f.read().split())
FRAME = 4 << 20
UNKNOWN = -10               # ZELOX_ERR_CAP_UNKNOWN: a transfer failed
# The demo's camera: a wall from 0.5 m to 3.4 m, and a per-pixel offset of
# its own that only its calibration file takes away.
IMX = (b"family=imx model=ZQS30 f0=120000000 f1=40000000 format=17 intg=600 "
       b"tcb=400 tib=350 scene=ramp near=500 far=3400 pattern=1")


class Unraisable(list):
    """Collects what reaches the unraisable hook (set inside the test's own
    call: the test runner installs its own hook around each test)."""

    def __enter__(self):
        self.old, sys.unraisablehook = sys.unraisablehook, lambda u: self.append(u.exc_value)
        return self

    def __exit__(self, *exc):
        sys.unraisablehook = self.old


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
        first = 1                                # after the frames cached before the unplug
        for _ in range(8):
            first = z.cap_get_frames(dev, 1, buf, None)
            if first != 1:
                break
        called = UNKNOWN in calls
        # Only the failure that ended the capture was stored: zeros from now
        # on, also after the stop that fails.
        before = [z.cap_get_frames(dev, 1, buf, None) for _ in range(2)]
        stopped = z.cap_stop(dev)
        after = [z.cap_get_frames(dev, 1, buf, None) for _ in range(3)]
        z.dev_close(dev)
        return {"first": first, "callable got it": called, "stop": stopped, "before the stop": before,
                "after": after, "-10 handed out": calls.count(UNKNOWN) + (first == UNKNOWN)}
    finally:
        cam.close()


def replugged(z, P, simlib, tmp_path):
    """A camera unplugged during a capture and plugged in again, then
    opened as the README says: by its old URI, by bus and port without the
    address, and from a new list."""
    cam = Camera(simlib, 200)
    buf = bytearray(FRAME)

    def one_frame(uri):
        """Whether the URI opens a camera that delivers a frame."""
        dev = z.dev_open_by_uri(uri)
        if dev is None:
            return False
        start(z, P, dev)
        got = z.cap_get_frames(dev, 1, buf, None)
        z.cap_stop(dev)
        z.dev_close(dev)
        return got == 1

    def listed():
        found = z.dev_list() or ()
        uris = [z.dev_get_uri(d, 64)[0] for d in found]
        for d in found:
            z.delete_dev_t(d)
        return uris

    try:
        old = listed()[0]
        dev = z.dev_open_by_uri(old)
        start(z, P, dev)
        assert z.cap_get_frames(dev, 1, buf, None) == 1
        cam.unplug()
        until = time.monotonic() + 60            # a watchdog, not a measurement
        while z.cap_is_ongoing(dev) and time.monotonic() < until:
            time.sleep(0.01)
        stopped = z.cap_stop(dev)
        z.dev_close(dev)
        cam.replug()
        until = time.monotonic() + 60            # a watchdog, not a measurement
        while not listed() and time.monotonic() < until:
            time.sleep(0.01)
        new = listed()
        return {"stop": stopped, "old URI": old.decode(), "new address": new[0] != old,
                "old URI opens": one_frame(old), "bus and port open": one_frame(old.rsplit(b":", 1)[0]),
                "new list opens": one_frame(new[0])}
    finally:
        cam.close()


def error_args(z, P, simlib, tmp_path):
    """What an error callable gets as arg: for frames discarded (corrupt
    payloads), then for a camera unplugged while a fetch waits."""
    cam = Camera(simlib, 200)
    got = {}

    def on_error(d, code, arg):
        got.setdefault(code, (repr(arg).split(" at ")[0], int(arg) if arg is not None else None))
        return code == z.ZELOX_ERR_CAP_FRAME_DISCARD

    try:
        dev = z.dev_open_by_uri(b"usb://1:3")
        z.cap_set_callback_on_error(dev, on_error)
        start(z, P, dev)
        buf = bytearray(FRAME)
        assert z.cap_get_frames(dev, 1, buf, None) == 1
        cam.fault("corrupt_payload", 2)
        for _ in range(40):
            if z.ZELOX_ERR_CAP_FRAME_DISCARD in got:
                break
            z.cap_get_frames(dev, 1, buf, None)
        cam.pause()
        drain(z, P, cam, dev)                    # the frames cached before: the fetch below waits
        with SeenInside(lambda: exported(buf), then=cam.unplug):
            z.cap_get_frames(dev, 1000, buf, None)   # waits for frames: the unplug comes meanwhile
        z.cap_stop(dev)
        z.dev_close(dev)
        discard = got.get(z.ZELOX_ERR_CAP_FRAME_DISCARD, (None, None))
        return {"discard arg": discard[0], "its int() > 0": (discard[1] or 0) > 0, "unplug arg": got.get(UNKNOWN)}
    finally:
        cam.close()


def calibration(z, P, simlib, tmp_path, prefix_set):
    """The demo's camera with its calibration file in a folder of its own,
    opened with that folder as the path prefix or with the default one (the
    working directory, empty here): whether the program can tell, and the
    distances of the first frame."""
    folder = os.fsencode(tmp_path / "cal") + b"/"
    os.mkdir(tmp_path / "cal")
    os.mkdir(tmp_path / "work")
    cam = Camera(simlib, 100, persona=IMX, product=b"ZELOX-ZQS30-A")
    cwd = os.getcwd()
    try:
        os.chdir(tmp_path / "work")
        assert simlib.zsim_write_imx_calib(cam.bed, folder) == 0
        z.path_set(folder if prefix_set else b"")
        dev = z.dev_open_by_uri(b"usb://1:3")
        info = P["dev_info_t"]()          # kept: the call's result only points into it
        z.dev_get_info(dev, info)
        cases = z.use_case_list(dev)
        start(z, P, dev)
        frame, buf = P["frame_t"](), bytearray(FRAME)
        assert z.cap_get_frames(dev, 1, buf, frame) == 1
        fi = frame.frame_info
        n, dist = z.frame_get_distance(dev, fi.width * fi.height, buf, fi)
        assert n == fi.width * fi.height
        z.cap_stop(dev)
        z.dev_close(dev)
        return {"n_freq > 0": info.calib.n_freq > 0, "is_calibrated": {c.is_calibrated for c in cases},
                "within the wall's 3.4 m": float(dist.max()) <= 3.41}
    finally:
        os.chdir(cwd)
        z.path_set(b"")
        cam.close()


def raising_callable(z, P, simlib, tmp_path):
    """A frame callable that raises on every frame of a fetch of 3."""
    cam = Camera(simlib, 200)
    raised = []

    def on_frame(d, frame):
        raised.append(KeyError(len(raised)))
        raise raised[-1]

    try:
        dev = z.dev_open_by_uri(b"usb://1:3")
        z.cap_set_callback_on_frame_ready(dev, on_frame)
        start(z, P, dev)
        with Unraisable() as later, pytest.raises(KeyError) as e:
            z.cap_get_frames(dev, 3, bytearray(3 * FRAME), None)
        # nothing is left pending: the next fetch works
        z.cap_set_callback_on_frame_ready(dev, lambda d, f: None)
        next_fetch = z.cap_get_frames(dev, 1, bytearray(FRAME), None)
        z.dev_close(dev)
        return {"ran for each frame": len(raised) >= 3, "raised the first": e.value is raised[0],
                "the later ones to the hook": later == raised[1:], "next fetch": next_fetch}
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
     unplugged, {"stop": False, "before the stop": [0, 0], "after": [0, 0, 0], "-10 handed out": 1}),
    ([("README", "Once the camera is back, open it again by `usb://bus:port` without the address (the camera at "
                 "any address on that bus and port) or from a new `zelox_dev_list`"),
      ("README", "a camera plugged in again usually comes back at another address, and the URI it had "
                 "(`usb://bus:port:addr`) then opens nothing")],
     replugged, {"stop": False, "old URI": "usb://001:003:005", "new address": True, "old URI opens": False,
                 "bus and port open": True, "new list opens": True}),
    ([("README", "arg: None for every code but ZELOX_ERR_CAP_FRAME_DISCARD, whose arg is"),
      ("README", "a 'void *' pointer object: int(arg) is the total of frames discarded"),
      ("cap_set_callback_on_error", "for ZELOX_ERR_CAP_FRAME_DISCARD a 'void *' pointer object whose int() is the "
                                    "total of frames discarded since capture started, for every other code None")],
     error_args, {"discard arg": "<_zelox pointer of type 'void *'", "its int() > 0": True,
                  "unplug arg": ("None", None)}),
    ([("README", "When it is not there, the driver tries to pull it from the camera and write it there; failing "
                 "that it decodes without correction")],
     lambda *a: calibration(*a, prefix_set=False),
     {"n_freq > 0": False, "is_calibrated": {False}, "within the wall's 3.4 m": False}),
    ([("README", "`calib.n_freq` is 0 without one (else the number of calibrated modulation frequencies")],
     lambda *a: calibration(*a, prefix_set=True),
     {"n_freq > 0": True, "is_calibrated": {True}, "within the wall's 3.4 m": True}),
    ([("README", "A callable that raises does not end its fetch: the fetch goes on delivering the rest of its "
                 "batch, running the callable for each frame"),
      ("cap_set_callback_on_frame_ready", "an exception of the callable does not end that fetch: it delivers "
                                          "the rest of its batch, running the callable for each frame")],
     raising_callable,
     {"ran for each frame": True, "raised the first": True, "the later ones to the hook": True, "next fetch": 1}),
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
