"""Every record class and every member accessor of the module, driven by the
member table of record_model.py: the functions each class has, zeroed
records of the documented size, and per member the zero value, a round trip
whose bytes are read back at the member's documented offset (nothing else of
the record changes), the argument-1 and argument-2 error texts and a None
record. Conversions by C type in depth are test_conversions.py's."""
import ctypes
import struct

import pytest

from record_model import ALL_MEMBERS, RECORDS

WRONG = "zq_u8_p"  # an object no record argument accepts


def bare(o):
    return o.this if hasattr(o, "this") else o


def record_bytes(obj, cls):
    return ctypes.string_at(int(bare(obj)), ctypes.sizeof(RECORDS[cls][1]))


def arg_text(fn, pos, ctext):
    return "in method '%s', argument %d of type '%s'" % (fn, pos, ctext)


def class_functions(cls):
    _, _, members = RECORDS[cls]
    want = {"new_" + cls, "delete_" + cls, cls + "_swigregister", cls + "_swiginit"}
    return want | {m.get for m in members} | {m.set for m in members if m.settable}


FUNCTIONS = {c: class_functions(c) for c in RECORDS}
MODULE_FUNCTIONS = {"cap_config_get", "cap_config_set"}  # module functions named like accessors


@pytest.mark.parametrize("cls", list(RECORDS))
def test_class_functions_and_zeroed_record(z, proxy, cls):
    text, model, members = RECORDS[cls]
    others = set().union(*(f for c, f in FUNCTIONS.items() if c != cls))
    have = {n for n in dir(z) if n not in others and n not in MODULE_FUNCTIONS and (
        n in ("new_" + cls, "delete_" + cls) or
        n.startswith(cls + "_") and n.endswith(("_get", "_set", "_swigregister", "_swiginit")))}
    assert have == FUNCTIONS[cls]
    rec = getattr(z, "new_" + cls)()
    assert type(rec).__name__ == "ZxPointer" and rec.own() is True  # bare, even when registered
    assert record_bytes(rec, cls) == bytes(ctypes.sizeof(model))  # zeroed, and that many bytes are there
    assert getattr(z, "delete_" + cls)(rec) is None and rec.own() is False


def zero_value(m):
    if m.kind in ("uint8_t", "uint16_t", "uint32_t", "int16_t", "int", "enum", "uint64_t"):
        return 0
    return {"bool": False, "float": 0.0, "chars": b"", "u8arr": b"", "cstr": None, "voidp": None,
            "tptr": None, "callback": None}.get(m.kind)


PACK = {"uint8_t": "<B", "uint16_t": "<H", "uint32_t": "<i", "int16_t": "<h", "int": "<i", "enum": "<i",
        "uint64_t": "<Q", "bool": "<?", "float": "<f"}
ROUND_TRIP = {  # value set, value read back, value whose bytes are stored
    "uint8_t": (300, 44, 44), "uint16_t": (70000, 4464, 4464), "uint32_t": (-2, -2, -2),
    "int16_t": (-5, -5, -5), "int": (-7, -7, -7), "enum": (1234, 1234, 1234),
    "uint64_t": (2 ** 64 - 2, 2 ** 64 - 2, 2 ** 64 - 2), "bool": (True, True, True),
    "float": (0.1, 0.10000000149011612, 0.1),
}


def element_source(z, elem, n):
    """A typed array of n elements holding a pattern with no zero byte, its
    element pointer and the pattern's bytes."""
    code, arr = {"uint32_t": ("I", "zq_u32_p"), "uint16_t": ("H", "zq_u16_p"), "float": ("f", "zq_f32_p")}[elem]
    vals = [0xFFFFFFFF - i for i in range(n)] if code == "I" else \
        [0xFF00 + i + 1 for i in range(n)] if code == "H" else [i + 0.5 for i in range(n)]
    data = struct.pack("<%d%s" % (n, code), *vals)
    src = getattr(z, "new_" + arr)(n)
    ctypes.memmove(int(bare(src)), data, len(data))
    return src, getattr(z, arr + "_cast")(src), data, vals


def set_and_expect(z, m, rec):
    """Sets the member to a value of its kind; returns (expected getter result
    or a checker, expected bytes at the offset)."""
    setter, base = getattr(z, m.set), int(bare(rec))
    if m.kind in ROUND_TRIP:
        value, back, stored = ROUND_TRIP[m.kind]
        setter(rec, value)
        return back, struct.pack(PACK[m.kind], stored)[:m.size]
    if m.kind == "chars":
        value = b"x" * (m.n - 1)
        setter(rec, value)
        return value, value + b"\0"
    if m.kind == "u8arr":
        value = bytes((i % 255) + 1 for i in range(m.n))
        setter(rec, value + b"\0extra")
        return value, value
    if m.kind == "cstr":
        setter(rec, b"abc\0def")
        addr = ctypes.c_void_p.from_address(base + m.offset).value
        assert addr and ctypes.string_at(addr) == b"abc"
        return b"abc", struct.pack("<Q", addr)
    if m.kind in ("voidp", "tptr"):
        src = z.new_zq_u32_p(2)
        given = z.zq_u32_p_cast(src) if m.kind == "tptr" else src
        setter(rec, given)
        assert bare(given).own() is False  # ownership passed to the member
        bare(src).acquire()
        z.delete_zq_u32_p(src)
        return (lambda got: int(bare(got)) == int(bare(src))), struct.pack("<Q", int(bare(src)))
    if m.kind == "callback":
        setter(rec, None)  # a callback pointer object comes only from the library
        return None, bytes(8)
    if m.kind in ("u32arr", "earr"):
        src, elem, data, vals = element_source(z, m.elem, m.n)
        setter(rec, elem)
        getattr(z, "delete_" + {"uint32_t": "zq_u32_p", "uint16_t": "zq_u16_p", "float": "zq_f32_p"}[m.elem])(src)
        if m.kind == "u32arr":
            return vals, data
        return (lambda got: int(bare(got)) == base + m.offset), data
    if m.kind == "rec":
        src = getattr(z, "new_" + m.sub)()
        pattern = bytes((i * 7 + 1) % 251 + 1 for i in range(m.size))
        ctypes.memmove(int(bare(src)), pattern, m.size)
        setter(rec, src)
        ctypes.memmove(int(bare(src)), bytes(m.size), m.size)  # a copy: the source no longer matters
        getattr(z, "delete_" + m.sub)(src)
        return (lambda got: type(got).__name__ == m.sub and int(bare(got)) == base + m.offset), pattern
    raise AssertionError(m.kind)


@pytest.mark.parametrize("m", ALL_MEMBERS, ids=repr)
def test_member(z, proxy, m):
    cls = m.cls
    rec = getattr(z, "new_" + cls)()
    base, size = int(rec), ctypes.sizeof(RECORDS[cls][1])
    getter = getattr(z, m.get)
    text = RECORDS[cls][0]

    # zero after new_
    got = getter(rec)
    if m.kind in ("rec", "nested", "earr"):
        assert int(bare(got)) == base + m.offset and bare(got).own() is False
        if m.kind != "earr":
            assert type(got).__name__ == m.sub  # an instance of the registered class
    elif m.kind == "u32arr":
        assert got == [0] * m.n
    else:
        want = zero_value(m)
        assert got == want and type(got) is type(want)

    # argument 1: a record of another class, for the getter and the setter
    wrong = getattr(z, "new_" + WRONG)(1)
    with pytest.raises(TypeError) as e:
        getter(wrong)
    assert str(e.value) == arg_text(m.get, 1, text)
    if not m.settable:
        assert not hasattr(z, m.set)
        z.delete_zq_u8_p(wrong)
        getattr(z, "delete_" + cls)(rec)
        return
    setter = getattr(z, m.set)
    with pytest.raises(TypeError) as e:
        setter(wrong, 0)
    assert str(e.value) == arg_text(m.set, 1, text)
    z.delete_zq_u8_p(wrong)

    # round trip: read back, and only the member's own bytes changed
    want, stored = set_and_expect(z, m, rec)
    got = getter(rec)
    if callable(want):
        assert want(got), got
    else:
        assert got == want and type(got) is type(want)
    expect = bytearray(size)
    expect[m.offset:m.offset + len(stored)] = stored
    after = record_bytes(rec, cls)
    assert after == bytes(expect)
    if (cls, m.name) == ("dev_t", "handler"):
        # a set handler marks an open device (test_device_handle_safety); clear it
        ctypes.memmove(base, bytes(8), 8)
        after = record_bytes(rec, cls)

    # argument 2: a refused value leaves the member as it was
    bad = {"voidp": 5, "callback": lambda *a: None, "u32arr": 5, "earr": 5, "rec": 5,
           "tptr": z.new_zq_u8_p(1)}.get(m.kind, "x")
    with pytest.raises(TypeError) as e:
        setter(rec, bad)
    if m.kind in ("uint8_t", "uint16_t", "uint32_t"):
        assert not str(e.value).startswith("in method")  # the interpreter's own conversion error
    else:
        assert str(e.value) == arg_text(m.set, 2, m.ctext)
    if m.kind in ("u32arr", "earr"):
        with pytest.raises(ValueError) as e:
            setter(rec, None)
        assert str(e.value) == "invalid null reference in variable '%s' of type '%s'" % (m.name, m.ctext)
    assert record_bytes(rec, cls) == after

    # None as the record: views give None, scalar setters store nothing
    if m.kind in ("rec", "nested"):
        assert getter(None) is None
    else:
        with pytest.raises(TypeError) as e:
            getter(None)
        assert str(e.value) == arg_text(m.get, 1, text)
    if m.kind in ("chars", "cstr", "u8arr", "u32arr", "earr"):
        with pytest.raises(TypeError) as e:
            setter(None, b"")
        assert str(e.value) == arg_text(m.set, 1, text)
    elif m.kind == "rec":
        src = getattr(z, "new_" + m.sub)()
        assert setter(None, src) is None
        getattr(z, "delete_" + m.sub)(src)
    else:
        value = ROUND_TRIP.get(m.kind, (None,))[0]
        assert setter(None, value) is None
    assert record_bytes(rec, cls) == after
    getattr(z, "delete_" + cls)(rec)
