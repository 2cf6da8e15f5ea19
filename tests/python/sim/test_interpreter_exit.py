"""A program that returns, or exits, while a daemon thread is inside a call
of the module: a fetch, a fetch waiting for frames, a cheap call, a frame
callable, or opening and closing the device. Once the interpreter
finalises it ends such a thread when the thread takes its lock back; the
module parks the thread instead of letting that end unwind through its
frames and the library's (which aborted the process). The process ends
with the program's exit status and prints nothing of its own, and a close
of the device while the interpreter finalises returns (but for a thread
parked inside a callable, whose fetch the close would wait for)."""
import os

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))

PROGRAM = """
import os, sys, threading, time, types
import _zelox as z
import zxproxy
from simcam import Camera, drain, sim_lib, start

P = zxproxy.register_all()
z.init(b"")
z.log_cfg(z.LOG_LEVEL_NONE, z.LOG_LEVEL_NONE, z.LOG_LEVEL_NONE)
camera = Camera(sim_lib(), 200)
listed = z.dev_list()
dev = listed[0]
assert z.dev_open(dev) is not None
inside = threading.Event()
PATIENCE = 30                    # seconds; a hang guard, not a measurement


def fetch():
    start(z, P, dev)
    fr, buf = P["frame_t"](), bytearray(4 << 20)
    inside.set()
    while True:
        z.cap_get_frames(dev, 1, buf, fr)


def wait():
    camera.pause()               # the next frame in 100 s: every fetch waits
    start(z, P, dev)
    drain(z, P, camera, dev)
    fr, buf = P["frame_t"](), bytearray(4 << 20)
    inside.set()
    while True:
        z.cap_get_frames(dev, 1, buf, fr)


def cheap():
    inside.set()
    while True:
        z.cap_is_ongoing(dev)


def in_callable():
    def on_frame(d, f):
        inside.set()
        while True:              # Python code: the thread gives up the lock now and then
            pass

    z.cap_set_callback_on_frame_ready(dev, on_frame)
    start(z, P, dev)
    z.cap_get_frames(dev, 1, bytearray(4 << 20), None)


def reopen():
    inside.set()
    while True:
        z.dev_open(dev)          # reopens the open device
        z.dev_close(dev)


worker = threading.Thread(target=%(worker)s, daemon=True)
worker.start()
assert inside.wait(PATIENCE)


def syscall(tid):
    # The system call the thread waits in (34 is pause(2), where the module
    # parks a thread), or "gone" once the thread has ended.
    try:
        with open("/proc/self/task/%%d/syscall" %% tid) as f:
            return f.read().split()[0]
    except FileNotFoundError:
        return "gone"


class Probe:
    # Dies while the interpreter finalises (when the module holding it is
    # dropped), and waits then until the worker has taken the lock back:
    # the interpreter ended it, or the module parked it.
    def __del__(self, tid=worker.native_id, syscall=syscall, write=os.write, sleep=time.sleep,
                monotonic=time.monotonic, finalizing=sys.is_finalizing, close=z.dev_close, dev=dev):
        end = monotonic() + PATIENCE
        while syscall(tid) not in ("34", "gone") and monotonic() < end:
            sleep(0.001)
        stopped = finalizing() and syscall(tid) in ("34", "gone")
        write(1, b"worker stopped\\n" if stopped else b"worker still running\\n")
        if %(close)s:
            close(dev)
            write(1, b"device closed\\n")


probe = types.ModuleType("probe")
probe.probe = Probe()
sys.modules["probe"] = probe
del probe
print("main ends", flush=True)
%(end)s
"""


@pytest.mark.parametrize("worker,end,status,close", [
    ("fetch", "", 0, True),
    ("wait", "", 0, True),
    ("cheap", "sys.exit(3)", 3, True),
    ("in_callable", "", 0, False),
    ("reopen", "", 0, True),
])
def test_exit_with_a_daemon_thread_inside_the_module(subpy, worker, end, status, close):
    p = subpy(PROGRAM % {"worker": worker, "end": end, "close": close}, path_first=HERE)
    out = "main ends\nworker stopped\n" + ("device closed\n" if close else "")
    assert (p.returncode, p.stdout, p.stderr) == (status, out, "")


@pytest.fixture(autouse=True)
def _classes():
    """These programs run in processes of their own."""
    return None
