"""Soak runs of the module against the simulated cameras, written as
applications use it: an EPC and an IMX camera captured from two Python
threads while their settings change, recordings made while decoding and
replayed to their last frame, keyboard interrupts landing anywhere (inside
callables too), records deleted early and arrays kept after the close,
thousands of opens, a camera unplugged mid-capture. Checks come from outside
the library: the scenes' distances, the sensor model of the TI camera's
words, NumPy comparisons of live and replayed images.

Each test runs ZELOX_SOAK_SECONDS (default 1.5) and ZELOX_SOAK_CYCLES opens
(default 40); ZELOX_SOAK_SEED fixes the random choices. A long run:
  ZELOX_SOAK_SECONDS=300 ZELOX_SOAK_CYCLES=5000 ctest -R python_sim
"""
import ctypes
import gc
import os
import random
import select
import signal
import threading
import time

import numpy as np
import pytest

from simcam import FRAME_SIZE, H, W, Camera, scene_truth

SECONDS = float(os.environ.get("ZELOX_SOAK_SECONDS", "1.5"))
CYCLES = int(os.environ.get("ZELOX_SOAK_CYCLES", "40"))
SEED = int(os.environ.get("ZELOX_SOAK_SEED", str(random.randrange(1 << 30))))
MAX_FRAME = 4 << 20
CACHE = 6                 # frames the library's cache holds, unless a test says


def rng(salt):
    print("soak seed", SEED, "for", salt)
    return random.Random(SEED * 31 + salt)


@pytest.fixture
def lib(z, tmp_path):
    """The library started with a path prefix for calibration files."""
    z.init(b"")
    z.log_cfg(z.LOG_LEVEL_NONE, z.LOG_LEVEL_NONE, z.LOG_LEVEL_NONE)
    prefix = os.fsencode(tmp_path) + b"/cal/"
    z.path_set(prefix)
    assert z.path_get() == prefix
    yield prefix
    z.path_set(b"")
    z.uninit()


def configure(z, P, dev, cache=None, record=None, rewind=0):
    cfg = P["cap_cfg_t"]()
    z.cap_config_get(dev, cfg)                # keeps the callables' bridges
    cfg.cache_frames_cnt = CACHE if cache is None else cache
    cfg.en_fdev_rewind = rewind
    if record:
        cfg.en_save_replay = 1
        cfg.en_save_dist_u16 = 1
        cfg.en_save_gray_u16 = 1
        cfg.fname_replay = os.fsencode(record)
    assert z.cap_config_set(dev, cfg) is True


def set_u32(z, P, dev, pid, value):
    v = P["param_val_u"]()
    if pid == z.PARAM_MOD_FREQ:
        v.mod_freq = value
    else:
        v.frame_rate.fps = value
    return z.param_batch_set(dev, {pid: v})


def decode_u16(z, dev, raw, fi):
    n = fi.width * fi.height
    cd, dist = z.frame_get_dist_u16(dev, n, raw, fi)
    cg, gray = z.frame_get_gray_u16(dev, n, raw, fi)
    return (dist, gray) if cd == cg == n else (None, None)


# ---------------------------------------------------------------------------
# Two cameras, two threads

IMX_RAMP = (400.0, 1100.0)


def imx_truth(w, h):
    """The IMX camera's ramp, its offset pattern taken away by the
    calibration the simulator writes (the scene's definition)."""
    x = np.arange(w, dtype=np.float64)
    return np.tile(IMX_RAMP[0] + (IMX_RAMP[1] - IMX_RAMP[0]) * x / (w - 1), (h, 1)).ravel()


class Watch:
    """Frames after a change of settings: the frames made before it come
    first (the camera's order), then those of the new settings, which must
    all decode to the truth from the first one that does on. Frames made
    before the change are those the library's cache held and a few on
    their way (a slow caller leaves it full): the next change may come
    before any frame of the new settings, as long as no more than those
    came in between."""

    HELD = CACHE + 6

    def __init__(self, name, tol):
        self.name, self.tol = name, tol
        self.matched = False
        self.since_change = 0
        self.checked = self.frames = self.changes = 0
        self.errors = []

    def change(self):
        if not self.matched and self.changes and self.since_change > self.HELD:
            self.errors.append("%s: %d frames after change %d, none of the new settings"
                               % (self.name, self.since_change, self.changes))
        self.matched = False
        self.since_change = 0
        self.changes += 1

    def frame(self, dist, truth):
        self.frames += 1
        self.since_change += 1
        ok = dist is not None and np.abs(dist.astype(np.float64) - truth).max() <= self.tol
        if ok:
            self.matched = True
            self.checked += 1
        elif self.matched and len(self.errors) < 5:
            bad = None if dist is None else int(np.argmax(np.abs(dist.astype(np.float64) - truth)))
            self.errors.append("%s: frame %d off the truth after one on it (pixel %s)"
                               % (self.name, self.frames, bad))
        if self.since_change > 60 and not self.matched and len(self.errors) < 5:
            self.errors.append("%s: 60 frames after change %d, none of the new settings" % (self.name, self.changes))
            self.matched = True


def camera_thread(z, P, uri, watch, until, step, seed, failures):
    r = random.Random(seed)
    try:
        dev = z.dev_open_by_uri(uri)
        assert dev is not None, uri
        configure(z, P, dev)
        assert z.cap_start(dev) is True
        buf = bytearray(MAX_FRAME)
        frame = P["frame_t"]()
        next_change = time.monotonic() + r.uniform(0.05, 0.3)
        # a slow build may need longer for a few frames of settled settings:
        # the changes end at the deadline, the checks go on (a minute more at most)
        while time.monotonic() < until or (watch.checked < 3 and time.monotonic() < until + 60):
            if time.monotonic() > next_change and time.monotonic() < until:
                step(dev, r)
                watch.change()
                next_change = time.monotonic() + r.uniform(0.05, 0.3)
            got = z.cap_get_frames(dev, 1, buf, frame)
            assert got >= 0 or got == z.ZELOX_ERR_CAP_FRAME_DISCARD, got
            if got != 1:
                continue
            fi = frame.frame_info
            raw = bytes(buf[:fi.frame_size])
            dist, gray = decode_u16(z, dev, raw, fi)
            watch.frame(dist, watch.truth(fi.width, fi.height))
        assert z.cap_stop(dev) is True
        z.dev_close(dev)
    except BaseException as e:               # reported by the main thread
        failures.append(e)


def test_an_epc_and_an_imx_camera_from_two_threads(z, proxy, simlib, lib):
    P = proxy
    epc = Camera(simlib, 60, persona=b"family=epc model=ZQE60 scene=wall near=1500", product=b"ZELOX-ZQE60-A")
    imx = Camera(simlib, 60, persona=b"family=imx model=ZQS30 serial0=1515257858 f0=120000000 f1=40000000 "
                                     b"format=17 intg=600 scene=ramp near=400 far=1100 pattern=1",
                 product=b"ZELOX-ZQS30-A", beside=epc, port=4)
    try:
        assert simlib.zsim_write_imx_calib(imx.bed, lib) == 0
        until = time.monotonic() + SECONDS
        we, wx = Watch("EPC", 3.0), Watch("IMX", 3.5)
        we.truth = lambda w, h: np.full(w * h, 1500.0)
        wx.truth = imx_truth
        r = rng(1)

        def epc_step(dev, g):
            k = g.randrange(4)
            if k == 0:
                assert set_u32(z, P, dev, z.PARAM_MOD_FREQ, g.choice([12000000, 20000000])) is True
            elif k == 1:
                args = P["filter_args_u"]()
                args.depth_filter_mode, args.depth_filter_strength = 240, g.randrange(10, 50)
                assert z.filter_enable(dev, z.ZELOX_FILTER_ID_DEPTH_FILTER, args, 0) == 0
            elif k == 2:
                assert z.filter_disable(dev, z.ZELOX_FILTER_ID_DEPTH_FILTER) == 0
            else:
                args = P["filter_args_u"]()
                args.min_amp = g.randrange(5, 40)
                assert z.filter_enable(dev, z.ZELOX_FILTER_ID_AMP, args, 0) == 0

        def imx_step(dev, g):
            assert z.use_case_set_uid(dev, g.randrange(3)) == 0

        failures = []
        threads = [threading.Thread(target=camera_thread, args=(z, P, b"usb://1:3", we, until, epc_step,
                                                                 r.random(), failures)),
                   threading.Thread(target=camera_thread, args=(z, P, b"usb://1:4", wx, until, imx_step,
                                                                 r.random(), failures))]
        for t in threads:
            t.start()
        for t in threads:
            t.join(SECONDS + 120)                  # a watchdog, not a measurement
        assert not any(t.is_alive() for t in threads)
        print("EPC: %d frames, %d on the truth, %d changes; IMX: %d frames, %d on the truth, %d changes"
              % (we.frames, we.checked, we.changes, wx.frames, wx.checked, wx.changes))
        if failures:
            raise failures[0]
        assert we.errors == [] and wx.errors == []
        assert we.checked > 0 and wx.checked > 0
    finally:
        imx.close()
        epc.close()


# ---------------------------------------------------------------------------
# Record while decoding, replay to the last frame

def test_record_while_decoding_then_replay_to_the_last_frame(z, proxy, simlib, lib, tmp_path):
    """Each round records k frames while decoding them, then replays the
    recording paced or in sync mode, looping or not, fetching one to three
    frames at a time. Every frame the replay hands out (the callable sees
    them all, those in the buffer first) is the recorded frame it names,
    and decodes as it did live. In sync mode the replay waits for the
    application: exactly the recorded frames come, in order. A paced replay
    goes on at the recorded rate whoever keeps up and drops the oldest
    frames from a full cache: played once, its cache holds the whole
    recording, so every frame comes back however slow the machine; looping,
    the frames that come are in the recording's order and 2k + 1 of them
    span at least three passes. Played once, the end of the file follows
    the last frame."""
    P = proxy
    cam = Camera(simlib, 100, persona=b"family=epc model=ZQE60 scene=wall near=1450 pattern=1",
                 product=b"ZELOX-ZQE60-A")
    r = rng(2)
    rounds = compared = 0
    until = time.monotonic() + SECONDS
    try:
        while rounds == 0 or time.monotonic() < until:
            rec = tmp_path / ("r%d.oni" % (rounds % 2))
            k = r.randint(2, 20)
            dev = z.dev_open_by_uri(b"usb://1:3")
            assert dev is not None
            seen = []
            z.cap_set_callback_on_frame_ready(
                dev, lambda d, f: seen.append(ctypes.string_at(int(f.frame_data), f.frame_info.frame_size)))
            configure(z, P, dev, record=rec)
            assert z.cap_start(dev) is True
            live = []
            buf = bytearray(MAX_FRAME)
            frame = P["frame_t"]()
            for _ in range(50 * k):
                if len(live) == k:
                    break
                if z.cap_get_frames(dev, 1, buf, frame) != 1:
                    continue
                fi = frame.frame_info
                raw = bytes(buf[:fi.frame_size])
                assert raw == seen[-1]                       # the callable saw the same bytes
                dist, gray = decode_u16(z, dev, raw, fi)
                truth = np.array([1450 + (3 * x + 7 * y) % 101 for y in range(fi.height)
                                  for x in range(fi.width)], np.float64)
                assert np.abs(dist - truth).max() <= 3.0
                live.append((raw, dist, gray, fi.width, fi.height))
            assert len(live) == k
            assert z.cap_stop(dev) is True
            z.dev_close(dev)

            loop, sync, per = r.random() < 0.5, r.random() < 0.5, r.randint(1, 3)
            rep = z.dev_open_by_uri(b"file://" + os.fsencode(rec))
            assert rep is not None
            if sync:
                assert set_u32(z, P, rep, z.PARAM_FRAME_RATE, 0) is True
            back = []                             # (place in the recording, counted from 1; bytes)
            z.cap_set_callback_on_frame_ready(
                rep, lambda d, f: back.append((f.frame_info.frame_idx,
                                               ctypes.string_at(int(f.frame_data), f.frame_info.frame_size))))
            configure(z, P, rep, cache=None if sync or loop else max(CACHE, k), rewind=1 if loop else 0)
            assert z.cap_start(rep) is True
            size = len(live[0][0])
            want = 2 * k + 1 if loop else k
            results = []
            bigbuf = bytearray(3 * size)
            kept = P["frame_t"]()                 # a fetch without frames zeroes its record
            while len(back) < want and len(results) < 50 * want:
                before = len(back)
                got = z.cap_get_frames(rep, per, bigbuf, frame)
                results.append(got)
                if got == z.ZELOX_ERR_CAP_EOF:
                    break
                assert got >= 0, (got, len(back))
                if got:
                    kept.frame_info = frame.frame_info
                for i in range(got):              # back to back in the buffer, as the callable saw them
                    assert bytes(bigbuf[i * size:(i + 1) * size]) == back[before + i][1], (len(back), i)
            if not loop:
                # the end of the recording comes once, after its last frame
                while results[-1] != z.ZELOX_ERR_CAP_EOF and len(results) < 50 * want:
                    results.append(z.cap_get_frames(rep, 1, bigbuf, frame))
                    assert results[-1] in (0, z.ZELOX_ERR_CAP_EOF), results[-1]
                assert len(back) == k and results[-1] == z.ZELOX_ERR_CAP_EOF
            places = [at for at, _ in back]
            if sync or not loop:
                assert places == [i % k + 1 for i in range(len(back))], places
            else:
                passes = 1 + sum(b <= a for a, b in zip(places, places[1:]))
                assert len(back) >= want and passes >= 3, places
            for i, (at, raw) in enumerate(back):
                assert 1 <= at <= k, (i, at)
                lraw, ldist, lgray, w, h = live[at - 1]
                assert raw == lraw, i
                dist, gray = decode_u16(z, rep, raw, kept.frame_info)
                assert np.array_equal(dist, ldist) and np.array_equal(gray, lgray), i
                compared += 1
            assert z.cap_stop(rep) is True
            z.dev_close(rep)
            rounds += 1
        print("%d rounds, %d replayed frames compared" % (rounds, compared))
    finally:
        cam.close()


# ---------------------------------------------------------------------------
# Keyboard interrupts anywhere

def test_keyboard_interrupts_anywhere_in_a_capture_loop(z, proxy, simlib, lib):
    """A timer raises KeyboardInterrupt at random moments of a capture
    loop: between calls, inside the frame-ready and error callables, while
    decoding. The application catches it and goes on; every frame it gets
    decodes to the sensor model, and the camera closes cleanly at the end.
    (The device is opened with the timer off: a result lost to an interrupt
    right after the open returns is a handle the library owns that Python
    can no longer close.)"""
    P = proxy
    cam = Camera(simlib, 300)
    r = rng(3)
    seen = []

    def on_frame(d, f):
        data = ctypes.string_at(int(f.frame_data), f.frame_info.frame_size)
        seen.append(len(data))

    def raise_interrupt(*_):
        raise KeyboardInterrupt

    old = signal.signal(signal.SIGALRM, raise_interrupt)
    dev = None
    opens = caught = checked = 0
    buf = bytearray(2 * FRAME_SIZE)
    frame = P["frame_t"]()
    until = time.monotonic() + SECONDS
    # A slow build may need longer than the timer allows for a frame: the run
    # goes on until a few frames were checked (within a minute more), and the
    # timer waits longer after each interrupt in a row.
    streak = 0
    try:
        while time.monotonic() < until or (checked < 3 and time.monotonic() < until + 60):
            try:
                if dev is None:
                    dev = z.dev_open_by_uri(b"usb://1:3")
                    assert dev is not None
                    opens += 1
                    z.cap_set_callback_on_frame_ready(dev, on_frame)
                    z.cap_set_callback_on_error(dev, lambda d, c, a: True)
                    configure(z, P, dev, cache=4)
                signal.setitimer(signal.ITIMER_REAL, r.uniform(0.0005, 0.02) * (1 + streak))
                if not z.cap_is_ongoing(dev):
                    assert z.cap_start(dev) is True
                n = z.cap_get_frames(dev, r.randint(1, 2), buf, frame)
                if n >= 1:
                    raw = bytearray(buf[:FRAME_SIZE])
                    cnt, dist = z.frame_get_distance(dev, W * H, raw, frame.frame_info)
                    metres, _ = scene_truth(raw)
                    assert cnt == W * H and np.abs(dist - metres).max() <= 1e-6
                    checked += 1
                    streak = 0
                if r.random() < 0.05:
                    z.cap_stop(dev)
                signal.setitimer(signal.ITIMER_REAL, 0)
                if r.random() < 0.02:
                    z.dev_close(dev)
                    dev = None
            except KeyboardInterrupt:
                signal.setitimer(signal.ITIMER_REAL, 0)
                caught += 1
                streak += 1
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
        if dev is not None:
            z.cap_stop(dev)
            z.dev_close(dev)
        cam.close()
    print("%d opens, %d interrupts caught, %d frames checked, %d frames to the callable" % (
        opens, caught, checked, len(seen)))
    assert checked > 0 and all(n == FRAME_SIZE for n in seen)


# ---------------------------------------------------------------------------
# Odd but legal

def test_records_deleted_early_and_arrays_kept_after_the_close(z, proxy, simlib, lib, tmp_path):
    P = proxy
    cam = Camera(simlib, 200)
    try:
        dev = z.dev_open_by_uri(b"usb://1:3")
        rec = tmp_path / "odd.oni"
        cfg = P["cap_cfg_t"]()
        cfg.cache_frames_cnt = 4
        cfg.en_save_replay = 1
        name = os.fsencode(rec)
        cfg.fname_replay = name
        assert z.cap_config_set(dev, cfg) is True
        del cfg, name                              # the library keeps its own copy of the name
        gc.collect()

        class Keeper:
            def __init__(self):
                self.frames = []

            def __call__(self, d, f):
                self.frames.append(ctypes.string_at(int(f.frame_data), f.frame_info.frame_size))

        keeper = Keeper()
        z.cap_set_callback_on_frame_ready(dev, keeper)
        kept = keeper.frames
        del keeper                                 # the module holds the callable
        gc.collect()
        assert z.cap_start(dev) is True
        arrays = []
        for _ in range(6):
            frame = P["frame_t"]()
            buf = bytearray(FRAME_SIZE)
            assert z.cap_get_frames(dev, 1, buf, frame) == 1
            info = P["frame_info_t"]()
            info.width, info.height = frame.frame_info.width, frame.frame_info.height
            info.frame_size, info.frame_format = frame.frame_info.frame_size, frame.frame_info.frame_format
            del frame                              # the fetch's record goes before the decode
            gc.collect()
            cnt, dist = z.frame_get_distance(dev, W * H, buf, info)
            cg, gray = z.frame_get_gray_u16(dev, W * H, buf, info)
            assert cnt == cg == W * H
            arrays.append((bytes(buf), dist, gray, dist.copy(), gray.copy()))
            del buf, info
        cases = z.use_case_list(dev)               # none for this camera, or copies
        del cases
        assert z.cap_stop(dev) is True
        z.dev_close(dev)
        z.uninit()                                 # arrays outlive the device and the library
        gc.collect()
        for raw, dist, gray, dcopy, gcopy in arrays:
            metres, amp = scene_truth(raw)
            assert np.array_equal(dist, dcopy) and np.array_equal(gray, gcopy)
            assert np.abs(dist - metres).max() <= 1e-6 and np.array_equal(gray, amp)
            dist += 1.0                            # still writable memory of its own
        assert len(kept) >= 6 and all(len(k) == FRAME_SIZE for k in kept)
        z.init(b"")                                # the fixture's uninit follows
        # the recording holds the fetched frames in order
        rep = z.dev_open_by_uri(b"file://" + os.fsencode(rec))
        assert rep is not None
        assert set_u32(z, P, rep, z.PARAM_FRAME_RATE, 0) is True
        configure(z, P, rep)
        assert z.cap_start(rep) is True
        got = []
        buf = bytearray(FRAME_SIZE)
        for _ in range(20):
            n = z.cap_get_frames(rep, 1, buf, None)
            if n == 1:
                got.append(bytes(buf))
            elif n < 0:
                break
        assert got == [a[0] for a in arrays]
        z.dev_close(rep)
    finally:
        cam.close()


# ---------------------------------------------------------------------------
# Opens and closes; unplugging

def fd_table():
    """This process's descriptors: {fd: what it refers to}."""
    table = {}
    for name in os.listdir("/proc/self/fd"):
        try:
            table[int(name)] = os.readlink("/proc/self/fd/" + name)
        except OSError:
            pass                              # closed meanwhile: the listing's own
    return table


def other_end_closed(fd):
    """Whether the connection `fd` is has lost its other end, looked at
    without reading from it."""
    p = select.poll()
    p.register(fd, select.POLLRDHUP)
    return any(ev & select.POLLRDHUP for _, ev in p.poll(0))


def settled_fds(wait=30.0):
    """This process's descriptors once no connection is left whose other end
    has closed: umockdev closes its side of a client's connection on its
    worker thread, a moment after the client's close. Nothing else is waited
    for (at most `wait` seconds for that), so a count that differs then
    differs for good."""
    until = time.monotonic() + wait
    while True:
        table = fd_table()
        if time.monotonic() > until or not any(
                t.startswith("socket:") and other_end_closed(fd) for fd, t in table.items()):
            return table
        time.sleep(0.001)


def test_open_close_cycles_leave_nothing_behind(z, proxy, simlib, lib):
    P = proxy
    cam = Camera(simlib, 300)
    r = rng(4)
    buf = bytearray(FRAME_SIZE)
    try:
        fds = objs = None
        for c in range(CYCLES):
            if c % 2:
                copy = z.dev_list()[0]
                dev = z.dev_open(copy)
            else:
                copy, dev = None, z.dev_open_by_uri(b"usb://1:3")
            assert dev is not None, c
            if r.random() < 0.3:
                z.cap_set_callback_on_frame_ready(dev, lambda d, f: None)
                configure(z, P, dev, cache=3)
                assert z.cap_start(dev) is True
                frame = P["frame_t"]()
                assert any(z.cap_get_frames(dev, 1, buf, frame) == 1 for _ in range(20))
                n, dist = z.frame_get_distance(dev, W * H, buf, frame.frame_info)
                assert n == W * H
                del frame
            z.dev_close(dev)
            del dev, copy
            if c == 9:
                gc.collect()
                fds, objs = settled_fds(), len(gc.get_objects())
        gc.collect()
        end = settled_fds()
        print("%d cycles: descriptors %s -> %d, Python objects %s -> %d"
              % (CYCLES, fds and len(fds), len(end), objs, len(gc.get_objects())))
        if CYCLES > 10:
            assert len(end) == len(fds), (fds, end)
            assert len(gc.get_objects()) - objs < 200
    finally:
        cam.close()


def test_camera_unplugged_mid_capture_and_plugged_in_again(z, proxy, simlib, lib):
    P = proxy
    cam = Camera(simlib, 200)
    r = rng(5)
    errors = []
    cycles = frames = 0
    buf = bytearray(FRAME_SIZE)
    until = time.monotonic() + SECONDS
    try:
        while cycles == 0 or time.monotonic() < until:
            dev = None
            for _ in range(100):                     # the camera comes back after a while
                dev = z.dev_open_by_uri(b"usb://1:3")
                if dev is not None:
                    break
                time.sleep(0.02)
            assert dev is not None
            z.cap_set_callback_on_error(dev, lambda d, c, a: errors.append(c) or True)
            configure(z, P, dev, cache=4)
            assert z.cap_start(dev) is True
            timer = threading.Timer(r.uniform(0.02, 0.2), cam.unplug)
            timer.start()
            failed = False
            frame = P["frame_t"]()
            for _ in range(2000):
                got = z.cap_get_frames(dev, 1, buf, frame)
                if got == 1:
                    frames += 1
                    metres, _ = scene_truth(buf)
                    n, dist = z.frame_get_distance(dev, W * H, buf, frame.frame_info)
                    assert n <= 0 or np.abs(dist - metres).max() <= 1e-6
                if got < 0 or not z.cap_is_ongoing(dev):
                    failed = True
                    break
            timer.join()
            assert failed, "the application never heard of the unplug"
            z.cap_stop(dev)
            z.dev_close(dev)
            cam.replug()
            cycles += 1
    finally:
        cam.close()
    print("%d unplug cycles, %d frames, errors %s" % (cycles, frames, sorted(set(errors))))


def test_a_fetching_thread_and_decoding_threads_on_one_device(z, proxy, simlib, lib):
    """The pipeline applications write: one thread fetches into fresh
    buffers and queues them, two threads decode them on the same device at
    the same time; every image equals the sensor model of its frame."""
    import queue
    P = proxy
    cam = Camera(simlib, 300)
    dev = z.dev_open_by_uri(b"usb://1:3")
    assert dev is not None
    configure(z, P, dev, cache=4)
    assert z.cap_start(dev) is True
    q = queue.Queue(maxsize=8)
    counts = {"fetched": 0, "decoded": 0}
    failures = []
    until = time.monotonic() + SECONDS

    def fetcher():
        try:
            while time.monotonic() < until:
                buf, frame = bytearray(FRAME_SIZE), P["frame_t"]()
                if z.cap_get_frames(dev, 1, buf, frame) == 1:
                    counts["fetched"] += 1
                    q.put((buf, frame))
        except BaseException as e:
            failures.append(e)
        finally:
            q.put(None)
            q.put(None)

    def decoder():
        try:
            while True:
                item = q.get()
                if item is None:
                    return
                buf, frame = item
                fi = frame.frame_info
                n, dist = z.frame_get_distance(dev, W * H, buf, fi)
                m, gray = z.frame_get_gray_u16(dev, W * H, buf, fi)
                metres, amp = scene_truth(buf)
                assert n == m == W * H
                assert np.abs(dist - metres).max() <= 1e-6 and np.array_equal(gray, amp)
                counts["decoded"] += 1
        except BaseException as e:
            failures.append(e)

    threads = [threading.Thread(target=fetcher)] + [threading.Thread(target=decoder) for _ in range(2)]
    try:
        for t in threads:
            t.start()
        for t in threads:
            t.join(SECONDS + 60)                   # a watchdog, not a measurement
        assert not any(t.is_alive() for t in threads)
    finally:
        z.cap_stop(dev)
        z.dev_close(dev)
        cam.close()
    print("%d frames fetched, %d decoded on two threads" % (counts["fetched"], counts["decoded"]))
    if failures:
        raise failures[0]
    assert counts["decoded"] == counts["fetched"] > 0
