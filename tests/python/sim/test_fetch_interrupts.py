"""A fetch as applications meet it when something else happens meanwhile:
the frame record it fills is deleted (by its own frame callable, or by
another thread while it waits), or Ctrl-C arrives while it waits for
frames, for another thread's fetch on the device to end, or for a start
that another thread runs. The record is
never freed under the fetch, Ctrl-C ends the fetch with KeyboardInterrupt,
and the device goes on capturing."""
import os
import signal
import threading
import time

import pytest

from simcam import WATCHDOG, drain, exported, start

FRAME = 4 << 20


def captures_again(z, camera, dev):
    """The interrupted fetch left the capture running; it stops, starts again
    and delivers frames."""
    assert z.cap_is_ongoing(dev) is True
    camera.fps(200)
    z.cap_set_callback_on_frame_ready(dev, None)
    assert z.cap_stop(dev) is True and z.cap_start(dev) is True
    assert z.cap_get_frames(dev, 2, bytearray(2 * FRAME), None) == 2


def test_frame_record_deleted_by_the_fetchs_own_callable(z, proxy, camera, dev):
    fr = proxy["frame_t"]()

    def on_frame(d, f):
        z.delete_frame_t(fr)

    z.cap_set_callback_on_frame_ready(dev, on_frame)
    start(z, proxy, dev)
    with pytest.raises(RuntimeError, match="^delete_frame_t: the record is in use by a call that has not returned"):
        z.cap_get_frames(dev, 1, bytearray(FRAME), fr)
    # the fetch filled the record; once it returned the record can be deleted
    assert fr.frame_info.frame_size > 0
    assert fr.this.own() is True
    z.delete_frame_t(fr)
    assert fr.this.own() is False
    with pytest.raises(TypeError, match="argument 4 of type 'zelox_frame_t \\*'"):
        z.cap_get_frame(dev, bytearray(FRAME), fr)


def test_frame_record_deleted_by_another_thread_while_the_fetch_waits(z, proxy, camera, dev):
    """The fetch takes the first frame, calls its callable, then waits for the
    second one (the camera pauses): another thread deletes its record then."""
    fr = proxy["frame_t"]()
    first = threading.Event()
    z.cap_set_callback_on_frame_ready(dev, lambda d, f: first.set())
    camera.pause()                        # one frame at once, the next in 100 s
    start(z, proxy, dev)
    result = []
    t = threading.Thread(target=lambda: result.append(z.cap_get_frames(dev, 2, bytearray(2 * FRAME), fr)))
    t.start()
    assert first.wait(WATCHDOG)           # the fetch runs and holds the record
    with pytest.raises(RuntimeError, match="^delete_frame_t: the record is in use"):
        z.delete_frame_t(fr)
    assert z.cap_stop(dev) is True        # ends the waiting fetch
    t.join(WATCHDOG)
    assert not t.is_alive() and len(result) == 1 and result[0] in (1, z.ZELOX_ERR_CAP_WRONG_STATE)
    assert fr.frame_info.frame_size > 0   # the first frame's, written into memory still allocated
    z.delete_frame_t(fr)
    assert fr.this.own() is False


class Interrupt:
    """SIGINT sent from another thread once `ready` is set, to this process,
    whose handler raises KeyboardInterrupt (as the interpreter's own does)
    after `probe` (called in the handler) has noted what it sees. With
    `inside`, a signal whose handler finds inside() false (the call to
    interrupt has not begun yet) is let pass, and another is sent."""

    def __init__(self, probe=lambda: None, inside=None):
        self.ready, self.sent, self.seen, self.probe = threading.Event(), [], [], probe
        self.inside, self.handled = inside, threading.Event()
        self.done = False

    def __enter__(self):
        def handler(signum, frame):
            if self.done:                 # a test that failed before never sees a late one
                return
            self.handled.set()
            if self.inside is None or self.inside():
                self.seen.append(self.probe())
                raise KeyboardInterrupt

        def send():
            if not self.ready.wait(WATCHDOG):
                return
            while True:
                time.sleep(0.2)
                if self.done or self.seen:
                    return
                self.handled.clear()
                self.sent.append(time.monotonic())
                os.kill(os.getpid(), signal.SIGINT)
                if self.inside is None or not self.handled.wait(WATCHDOG):
                    return

        self.old = signal.signal(signal.SIGINT, handler)
        self.thread = threading.Thread(target=send, daemon=True)
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.done = True
        self.ready.set()
        self.handled.set()
        self.thread.join(WATCHDOG)
        signal.signal(signal.SIGINT, self.old)

    def latency(self):
        """Seconds from the signal to the KeyboardInterrupt (caught just now)."""
        return time.monotonic() - self.sent[-1]


def test_ctrl_c_ends_a_one_frame_fetch_waiting_for_a_paused_camera(z, proxy, camera, dev):
    fr = proxy["frame_t"]()
    start(z, proxy, dev)
    buf = bytearray(FRAME)
    assert z.cap_get_frames(dev, 1, buf, None) == 1
    camera.pause()
    drain(z, proxy, camera, dev)          # what was on its way: the next frame comes in 100 s

    def fetch_running():
        """The handler runs inside the fetch: the fetch's record is still in use."""
        try:
            z.delete_frame_t(fr)
            return False
        except RuntimeError:
            return True

    with Interrupt(fetch_running) as ctrl_c, pytest.raises(KeyboardInterrupt):
        ctrl_c.ready.set()
        z.cap_get_frames(dev, 1, buf, fr)
    # a generous bound (a waiting fetch ends at its next check, every few tens
    # of milliseconds); the handler ran while the fetch was still waiting
    assert ctrl_c.latency() < 5 and ctrl_c.seen == [True]
    assert fr.frame_info.frame_size == 0  # nothing half-written
    captures_again(z, camera, dev)


def test_ctrl_c_ends_a_300_frame_fetch_with_a_frame_callable(z, proxy, camera, dev):
    camera.fps(20)                        # 300 frames take 15 s
    fr = proxy["frame_t"]()
    calls = []
    with Interrupt() as ctrl_c:
        def on_frame(d, f):
            calls.append(f.frame_info.frame_idx)
            if len(calls) == 3:
                ctrl_c.ready.set()

        z.cap_set_callback_on_frame_ready(dev, on_frame)
        start(z, proxy, dev)
        with pytest.raises(KeyboardInterrupt):
            z.cap_get_frames(dev, 300, bytearray(FRAME), fr)   # the callable sees every frame
        latency = ctrl_c.latency()
    assert latency < 5 and 3 <= len(calls) < 300
    assert fr.frame_info.frame_size == 0  # nothing half-written
    captures_again(z, camera, dev)


def test_ctrl_c_ends_a_fetch_waiting_for_another_threads_fetch(z, proxy, camera, dev):
    """Another thread's fetch holds the device, its frame callable blocked; a
    fetch on the main thread waits for it to end. Ctrl-C ends the waiting
    fetch while the other one still holds the device (the callable has not
    returned); the other then ends as it would have."""
    gate, entered, left = threading.Event(), threading.Event(), threading.Event()

    def on_frame(d, f):
        entered.set()
        gate.wait(WATCHDOG)
        left.set()

    z.cap_set_callback_on_frame_ready(dev, on_frame)
    start(z, proxy, dev)
    result = []
    other = threading.Thread(target=lambda: result.append(z.cap_get_frames(dev, 1, bytearray(FRAME), None)),
                             daemon=True)
    other.start()
    assert entered.wait(WATCHDOG)
    watchdog = threading.Timer(WATCHDOG, gate.set)   # a fetch deaf to Ctrl-C would wait for ever
    watchdog.start()
    fr, buf = proxy["frame_t"](), bytearray(FRAME)
    try:
        with Interrupt(lambda: not left.is_set() and other.is_alive(), lambda: exported(buf)) as ctrl_c, \
                pytest.raises(KeyboardInterrupt):
            ctrl_c.ready.set()
            z.cap_get_frames(dev, 1, buf, fr)
    finally:
        watchdog.cancel()
        gate.set()
    # the handler ran inside the waiting fetch while the other fetch's callable was blocked
    assert ctrl_c.seen == [True]
    other.join(WATCHDOG)
    assert not other.is_alive() and result == [1]
    assert fr.frame_info.frame_size == 0  # nothing written
    captures_again(z, camera, dev)


def test_ctrl_c_ends_a_fetch_waiting_for_a_start_on_another_thread(z, proxy, camera, dev):
    """Another thread starts the capture while the camera answers busy, so the
    start runs until the test lets the camera answer. A fetch on the main
    thread waits for that start; Ctrl-C ends it while the start still runs,
    and the start then ends and the capture goes on."""
    start(z, proxy, dev)
    assert z.cap_stop(dev) is True
    camera.fault("status_busy", 1 << 30)  # busy until the test clears it
    started = []
    starter = threading.Thread(target=lambda: started.append(z.cap_start(dev)), daemon=True)
    starter.start()
    fr, buf = proxy["frame_t"](), bytearray(FRAME)
    # a fetch deaf to Ctrl-C would wait as long as the camera is busy
    watchdog = threading.Timer(WATCHDOG, lambda: camera.fault("status_busy", 0))
    watchdog.start()
    try:
        with Interrupt(starter.is_alive, lambda: exported(buf)) as ctrl_c, pytest.raises(KeyboardInterrupt):
            ctrl_c.ready.set()
            while True:
                # -2 at once until the start is under way; then the fetch waits for it
                assert z.cap_get_frames(dev, 1, buf, fr) == z.ZELOX_ERR_CAP_WRONG_STATE
    finally:
        watchdog.cancel()
        camera.fault("status_busy", 0)
        starter.join(WATCHDOG)
    # the handler ran inside the waiting fetch while the start still ran
    assert ctrl_c.seen == [True]
    assert not starter.is_alive() and started == [True]
    assert fr.frame_info.frame_size == 0  # nothing written
    captures_again(z, camera, dev)
