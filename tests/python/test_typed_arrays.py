"""The ten typed arrays: element values per class, indexes, cast and
frompointer, ownership; element memory checked with ctypes and NumPy."""
import ctypes
import gc
import math

import numpy as np
import pytest

LONG_TEXT = "Python int too large to convert to C long"

# class, NumPy dtype of the memory, element C type of the texts,
# stored -> read-back cases, refused values (exception, module text or not)
VALUES = [
    ("zq_u8_p", np.uint8, "uint8_t", [(300, 44), (-1, 255), (255, 255), (np.int64(7), 7), (True, 1)],
     [("x", TypeError, False), (2 ** 40, OverflowError, False), (1.5, TypeError, False)]),
    ("zq_u16_p", np.uint16, "uint16_t", [(65536 + 5, 5), (-1, 65535), (np.uint16(9), 9)],
     [(2 ** 31, OverflowError, False)]),
    ("zq_u32_p", np.uint32, "uint32_t", [(-1, -1), (2 ** 31 - 1, 2 ** 31 - 1), (-2 ** 31, -2 ** 31),
                                         (np.int32(-2), -2)],
     [(2 ** 31, OverflowError, False), (2 ** 32 - 1, OverflowError, False)]),
    ("zq_u64_p", np.uint64, "uint64_t", [(2 ** 64 - 1, 2 ** 64 - 1), (2 ** 63, 2 ** 63)],
     [(-1, OverflowError, True), (2 ** 64, OverflowError, True), (np.uint64(1), TypeError, True),
      (1.0, TypeError, True)]),
    ("zq_i8_p", np.int8, "int8_t", [(127, 127), (-128, -128)],
     [(128, OverflowError, True), (-129, OverflowError, True), (np.int8(1), TypeError, True)]),
    ("zq_i16_p", np.int16, "int16_t", [(-32768, -32768), (32767, 32767)],
     [(32768, OverflowError, True), ("1", TypeError, True)]),
    ("zq_i32_p", np.int32, "int32_t", [(-2 ** 31, -2 ** 31), (2 ** 31 - 1, 2 ** 31 - 1)],
     [(2 ** 31, OverflowError, True), (1.0, TypeError, True)]),
    ("zq_i64_p", np.int64, "int64_t", [(-2 ** 63, -2 ** 63), (2 ** 63 - 1, 2 ** 63 - 1)],
     [(2 ** 63, OverflowError, True), (np.int64(1), TypeError, True)]),
    ("zq_f32_p", np.float32, "float", [(0.1, 0.10000000149011612), (math.inf, math.inf), (3, 3.0),
                                       (-3.4028234663852886e38, -3.4028234663852886e38)],
     [(1e39, OverflowError, True), ("x", TypeError, True), (2 ** 1024, TypeError, True),
      (np.float32(1), TypeError, True)]),
    ("zq_f64_p", np.float64, "double", [(0.1, 0.1), (1e300, 1e300), (-math.inf, -math.inf), (2 ** 53, 2.0 ** 53)],
     [("x", TypeError, True), (2 ** 1024, TypeError, True)]),
]


def memory(arr, n, dtype):
    return np.frombuffer(ctypes.string_at(int(arr), n * np.dtype(dtype).itemsize), dtype=dtype)


@pytest.mark.parametrize("cls,dtype,ctext,ok,bad", VALUES, ids=[v[0] for v in VALUES])
def test_element_values(z, cls, dtype, ctext, ok, bad):
    new, get, set_ = (getattr(z, n % cls) for n in ("new_%s", "%s___getitem__", "%s___setitem__"))
    arr = new(len(ok))
    assert arr.own() is True
    assert [get(arr, i) for i in range(len(ok))] == [0] * len(ok)
    for i, (value, want) in enumerate(ok):
        set_(arr, i, value)
        got = get(arr, i)
        assert got == want and type(got) is type(want), (value, got)
    # the memory holds the C values (independent reading through NumPy)
    mem = memory(arr, len(ok), dtype)
    for i, (_, want) in enumerate(ok):
        expect = np.array(want).astype(np.int64).astype(dtype) if isinstance(want, int) and want < 0 \
            else np.array(want, dtype=dtype)
        assert mem[i] == expect or (math.isnan(mem[i]) and math.isnan(expect))
    for value, err, with_text in bad:
        before = get(arr, 0)
        with pytest.raises(err) as e:
            set_(arr, 0, value)
        if with_text:
            assert str(e.value) == "in method '%s___setitem__', argument 3 of type '%s'" % (cls, ctext)
        else:
            assert "in method" not in str(e.value)
            if err is OverflowError:
                assert str(e.value) == LONG_TEXT
        assert get(arr, 0) == before
    getattr(z, "delete_" + cls)(arr)


@pytest.mark.parametrize("cls", [v[0] for v in VALUES])
def test_indexes_and_counts(z, cls):
    new, get, set_ = (getattr(z, n % cls) for n in ("new_%s", "%s___getitem__", "%s___setitem__"))
    arr = new(3)
    set_(arr, 1, 1)
    assert get(arr, True) == 1                  # True reads element 1
    for fn, name, args in ((get, "%s___getitem__", ()), (set_, "%s___setitem__", (0,))):
        text = "in method '%s', argument 2 of type 'size_t'" % (name % cls)
        for idx, err in ((-1, OverflowError), (2 ** 64, OverflowError), (1.0, TypeError), (None, TypeError),
                         (np.int64(0), TypeError), (3, IndexError), (2 ** 63, IndexError)):
            with pytest.raises(err) as e:
                fn(arr, idx, *args)
            assert str(e.value) == text
    new_text = "in method 'new_%s', argument 1 of type 'size_t'" % cls
    with pytest.raises(OverflowError, match="^%s$" % new_text.replace("(", r"\(")):
        new(-1)
    with pytest.raises(TypeError, match="^%s$" % new_text):
        new(2.0)
    empty = new(0)
    assert empty is not None
    with pytest.raises(IndexError):
        get(empty, 0)                           # no element of an empty array can be read
    assert new(2 ** 62) is None                 # cannot be allocated: no exception
    for a in (arr, empty):
        getattr(z, "delete_" + cls)(a)


def test_array_argument_must_be_of_the_class(z):
    u8 = z.new_zq_u8_p(2)
    cast = z.zq_u8_p_cast(u8)
    for fn in ("zq_u8_p___getitem__", "zq_u8_p_cast", "delete_zq_u8_p"):
        for bad in (z.new_zq_u16_p(1), cast, object()):
            args = (bad, 0) if fn.endswith("__") else (bad,)
            with pytest.raises(TypeError, match=r"^in method '%s', argument 1 of type 'zq_u8_p \*'$" % fn):
                getattr(z, fn)(*args)
    assert z.zq_u8_p_cast(None) is None and z.zq_u8_p_frompointer(None) is None
    assert z.delete_zq_u8_p(None) is None
    with pytest.raises(TypeError, match=r"^in method 'zq_u8_p___getitem__', argument 1 of type 'zq_u8_p \*'$"):
        z.zq_u8_p___getitem__(None, 0)
    for cls, ptr in (("zq_f64_p", "double *"), ("zq_i32_p", "int32_t *"), ("zq_u16_p", "uint16_t *")):
        with pytest.raises(TypeError, match=r"^in method '%s_frompointer', argument 1 of type '%s'$"
                           % (cls, ptr.replace("*", r"\*"))):
            getattr(z, cls + "_frompointer")(u8)
    z.delete_zq_u8_p(u8)


def test_cast_and_frompointer_share_memory(z):
    arr = z.new_zq_u8_p(4)
    z.zq_u8_p___setitem__(arr, 2, 9)
    elem = z.zq_u8_p_cast(arr)
    assert int(elem) == int(arr) and elem.own() is False and "'uint8_t *'" in repr(elem)
    view = z.zq_u8_p_frompointer(elem)
    view = view.this if hasattr(view, "this") else view
    assert int(view) == int(arr) and view.own() is False
    z.zq_u8_p___setitem__(view, 3, 7)
    assert z.zq_u8_p___getitem__(arr, 3) == 7 and z.zq_u8_p___getitem__(view, 2) == 9
    with pytest.raises(IndexError):
        z.zq_u8_p___getitem__(view, 4)          # the view knows the array's count
    # float arrays are their own element pointers
    f = z.new_zq_f32_p(2)
    fv = z.zq_f32_p_frompointer(f)
    fv = fv.this if hasattr(fv, "this") else fv
    assert int(fv) == int(f)
    # a view keeps its array alive; deleting the view frees nothing
    del arr, elem
    gc.collect()
    assert z.zq_u8_p___getitem__(view, 3) == 7
    z.delete_zq_u8_p(view)
    assert z.zq_u8_p___getitem__(view, 2) == 9
    z.delete_zq_f32_p(f)


def test_delete_then_death_frees_once_and_views_of_records(z):
    arr = z.new_zq_u16_p(4)
    z.delete_zq_u16_p(arr)
    assert arr.own() is False
    del arr                                     # nothing freed twice (ASan would report it)
    ver = z.new_dev_ver_u()
    elems = z.dev_ver_u_version_get(ver)        # 'uint16_t *' view of the member, 4 elements
    view = z.zq_u16_p_frompointer(elems)
    z.zq_u16_p___setitem__(view, 3, 4464)
    assert ctypes.string_at(int(ver) + 6, 2) == (4464).to_bytes(2, "little")
    with pytest.raises(IndexError):
        z.zq_u16_p___setitem__(view, 4, 1)      # past the member
    z.delete_dev_ver_u(ver)


def test_cast_of_int_array_is_an_int_pointer_argument(z, tmp_path):
    w = z.new_zq_i32_p(1)
    with pytest.raises(TypeError, match=r"^in method 'frame_load_distance', argument 4 of type 'int \*'$"):
        z.frame_load_distance(-1, 4, w, None)  # the array itself is refused
    res = z.frame_load_distance(-1, 4, z.zq_i32_p_cast(w), None)
    assert res[0] == 0 and res[1].dtype == np.float32 and res[1].shape == (4,)
    assert list(res[1]) == [0, 0, 0, 0]         # a failed call gives no unwritten memory
    z.delete_zq_i32_p(w)
