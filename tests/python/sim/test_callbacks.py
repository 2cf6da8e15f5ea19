"""Python callables as capture callbacks, used as applications use them:
one that closes, fetches on or restarts its own device, one slower than the
camera, error callables that keep or stop the capture, a second thread that
stops a fetch waiting for frames, and values put into the handle's callback
members behind the module's back. (A callable that raises is a row of
test_readme_claims.py.)"""
import gc
import os
import sys
import threading
import time
import weakref

import pytest

from simcam import exported, start

FRAME = 4 << 20


def test_callables_that_close_fetch_on_or_restart_their_own_device(z, proxy, dev):
    buf = bytearray(FRAME)
    start(z, proxy, dev)
    for action in (lambda d: z.dev_close(d), lambda d: z.cap_get_frames(d, 1, bytearray(FRAME), None),
                   lambda d: z.cap_get_frame(d, bytearray(FRAME), None), lambda d: z.dev_open(d)):
        z.cap_set_callback_on_frame_ready(dev, lambda d, f: action(d))
        with pytest.raises(RuntimeError, match="fetching frames on this thread"):
            z.cap_get_frames(dev, 1, buf, None)
        assert z.cap_is_ongoing(dev) is True           # the device was left as it was
    # a restart from inside the callable is what applications do: allowed
    restarts = []

    def restart(d, frame):
        if not restarts:
            restarts.append((z.cap_stop(d), z.cap_start(d)))

    z.cap_set_callback_on_frame_ready(dev, restart)
    z.cap_get_frames(dev, 1, buf, None)
    assert restarts == [(True, True)]
    got = []
    z.cap_set_callback_on_frame_ready(dev, lambda d, f: got.append(f.frame_info.frame_size))
    assert z.cap_get_frames(dev, 2, bytearray(2 * FRAME), None) == 2 and len(got) == 2


def test_frame_given_to_a_callable_is_refused_after_it_returns(z, proxy, dev):
    kept = []
    z.cap_set_callback_on_frame_ready(dev, lambda d, f: kept.append((f, f.frame_info, f.frame_info.width)))
    start(z, proxy, dev)
    z.cap_get_frames(dev, 1, bytearray(FRAME), None)
    frame, info, width = kept[0]
    assert width == 320
    for use in (lambda: frame.frame_info, lambda: info.width, lambda: z.frame_get_distance(dev, 10, b"", info)):
        with pytest.raises(TypeError):
            use()


def test_a_caller_slower_than_the_camera(z, proxy, camera, dev):
    """Frames the caller is too slow for are dropped while it sleeps in its
    callable; every fetch still delivers the newest frames and the capture goes on."""
    seen = []

    def slow(d, f):
        # Sleeps until the camera has sent four more frames (however slowly
        # a loaded machine lets it), twice what the cache holds.
        seen.append(f.frame_info.frame_idx)
        until, sent = time.monotonic() + 5, camera.frames_sent()
        while camera.frames_sent() < sent + 4 and time.monotonic() < until:
            time.sleep(0.005)
        time.sleep(0.01)

    z.cap_set_callback_on_frame_ready(dev, slow)
    start(z, proxy, dev, cache=2)
    buf = bytearray(FRAME)
    assert [z.cap_get_frames(dev, 1, buf, None) for _ in range(10)] == [1] * 10
    assert len(seen) == 10 and seen == sorted(seen) and seen[-1] - seen[0] > 10
    assert z.cap_is_ongoing(dev) is True


def test_error_answers_keep_or_stop_the_capture(z, proxy, camera, dev):
    """Discarded frames are reported with the running total; True keeps the
    capture going, any other answer (1 included) stops it."""
    reports = []
    answer = [True]

    def on_error(d, code, arg):
        reports.append((code, int(arg) if arg is not None else None))
        return answer[0]

    z.cap_set_callback_on_error(dev, on_error)
    start(z, proxy, dev)
    buf = bytearray(FRAME)
    for want, ongoing in ((True, True), (1, False)):
        answer[0] = want
        n = len(reports)
        camera.fault("corrupt_payload", 2)
        for _ in range(40):
            if len(reports) > n:
                break
            z.cap_get_frames(dev, 1, buf, None)
        assert reports[n][0] == z.ZELOX_ERR_CAP_FRAME_DISCARD and reports[n][1] > 0
        assert z.cap_is_ongoing(dev) is ongoing
    totals = [t for _, t in reports]
    assert totals == sorted(totals)


def test_error_callable_that_raises_stops_the_capture(z, proxy, camera, dev):
    def on_error(d, code, arg):
        raise OSError(code)

    z.cap_set_callback_on_error(dev, on_error)
    start(z, proxy, dev)
    buf = bytearray(FRAME)
    z.cap_get_frames(dev, 1, buf, None)
    camera.fault("corrupt_payload", 2)
    with pytest.raises(OSError) as e:
        for _ in range(40):
            z.cap_get_frames(dev, 1, buf, None)
    assert e.value.args == (z.ZELOX_ERR_CAP_FRAME_DISCARD,)
    assert z.cap_is_ongoing(dev) is False           # a raise counts as False


def test_second_thread_stops_a_fetch_waiting_for_frames(z, proxy, camera, dev):
    camera.pause()                           # the first frame at once, the next in 100 s
    start(z, proxy, dev)
    z.cap_get_frames(dev, 1, bytearray(FRAME), None)
    result, buf = [], bytearray(FRAME)
    t = threading.Thread(target=lambda: result.append(z.cap_get_frames(dev, 1000, buf, None)))
    t.start()
    # The fetch holds its buffer, seen from this thread: it waits without the
    # interpreter lock.
    until = time.monotonic() + 30            # a watchdog, not a measurement
    while not exported(buf) and t.is_alive() and time.monotonic() < until:
        time.sleep(0.005)
    assert exported(buf) and z.cap_stop(dev) is True
    t.join(30)                                # a watchdog, not a measurement: without the stop it waits minutes
    assert not t.is_alive() and result and result[0] <= 0


def test_registered_callables_and_foreign_member_values(z, proxy, dev):
    calls = []

    class Callable:
        def __init__(self, tag):
            self.tag = tag

        def __call__(self, d, f):
            calls.append(self.tag)

    first = Callable("first")
    ref = weakref.ref(first)
    z.cap_set_callback_on_frame_ready(dev, first)
    assert int(dev.user_data0) == id(first)
    del first
    gc.collect()
    assert ref() is not None                 # the module holds it
    start(z, proxy, dev)
    buf = bytearray(FRAME)
    z.cap_get_frames(dev, 1, buf, None)
    assert calls == ["first"]

    # the C variant with None clears the library's callback; the callable stays referenced
    z.cap_set_callback_on_frame_ready(dev, None)
    z.cap_get_frames(dev, 1, buf, None)
    assert calls == ["first"] and ref() is not None

    # a configuration read back carries the bridge: setting it again calls the callable again
    cfg = proxy["cap_cfg_t"]()
    z.cap_set_callback_on_frame_ready(dev, ref())
    z.cap_config_get(dev, cfg)
    assert cfg.on_frame_ready is not None
    assert z.cap_config_set(dev, cfg) is True
    z.cap_get_frames(dev, 1, buf, None)
    assert calls == ["first", "first"]

    # a foreign value in the member: the callable is not called, the value not released
    foreign = proxy["dev_ver_u"]()
    dev.user_data0 = foreign.this
    z.cap_get_frames(dev, 1, buf, None)
    assert calls == ["first", "first"]
    assert int(dev.user_data0) == int(foreign.this)

    # a new callable replaces the old one, which the module releases
    z.cap_set_callback_on_frame_ready(dev, Callable("second"))
    gc.collect()
    assert ref() is None
    z.cap_get_frames(dev, 1, buf, None)
    assert calls[-1] == "second"
    z.cap_stop(dev)


def test_error_bridge_without_a_callable_keeps_the_capture(z, proxy, dev):
    """The bridge installed through a configuration of a handle that has no
    callable answers as if there were no error callback."""
    cfg = proxy["cap_cfg_t"]()
    z.cap_set_callback_on_error(dev, lambda d, c, a: True)
    z.cap_config_get(dev, cfg)
    dev.user_data1 = None                     # the member no longer holds the callable
    assert z.cap_config_set(dev, cfg) is True
    z.cap_set_callback_on_frame_ready(dev, lambda d, f: time.sleep(0.02))
    cfg.cache_frames_cnt = 2
    z.cap_config_set(dev, cfg)
    assert z.cap_start(dev) is True
    for _ in range(10):
        z.cap_get_frames(dev, 1, bytearray(FRAME), None)
    assert z.cap_is_ongoing(dev) is True


def test_registered_device_class_that_fails_leaves_no_exception_pending(subpy):
    """A registered device class that cannot make the callable's device
    object: its exception comes out of the fetch, and no further Python code
    (the frame class) runs while it is pending."""
    r = subpy("""
        import _zelox as z
        from simcam import Camera, sim_lib
        z.init(b"")
        z.log_cfg(z.LOG_LEVEL_NONE, z.LOG_LEVEL_NONE, z.LOG_LEVEL_NONE)
        cam = Camera(sim_lib(), 200)
        dev = z.dev_open_by_uri(b"usb://1:3")
        cfg = z.new_cap_cfg_t()
        z.cap_cfg_t_cache_frames_cnt_set(cfg, 4)
        assert z.cap_config_set(dev, cfg) and z.cap_start(dev)
        calls = []

        class Dev:
            def __new__(cls, *a):
                raise LookupError("no device instances")

        class Frame:
            def __new__(cls, *a):
                calls.append("frame")
                return object.__new__(cls)

        z.dev_t_swigregister(Dev)
        z.frame_t_swigregister(Frame)
        z.cap_set_callback_on_frame_ready(dev, lambda d, f: calls.append("callable"))
        try:
            z.cap_get_frames(dev, 1, bytearray(4 << 20), None)
        except LookupError as e:
            print("raised", e, calls)
        z.cap_stop(dev)
        z.dev_close(dev)
        z.delete_cap_cfg_t(cfg)
        cam.close()
        """, path_first=os.path.dirname(os.path.abspath(__file__)))
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "raised no device instances []"


def test_callable_whose_release_registers_another(z, proxy, dev):
    """Replacing a callable releases it; its finaliser registers a third one,
    which is the one called from then on."""
    calls = []

    class Old:
        def __call__(self, d, f):
            calls.append("old")

        def __del__(self):
            z.cap_set_callback_on_frame_ready(dev, lambda d, f: calls.append("last"))

    z.cap_set_callback_on_frame_ready(dev, Old())
    z.cap_set_callback_on_frame_ready(dev, lambda d, f: calls.append("middle"))
    start(z, proxy, dev)
    z.cap_get_frames(dev, 1, bytearray(FRAME), None)
    assert calls == ["last"]


def test_two_devices_with_callables_at_once(z, proxy, dev, tmp_path):
    """The live camera and its recording replayed as a second device, each
    with its own callables; the live callable fetches from the replay, whose
    callable raises: that exception comes out of the inner fetch only."""
    rec = os.fsencode(tmp_path / "two.oni")
    cfg = proxy["cap_cfg_t"]()
    cfg.cache_frames_cnt, cfg.en_save_replay, cfg.fname_replay = 8, 1, rec
    assert z.cap_config_set(dev, cfg) and z.cap_start(dev)
    buf = bytearray(FRAME)
    for _ in range(6):
        z.cap_get_frames(dev, 1, buf, None)
    assert z.cap_stop(dev)
    cfg.en_save_replay, cfg.fname_replay = 0, None
    assert z.cap_config_set(dev, cfg)
    replay = z.dev_open_by_uri(b"file://" + rec)
    seen = []

    def on_replay(d, f):
        seen.append(("replay", int(d.this)))
        raise ValueError(f.frame_info.frame_idx)

    def on_live(d, f):
        seen.append(("live", int(d.this)))
        with pytest.raises(ValueError):
            z.cap_get_frames(replay, 1, bytearray(FRAME), None)
        with pytest.raises(RuntimeError):      # its own device: refused
            z.cap_get_frames(d, 1, bytearray(FRAME), None)

    z.cap_set_callback_on_frame_ready(dev, on_live)
    z.cap_set_callback_on_frame_ready(replay, on_replay)
    start(z, proxy, dev)
    start(z, proxy, replay)
    for _ in range(2):
        assert z.cap_get_frames(dev, 1, buf, None) == 1
        with pytest.raises(ValueError):
            z.cap_get_frames(replay, 1, buf, None)
    assert seen == [("live", int(dev.this)), ("replay", int(replay.this)), ("replay", int(replay.this))] * 2
    z.cap_stop(replay)
    z.dev_close(replay)
    z.cap_stop(dev)
