"""A user's script as the backbone: list, open by URI, configure, capture
with callables while recording, decode every picture the module offers,
write files, replay the recording through "file://" to its last frame, and
close. Every array equals what the library's C functions give for the same
frame (called directly through ctypes on the same handle and buffer), and
distances, gray and points also match a model of the sensor's words."""
import ctypes
import os

import numpy as np
import pytest

from simcam import FRAME_SIZE, H, W, back_project, scene_truth

N_PIX = W * H
c_int, vp = ctypes.c_int, ctypes.c_void_p


def cbuf(a):
    return a.ctypes.data_as(vp)


def c_getter(clib, name, dev, raw, info, dtype):
    """The C frame getter on the same handle, frame and information."""
    out = np.zeros(N_PIX, dtype)
    f = getattr(clib, "zelox_" + name)
    f.restype = c_int
    src = (ctypes.c_uint8 * len(raw)).from_buffer(raw)
    n = f(vp(int(dev.this)), cbuf(out), c_int(N_PIX), src, c_int(len(raw)), vp(int(info.this)))
    return n, out


GETTERS = [  # getter, element type, pixels decoded (the TI driver has no raw distance samples)
    ("frame_get_distance", np.float32, N_PIX), ("frame_get_dist_f32", np.float32, N_PIX),
    ("frame_get_dist_u16", np.uint16, N_PIX), ("frame_get_dist_raw", np.uint16, 0),
    ("frame_get_gray", np.float32, N_PIX), ("frame_get_gray_f32", np.float32, N_PIX),
    ("frame_get_gray_u16", np.uint16, N_PIX)]


def capture(z, P, dev, n, record=None, on_error=None):
    """Captures until n frames reached the buffer, one fetch at a time, with
    a frame-ready callable; returns every frame the callable saw as (info
    fields, bytes, whether it lay in the fetch's buffer), the error codes of
    the callable and the negative fetch result that ended the loop, the
    buffer and frame record of the fetches, and a copy of the last frame.
    A fetch may find more than the one frame it asks for ready: those reach
    only the callable, and a recording keeps only the frames of the buffer."""
    frames, errors = [], []
    last = P["frame_t"]()
    buf = bytearray(4 << 20)
    lo = ctypes.addressof(ctypes.c_char.from_buffer(buf))

    def on_frame(d, frame):
        fi = frame.frame_info
        last.frame_info = fi                    # a copy: the library's record is gone after the call
        data = ctypes.string_at(int(frame.frame_data), fi.frame_size)
        frames.append(((fi.frame_idx, fi.width, fi.height, fi.frame_size), data, int(frame.frame_data) == lo))

    def on_err(d, code, arg):
        errors.append((code, None if arg is None else int(arg)))
        return on_error(code) if on_error else True

    cfg = P["cap_cfg_t"]()
    cfg.cache_frames_cnt = 8
    if record:
        cfg.en_save_replay = 1
        cfg.fname_replay = os.fsencode(record)
    assert z.cap_config_set(dev, cfg) is True
    z.cap_set_callback_on_frame_ready(dev, on_frame)
    z.cap_set_callback_on_error(dev, on_err)
    assert z.cap_start(dev) is True
    frame = P["frame_t"]()
    fetches = 0
    while sum(f[2] for f in frames) < n and fetches < 10 * n:
        fetches += 1
        r = z.cap_get_frames(dev, 1, buf, frame)
        # An error stored between two fetches is the next fetch's result,
        # not the callable's. A capture that ended (end of the recording) is
        # no longer ongoing, but the frames still queued are fetched first.
        if r < 0:
            errors.append((r, "result"))
            break
        if r == 0 and not z.cap_is_ongoing(dev):
            break
    z.cap_stop(dev)
    return frames, errors, buf, frame, last


def test_user_script_live_then_replayed(z, proxy, camera, clib, tmp_path):
    P = proxy
    lst = z.dev_list()
    assert len(lst) == 1 and lst[0].this.own()
    uri, again = z.dev_get_uri(lst[0], 64)
    assert uri == again == b"usb://001:003:005"
    dev = z.dev_open_by_uri(uri)
    assert dev.product == b"ZELOX-ZQT41-SIM" and not dev.this.own()
    info = P["dev_info_t"]() if "dev_info_t" in P else None
    if info is not None:
        assert int(z.dev_get_info(dev, info).this) == int(info.this)

    rec = tmp_path / "capture.oni"
    seen, errors, buf, frame, _ = capture(z, P, dev, 6, record=rec)
    live = [f for f in seen if f[2]]                # the frames of the buffer: the recording's
    assert len(live) >= 6 and errors == []
    fi = frame.frame_info
    assert (fi.width, fi.height, fi.frame_size) == (W, H, FRAME_SIZE)
    raw = bytearray(buf[:FRAME_SIZE])
    assert bytes(raw) == live[-1][1]          # the buffer holds the frame the callable saw there last

    # every getter equals the C getter on the same frame, and the sensor model
    metres, amp = scene_truth(raw)
    arrays = {}
    for name, dtype, decoded in GETTERS:
        n, arr = getattr(z, name)(dev, N_PIX, raw, fi)
        cn, carr = c_getter(clib, name, dev, raw, fi, dtype)
        assert n == cn == decoded and arr.dtype == dtype and np.array_equal(arr, carr), name
        arrays[name] = arr
    assert np.abs(arrays["frame_get_distance"] - metres).max() <= 1e-6
    assert np.array_equal(arrays["frame_get_dist_u16"], np.floor(metres * 1000 + 0.5).astype(np.uint16))
    assert np.array_equal(arrays["frame_get_gray_u16"], amp)
    dist = arrays["frame_get_distance"]

    # point clouds through a lens record: the C function's points, and the
    # back-projection along each ray
    lens = P["len_param_t"]()
    lens.cx, lens.cy, lens.fx, lens.fy = (W - 1) / 2.0, (H - 1) / 2.0, 200.0, 200.0
    n, pcl = z.frame_get_pcl(dev, 3 * N_PIX, dist, W, H, lens)
    cpcl = np.zeros(3 * N_PIX, np.float32)
    f = clib.zelox_frame_get_pcl
    f.restype = c_int
    assert f(vp(int(dev.this)), cbuf(cpcl), c_int(3 * N_PIX), cbuf(dist), c_int(N_PIX), c_int(W), c_int(H),
             vp(int(lens.this))) == n == N_PIX
    assert np.array_equal(pcl, cpcl)
    want = back_project(dist.astype(np.float64), lens.cx, lens.cy, lens.fx, lens.fy)
    assert np.abs(pcl.reshape(-1, 3) - want).max() <= 1e-5
    n, xyzd = z.frame_get_pcl_xyzd(dev, 4 * N_PIX, dist, W, H, False, 0.0, 3.0, lens)
    assert n == N_PIX and np.array_equal(xyzd.reshape(-1, 4)[:, :3], pcl.reshape(-1, 3))
    assert np.array_equal(xyzd.reshape(-1, 4)[:, 3], dist)
    gray = arrays["frame_get_gray"]
    n, xyzi = z.frame_get_pcl_xyzi(dev, 4 * N_PIX, dist, gray, W, H, 0, lens)
    assert n == N_PIX and np.array_equal(xyzi.reshape(-1, 4)[:, :3], pcl.reshape(-1, 3))

    # colour map, lens correction, files
    n, rgb = z.cmap_dist_f32_to_RGB(3 * N_PIX, dist, z.ZELOX_CMAP_OUTFMT_RGB, 0.0, 3.2, None)
    assert n == N_PIX and rgb.shape == (3 * N_PIX,)
    switches = z.lens_calib_config_get(dev)       # the device's own record: writes take effect
    assert switches.en_2d_calib == 1
    switches.en_2d_calib = 0                      # this driver has no undistortion map
    ok, corrected = z.lens_calib_apply_dist_f32(dev, N_PIX, dist, fi, lens)
    assert ok is True and np.abs(corrected - want[:, 2]).max() <= 1e-5     # the depth Z of each point
    assert np.array_equal(z.lens_calib_apply_gray_f32(dev, N_PIX, gray, fi, None)[1], gray)
    cout = np.zeros(N_PIX, np.float32)
    f = clib.zelox_lens_calib_apply_dist_f32
    f.restype = ctypes.c_bool
    assert f(vp(int(dev.this)), cbuf(cout), c_int(N_PIX), cbuf(dist), c_int(N_PIX), vp(int(fi.this)),
             vp(int(lens.this)))
    assert np.array_equal(corrected, cout)
    fd = z.file_open(os.fsencode(tmp_path / "cloud.ply"), b"wb")
    assert z.frame_save_ply(fd, xyzd, z.ZELOX_PCL_FORMAT_XYZD, True) is True
    z.file_close(fd)
    fd = z.file_open(os.fsencode(tmp_path / "dist.bin"), b"wb")
    assert z.frame_save_distance(fd, z.ZELOX_FRAME_SAVE_FLOAT32, dist, W, H) is True
    z.file_close(fd)
    fd = z.file_open(os.fsencode(tmp_path / "dist.bin"), b"rb")
    n, back = z.frame_load_distance(fd, N_PIX, None, None)
    z.file_close(fd)
    assert n == N_PIX and np.array_equal(back, dist)
    z.dev_close(dev)

    # the recording, replayed to its last frame
    fdev = z.dev_open_by_uri(b"file://" + os.fsencode(rec))
    assert fdev is not None
    assert z.dev_get_uri(fdev, 512)[0] == b"file://" + os.fsencode(rec)
    replayed, errors, buf, frame, last = capture(z, P, fdev, 10 * len(live),
                                                 on_error=lambda code: code != z.ZELOX_ERR_CAP_EOF)
    # The end of the recording is reported once, to the callable or as a
    # fetch's result. The replay goes on at the recorded rate whoever keeps
    # up, dropping the oldest frames when the cache is full: the frames that
    # arrive are recorded ones (a replayed frame's index is its place in the
    # recording, from 1), whole and in order.
    assert [code for code, _ in errors] == [z.ZELOX_ERR_CAP_EOF]
    assert replayed
    places = [info[0] for info, _, _ in replayed]
    assert places == sorted(set(places)) and 1 <= places[0] and places[-1] <= len(live)
    assert all(data == live[at - 1][1] for at, (_, data, _) in zip(places, replayed))
    assert [info[1:] for info, _, _ in replayed] == [info[1:] for info, _, _ in live[:1]] * len(replayed)
    n, rdist = z.frame_get_distance(fdev, N_PIX, bytearray(replayed[-1][1]), last.frame_info)
    assert n == N_PIX and np.abs(rdist - scene_truth(bytearray(replayed[-1][1]))[0]).max() <= 1e-6
    if places[-1] == len(live):
        assert np.array_equal(rdist, dist)
    z.dev_close(fdev)
    z.uninit()
