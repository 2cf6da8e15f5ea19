#!/usr/bin/env python3
"""zelox_demo.py: the steps of zelox_demo.c, written with the Python module.

  1. list the cameras and open the first one by its URI; show its use cases;
  2. capture a few seconds with a frame-ready callable, recording to ONI;
  3. reopen the recording as a replay device ("file://...") and capture it;
  4. decode distance and gray, write a colour-mapped picture (PPM), a PLY
     point cloud and a frame file;
  5. print a summary.

Usage: zelox_demo.py [--simulated] [output-directory] [seconds]
Exits non-zero on any failure.

The module is _zelox (NumPy arrays in, NumPy arrays out); from a build tree:

    PYTHONPATH=build/python /usr/bin/python3 examples/zelox_demo.py

With --simulated it plugs in the simulated camera of the SDK's tests (the
same one zelox_demo.c uses) through the simulator's C library, found in
$ZELOX_SIM_LIB or build/tests/sim/; the program must then run under
umockdev-wrapper (tests/sim/sim_wrap.sh).
"""
import ctypes
import os
import sys
import time

import numpy as np

import _zelox as z

MAX_FRAME = 4 << 20
HERE = os.path.dirname(os.path.abspath(__file__))


def simulated_camera(prefix):
    """Plugs in the simulated camera that zelox_demo.c uses (a Sony IMX
    camera in its dual-frequency use case in front of a tilted wall) and
    writes its calibration file under `prefix`; None when the simulator is
    not available."""
    path = os.environ.get("ZELOX_SIM_LIB") or os.path.join(HERE, "..", "build", "tests", "sim",
                                                            "libzelox_sim_c.so")
    if "umockdev" not in os.environ.get("LD_PRELOAD", "") or not os.path.exists(path):
        return None
    sim = ctypes.CDLL(path)
    sim.zsim_bed_create.restype = ctypes.c_void_p
    sim.zsim_bed_create.argtypes = [ctypes.c_char_p] + [ctypes.c_int] * 4
    sim.zsim_set_persona.restype = ctypes.c_long
    sim.zsim_set_persona.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
    sim.zsim_write_imx_calib.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
    sim.zsim_bed_destroy.argtypes = [ctypes.c_void_p]
    bed = sim.zsim_bed_create(b"ZELOX-ZQS30-A", 1, 3, 5, 4)  # super speed
    words = (b"family=imx model=ZQS30 f0=120000000 f1=40000000 format=17 intg=600 "
             b"tcb=400 tib=350 scene=ramp near=500 far=3400 pattern=1")
    if sim.zsim_set_persona(bed, words) < 0 or sim.zsim_write_imx_calib(bed, prefix) != 0:
        sim.zsim_bed_destroy(bed)
        return None
    return sim, bed


class Stats:
    """What the callables see; they run on this thread, inside the fetch."""

    def __init__(self):
        self.frames = 0
        self.dropped = 0
        self.last_error = 0
        self.last_frame = b""
        self.last_info = z.new_frame_t()      # a copy of the newest frame's information

    def on_frame(self, dev, frame):
        self.frames += 1
        info = z.frame_t_frame_info_get(frame)
        z.frame_t_frame_info_set(self.last_info, info)
        size = z.frame_info_t_frame_size_get(info)
        if size <= MAX_FRAME:
            self.last_frame = ctypes.string_at(int(z.frame_t_frame_data_get(frame)), size)

    def on_error(self, dev, code, arg):
        if code == z.ZELOX_ERR_CAP_FRAME_DISCARD:
            self.dropped = int(arg)           # the discard total
            return True                       # keep going
        self.last_error = code
        return code != z.ZELOX_ERR_CAP_EOF    # the end of a recording ends delivery


def capture(dev, seconds, stats, record=None):
    """Captures for `seconds` (or until the device stops sending) into the
    callables, recording to `record` when given. Returns frames delivered."""
    cfg = z.new_cap_cfg_t()
    z.cap_cfg_t_cache_frames_cnt_set(cfg, 10)
    if record:
        z.cap_cfg_t_en_save_replay_set(cfg, 1)
        z.cap_cfg_t_fname_replay_set(cfg, os.fsencode(record))
    ok = z.cap_config_set(dev, cfg)
    z.delete_cap_cfg_t(cfg)
    # a configuration replaces both callbacks: register the callables after it
    z.cap_set_callback_on_frame_ready(dev, stats.on_frame)
    z.cap_set_callback_on_error(dev, stats.on_error)
    if not ok or not z.cap_start(dev):
        print("cannot start capture", file=sys.stderr)
        return -1
    stats.frames = stats.dropped = stats.last_error = 0
    buf = bytearray(MAX_FRAME)
    t0 = time.monotonic()
    # a camera may take a while to send its first frame: wait for one (at
    # most half a minute more) before the seconds count out
    while time.monotonic() - t0 < seconds or (stats.frames == 0 and time.monotonic() - t0 < seconds + 30):
        # one frame at a time into our buffer (what a recording stores)
        r = z.cap_get_frames(dev, 1, buf, None)
        if r < 0 or not z.cap_is_ongoing(dev):
            break                             # stopped: an error the callable declined
    z.cap_stop(dev)
    return stats.frames


def write_ppm(path, rgb, w, h):
    with open(path, "wb") as f:
        f.write(b"P6\n%d %d\n255\n" % (w, h))
        f.write(rgb[:3 * w * h].tobytes())


def main(argv):
    args = argv[1:]
    simulated = bool(args) and args[0] == "--simulated"
    if simulated:
        args = args[1:]
    outdir = args[0] if args else "zelox_demo_out"
    seconds = float(args[1]) if len(args) > 1 else 3.0
    os.makedirs(outdir, exist_ok=True)
    rec = os.path.join(outdir, "capture.oni")

    camera = None
    if simulated:
        camera = simulated_camera(os.fsencode(outdir) + b"/")
        if camera is None:
            print("cannot start the simulated camera (run under umockdev-wrapper)", file=sys.stderr)
            return 1

    z.init(os.fsencode(os.path.join(outdir, "zelox.log")))
    z.path_set(os.fsencode(outdir) + b"/")    # calibration and lens files live here

    # 1. List and open by URI.
    found = z.dev_list() or ()
    print("cameras found: %d" % len(found))
    uris = []
    for d in found:
        usb = z.dev_if_info_t_info_usb_get(z.dev_if_info_t_info_get(z.dev_t_if_info_get(d)))
        uri = z.dev_get_uri(d, 256)[0]
        uris.append(uri)
        print("  %s  %s %s" % (uri.decode(), z.dev_if_info_usb_vendor_get(usb).decode(),
                                z.dev_if_info_usb_product_get(usb).decode()))
        z.delete_dev_t(d)
    if not uris:
        print("no camera", file=sys.stderr)
        return 1
    dev = z.dev_open_by_uri(uris[0])
    if dev is None:
        print("cannot open %s" % uris[0].decode(), file=sys.stderr)
        return 1
    info = z.new_dev_info_t()
    z.dev_get_info(dev, info)
    product, serial = z.dev_t_product_get(dev).decode(), z.dev_t_serial_get(dev).decode()
    chip = z.dev_info_t_chip_name_get(z.dev_info_t_chip_get(info)).decode(errors="replace")
    z.delete_dev_info_t(info)
    # Its use cases (an IMX camera has three; None for the other drivers),
    # calibrated when its calibration file covers their frequencies.
    for case in z.use_case_list(dev) or ():
        name = z.use_case_info_t_name_get(case) or b""
        print("  use case %d: %-22s %s" % (z.use_case_info_t_uid_get(case), name.decode(errors="replace"),
                                          "calibrated" if z.use_case_info_t_is_calibrated_get(case)
                                          else "not calibrated"))
        z.delete_use_case_info_t(case)

    # 30 frames per second.
    fps = z.new_param_val_u()
    z.param_val_u_frame_rate_fps_set(z.param_val_u_frame_rate_get(fps), 30)
    z.param_batch_set(dev, {z.PARAM_FRAME_RATE: fps})
    z.delete_param_val_u(fps)

    # 2. Capture live, recording to ONI.
    stats = Stats()
    t0 = time.monotonic()
    live = capture(dev, seconds, stats, rec)
    live_s = time.monotonic() - t0
    dropped = stats.dropped
    z.dev_close(dev)
    if live <= 0:
        print("no frames captured", file=sys.stderr)
        return 1

    # 3. Replay the recording as a device.
    fdev = z.dev_open_by_uri(b"file://" + os.fsencode(rec))
    if fdev is None:
        print("cannot open the recording file://%s" % rec, file=sys.stderr)
        return 1
    replayed = capture(fdev, seconds + 10.0, stats)
    if replayed <= 0:
        print("no frames replayed", file=sys.stderr)
        return 1

    # 4. Decode the newest replayed frame and save what it shows.
    fi = z.frame_t_frame_info_get(stats.last_info)
    w, h = z.frame_info_t_width_get(fi), z.frame_info_t_height_get(fi)
    px = w * h
    n_dist, dist = z.frame_get_distance(fdev, px, stats.last_frame, fi)
    n_gray, gray = z.frame_get_gray(fdev, px, stats.last_frame, fi)
    if n_dist != px or n_gray != px:
        print("cannot decode the frame", file=sys.stderr)
        return 1
    valid = dist[dist > 0]
    dmin, dmax = float(valid.min()) if valid.size else 0.0, float(dist.max())
    cm = z.new_cmap_cfg()
    z.cmap_cfg_color_palette_set(cm, z.ZELOX_CMAP_JET)
    n_rgb, rgb = z.cmap_dist_f32_to_RGB(3 * px, dist, z.ZELOX_CMAP_OUTFMT_RGB, dmin, dmax, cm)
    z.delete_cmap_cfg(cm)
    ok = n_rgb == px
    write_ppm(os.path.join(outdir, "distance.ppm"), rgb, w, h)

    # Intrinsics: the camera's own when its driver has them; otherwise a
    # pinhole lens with a 77 degree field.
    lens = z.new_len_param_t()
    if not z.lens_param_get(fdev, lens, 0):
        z.len_param_t_cx_set(lens, (w - 1) / 2.0)
        z.len_param_t_cy_set(lens, (h - 1) / 2.0)
        z.len_param_t_fx_set(lens, 0.625 * w)
        z.len_param_t_fy_set(lens, 0.625 * w)
    points, pcl = z.frame_get_pcl_xyzd(fdev, 4 * px, dist, w, h, True, dmin, dmax, lens)
    z.delete_len_param_t(lens)
    fd = z.file_open(os.fsencode(os.path.join(outdir, "cloud.ply")), b"wb")
    ok = ok and fd >= 0 and points == px and z.frame_save_ply(fd, pcl, z.ZELOX_PCL_FORMAT_XYZD, True)
    z.file_close(fd)
    fd = z.file_open(os.fsencode(os.path.join(outdir, "frame_distance.bin")), b"wb")
    ok = ok and fd >= 0 and z.frame_save_distance(fd, z.ZELOX_FRAME_SAVE_FLOAT32, dist, w, h)
    z.file_close(fd)
    z.delete_frame_t(stats.last_info)
    z.dev_close(fdev)
    z.uninit()

    # 5. Summary.
    c = (h // 2) * w + w // 2
    print('device:          %s (serial %s, driver "%s") at %s' % (product, serial, chip, uris[0].decode()))
    print("frames captured: %d in %.2f s (%.1f fps), dropped %d" % (live, live_s, live / live_s, dropped))
    print("frames replayed: %d from %s" % (replayed, rec))
    print("frame %dx%d:     distance %.3f..%.3f m, centre %.3f m, centre gray %.0f" %
          (w, h, dmin, dmax, dist[c], gray[c]))
    print("files:           %s/{capture.oni, distance.ppm, cloud.ply, frame_distance.bin, zelox.log}" % outdir)
    if camera:
        sim, bed = camera
        sim.zsim_bed_destroy(bed)
    if not ok:
        print("writing the output files failed", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
