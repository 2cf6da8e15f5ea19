"""A program that returns, or exits, while a daemon thread is inside a call
of the module: a fetch, a fetch waiting for frames, a cheap call, a frame
callable, or opening and closing the device. Once the interpreter
finalises it ends such a thread when the thread takes its lock back; the
module parks the thread instead of letting that end unwind through its
frames (which aborted the process), and never inside the library, whose
locks and turns a parked thread would hold for good. The process ends
with the program's exit status and prints nothing of its own, and a close
of the device while the interpreter finalises returns, also after a
thread that the exit ended inside a callable."""
import concurrent.futures
import os
import subprocess
import sys
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))

# Both programs read where a thread waits with this.
SYSCALL = """def syscall(tid):
    # The system call the thread waits in (34 is pause(2), where the module
    # parks a thread), or "gone" once the thread has ended.
    try:
        with open("/proc/self/task/%d/syscall" % tid) as f:
            return f.read().split()[0]
    except (FileNotFoundError, ProcessLookupError):   # ProcessLookupError: the thread is ending
        return "gone"
"""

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


%(syscall)s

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
    ("in_callable", "", 0, True),
    ("reopen", "", 0, True),
])
def test_exit_with_a_daemon_thread_inside_the_module(subpy, worker, end, status, close):
    p = subpy(PROGRAM % {"worker": worker, "end": end, "close": close, "syscall": SYSCALL}, path_first=HERE)
    out = "main ends\nworker stopped\n" + ("device closed\n" if close else "")
    assert (p.returncode, p.stdout, p.stderr) == (status, out, "")


@pytest.fixture(autouse=True)
def _classes():
    """These programs run in processes of their own."""
    return None


# ---- the exit matrix --------------------------------------------------------
#
# Daemon workers of every kind of module call x the ways a program ends x the
# cleanups a program runs at its end, some beside threads busy in Python (the
# lock changes hands all the time). Each program runs in a process of its
# own; the programs of one worker run side by side. Every one must end with
# its own status, print only what it printed itself, and end soon after its
# main part (a bound that catches a hang or the library's 20 s close wait,
# not a measurement).

MATRIX = r"""
import atexit, os, sys, threading, time, types
import _zelox as z
import zxproxy
from simcam import Camera, drain, sim_lib, start

P = zxproxy.register_all()
z.init(b"")
z.log_cfg(z.LOG_LEVEL_NONE, z.LOG_LEVEL_NONE, z.LOG_LEVEL_NONE)
camera = Camera(sim_lib(), 100)
dev = z.dev_list()[0]
assert z.dev_open(dev) is not None
inside = threading.Event()
PATIENCE = 30                    # seconds; a hang guard, not a measurement
NULL = os.open(os.devnull, os.O_WRONLY)
WORKER, CLEANUP, BUSY = %(worker)r, %(cleanup)r, %(busy)r


def say(text, write=os.write):
    write(1, text.encode() + b"\n")


class Litter:
    # Cyclic garbage whose __del__ writes (giving up the lock): the collector
    # runs it on whichever thread makes the object that starts a collection,
    # inside any call of the module that makes one. Each __del__ waits for
    # the lock again, behind threads busy in Python: a collector on the main
    # thread would fall ever further behind a worker that made garbage
    # without bound, and the program would not reach its end.
    made = ended = 0             # made by the worker; ended one collection at a time

    def __init__(self):
        self.me = self
        type(self).made += 1

    def __del__(self, write=os.write, fd=NULL):
        type(self).ended += 1
        write(fd, b".")


def litter(always=False):
    if (always or CLEANUP == "litter") and Litter.made - Litter.ended < 100:
        Litter()


def fetch():
    start(z, P, dev)
    fr, buf = P["frame_t"](), bytearray(4 << 20)
    while True:
        inside.set()
        z.cap_get_frames(dev, 1, buf, fr)
        litter()


def wait():
    camera.pause()               # the next frame in 100 s: every fetch waits
    start(z, P, dev)
    drain(z, P, camera, dev)
    fr, buf = P["frame_t"](), bytearray(4 << 20)
    while True:
        inside.set()
        z.cap_get_frames(dev, 1, buf, fr)


def poll():
    start(z, P, dev)
    fr, buf = P["frame_t"](), bytearray(4 << 20)
    while True:
        inside.set()
        z.cap_get_frame(dev, buf, fr)
        litter()


def snapshot():
    fr, buf = P["frame_t"](), bytearray(4 << 20)
    while True:
        inside.set()
        z.cap_snapshot(dev, buf, fr)


def accessors():
    fr = P["frame_t"]()
    while True:
        inside.set()
        z.cap_is_ongoing(dev)
        fr.frame_info.width      # a new object per read: the collector may run in here
        litter(always=True)


def sleeper():
    def on_frame(d, f):
        inside.set()
        time.sleep(0.001)        # gives up the lock inside the library's fetch

    z.cap_set_callback_on_frame_ready(dev, on_frame)
    start(z, P, dev)
    buf = bytearray(4 << 20)
    while True:
        z.cap_get_frames(dev, 1, buf, None)
        litter()


KEPT = []                        # frames a callable kept


def nested():
    def on_frame(d, f):
        inside.set()
        KEPT[:] = [f]
        for _ in range(500):     # module calls inside the library's fetch: each gives up the lock
            z.cap_is_ongoing(d)
            f.frame_info.width

    z.cap_set_callback_on_frame_ready(dev, on_frame)
    start(z, P, dev)
    buf = bytearray(4 << 20)
    while True:
        z.cap_get_frames(dev, 1, buf, None)
        litter()


def raiser():
    def on_frame(d, f):
        inside.set()
        raise ValueError("from the callable")

    def hook(unraisable, write=os.write, fd=NULL):
        write(fd, b"u")          # the later exceptions of a fetch: a hook that writes

    sys.unraisablehook = hook
    z.cap_set_callback_on_frame_ready(dev, on_frame)
    start(z, P, dev)
    buf = bytearray(8 << 20)
    while True:
        try:
            z.cap_get_frames(dev, 2, buf, None)
        except ValueError:
            pass


def reopen():
    while True:
        inside.set()
        z.dev_open(dev)          # reopens the open device
        z.dev_close(dev)
        litter()


def spin():
    while True:
        pass


def forever(work):
    # A device that a cleanup closed refuses the worker's calls: it goes on.
    def run():
        while True:
            try:
                work()
            except (TypeError, RuntimeError, ValueError):
                pass
    return run


for _ in range(2 if BUSY else 0):
    threading.Thread(target=spin, daemon=True).start()
worker = threading.Thread(target=forever(globals()[WORKER]), daemon=True)
worker.start()
assert inside.wait(PATIENCE)


%(syscall)s

class AtFinalisation:
    # Dies while the interpreter finalises (when the module holding it is
    # dropped), once the worker has taken the lock back (the interpreter
    # ended it, or the module parked it), and then uses the device.
    def __del__(self, tid=worker.native_id, syscall=syscall, sleep=time.sleep, monotonic=time.monotonic,
                finalizing=sys.is_finalizing, say=say, z=z, dev=dev, buf=bytearray(4 << 20), fr=P["frame_t"](),
                kept=KEPT):
        end = monotonic() + PATIENCE
        while syscall(tid) not in ("34", "gone") and monotonic() < end:
            sleep(0.001)
        say("worker stopped" if finalizing() and syscall(tid) in ("34", "gone") else "worker still running")
        for f in kept:           # a frame kept by a callable that the exit ended: refused, or still whole
            try:
                f.frame_info.width
            except (TypeError, ValueError):   # refused: its call had ended
                pass
        try:
            if CLEANUP == "del_close":
                z.dev_close(dev)
            elif CLEANUP == "del_stop":
                z.cap_stop(dev)
            else:
                z.cap_get_frame(dev, buf, fr)
        except ValueError:       # raised by the raising worker's frame callable
            pass
        say(CLEANUP)


if CLEANUP.startswith("del_"):
    holder = types.ModuleType("holder")
    holder.it = AtFinalisation()
    sys.modules["holder"] = holder
    del holder
if CLEANUP == "atexit":
    atexit.register(lambda: (z.dev_close(dev), say("atexit")))


class Session:
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        z.dev_close(dev)
        say("with")


def main():
    say("main ends")
    with open(sys.argv[1], "w") as f:
        f.write(repr(time.monotonic()))  # when the main part ended
    %(end)s


with (Session() if CLEANUP == "with" else open(os.devnull)):
    main()
"""

ENDS = [("return", 0), ("sys.exit(3)", 3), ("raise SystemExit(4)", 4)]
CLEANUPS = ["none", "atexit", "with", "del_close", "del_stop", "del_poll", "litter"]
WORKERS = ["fetch", "wait", "poll", "snapshot", "accessors", "sleeper", "raiser", "reopen", "nested"]
EXIT_BOUND = 15                  # seconds from the main part's end to the process's end
# Cleanups per worker: the sanitizer build, whose programs cost several times
# as much, runs the first two of the four.
SAMPLE = 2 if "libasan" in os.environ.get("LD_PRELOAD", "") else 4


def _expected(cleanup):
    out = "main ends\n"
    if cleanup in ("atexit", "with"):
        out += cleanup + "\n"
    elif cleanup.startswith("del_"):
        out += "worker stopped\n" + cleanup + "\n"
    return out


def _run(code, env, stamp):
    p = subprocess.Popen([sys.executable, "-c", code, stamp], env=env, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True)
    try:
        out, err = p.communicate(timeout=120)
    except subprocess.TimeoutExpired:
        p.kill()
        out, err = p.communicate()
    return p.returncode, out, err, time.monotonic()


@pytest.mark.parametrize("worker", WORKERS)
def test_exit_matrix(worker, tmp_path):
    """Four of the cleanups per worker (every other one, from the worker's
    own place on), each with one of the ways to end and with or without
    busy threads: every worker meets every way to end, every cleanup meets
    four or five workers and every way to end (the sanitizer build: two
    per worker, every cleanup still met)."""
    i = WORKERS.index(worker)
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        p for p in [HERE, env.get("PYTHONPATH"), os.path.dirname(HERE)] if p)
    env["OPENBLAS_NUM_THREADS"] = "1"   # NumPy's import starts no thread per core in each program
    cases = []
    for k in range(SAMPLE):
        j = (i + 2 * k) % len(CLEANUPS)
        cleanup = CLEANUPS[j]
        end, status = ENDS[(i + k) % len(ENDS)]
        busy = (i + j) % 2 == 0
        cases.append((cleanup, end, busy, status))
    with concurrent.futures.ThreadPoolExecutor(len(cases)) as pool:
        results = list(pool.map(
            lambda c: _run(MATRIX % {"worker": worker, "cleanup": c[0], "busy": c[2], "end": c[1],
                             "syscall": SYSCALL}, env,
                           str(tmp_path / c[0])), cases))
    failures = []
    for (cleanup, end, busy, status), (code, out, err, ended) in zip(cases, results):
        stamp = tmp_path / cleanup
        took = ended - float(stamp.read_text()) if stamp.exists() and stamp.read_text() else None
        if (code, out, err) != (status, _expected(cleanup), "") or took is None or took > EXIT_BOUND:
            failures.append(((worker, cleanup, end, "busy" if busy else ""), code, out, err[-3000:], took))
    assert not failures
