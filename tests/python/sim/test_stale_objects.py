"""Objects that point into memory they do not own, used after that memory was
freed: the views of a device handle, of a device information record and of
the frame a callable is given, the record dev_get_info returns, the lens
switch record and the frequency list (the open device's library memory),
and the element pointers and typed arrays over any of them. Which objects
there are comes from the table of record classes (record_model), not from a
list here. Each way their memory can be freed is a scenario: its objects are
made, the memory is freed, a new allocation of the same kind is made until
one lands at the freed address, and then every object is used for a read and
a write. The objects of freed memory are refused (TypeError with the
argument's text) and the new allocation is left as it was (its bytes read
through ctypes); the objects of memory that is still alive keep working.

Each scenario runs in a program of its own, whose allocator hands freed
memory out again at once (stale_walk.reusing_allocator)."""
import ctypes
import gc
import os
import time

import pytest

import record_model as rm
from simcam import WATCHDOG, Camera, sim_lib, start
from stale_walk import ATTEMPTS, Fail, land, reachable, refused_uses, reusing_allocator

HERE = os.path.dirname(os.path.abspath(__file__))
FRAME = 4 << 20
def callback_object(z, P, dev):
    """The device object (and the frame, with the objects reachable from it)
    that a frame callable was given. Fetches until the callable ran: the
    first fetch may time out on a loaded machine."""
    got = []

    def on_frame(d, f):
        if not got:
            got.append((d, f, reachable(z, f, "frame_t", "frame", "frame")))

    z.cap_set_callback_on_frame_ready(dev, on_frame)
    start(z, P, dev)
    until = time.monotonic() + WATCHDOG
    while not got:
        assert time.monotonic() < until, "the frame callable never ran"
        z.cap_get_frames(dev, 1, bytearray(FRAME), None)
    assert z.cap_stop(dev) is True
    z.cap_set_callback_on_frame_ready(dev, None)
    return got[0]


# ---- the scenarios: objects, a way to free their memory, what lands there ------

def handle_objects(z, P, dev, through_dev=True):
    """The objects of an open device: its handle's (through dev, unless not
    through_dev, and through the object a callable was given), the device's
    library memory (the lens switch record, the frequency list of an
    information record), the information record dev_get_info filled and
    returned, and a frame."""
    other, frame, frame_objs = callback_object(z, P, dev)
    info = P["dev_info_t"]()
    got = z.dev_get_info(dev, info)
    assert int(got.this) == int(info.this)
    mine = reachable(z, dev, "dev_t", "dev", "handle") if through_dev else []
    return (mine + reachable(z, other, "dev_t", "callback's dev", "handle")
            + reachable(z, z.lens_calib_config_get(dev), "lens_calib_cfg", "lens switches", "pointee")
            + reachable(z, got, "dev_info_t", "dev_get_info's result", "info")
            + reachable(z, info, "dev_info_t", "info", "info") + frame_objs), other, info


def scenario(z, P, cam, name):
    """Makes the objects of a scenario; returns them, the owners its free
    frees ("handle", "info", "pointee": the device's library memory,
    "frame"), the address it frees, the bytes to compare there, the free,
    how to land there, and what undoes the scenario (closes the device it
    left open; None: nothing). The free comes right before the landing: a
    freed address is handed to the next allocation of its size."""
    uri = z.dev_get_uri(z.dev_list()[0], 64)[0]
    record = lambda: P["dev_t"]()                             # a new_dev_t record: a handle's size
    handle = ctypes.sizeof(rm.RECORDS["dev_t"][1])
    if name in ("library handle closed through another object", "library handle closed",
                "library handle failed to open again"):
        dev = z.dev_open_by_uri(uri)
        objs, other, info = handle_objects(z, P, dev)

        def free():
            if name == "library handle closed":
                z.dev_close(dev)
            elif name == "library handle closed through another object":
                z.dev_close(other)
            else:
                cam.unplug()
                if z.dev_open(other) is not None:
                    raise Fail("freeing: the reopen of an unplugged camera worked")

        undo = cam.replug if name == "library handle failed to open again" else None
        return objs, {"handle", "pointee", "frame"}, int(dev.this), handle, free, record, undo
    if name in ("listed copy deleted through its owner", "listed copy's owner died"):
        copies = [z.dev_list()[0]]
        assert z.dev_open(copies[0]) is not None
        # views of the copy would keep its owning object alive
        objs, other, info = handle_objects(z, P, copies[0], through_dev=name != "listed copy's owner died")
        addr = int(copies[0].this)
        z.dev_close(copies[0])

        def free():
            if name == "listed copy deleted through its owner":
                z.delete_dev_t(copies[0])
            else:
                copies.clear()
                gc.collect()

        return objs, {"handle", "pointee", "frame"}, addr, handle, free, record, None
    if name == "information record deleted":
        dev = z.dev_open_by_uri(uri)
        objs, other, info = handle_objects(z, P, dev)
        return (objs, {"info", "frame"}, int(info.this), ctypes.sizeof(rm.RECORDS["dev_info_t"][1]),
                lambda: z.delete_dev_info_t(info), lambda: P["dev_info_t"](), lambda: z.dev_close(dev))
    if name == "device closed: its library memory":
        dev = z.dev_open_by_uri(uri)
        objs, other, info = handle_objects(z, P, dev)
        freq = z.dev_info_t_calib_freq_list_get(info.calib)

        def reopened():
            # a new device and its frequency list, until that lands where the old one was
            d = z.dev_open_by_uri(uri)
            p = z.dev_info_t_calib_freq_list_get(z.dev_get_info(d, P["dev_info_t"]()).calib)
            if int(p) != int(freq):
                z.dev_close(d)
            return p

        return objs, {"handle", "pointee", "frame"}, int(freq), 4, lambda: z.dev_close(dev), reopened, None
    raise AssertionError(name)


SCENARIOS = ["library handle closed through another object", "library handle closed",
             "library handle failed to open again", "listed copy deleted through its owner",
             "listed copy's owner died", "information record deleted", "device closed: its library memory"]


def run(z, P, name):
    """One scenario; "done", or the step that failed and why."""
    z.init(b"")
    z.log_cfg(z.LOG_LEVEL_NONE, z.LOG_LEVEL_NONE, z.LOG_LEVEL_NONE)
    lib = ctypes.CDLL(os.environ["ZELOX_LIB"])
    lib.zq_priv_usb_patience_set.argtypes = [ctypes.c_uint32]
    lib.zq_priv_usb_patience_set(30000)        # a loaded machine may take seconds to schedule the camera
    cam = Camera(sim_lib(), 200)
    try:
        # The allocator may have handed the freed memory to something that
        # keeps it (the machine's load changes who asks first): the scenario
        # is made again then.
        for attempt in range(1, ATTEMPTS + 1):
            objs, freed, addr, size, free, make, undo = scenario(z, P, cam, name)
            kept = []
            free()
            new = land(addr, make, kept)
            if new is not None:
                break
            if undo:
                undo()
        else:
            raise Fail("landing: no new allocation landed at a freed address in %d attempts" % ATTEMPTS)
        covered = refused_uses(z, P, objs, freed, addr, size)
        if "pointee" in freed and ("array", "zq_u32_p") not in covered:
            raise Fail("walk: no frequency list among the objects")
        return "done: %d kinds of stale object refused; landed at attempt %d" % (len(covered), attempt)
    except Fail as e:
        return str(e)
    finally:
        cam.close()


PROGRAM = """
import _zelox as z
import zxproxy
import test_stale_objects as t
print(t.run(z, zxproxy.register_all(), %r))
"""


@pytest.mark.parametrize("name", SCENARIOS)
def test_objects_of_freed_memory_are_refused_once_a_new_allocation_lands_there(subpy, name):
    # What lands is a calloc (a record of the module, the library's frequency
    # list), which glibc's per-thread cache never serves: it is turned off.
    p = subpy(PROGRAM % name, path_first=HERE, env_extra=reusing_allocator("glibc.malloc.tcache_count=0"))
    assert (p.returncode, p.stdout.split(":")[0], p.stderr) == (0, "done", ""), p.stdout + p.stderr
