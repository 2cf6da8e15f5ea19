#!/usr/bin/env python3
"""640x480 frames through _zelox beside the same C calls, and a full capture
at 30 frames per second fetched from Python, on the simulated IMX camera.

    tests/sim/sim_wrap.sh env PYTHONPATH=build/python \\
        ZELOX_SIM_LIB=build/tests/sim/libzelox_sim_c.so ZELOX_LIB=build/src/libzelox.so \\
        /usr/bin/python3 bench/bench_python_frames.py [seconds]

Getters: the best of several repeats, per call. The C column calls the
library function directly through ctypes into a buffer made once, less the
cost of a ctypes call measured on a function that does nothing worth timing
(zelox_cmap_palette_get), so it is the library's own time; the module column
includes making the output array, the argument conversions and the release
of the interpreter lock. Capture: frames delivered, frames the library
reported discarded (error callback) and frame indices skipped (frames the
caller was too slow for), with distance and gray decoded for every frame.
"""
import ctypes
import os
import sys
import time
import timeit

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "tests", "python", "sim"), os.path.join(HERE, "..", "tests", "python")]

import _zelox as z  # noqa: E402
import zxproxy  # noqa: E402
from simcam import sim_lib  # noqa: E402

W, H = 640, 480
N = W * H
REPEAT, NUMBER = 15, 10
SECONDS = float(sys.argv[1]) if len(sys.argv) > 1 else 10.0
vp, c_int = ctypes.c_void_p, ctypes.c_int


def best(fn, number=NUMBER):
    return min(timeit.repeat(fn, number=number, repeat=REPEAT)) / number


def best_pair(a, b):
    """Best per-call times of a and b, their repeats interleaved so that a
    machine busy with other work slows both alike."""
    ta = tb = float("inf")
    for _ in range(REPEAT):
        ta = min(ta, timeit.timeit(a, number=NUMBER) / NUMBER)
        tb = min(tb, timeit.timeit(b, number=NUMBER) / NUMBER)
    return ta, tb


def main():
    P = zxproxy.register_all()
    sim = sim_lib()
    sim.zsim_set_persona.argtypes = [vp, ctypes.c_char_p]
    sim.zsim_set_persona.restype = ctypes.c_long
    clib = ctypes.CDLL(os.environ["ZELOX_LIB"])
    z.init(b"")
    z.log_cfg(z.LOG_LEVEL_NONE, z.LOG_LEVEL_NONE, z.LOG_LEVEL_NONE)
    bed = sim.zsim_bed_create(b"ZELOX-ZQS30-A", 1, 3, 5, 4)
    assert sim.zsim_set_persona(bed, b"family=imx model=ZQS30 fps=30") >= 0
    sim.zsim_set_fps(bed, 30)
    dev = z.dev_open_by_uri(b"usb://1:3")
    assert dev is not None

    cfg = P["cap_cfg_t"]()
    cfg.cache_frames_cnt = 8
    z.cap_config_set(dev, cfg)
    frame = P["frame_t"]()
    buf = bytearray(4 << 20)
    assert z.cap_snapshot(dev, buf, frame)
    fi = frame.frame_info
    assert (fi.width, fi.height) == (W, H), (fi.width, fi.height)
    raw = bytearray(buf[:fi.frame_size])
    lens = P["len_param_t"]()
    lens.cx, lens.cy, lens.fx, lens.fy = (W - 1) / 2, (H - 1) / 2, 500.0, 500.0
    dist = z.frame_get_distance(dev, N, raw, fi)[1]

    # ---- getters: module against C -------------------------------------------
    d, i, l_ = vp(int(dev.this)), vp(int(fi.this)), vp(int(lens.this))
    src = (ctypes.c_uint8 * len(raw)).from_buffer(raw)
    out_f = np.empty(N, np.float32)
    out_p = np.empty(3 * N, np.float32)
    f_dist, f_gray, f_pcl, f_pal = (clib.zelox_frame_get_distance, clib.zelox_frame_get_gray,
                                    clib.zelox_frame_get_pcl, clib.zelox_cmap_palette_get)
    for f in (f_dist, f_gray, f_pcl, f_pal):
        f.restype = c_int
    of, op, dp = out_f.ctypes.data_as(vp), out_p.ctypes.data_as(vp), dist.ctypes.data_as(vp)
    n, ln, lr = c_int(N), c_int(len(raw)), c_int(N)
    ctypes_call = best(lambda: f_pal(), 100_000)
    cases = [
        ("frame_get_distance", lambda: z.frame_get_distance(dev, N, raw, fi),
         lambda: f_dist(d, of, n, src, ln, i)),
        ("frame_get_gray", lambda: z.frame_get_gray(dev, N, raw, fi),
         lambda: f_gray(d, of, n, src, ln, i)),
        ("frame_get_pcl", lambda: z.frame_get_pcl(dev, 3 * N, dist, W, H, lens),
         lambda: f_pcl(d, op, c_int(3 * N), dp, lr, c_int(W), c_int(H), l_)),
    ]
    print("640x480, best of %d x %d calls (interleaved); ctypes call cost %.2f us (subtracted from C)" %
          (REPEAT, NUMBER, ctypes_call * 1e6))
    print("%-22s %12s %12s %10s" % ("getter", "module us", "C us", "added"))
    for name, mod, c in cases:
        c()
        assert np.array_equal(mod()[1], out_p if name == "frame_get_pcl" else out_f), name   # the same result
        tm, tc = best_pair(mod, c)
        tc -= ctypes_call
        print("%-22s %12.1f %12.1f %9.2f%%" % (name, tm * 1e6, tc * 1e6, (tm / tc - 1) * 100))

    # ---- a full capture at 30 fps, fetched from Python ------------------------
    idx, reports = [], []
    z.cap_set_callback_on_frame_ready(dev, lambda dv, f: idx.append(f.frame_info.frame_idx))
    z.cap_set_callback_on_error(dev, lambda dv, code, arg: reports.append((code, arg and int(arg))) or True)
    assert z.cap_start(dev)
    t0 = time.monotonic()
    while time.monotonic() - t0 < SECONDS:
        if z.cap_get_frames(dev, 1, buf, frame) == 1:
            z.frame_get_distance(dev, N, buf, frame.frame_info)
            z.frame_get_gray(dev, N, buf, frame.frame_info)
    elapsed = time.monotonic() - t0
    z.cap_stop(dev)
    skipped = sum((b - a - 1) % 65536 for a, b in zip(idx, idx[1:]))
    discards = [a for c, a in reports if c == z.ZELOX_ERR_CAP_FRAME_DISCARD]
    print("capture: %d frames in %.1f s (%.1f fps), discarded %d, indices skipped %d, other errors %s" %
          (len(idx), elapsed, len(idx) / elapsed, discards[-1] if discards else 0, skipped,
           [c for c, _ in reports if c != z.ZELOX_ERR_CAP_FRAME_DISCARD] or "none"))
    z.dev_close(dev)
    sim.zsim_bed_destroy(bed)
    z.uninit()


if __name__ == "__main__":
    main()
