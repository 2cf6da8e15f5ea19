"""The simulated camera through the simulator's C library (ctypes), and
independent models of what the simulated TI sensor sends."""
import ctypes
import os

import numpy as np

TI_PRODUCT = b"ZELOX-ZQT41-SIM"
W, H = 320, 240
FRAME_SIZE = W * H * 4
RANGE_MM = 3122.838020324707   # one unambiguous range of the simulated TI sensor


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
