"""Device handles as applications hold them: through several objects at
once (the object the open returned, the object each callback was given, a
listed copy), closed or deleted through any one of them, and closed on one
thread while another thread is fetching from the device."""
import threading
import time

import pytest

from simcam import start

FRAME = 4 << 20


def callback_object(z, P, dev):
    """The device object that a frame-ready callable is given: a second
    object for the same handle."""
    got = []
    z.cap_set_callback_on_frame_ready(dev, lambda d, f: got.append(d))
    start(z, P, dev)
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
    each one, through a second object, to a library call: the memory is
    freed only once no call is using it (a use after free would be reported
    by the sanitizer build), and the second object is refused from then on."""
    import sys
    pairs = []
    for _ in range(40):
        copy = z.dev_list()[0]
        other = z.dev_open(copy)              # a second object for the same memory
        z.dev_close(copy)
        pairs.append((copy, other))
    refused = []

    def use():
        for _, other in pairs:
            while True:
                try:
                    z.cap_is_ongoing(other)
                except TypeError:
                    refused.append(other)
                    break

    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)               # switch threads as often as possible
    try:
        t = threading.Thread(target=use, daemon=True)
        t.start()
        for copy, _ in pairs:
            time.sleep(0.001)
            z.delete_dev_t(copy)
        t.join(30)
    finally:
        sys.setswitchinterval(old)
    assert not t.is_alive() and len(refused) == len(pairs)
