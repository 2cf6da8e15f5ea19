"""Objects that point into memory they do not own, walked from the table of
record classes (record_model): a record's views (records held by value,
nested parts, arrays' element pointers), its typed pointers, and a typed
array over each element pointer; how each is used for a read and a write;
and the landing of a new allocation at a freed address. Shared by the tests
of freed records (test_pointer_objects) and of freed device and library
memory (sim/test_stale_objects)."""
import ctypes
import os

import record_model as rm

ROUNDS = 200                 # allocations tried for a landing
ATTEMPTS = 10                # frees of new memory, each followed by a landing
ARRAY_OF = {"uint16_t": "zq_u16_p", "float": "zq_f32_p", "uint32_t": "zq_u32_p"}
SCALAR_KINDS = set(rm.SCALARS) | {"enum"}


def reachable(z, obj, cls, path, owner, seen=None):
    """(path, object, form, class or array, owner) of obj (a record of class
    cls) and of every object reachable from it through the getters that
    return views (records held by value, nested parts, arrays' element
    pointers) and typed pointers, each element pointer with the typed array
    over it. A typed pointer's memory is not the record's: its owner is
    "pointee". The members walked are added to `seen` (when given)."""
    out = [(path, obj, "record", cls, owner)]
    for m in rm.RECORDS[cls][2]:
        if m.kind in ("rec", "nested", "earr", "tptr") and seen is not None:
            seen.add((cls, m.name))
        if m.kind in ("rec", "nested"):
            out += reachable(z, getattr(z, m.get)(obj), m.sub, path + "." + m.name, owner, seen)
        elif m.kind in ("earr", "tptr"):
            p = getattr(z, m.get)(obj)
            if p is None:
                continue
            arr = ARRAY_OF[m.elem if m.kind == "earr" else "uint32_t"]
            where = owner if m.kind == "earr" else "pointee"
            out += [(path + "." + m.name, p, "pointer", arr, where),
                    (path + "." + m.name + "[]", getattr(z, arr + "_frompointer")(p), "array", arr, where)]
    return out


def write_member(cls):
    """The member a write goes to, and a value for it."""
    ms = [m for m in rm.RECORDS[cls][2] if m.settable]
    for kinds, value in ((SCALAR_KINDS, None), ({"chars"}, b"x"), ({"u8arr"}, None), ({"rec", "earr", "u32arr"}, None),
                         ({"voidp"}, None)):
        for m in ms:
            if m.kind in kinds:
                if m.kind == "u8arr":
                    value = bytes(m.n)
                elif m.kind in SCALAR_KINDS:
                    value = {"bool": True, "float": 1.0}.get(m.kind, 1)
                return m, value
    raise AssertionError("no settable member in " + cls)


def uses(z, P, form, cls, obj):
    """(function, call) pairs: a read and a write of obj, and for an element
    pointer the typed array made over it."""
    if form == "record":
        r = rm.RECORDS[cls][2][0]
        w, value = write_member(cls)
        if w.kind == "rec":
            value = P[w.sub]()
        elif w.kind in ("earr", "u32arr"):  # copied from an element pointer of a new array
            arr = ARRAY_OF[w.elem]
            value = getattr(z, arr + "_cast")(getattr(z, "new_" + arr)(w.n))
        return [(r.get, lambda: getattr(z, r.get)(obj)), (w.set, lambda: getattr(z, w.set)(obj, value))]
    if form == "pointer":
        return [(cls + "_frompointer", lambda: getattr(z, cls + "_frompointer")(obj))]
    return [(cls + "___getitem__", lambda: getattr(z, cls + "___getitem__")(obj, 0)),
            (cls + "___setitem__", lambda: getattr(z, cls + "___setitem__")(obj, 0, 1)),
            (cls + "_cast", lambda: getattr(z, cls + "_cast")(obj))]


class Fail(Exception):
    pass


def land(addr, make, keep):
    """Makes new allocations until one lands at addr; the others are kept
    (keep) so that they are not handed out again. The one that landed (hold
    it while the address is used), or None."""
    for _ in range(ROUNDS):
        new = make()
        if new is not None and int(new.this if hasattr(new, "this") else new) == addr:
            return new
        keep.append(new)
    return None



def refused_uses(z, P, objs, freed, addr, size):
    """Uses every object of objs (from reachable) for a read and a write,
    once a new allocation of size bytes landed at addr: those whose owner is
    in freed must each be refused with TypeError and the argument's text,
    the others read as before. Raises Fail naming each stale object that was
    accepted (or refused otherwise) and a change of the new allocation.
    Returns the (form, class) pairs of the stale objects used."""
    before = ctypes.string_at(addr, size)
    covered, wrong = set(), []
    for path, obj, form, cls, owner in objs:
        for fn, use in uses(z, P, form, cls, obj):
            if owner not in freed:
                if not fn.endswith(("_set", "___setitem__")):
                    use()                      # memory still alive: read as before
                continue
            covered.add((form, cls))
            try:
                use()
            except TypeError as e:
                if not str(e).startswith("in method '%s', argument 1 of type '" % fn):
                    wrong.append("%s refused by %s with %r" % (path, fn, str(e)))
            else:
                wrong.append("%s accepted by %s" % (path, fn))
    if wrong:
        raise Fail("stale objects: " + "; ".join(wrong))
    if ctypes.string_at(addr, size) != before:
        raise Fail("the new allocation at the freed address was changed")
    return covered


def reusing_allocator(tunables=""):
    """The environment of a program whose allocator hands freed memory out
    again at once: the sanitizer's quarantines off (the global one and each
    thread's, which would otherwise hold back a megabyte of frees, so that
    a landing would depend on how much the program freed meanwhile), and
    glibc's tunables as given."""
    asan = ":".join(o for o in (os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=0",
                                "thread_local_quarantine_size_kb=0") if o)
    return {"GLIBC_TUNABLES": tunables, "ASAN_OPTIONS": asan}
