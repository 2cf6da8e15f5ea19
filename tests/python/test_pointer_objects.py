"""Record pointer objects, record arguments, ownership and destruction."""
import ctypes
import gc
import re

import pytest


def test_ownership_protocol(z):
    p = z.new_frame_info_t()
    assert p.own() is True
    assert p.own(0) is True and p.own() is False      # returns the previous flag
    p.acquire()
    assert p.own() is True
    p.disown()
    assert p.own() is False
    assert p.own([1]) is False and p.own() is True     # any true object sets it
    with pytest.raises(TypeError):
        p.own(1, 2)                                    # the interpreter's unpacking
    z.delete_frame_info_t(p)
    assert p.own() is False


def test_int_equality_and_hash(z):
    a = z.new_dev_t()
    b = z.dev_t_if_info_get(a)         # a view at offset 8 of the same record
    assert int(a) != id(a)             # the C address, not the object's
    view = b.this if hasattr(b, "this") else b
    assert int(view) == int(a) + 8
    same = z.dev_t_if_info_get(a)
    same = same.this if hasattr(same, "this") else same
    assert view == same and not (view != same) and view is not same
    assert (a == None) is False and (a != None) is True  # noqa: E711
    assert (a == int(a)) is False
    with pytest.raises(TypeError):
        a < view                       # noqa: B015  ordering is not supported
    assert len({view, same, a}) == 2   # hashable by address
    with pytest.raises(AttributeError):
        a.extra = 1                    # no instance dictionary


def test_repr_names_type_and_object_and_follows_successors(z):
    a = z.new_dev_t()
    text = repr(a)
    assert "'zelox_dev_t *'" in text and ("%x" % id(a)) in text.lower()
    arr = z.new_zq_u8_p(1)
    a.append(arr)
    assert a.next() is arr and arr.next() is None
    text = repr(a)
    assert text.index("zelox_dev_t *") < text.index("zq_u8_p *")
    # a cycle of successors neither hangs repr nor leaks (collected)
    arr.append(a)
    assert len(re.findall(r"pointer of type", repr(a))) == 64
    with pytest.raises(TypeError):
        a.append(5)
    assert a.next() is arr
    arr.append(z.new_zq_u8_p(1))
    a.disown(); arr.disown()
    del a, arr
    gc.collect()


def test_enum_descriptor_repr_uses_last_alternative(z):
    # 'float *' has one spelling, the element pointer of zq_i32_p 'int *|int32_t *'
    c = z.zq_i32_p_cast(z.new_zq_i32_p(2))
    c = c.this if hasattr(c, "this") else c
    assert "'int32_t *'" in repr(c)


class Holder:
    pass


def test_record_argument_forms(z, proxy):
    dev = proxy["dev_t"]()
    z.dev_t_serial_set(dev, b"S1")
    assert z.dev_t_serial_get(dev) == b"S1"
    assert z.dev_t_serial_get(dev.this) == b"S1"
    outer = Holder()
    outer.this = dev                               # "this" holding another proxy instance
    assert z.dev_t_serial_get(outer) == b"S1"
    # wrong record type, and an object without "this"
    frame = z.new_frame_info_t()
    for bad in (frame, Holder(), 5, b"x"):
        with pytest.raises(TypeError, match=r"^in method 'dev_t_serial_get', argument 1 of type 'zelox_dev_t \*'$"):
            z.dev_t_serial_get(bad)
    # a chain: the dev_t appended to a frame-information object is found
    frame.append(dev.this)
    assert z.dev_t_serial_get(frame) == b"S1"
    assert z.frame_info_t_width_get(frame) == 0
    frame.disown()


def test_this_chain_cycle_is_refused_not_hung(z):
    a, b = Holder(), Holder()
    a.this, b.this = b, a
    with pytest.raises(TypeError):
        z.dev_t_serial_get(a)


def test_float_pointer_accepts_f32_array_but_u8_pointer_refuses_u8_array(z):
    lens = z.new_len_param_t()
    arr = z.new_zq_f32_p(16)
    for i in range(16):
        z.zq_f32_p___setitem__(arr, i, i * 0.5)
    z.len_param_t_dcoef_set(lens, arr)                 # no cast needed for 'float *'
    view = z.len_param_t_dcoef_get(lens)
    view = view.this if hasattr(view, "this") else view
    assert ctypes.string_at(int(view), 64) == ctypes.string_at(int(arr), 64)
    # 'uint8_t *' has no equivalents: a zq_u8_p is not an element pointer
    with pytest.raises(TypeError, match=r"argument 1 of type 'uint8_t \*'"):
        z.zq_u8_p_frompointer(z.new_zq_u8_p(2))
    z.delete_zq_f32_p(arr)
    z.delete_len_param_t(lens)


def test_argument_counts(z):
    with pytest.raises(TypeError, match=r"^cap_seek_frame expected 3 arguments, got 2$"):
        z.cap_seek_frame(None, 1)
    with pytest.raises(TypeError, match=r"^dev_t_api_flag_set expected 2 arguments, got 3$"):
        z.dev_t_api_flag_set(None, 1, 2)
    with pytest.raises(TypeError, match=r"^swiginit expected 2 arguments, got 1$"):
        z.dev_t_swiginit(Holder())
    with pytest.raises(TypeError, match=r"takes exactly one argument \(0 given\)"):
        z.cap_start()
    with pytest.raises(TypeError, match=r"takes no arguments \(1 given\)"):
        z.new_dev_t(1)
    with pytest.raises(TypeError, match=r"takes no keyword arguments"):
        z.cap_seek_frame(None, 1, origin=2)


def test_unregistered_owned_object_warns_and_keeps_record(subpy):
    r = subpy("""
        import _zelox as z
        p = z.new_cap_cfg_t()
        addr = int(p)
        del p
        v = z.new_cap_cfg_t()           # the block was not freed: a new record lives elsewhere
        print("same" if int(v) == addr else "other")
        v.disown()
    """)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0] == "_zelox: memory leak of type 'zelox_cap_cfg_t *': no destructor found."
    assert lines[1] == "other"


def test_owned_instance_freed_once_on_death(z, proxy):
    # registered class frees through delete_dev_t; under ASan a second free would abort
    d = proxy["dev_t"]()
    z.dev_t_serial_set(d, b"x")
    assert d.thisown
    del d
    gc.collect()
    # explicit delete, then death: freed once
    d = proxy["dev_t"]()
    z.delete_dev_t(d)
    assert not d.thisown
    del d
    gc.collect()


def test_python_destructor_gets_fresh_non_owned_object(subpy):
    r = subpy("""
        import _zelox as z
        seen = []
        class C:
            __swig_destroy__ = staticmethod(lambda o: seen.append((int(o), o.own())))
        z.frame_info_t_swigregister(C)
        p = z.new_frame_info_t()
        addr = int(p)
        del p
        print(seen == [(addr, False)])
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "True"


def test_destructor_that_raises_is_reported_and_dropped(subpy):
    r = subpy("""
        import _zelox as z
        class C:
            def __swig_destroy__(o):
                raise ValueError("boom")
            __swig_destroy__ = staticmethod(__swig_destroy__)
        z.frame_info_t_swigregister(C)
        p = z.new_frame_info_t()
        del p
        print("alive")
    """)
    assert r.returncode == 0
    assert "alive" in r.stdout and "ValueError: boom" in r.stderr


def test_registered_results_are_instances_without_init(z, proxy):
    inits = []
    cls = proxy["dev_ver_u"]
    orig = cls.__init__
    cls.__init__ = lambda self: inits.append(1)
    try:
        dev = z.new_dev_t()
        v = z.dev_t_version_get(dev)
        assert type(v) is cls and inits == []
        assert z.new_dev_ver_u().__class__.__name__ == "ZxPointer"   # constructors stay bare
    finally:
        cls.__init__ = orig
        z.delete_dev_t(dev)


def test_swiginit_attaches_then_appends(z):
    h = Holder()
    z.dev_t_swiginit(h, 17)                  # no record yet: anything is stored as "this"
    assert h.this == 17
    h2 = Holder()
    rec = z.new_dev_t()
    z.dev_t_swiginit(h2, rec)
    assert h2.this is rec
    extra = z.new_frame_info_t()
    z.dev_t_swiginit(h2, extra)              # already holds one: appended
    assert rec.next() is extra
    with pytest.raises(TypeError):
        z.dev_t_swiginit(h2, 17)
    assert rec.next() is extra
    z.delete_dev_t(rec)
    z.delete_frame_info_t(extra)


def test_delete_rules(z):
    assert z.delete_dev_t(None) is None
    with pytest.raises(TypeError, match=r"^in method 'delete_dev_t', argument 1 of type 'zelox_dev_t \*'$"):
        z.delete_dev_t(z.new_frame_info_t())
    # a view acquired by hand is never freed (the module did not allocate it)
    d = z.new_dev_t()
    v = z.dev_t_if_info_get(d)
    v = v.this if hasattr(v, "this") else v
    v.acquire()
    z.delete_dev_if_info_t(v)
    assert v.own() is False
    z.dev_t_serial_set(d, b"still here")
    assert z.dev_t_serial_get(d) == b"still here"
    z.delete_dev_t(d)


def test_view_keeps_its_record_alive(z):
    d = z.new_dev_t()
    z.dev_t_dev_id_set(d, 2 ** 64 - 1)
    v = z.dev_t_version_get(d)
    ver = z.dev_ver_u_ver_get(v)
    del d, v
    gc.collect()
    z.dev_ver_u_ver_sw_ver_set(ver, 7)          # the handle is still alive behind the view
    assert z.dev_ver_u_ver_sw_ver_get(ver) == 7


def test_second_import_accepts_records_of_the_first(subpy):
    r = subpy("""
        import sys
        import _zelox as a
        rec = a.new_dev_t()
        del sys.modules["_zelox"]
        import _zelox as b
        b.dev_t_serial_set(rec, b"xy")
        print(b.dev_t_serial_get(rec), b.ZQ_NAME)
        rec.disown()
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "b'xy' b'ZELOX'"


def test_record_and_views_are_refused_after_delete(z):
    d = z.new_dev_t()
    v = z.dev_t_version_get(d)
    arr = z.new_zq_u8_p(4)
    elem = z.zq_u8_p_cast(arr)
    view = z.zq_u8_p_frompointer(elem)
    z.delete_dev_t(d)
    z.delete_zq_u8_p(arr)
    # no read of freed memory: each is refused like a record of the wrong type
    for call in (lambda: z.dev_t_serial_get(d), lambda: z.dev_ver_u_version_get(v),
                 lambda: z.zq_u8_p___getitem__(arr, 0), lambda: z.zq_u8_p___getitem__(view, 0),
                 lambda: z.zq_u8_p_frompointer(elem), lambda: z.dev_t_user_data0_set(z.new_dev_t(), d)):
        with pytest.raises(TypeError, match="argument [12] of type"):
            call()
    assert z.delete_dev_t(d) is None and z.delete_zq_u8_p(arr) is None   # a second delete frees nothing


FREED_RECORDS = """
import ctypes
import _zelox as z
import record_model as rm
import zxproxy
from stale_walk import ATTEMPTS, Fail, land, reachable, refused_uses

P = zxproxy.register_all()
seen, failures = set(), []


def check(name, make, walk, size):
    # The allocator may have handed the freed memory to something that
    # keeps it: the record is made, freed and landed on again then.
    for _ in range(ATTEMPTS):
        obj = make()
        objs, addr, kept = walk(obj), int(obj), []
        getattr(z, "delete_" + name)(obj)
        new = land(addr, make, kept)
        if new is not None:
            refused_uses(z, P, objs, {"record"}, addr, size)
            return
    raise Fail("landing: no new record landed at a freed address in %d attempts" % ATTEMPTS)


for name, (_, model, _) in rm.RECORDS.items():
    try:
        check(name, getattr(z, "new_" + name), lambda obj: reachable(z, obj, name, name, "record", seen),
              ctypes.sizeof(model))
    except Fail as e:
        failures.append("%s: %s" % (name, e))
for arr in zxproxy.ARRAYS:
    def walk(obj):
        p = getattr(z, arr + "_cast")(obj)
        return [(arr, obj, "array", arr, "record"), (arr + "_cast", p, "pointer", arr, "record"),
                (arr + "_frompointer", getattr(z, arr + "_frompointer")(p), "array", arr, "record")]
    try:
        check(arr, lambda: getattr(z, "new_" + arr)(4), walk, 4)   # the first element at least
    except Fail as e:
        failures.append("%s: %s" % (arr, e))
views = {(m.cls, m.name) for m in rm.ALL_MEMBERS if m.kind in ("rec", "nested", "earr")}
print(failures or sorted(views - seen) or "done")
"""


def test_every_view_of_a_freed_record_is_refused_once_a_new_record_lands_there(subpy):
    """Every record class and typed array, with every view and element
    pointer reachable from it (walked from the table of classes) and a typed
    array over each element pointer: once the record is deleted and a new
    one of its class lands at its address, each is refused for a read and a
    write, and the new record is left as it was. Record allocations are
    callocs, which glibc's per-thread cache never serves: it is turned off."""
    from stale_walk import reusing_allocator
    p = subpy(FREED_RECORDS, env_extra=reusing_allocator("glibc.malloc.tcache_count=0"))
    assert (p.returncode, p.stdout, p.stderr) == (0, "done\n", ""), p.stdout + p.stderr


def test_destructor_that_keeps_the_object_resurrects_it(subpy):
    # a one-argument built-in destructor gets the dying object itself; one
    # that keeps it (list.append) must not be left with a freed object
    r = subpy("""
        import gc
        import _zelox as z
        kept = []
        class C:
            __swig_destroy__ = kept.append
        z.frame_info_t_swigregister(C)
        p = z.new_frame_info_t()
        z.frame_info_t_width_set(p, 77)
        addr = int(p)
        del p
        gc.collect()
        q = kept[0]
        print(int(q) == addr, q.own(), z.frame_info_t_width_get(q))
        kept.clear()
        del q
        gc.collect()
        print("done")
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["True", "True", "77", "done"]


def test_owned_objects_in_a_cycle_are_collected_and_their_destructor_runs(subpy):
    r = subpy("""
        import gc
        import _zelox as z
        freed = []
        def destroy(o):
            freed.append(int(o))
            z.delete_frame_info_t(o)
        class C:
            __swig_destroy__ = staticmethod(destroy)
        z.frame_info_t_swigregister(C)
        a, b = z.new_frame_info_t(), z.new_frame_info_t()
        a.append(b); b.append(a)
        addrs = sorted([int(a), int(b)])
        del a, b
        gc.collect()
        print(sorted(freed) == addrs)
        # with the module's own delete_ as destructor the records are freed
        class D:
            __swig_destroy__ = z.delete_frame_info_t
        z.frame_info_t_swigregister(D)
        a, b = z.new_frame_info_t(), z.new_frame_info_t()
        a.append(b); b.append(a)
        del a, b
        gc.collect()
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "True"


class Freeing:
    """A value whose conversion runs Python code that frees a record first:
    as an integer (`__index__`) or as a holder of a record ("this")."""

    def __init__(self, free, this=None):
        self.free, self._this = free, this

    def __index__(self):
        self.free()
        return 1

    @property
    def this(self):
        self.free()
        return self._this


def test_record_freed_while_later_arguments_convert_is_refused(z):
    # The record argument converted first must not be written or passed to the
    # library once the value's conversion has freed it (use after free); a
    # device handle says that its device is closed.
    def cases():
        d = z.new_dev_t()
        yield d, lambda: z.dev_t_init_flag_set(d, Freeing(lambda: z.delete_dev_t(d))), \
            "dev_t_init_flag_set', argument 1 of type 'zelox_dev_t *': the device is closed"
        d = z.new_dev_t()
        src = z.new_dev_ver_u()
        yield d, lambda: z.dev_t_version_set(d, Freeing(lambda: z.delete_dev_t(d), src)), \
            "dev_t_version_set', argument 1 of type 'zelox_dev_t *': the device is closed"
        d = z.new_dev_t()
        yield d, lambda: z.dev_t_user_data0_set(d, Freeing(lambda: z.delete_dev_t(d), src)), \
            "dev_t_user_data0_set', argument 1 of type 'zelox_dev_t *': the device is closed"
        a = z.new_zq_u8_p(4)
        yield a, lambda: z.zq_u8_p___setitem__(a, 0, Freeing(lambda: z.delete_zq_u8_p(a))), \
            "zq_u8_p___setitem__', argument 1 of type 'zq_u8_p *'"
        d = z.new_dev_t()
        yield d, lambda: z.data_upload(d, Freeing(lambda: z.delete_dev_t(d)), b"/nonexistent"), \
            "data_upload', argument 1 of type 'zelox_dev_t *': the device is closed"

    for rec, call, text in cases():
        with pytest.raises(TypeError, match="^in method '" + re.escape(text) + "$"):
            call()
        assert rec.own() is False          # it was freed by the value's conversion, once
    # the source whose address would have been stored keeps its ownership
    d, src = z.new_dev_t(), z.new_dev_ver_u()
    with pytest.raises(TypeError):
        z.dev_t_user_data0_set(d, Freeing(lambda: z.delete_dev_t(d), src))
    assert src.own() is True
    z.delete_dev_ver_u(src)


def test_registered_class_that_cannot_make_instances(subpy):
    # a registered class without an allocation step: results raise, never crash
    r = subpy("""
        import _zelox as z
        z.dev_ver_u_swigregister(type(iter([])))
        d = z.new_dev_t()
        try:
            z.dev_t_version_get(d)
        except TypeError as e:
            print(e)
        z.delete_dev_t(d)
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "cannot create 'list_iterator' instances"


def test_long_successor_chain_is_released(subpy):
    # releasing a chain of appended objects must not take one C frame per object
    r = subpy("""
        import _zelox as z
        class A:
            __swig_destroy__ = z.delete_zq_u8_p
        z.zq_u8_p_swigregister(A)          # each owning object frees its block as it goes
        head = cur = z.new_zq_u8_p(1)
        for _ in range(1000000):
            n = z.new_zq_u8_p(1)
            cur.append(n)
            cur = n
        del cur
        del head
        print("released")
    """)
    assert r.returncode == 0, r.stderr[-2000:]
    assert r.stdout.strip() == "released"


def test_swiginit_on_a_class_sets_its_attribute(z):
    class K:
        pass
    K.__dict__          # noqa: B018  the attribute caches know K without "this"
    assert not hasattr(K, "this")
    rec = z.new_dev_t()
    z.dev_t_swiginit(K, rec)
    assert K.this is rec
    # a built-in type is left as it is
    with pytest.raises(TypeError):
        z.dev_t_swiginit(int, rec)
    assert "this" not in int.__dict__
    z.delete_dev_t(rec)
