"""Device handles as applications hold them: through several objects at
once (the object the open returned, the object each callback was given, a
listed copy), closed or deleted through any one of them, closed on one
thread while another thread is fetching from the device, and opened and
closed from several threads at once."""
import os
import random
import threading
import time

import pytest

import record_model as rm
from simcam import Camera, SeenInside, start
from stale_walk import reusing_allocator

FRAME = 4 << 20
HERE = os.path.dirname(os.path.abspath(__file__))


def callback_object(z, P, dev):
    """The device object that a frame-ready callable is given: a second
    object for the same handle. Fetches until the callable ran: a fetch may
    time out on a loaded machine."""
    got = []
    z.cap_set_callback_on_frame_ready(dev, lambda d, f: got.append(d))
    start(z, P, dev)
    until = time.monotonic() + WATCHDOG      # a watchdog, not a measurement
    while not got:
        assert time.monotonic() < until, "the frame callable never ran"
        z.cap_get_frames(dev, 1, bytearray(FRAME), None)
    assert z.cap_stop(dev) is True
    assert got[0].this is not dev.this and int(got[0].this) == int(dev.this)
    return got[0]


def open_by_uri(z, P):
    return z.dev_open_by_uri(z.dev_get_uri(z.dev_list()[0], 64)[0])


def close_library_handle(z, P):
    """A handle the library allocated, closed through the callback's object."""
    dev = open_by_uri(z, P)
    other = callback_object(z, P, dev)
    z.dev_close(other)
    return dev, other


def delete_listed_copy(z, P):
    """A listed copy opened, closed and deleted through its owner, while the
    callback's object for it is still held."""
    copy = z.dev_list()[0]
    assert z.dev_open(copy) is not None
    other = callback_object(z, P, copy)
    z.dev_close(copy)
    z.delete_dev_t(copy)
    return other, copy


@pytest.mark.parametrize("free", [close_library_handle, delete_listed_copy])
def test_a_freed_handle_is_refused_through_every_object_naming_it(z, proxy, camera, free):
    for obj in free(z, proxy):
        for fn, use in (("cap_is_ongoing", lambda: z.cap_is_ongoing(obj)), ("dev_t_serial_get", lambda: obj.serial),
                        ("dev_get_uri", lambda: z.dev_get_uri(obj, 64)), ("dev_close", lambda: z.dev_close(obj)),
                        ("dev_open", lambda: z.dev_open(obj)), ("cap_start", lambda: z.cap_start(obj)),
                        ("cap_get_frames", lambda: z.cap_get_frames(obj, 1, bytearray(8), None))):
            with pytest.raises(TypeError) as e:
                use()
            assert str(e.value) == "in method '%s', argument 1 of type 'zelox_dev_t *': the device is closed" % fn
    # memory the library or the module hands out again is a live handle again
    for _ in range(3):
        dev = open_by_uri(z, proxy)
        assert z.cap_is_ongoing(dev) is False
        z.dev_close(dev)


# A program of its own, whose allocator hands freed memory out again at once
# (reusing_allocator). glibc's per-thread cache, where a freed handle goes
# first, hands it to the next malloc of its size (a listed copy) but never to
# calloc (the library's allocation of a handle): a program that lands a
# library handle runs without that cache. It prints
# "done", or the step that failed: making the freed handle's objects, the
# landing (no new handle came to a freed address), a stale object (accepted,
# or refused with another error) or the new handle (changed by a stale use).
LANDED = """
import ctypes, os, sys, traceback
import _zelox as z
import zxproxy
import test_handle_lifetime as t
from simcam import Camera, sim_lib

P = zxproxy.register_all()
z.init(b"")
z.log_cfg(z.LOG_LEVEL_NONE, z.LOG_LEVEL_NONE, z.LOG_LEVEL_NONE)
lib = ctypes.CDLL(os.environ["ZELOX_LIB"])
lib.zq_priv_usb_patience_set.argtypes = [ctypes.c_uint32]
lib.zq_priv_usb_patience_set(30000)      # as the tests' fixture: a loaded machine is slow to schedule the camera
camera = Camera(sim_lib(), 200)
uri = z.dev_get_uri(z.dev_list()[0], 64)[0]


def failed(step, why):
    print("failed at %%s: %%s" %% (step, why))
    sys.exit(1)


def land():
    # The objects of a freed handle, and a new handle at its address: new
    # handles are allocated, and kept, until one lands there (the allocator
    # may have given the memory to something else: then another round).
    kept = []
    for _ in range(50):
        try:
            stale = t.%(free)s(z, P)
        except Exception:
            failed("making the objects of a freed handle", traceback.format_exc())
        for _ in range(20):
            new = %(new)s
            if int(new.this) == int(stale[0].this):
                return stale, new
            if new.handler is not None:
                z.dev_close(new)     # the camera is free for the next one
            kept.append(new)
    failed("landing", "no new handle landed at a freed address in 50 rounds")


stale, new = land()
was_open = new.handler is not None
size = ctypes.sizeof(t.rm.RECORDS["dev_t"][1])
before = ctypes.string_at(int(new.this), size)
for obj in stale:
    for fn, use in (("cap_is_ongoing", lambda: z.cap_is_ongoing(obj)), ("dev_get_uri", lambda: z.dev_get_uri(obj, 64)),
                    ("dev_open", lambda: z.dev_open(obj)), ("dev_close", lambda: z.dev_close(obj)),
                    ("dev_t_serial_get", lambda: obj.serial), ("dev_t_dev_id_set", lambda: z.dev_t_dev_id_set(obj, 7))):
        try:
            use()
        except TypeError as e:
            if str(e) != "in method '%%s', argument 1 of type 'zelox_dev_t *': the device is closed" %% fn:
                failed("a stale object", "refused by %%s with %%r" %% (fn, str(e)))
        else:
            failed("a stale object", "accepted by " + fn)

# the new handle is live through its own object, and the refused calls left it as it was
if ctypes.string_at(int(new.this), size) != before:
    failed("the new handle", "its bytes changed")
if (new.handler is not None) != was_open or z.dev_get_uri(new, 64) != [uri, uri] or z.cap_is_ongoing(new) is not False:
    failed("the new handle", "not as it was: open %%s, uri %%r" %% (new.handler is not None, z.dev_get_uri(new, 64)))
if not was_open and z.dev_open(new) is None:
    failed("the new handle", "it does not open")
z.dev_close(new)
print("done")
"""


@pytest.mark.parametrize("new,tunables", [("z.dev_list()[0]", ""),
                                          ("t.open_by_uri(z, P)", "glibc.malloc.tcache_count=0")])
@pytest.mark.parametrize("free", ["close_library_handle", "delete_listed_copy"])
def test_a_freed_handle_stays_refused_once_a_new_handle_lands_at_its_address(subpy, free, new, tunables):
    """The objects naming a freed handle (the callback's object, and the one
    it was closed or deleted through) are refused also once a listed copy or
    a handle that dev_open_by_uri opened lives at the same address."""
    p = subpy(LANDED % {"free": free, "new": new}, path_first=HERE, env_extra=reusing_allocator(tunables))
    assert (p.returncode, p.stdout, p.stderr) == (0, "done\n", ""), p.stdout + p.stderr


def test_listed_copy_with_alloc_flag_closed_through_a_second_object(z, proxy, camera):
    """alloc_flag set on an open listed copy, which is closed through
    another object: the memory stays the module's, and the copy keeps
    working until it is deleted (once)."""
    copy = z.dev_list()[0]
    other = z.dev_open(copy)
    copy.alloc_flag = 1
    z.dev_close(other)
    assert copy.handler is None and copy.alloc_flag == 0 and copy.this.own()
    assert z.dev_open(copy) is not None and z.cap_is_ongoing(other) is False
    z.dev_close(copy)
    z.delete_dev_t(copy)
    with pytest.raises(TypeError):
        z.cap_is_ongoing(other)


def test_failed_reopen_of_a_listed_copy_with_alloc_flag(z, proxy, camera):
    """alloc_flag set on an open listed copy, which then fails to open again
    (its camera unplugged): the memory stays the module's, not the library's
    to free, and is freed once, by delete_dev_t (the sanitizer build would
    report a second free)."""
    copy = z.dev_list()[0]
    other = z.dev_open(copy)
    copy.alloc_flag = 1
    camera.unplug()
    assert z.dev_open(other) is None
    camera.replug()
    assert copy.handler is None and copy.alloc_flag == 0 and copy.this.own()
    assert z.cap_is_ongoing(other) is False
    z.delete_dev_t(copy)
    with pytest.raises(TypeError, match="the device is closed"):
        z.cap_is_ongoing(other)


def test_device_closed_while_a_later_argument_converts(z, proxy, camera):
    """A later argument's conversion runs Python code that closes the device
    through another object: the call is refused instead of reaching the
    library with a closed (or freed) handle."""
    copy = z.dev_list()[0]
    assert z.dev_open(copy) is not None
    # a listed copy stays in memory once closed; a handle the library allocated does not
    for dev, text in ((copy, "the device is not open"), (None, "argument 1 of type")):
        if dev is None:
            dev = open_by_uri(z, proxy)
        other = callback_object(z, proxy, dev)

        class ClosesTheDevice:                # the unused last argument of filter_enable
            def __index__(self):
                z.dev_close(other)
                return 0

        with pytest.raises(TypeError, match=text):
            z.filter_enable(dev, z.ZELOX_FILTER_ID_AMP, proxy["filter_args_u"](), ClosesTheDevice())


def test_close_on_another_thread_while_fetches_run(z, proxy, camera):
    """One thread fetches with Python callables, through the object its
    callable was given; the main thread closes the device meanwhile. The
    fetches end (the capture stops), later ones are refused, and the
    handle's memory is not freed under the fetching thread."""
    dev = open_by_uri(z, proxy)
    other = callback_object(z, proxy, dev)
    seen = []

    def on_frame(d, f):
        seen.append(f.frame_info.frame_idx)
        time.sleep(0.02)                  # slower than the camera

    z.cap_set_callback_on_frame_ready(dev, on_frame)
    z.cap_set_callback_on_error(dev, lambda d, c, a: True)
    start(z, proxy, dev)
    results = []

    def fetch():
        # Until the handle is refused: while the library is still closing it
        # (on the main thread) a fetch answers -1, however many there are.
        until = time.monotonic() + 30         # a watchdog, not a measurement
        try:
            while time.monotonic() < until:
                results.append(z.cap_get_frames(other, 2, bytearray(2 * FRAME), None))
        except TypeError as e:
            results.append(e)

    t = threading.Thread(target=fetch, daemon=True)
    t.start()
    deadline = time.monotonic() + 30          # a watchdog, not a measurement
    while len(seen) < 4 and t.is_alive() and time.monotonic() < deadline:
        time.sleep(0.01)
    assert len(seen) >= 4, results
    z.dev_close(dev)
    t.join(60)                            # a watchdog, not a measurement
    assert not t.is_alive()
    assert isinstance(results[-1], TypeError) and "argument 1 of type 'zelox_dev_t *'" in str(results[-1])
    assert results[0] == 2 and all(isinstance(r, int) for r in results[:-1])


def test_delete_on_one_thread_while_another_passes_the_handle(z, proxy, camera):
    """Closed listed copies deleted by one thread while another keeps passing
    each one, through a second object, to a library call and reads a view of
    it: the memory is freed only once no call or read is using it (a use
    after free would be reported by the sanitizer build), and the second
    object and its view are refused from then on."""
    import sys
    pairs = []
    for _ in range(40):
        copy = z.dev_list()[0]
        other = z.dev_open(copy)              # a second object for the same memory
        z.dev_close(copy)
        pairs.append((copy, other, other.version))
    refused = []

    def use():
        for _, other, view in pairs:
            while True:
                try:
                    z.dev_ver_u_version_get(view)
                    z.cap_is_ongoing(other)
                except TypeError:
                    refused.append(other)
                    break

    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)               # switch threads as often as possible
    try:
        t = threading.Thread(target=use, daemon=True)
        t.start()
        for copy, _, _ in pairs:
            time.sleep(0.001)
            z.delete_dev_t(copy)
        t.join(30)
    finally:
        sys.setswitchinterval(old)
    assert not t.is_alive() and len(refused) == len(pairs)


# ---- opens and closes of one handle from two threads at once ---------------

WATCHDOG = 60                             # seconds; a hang guard, not a measurement
CLOSED = ("the device is closed", "the device is not open")


def refused_as_closed(e):
    return isinstance(e, TypeError) and any("argument 1 of type 'zelox_dev_t *': " + c in str(e) for c in CLOSED)


def settle(z, proxy, objs, uri):
    """The end state of a handle that threads opened and closed: either it is
    refused as closed through every object naming it (freed, or a listed copy
    that is not open) and its camera can be opened again, or it is open and
    captures through them. Returns "closed" or "open"; the handle is closed
    and the camera free afterwards."""
    refused = []
    for obj in objs:
        try:
            z.cap_set_callback_on_frame_ready(obj, None)
            refused.append(False)
        except TypeError as e:
            assert refused_as_closed(e), e
            refused.append(True)
    if any(refused):
        fresh = z.dev_open_by_uri(uri)
        if fresh is not None:
            z.dev_close(fresh)
        assert (refused, fresh is not None) == ([True] * len(objs), True), \
            "refused as closed through %s of its objects; its camera %s" % (
                refused, "free" if fresh is not None else "still claimed")
        return "closed"
    start(z, proxy, objs[-1])
    assert z.cap_get_frames(objs[0], 1, bytearray(FRAME), None) == 1
    assert z.cap_stop(objs[-1]) is True
    z.dev_close(objs[-1])
    fresh = z.dev_open_by_uri(uri)
    assert fresh is not None
    z.dev_close(fresh)
    return "open"


def answer(z, dev, r):
    """What an open or close returned: "handle" (an object naming dev's
    handle), None, "refused" (TypeError: the device is closed) or r."""
    if r is None:
        return None
    if isinstance(r, TypeError) and "argument 1 of type 'zelox_dev_t *': the device is closed" in str(r):
        return "refused"
    if not isinstance(r, Exception) and int(r.this) == int(dev.this):
        return "handle"
    return r


@pytest.mark.parametrize("first,second,answers,ends", [
    ("dev_open", "dev_close", ("handle", None), "closed"),     # the close closes what the reopen opened
    ("dev_close", "dev_open", (None, "refused"), "closed"),    # the reopen meets the freed handle
    ("dev_close", "dev_close", (None, "refused"), "closed"),
    ("dev_open", "dev_open", ("handle", "handle"), "open"),
])
def test_second_open_or_close_of_a_handle_waits_for_the_first(z, proxy, camera, first, second, answers, ends):
    """A library handle is being fetched from, its frame callable blocked. One
    thread opens it again or closes it: the library's close waits for the
    callable. Meanwhile the main thread opens or closes it too, through the
    object the callable was given. The second call returns only after the
    first did, and then sees the handle as the first left it."""
    uri = z.dev_get_uri(z.dev_list()[0], 64)[0]
    dev = z.dev_open_by_uri(uri)
    gate, entered, given = threading.Event(), threading.Event(), []

    def on_frame(d, f):
        given.append(d)
        entered.set()
        gate.wait(WATCHDOG)

    z.cap_set_callback_on_frame_ready(dev, on_frame)
    start(z, proxy, dev)
    got = {}

    def run(name, call):
        try:
            got[name] = call()
        except Exception as e:                # asserted below
            got[name] = e

    fetch = threading.Thread(target=run, args=("fetch", lambda: z.cap_get_frames(dev, 1, bytearray(FRAME), None)),
                             daemon=True)
    fetch.start()
    assert entered.wait(WATCHDOG)
    other = given[0]
    first_call = threading.Thread(target=run, args=("first", lambda: getattr(z, first)(dev)), daemon=True)
    first_call.start()
    # The handle stops answering once the first call's close is under way in
    # the library; that close cannot end while the callable is blocked.
    until = time.monotonic() + WATCHDOG
    while isinstance(z.dev_get_uri(dev, 64), list) and time.monotonic() < until:
        time.sleep(0.005)
    # dev_open and dev_close run signal handlers while they wait for their
    # turn on a handle: a handler that runs while `inside` is set ran inside
    # the second call, which then waits; only then is the callable let go
    inside = [False]
    with SeenInside(lambda: inside[0], then=gate.set):
        inside[0] = True
        run("second", lambda: getattr(z, second)(other))
        inside[0] = False
        released_first = gate.is_set()    # once the main thread waited
    gate.set()
    for t in (fetch, first_call):
        t.join(WATCHDOG)
        assert not t.is_alive()
    assert isinstance(got["fetch"], int), got
    state = settle(z, proxy, [dev, other], uri)
    # the second call returned only after the first (which waited for the
    # callable), and found the handle as the first left it
    assert (answer(z, dev, got["first"]), answer(z, dev, got["second"]), state, released_first) == \
        answers + (ends, True), got


ROUNDS, OPS = 12, 8


def fetching(z, objs, stop, errors):
    """Fetches until stop, starting the capture again whenever it is not
    running, with a frame callable slower than the camera (a close, and the
    close a reopen begins with, waits for it) that adds the object it is given
    to objs."""
    buf, given = bytearray(FRAME), []

    def on_frame(d, f):
        if not given:
            given.append(d)
            objs.append(d)
        time.sleep(0.01)

    try:
        while not stop.is_set():
            try:
                if not z.cap_is_ongoing(objs[0]):
                    z.cap_set_callback_on_frame_ready(objs[0], on_frame)
                    z.cap_start(objs[0])
                n = z.cap_get_frames(objs[0], 2, buf, None)
            except TypeError as e:
                assert refused_as_closed(e), e
                n = -1
            if n <= 0:
                time.sleep(0.005)
    except BaseException as e:                # reported by the main thread
        errors.append(e)


def opening_and_closing(z, objs, g, errors):
    """OPS opens and closes in a random order, through any object of objs."""
    try:
        for _ in range(OPS):
            time.sleep(g.uniform(0, 0.03))
            obj = g.choice(objs)
            try:
                if g.randrange(2):
                    r = z.dev_open(obj)
                    assert r is not None and int(r.this) == int(obj.this)
                else:
                    assert z.dev_close(obj) is None
            except TypeError as e:
                assert refused_as_closed(e), e
    except BaseException as e:                # reported by the main thread
        errors.append(e)


def test_opens_and_closes_of_a_few_handles_from_several_threads(z, proxy, camera, simlib):
    """Each round: a library handle (dev_open_by_uri) on one camera and an
    opened listed copy on a second, each fetched from on a thread of its own,
    and two threads per handle that open (reopen) and close it, through the
    object the open returned, the listed copy or the object the frame
    callable was given. Every open answers the handle and no call raises
    other than to refuse a closed handle; at the end of the round each handle
    is closed with its camera free, or open and capturing."""
    seed = random.randrange(1 << 30)
    print("seed", seed)
    beside = Camera(simlib, 200, beside=camera, port=4)
    try:
        uris = sorted(z.dev_get_uri(c, 64)[0] for c in z.dev_list())
        assert len(uris) == 2
        for rnd in range(ROUNDS):
            copy = next(c for c in z.dev_list() if z.dev_get_uri(c, 64)[0] == uris[1])
            handles = [[z.dev_open_by_uri(uris[0])], [copy, z.dev_open(copy)]]
            assert None not in handles[0] + handles[1]
            stop, errors = threading.Event(), []
            fetches = [threading.Thread(target=fetching, args=(z, objs, stop, errors), daemon=True)
                       for objs in handles]
            changes = [threading.Thread(target=opening_and_closing,
                                        args=(z, objs, random.Random(seed * 97 + rnd * 4 + i), errors), daemon=True)
                       for i, objs in enumerate(handles + handles)]
            for t in fetches + changes:
                t.start()
            for t in changes:
                t.join(WATCHDOG)
            stop.set()
            for t in fetches:
                t.join(WATCHDOG)
            assert not any(t.is_alive() for t in fetches + changes) and not errors, (rnd, errors)
            for objs, uri in zip(handles, uris):
                settle(z, proxy, objs, uri)
            z.delete_dev_t(copy)
    finally:
        beside.close()
