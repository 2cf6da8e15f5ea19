"""The simulated camera through the simulator's C library (ctypes), and
independent models of what the simulated TI sensor sends, and the waits
the tests share: for a paused camera's last frame, and for the main thread
to be inside a fetch."""
import ctypes
import os
import signal
import threading
import time

import numpy as np

TI_PRODUCT = b"ZELOX-ZQT41-SIM"
W, H = 320, 240
FRAME_SIZE = W * H * 4
RANGE_MM = 3122.838020324707   # one unambiguous range of the simulated TI sensor
WATCHDOG = 60                  # seconds; a hang guard, not a measurement
PAUSE = 0.01                   # frames per second of a paused camera: the next frame in 100 s


def sim_lib():
    lib = ctypes.CDLL(os.environ["ZELOX_SIM_LIB"])
    vp, c_int, c_uint = ctypes.c_void_p, ctypes.c_int, ctypes.c_uint
    sigs = {
        "zsim_bed_create": (vp, [ctypes.c_char_p, c_int, c_int, c_int, c_int]),
        "zsim_bed_add": (vp, [vp, ctypes.c_char_p, c_int, c_int, c_int, c_int]),
        "zsim_bed_destroy": (None, [vp]),
        "zsim_write_imx_calib": (c_int, [vp, ctypes.c_char_p]),
        "zsim_unplug": (None, [vp]),
        "zsim_replug": (None, [vp, c_int]),
        "zsim_set_generated_frames": (None, [vp, c_int, c_int, c_int, c_uint]),
        "zsim_set_ti_scene": (None, [vp]),
        "zsim_set_fps": (None, [vp, ctypes.c_double]),
        "zsim_set_fault": (c_int, [vp, ctypes.c_char_p, ctypes.c_long]),
        "zsim_set_param": (c_int, [vp, c_int, ctypes.c_void_p, c_int]),
        "zsim_param": (c_int, [vp, c_int, ctypes.c_void_p]),
        "zsim_reg": (c_uint, [vp, c_int, c_uint]),
        "zsim_set_reg": (None, [vp, c_int, c_uint, c_uint]),
        "zsim_set_image": (c_int, [vp, c_int, c_int, ctypes.c_void_p, c_uint]),
        "zsim_image": (c_int, [vp, c_int, ctypes.POINTER(c_int), ctypes.c_void_p, c_uint]),
        "zsim_frames_sent": (c_uint, [vp]),
        "zsim_last_frame_before_pause": (ctypes.c_long, [vp, ctypes.c_double]),
        "zsim_set_persona": (ctypes.c_long, [vp, ctypes.c_char_p]),
    }
    for name, (res, args) in sigs.items():
        f = getattr(lib, name)
        f.restype, f.argtypes = res, args
    return lib


class Camera:
    """One simulated camera on a fresh testbed: the TI camera with its scene,
    or a persona ("family=imx model=ZQS30") with the product it needs."""

    def __init__(self, lib, fps, persona=None, product=TI_PRODUCT, beside=None, port=3):
        """beside: another Camera whose testbed this one joins, at `port`."""
        self.lib = lib
        if beside is None:
            self.bed = lib.zsim_bed_create(product, 1, port, 5, 4)
        else:
            self.bed = lib.zsim_bed_add(beside.bed, product, 1, port, port + 2, 4)
        assert self.bed
        if persona:
            assert lib.zsim_set_persona(self.bed, persona) >= 0
        else:
            lib.zsim_set_ti_scene(self.bed)
        lib.zsim_set_fps(self.bed, fps)

    def fps(self, fps):
        self.lib.zsim_set_fps(self.bed, fps)

    def frames_sent(self):
        """Frames the camera has sent since the capture started."""
        return self.lib.zsim_frames_sent(self.bed)

    def pause(self):
        """Lowers the rate to a frame in 100 s. The frame already due at the
        old rate still goes out (see drain)."""
        self.fps(PAUSE)

    def last_frame_before_pause(self):
        """The index of the last frame the camera sent before the pause that
        pause() began, once it sent that frame; None until then."""
        idx = self.lib.zsim_last_frame_before_pause(self.bed, 30.0)
        return None if idx < 0 else idx

    def fault(self, name, value):
        assert self.lib.zsim_set_fault(self.bed, name.encode(), value) == 0

    def param(self, pid):
        buf = ctypes.create_string_buffer(18)
        n = self.lib.zsim_param(self.bed, pid, buf)
        return buf.raw[:max(n, 0)]

    def reg(self, target, addr):
        return self.lib.zsim_reg(self.bed, target, addr & 0xFFFFFFFF)

    def set_image(self, kind, version, data):
        assert self.lib.zsim_set_image(self.bed, kind, version, data, len(data)) == 0

    def image(self, kind):
        ver = ctypes.c_int()
        n = self.lib.zsim_image(self.bed, kind, ctypes.byref(ver), None, 0)
        if n < 0:
            return None
        buf = ctypes.create_string_buffer(n)
        self.lib.zsim_image(self.bed, kind, ctypes.byref(ver), buf, n)
        return ver.value, buf.raw

    def unplug(self):
        self.lib.zsim_unplug(self.bed)

    def replug(self):
        self.lib.zsim_replug(self.bed, 0)

    def close(self):
        self.lib.zsim_bed_destroy(self.bed)


def start(z, P, dev, cache=4):
    """Configures the capture and starts it, keeping the callables already
    registered (a configuration replaces both library callbacks)."""
    cfg = P["cap_cfg_t"]()
    z.cap_config_get(dev, cfg)
    cfg.cache_frames_cnt = cache
    assert z.cap_config_set(dev, cfg) is True
    assert z.cap_start(dev) is True


def drain(z, P, camera, dev):
    """Fetches, one frame at a time, until the last frame the camera sent
    before camera.pause() is fetched: then no frame waits in the library or
    its transfers and none comes for a long while. How many frames that
    takes depends on how the machine's load delayed them (the cache, the
    transfers, the one due at the old rate): a fixed count or a sleep holds
    only on an idle machine. The camera sends at least one frame after the
    pause began, the one due at the old rate (or its first, when the pause
    began before the capture), so there is always one to fetch. Returns the
    indices of the frames fetched."""
    fr, buf = P["frame_t"](), bytearray(4 << 20)
    fetched = []
    until = time.monotonic() + WATCHDOG
    while True:
        last = camera.last_frame_before_pause()
        if last is not None and fetched and fetched[-1] == last:
            return fetched
        assert time.monotonic() < until, ("the paused camera's last frame never came", last, fetched)
        if z.cap_get_frames(dev, 1, buf, fr) == 1:
            fetched.append(fr.frame_info.frame_idx)


def exported(buf):
    """Whether a call holds the bytearray buf (one that is exported cannot be
    resized): the call has begun and not yet returned."""
    try:
        buf.append(0)
    except BufferError:
        return True
    del buf[-1]
    return False


class SeenInside:
    """Runs `then` on a thread of its own once a signal handler has run while
    inside() holds: SIGWINCH goes to the process every 0.05 s until then.
    Python runs signal handlers on the main thread only, between bytecodes
    and inside a call that runs them while it waits: a fetch runs them from
    its check while it waits for frames, so a handler that finds the fetch's
    buffer exported (inside=lambda: exported(buf)) ran inside the waiting
    fetch. SIGWINCH is ignored by default: one still on its way when the
    handler is put back does nothing."""

    def __init__(self, inside, then=lambda: None):
        self.inside, self.then = inside, then
        self.done, self.seen = False, threading.Event()

    def __enter__(self):
        def handler(signum, frame):
            if self.inside():
                self.seen.set()

        def send():
            while not self.seen.wait(0.05):
                if self.done:
                    return
                os.kill(os.getpid(), signal.SIGWINCH)
            self.then()

        self.old = signal.signal(signal.SIGWINCH, handler)
        self.thread = threading.Thread(target=send, daemon=True)
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.done = True
        self.thread.join(WATCHDOG)
        signal.signal(signal.SIGWINCH, self.old)


def scene_truth(raw):
    """Distance (metres) and gray of a raw TI frame, computed from its words:
    12-bit phase in the high half (4096 = one range), 12-bit gray in the low."""
    words = np.frombuffer(bytes(raw[:FRAME_SIZE]), dtype="<u4")
    phase = (words >> 16) & 0xFFF
    amp = words & 0xFFF
    mm = np.floor(phase * (RANGE_MM / 4096.0) + 0.5)
    return mm / 1000.0, amp.astype(np.uint16)


def back_project(metres, cx, cy, fx, fy):
    """Points of a W x H distance image measured along each pixel's ray."""
    v, u = np.mgrid[0:H, 0:W]
    u, v = u.ravel(), v.ravel()
    x = (u - cx) * metres / fx
    y = (v - cy) * metres / fy
    return np.stack([x, y, np.sqrt(np.maximum(metres ** 2 - x ** 2 - y ** 2, 0))], axis=1)
