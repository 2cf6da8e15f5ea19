"""Conversions by C type: one table of cases per type, through member
setters (store and read back) and module-function arguments.

Platform decisions these cases pin down: integers are range-checked as a
32-bit C long with the interpreter's own OverflowError text, and a float
where an integer is expected is a TypeError (CPython 3.11's conversion)."""
import ctypes
import math
import os

import numpy as np
import pytest

LONG_TEXT = "Python int too large to convert to C long"
MISSING = object()


def member(z, cls, name):
    rec = getattr(z, "new_" + cls)()
    return rec, getattr(z, "%s_%s_get" % (cls, name)), getattr(z, "%s_%s_set" % (cls, name))


def check_cases(z, cls, name, cases):
    """cases: (value, expected read-back) or (value, exception class)."""
    rec, get, set_ = member(z, cls, name)
    for value, want in cases:
        before = get(rec)
        if isinstance(want, type) and issubclass(want, Exception):
            with pytest.raises(want) as e:
                set_(rec, value)
            assert get(rec) == before or (isinstance(before, float) and math.isnan(before))
            yield value, e.value
        else:
            assert set_(rec, value) is None
            got = get(rec)
            if isinstance(want, float) and math.isnan(want):
                assert math.isnan(got)
            else:
                assert got == want and type(got) is type(want), (value, got, want)
    getattr(z, "delete_" + cls)(rec)


NARROW = [
    # (class, member, cases)
    ("dev_t", "init_flag", [(255, 255), (256, 0), (300, 44), (-1, 255), (True, 1),
                            (np.int64(7), 7), (np.uint8(9), 9)]),
    ("dev_ver_u_ver", "hw_ver", [(70000, 4464), (-1, 65535), (65535, 65535)]),
    ("dev_if_info_eth", "cid", [(-1, -1), (2 ** 31 - 1, 2 ** 31 - 1), (-2 ** 31, -2 ** 31)]),
]


@pytest.mark.parametrize("cls,name,cases", NARROW, ids=[c[1] for c in NARROW])
def test_narrow_unsigned_members(z, cls, name, cases):
    list(check_cases(z, cls, name, cases))
    # refusals raise the interpreter's conversion error, with no module text
    refused = [(2 ** 31, OverflowError), (-2 ** 31 - 1, OverflowError), (2 ** 70, OverflowError),
               ("7", TypeError), (2.7, TypeError), (None, TypeError)]
    for value, err in check_cases(z, cls, name, refused):
        assert "in method" not in str(err)
        if isinstance(err, OverflowError):
            assert str(err) == LONG_TEXT


def test_uint32_member_bits(z):
    rec = z.new_dev_if_info_eth()
    z.dev_if_info_eth_cid_set(rec, -1)
    assert ctypes.string_at(int(rec) + 36, 4) == b"\xff\xff\xff\xff"
    z.dev_if_info_eth_token_set(rec, -2 ** 31)
    assert z.dev_if_info_eth_token_get(rec) == -2 ** 31
    assert ctypes.string_at(int(rec) + 32, 4) == b"\x00\x00\x00\x80"
    z.delete_dev_if_info_eth(rec)


CHECKED = [
    # (class, member, C type text, accepted cases, refused cases)
    ("frame_info_t", "temp0", "int16_t",
     [(-50, -50), (32767, 32767), (-32768, -32768), (True, 1)],
     [(32768, OverflowError), (-32769, OverflowError), (1.0, TypeError), ("1", TypeError),
      (np.int16(3), TypeError), (None, TypeError)]),
    ("use_case_info_t", "uid", "int",
     [(-1, -1), (2 ** 31 - 1, 2 ** 31 - 1), (False, 0)],
     [(2 ** 31, OverflowError), (-2 ** 31 - 1, OverflowError), (1.5, TypeError)]),
    ("dev_if_info_t", "type", "zelox_dev_if_e",
     [(1234, 1234), (99, 99), (-5, -5)],
     [(2 ** 31, OverflowError), (2 ** 40, OverflowError), (1.0, TypeError)]),
    ("dev_t", "dev_id", "uint64_t",
     [(2 ** 64 - 1, 2 ** 64 - 1), (0, 0), (2 ** 63, 2 ** 63)],
     [(-1, OverflowError), (2 ** 64, OverflowError), (1.0, TypeError), (np.uint64(1), TypeError)]),
    ("use_case_info_t", "is_calibrated", "bool",
     [(True, True), (False, False)],
     [(1, TypeError), (0, TypeError), (None, TypeError), (np.bool_(True), TypeError)]),
    ("len_param_t", "cx", "float",
     [(0.1, 0.10000000149011612), (3, 3.0), (-3.4028234663852886e38, -3.4028234663852886e38),
      (math.inf, math.inf), (-math.inf, -math.inf), (math.nan, math.nan), (np.float64(0.5), 0.5),
      (True, 1.0)],
     [(1e39, OverflowError), (-1e39, OverflowError), (2 ** 1024, TypeError), ("1", TypeError),
      (np.float32(0.5), TypeError), (None, TypeError)]),
]


@pytest.mark.parametrize("cls,name,text,ok,bad", CHECKED, ids=[c[2] for c in CHECKED])
def test_checked_members(z, cls, name, text, ok, bad):
    list(check_cases(z, cls, name, ok))
    for value, err in check_cases(z, cls, name, bad):
        assert str(err) == "in method '%s_%s_set', argument 2 of type '%s'" % (cls, name, text), value


def test_char_array_member(z):
    rec, get, set_ = member(z, "dev_t", "serial")
    text = "in method 'dev_t_serial_set', argument 2 of type 'char [32]'"
    assert get(rec) == b""
    set_(rec, b"A" * 31)
    assert get(rec) == b"A" * 31
    for bad in (b"B" * 32, "text", 5, bytearray(b"x")):
        with pytest.raises(TypeError) as e:
            set_(rec, bad)
        assert str(e.value) == text
        assert get(rec) == b"A" * 31
    set_(rec, b"ab\x00cd")                      # stored whole, read up to the zero
    assert get(rec) == b"ab" and ctypes.string_at(int(rec) + 120, 6) == b"ab\x00cd\x00"
    set_(rec, None)
    assert ctypes.string_at(int(rec) + 120, 32) == bytes(32)
    # a member filled with 32 non-zero bytes reads back exactly 32
    ctypes.memmove(int(rec) + 120, b"C" * 32, 32)
    ctypes.memmove(int(rec) + 152, b"\x01", 1)  # the member after it
    assert get(rec) == b"C" * 32
    z.delete_dev_t(rec)


def test_string_pointer_member(z):
    rec, get, set_ = member(z, "dev_t", "expath")
    assert get(rec) is None
    set_(rec, b"/tmp/x/")
    first = ctypes.c_void_p.from_address(int(rec) + 168).value
    assert get(rec) == b"/tmp/x/"
    set_(rec, b"a\x00b")
    assert get(rec) == b"a"
    set_(rec, None)
    assert get(rec) is None
    assert ctypes.string_at(first) == b"/tmp/x/"   # the earlier copy was not freed
    with pytest.raises(TypeError, match=r"^in method 'dev_t_expath_set', argument 2 of type 'char \*'$"):
        set_(rec, "str")
    z.delete_dev_t(rec)


def test_void_pointer_member_takes_any_object_and_clears_its_ownership(z):
    rec = z.new_dev_t()
    owner = z.new_frame_info_t()
    z.dev_t_user_data0_set(rec, owner)
    assert owner.own() is False
    got = z.dev_t_user_data0_get(rec)
    got = got.this if hasattr(got, "this") else got
    assert int(got) == int(owner) and "'void *'" in repr(got)
    z.dev_t_user_data0_set(rec, None)
    assert z.dev_t_user_data0_get(rec) is None
    other = z.new_frame_info_t()
    z.dev_t_user_data0_set(None, other)         # nothing stored: the object keeps its record
    assert other.own() is True
    z.delete_frame_info_t(other)
    for bad in (5, b"x", object()):
        with pytest.raises(TypeError, match=r"^in method 'dev_t_user_data0_set', argument 2 of type 'void \*'$"):
            z.dev_t_user_data0_set(rec, bad)
    z.delete_dev_t(rec)
    owner.acquire()
    z.delete_frame_info_t(owner)


def test_callback_member_accepts_only_its_own_pointer_type(z):
    a, b = z.new_cap_cfg_t(), z.new_cap_cfg_t()
    assert z.cap_cfg_t_on_error_get(a) is None
    fake = 0x1234
    ctypes.c_void_p.from_address(int(a) + 16).value = fake
    ptr = z.cap_cfg_t_on_error_get(a)
    assert int(ptr) == fake and ptr.own() is False
    z.cap_cfg_t_on_error_set(b, ptr)
    assert int(z.cap_cfg_t_on_error_get(b)) == fake
    ctypes.c_void_p.from_address(int(a) + 8).value = fake
    frdy = z.cap_cfg_t_on_frame_ready_get(a)        # a pointer of the other callback type
    for bad in (lambda *x: True, z.cap_start, frdy, 5):
        with pytest.raises(TypeError, match=r"^in method 'cap_cfg_t_on_error_set', argument 2 of type 'zelox_cap_err_f'$"):
            z.cap_cfg_t_on_error_set(b, bad)
    assert int(z.cap_cfg_t_on_error_get(b)) == fake
    ctypes.c_void_p.from_address(int(a) + 8).value = 0
    z.cap_cfg_t_on_error_set(b, None)
    assert z.cap_cfg_t_on_error_get(b) is None
    ctypes.c_void_p.from_address(int(a) + 16).value = 0
    z.delete_cap_cfg_t(a)
    z.delete_cap_cfg_t(b)


def test_uint8_array_member(z):
    rec, get, set_ = member(z, "dev_if_info_eth", "addr")
    set_(rec, b"\x01\x02\x00\x04" + b"\x05" * 12)
    assert get(rec) == b"\x01\x02"
    assert ctypes.string_at(int(rec), 16) == b"\x01\x02\x00\x04" + b"\x05" * 12
    set_(rec, b"Z" * 20)                        # the first 16 of a longer value
    assert get(rec) == b"Z" * 16                # and nothing of `reserved` after it
    for bad in (b"short", None, "Z" * 16):
        with pytest.raises(TypeError, match=r"argument 2 of type 'uint8_t \[16\]'"):
            set_(rec, bad)
    assert get(rec) == b"Z" * 16
    z.delete_dev_if_info_eth(rec)


def test_uint32_array_member(z):
    rec, get, set_ = member(z, "use_case_info_t", "mod_freqs")
    assert get(rec) == [0, 0, 0, 0]
    arr = z.new_zq_u32_p(4)
    for i, v in enumerate((1, -1, 2 ** 31 - 1, -2 ** 31)):
        z.zq_u32_p___setitem__(arr, i, v)
    set_(rec, z.zq_u32_p_cast(arr))
    assert get(rec) == [1, 2 ** 32 - 1, 2 ** 31 - 1, 2 ** 31]   # unsigned, unlike scalar members
    with pytest.raises(ValueError, match=r"^invalid null reference in variable 'mod_freqs' of type 'uint32_t \[4\]'$"):
        set_(rec, None)
    with pytest.raises(TypeError, match=r"^in method 'use_case_info_t_mod_freqs_set', argument 2 of type 'uint32_t \[4\]'$"):
        set_(rec, arr)                          # the array itself is not an element pointer
    # a source known to be shorter than the member is refused, nothing is read past it
    short = z.new_zq_u32_p(3)
    with pytest.raises(ValueError, match=r"argument 2 of type 'uint32_t \[4\]'"):
        set_(rec, z.zq_u32_p_cast(short))
    assert get(rec)[0] == 1
    for a in (arr, short):
        z.delete_zq_u32_p(a)
    z.delete_use_case_info_t(rec)


def test_embedded_record_member_copies(z):
    dev = z.new_dev_t()
    ver = z.new_dev_ver_u()
    ctypes.memmove(int(ver), bytes([1, 0, 2, 0, 3, 0, 4, 0]), 8)
    z.dev_t_version_set(dev, ver)
    ctypes.memmove(int(ver), bytes(8), 8)       # a copy, not a link
    v = z.dev_t_version_get(dev)
    v = v.this if hasattr(v, "this") else v
    assert ctypes.string_at(int(v), 8) == bytes([1, 0, 2, 0, 3, 0, 4, 0])
    for bad in (None, z.new_dev_if_info_t(), 5):
        with pytest.raises(TypeError, match=r"^in method 'dev_t_version_set', argument 2 of type 'zelox_dev_ver_u \*'$"):
            z.dev_t_version_set(dev, bad)
    z.delete_dev_t(dev)
    z.delete_dev_ver_u(ver)


def test_none_record(z):
    # scalar, pointer and embedded-record setters store nothing; others refuse
    assert z.dev_t_api_flag_set(None, 1) is None
    assert z.dev_t_dev_id_set(None, 1) is None
    assert z.dev_t_handler_set(None, None) is None
    with pytest.raises(OverflowError):
        z.dev_t_dev_id_set(None, -1)            # the value is still converted
    for fn, args in ((z.dev_t_serial_set, (None, b"x")), (z.dev_t_serial_get, (None,)),
                     (z.dev_t_api_flag_get, (None,)), (z.dev_t_expath_set, (None, None))):
        with pytest.raises(TypeError, match=r"argument 1 of type 'zelox_dev_t \*'$"):
            fn(*args)
    # view getters of a None record give None, never a view at a small address
    assert z.dev_t_version_get(None) is None
    assert z.dev_ver_u_ver_get(None) is None


def test_int_arguments_of_module_functions(z):
    assert z.cap_seek_frame(None, 0, True) == -1               # True is 1
    for value, err in ((2 ** 31, OverflowError), (-2 ** 31 - 1, OverflowError), (1.0, TypeError),
                       ("1", TypeError), (None, TypeError), (np.int32(1), TypeError)):
        with pytest.raises(err) as e:
            z.cap_seek_frame(None, value, 0)
        assert str(e.value) == "in method 'cap_seek_frame', argument 2 of type 'int'"
    with pytest.raises(TypeError, match=r"^in method 'cap_seek_frame', argument 3 of type 'int'$"):
        z.cap_seek_frame(None, 0, "x")
    with pytest.raises(TypeError, match=r"^in method 'cap_seek_frame', argument 1 of type 'zelox_dev_t \*'$"):
        z.cap_seek_frame(z.new_dev_ver_u(), 0, 0)
    with pytest.raises(OverflowError, match=r"^in method 'cmap_palette_set', argument 1 of type 'zelox_cmap_palette_e'$"):
        z.cmap_palette_set(2 ** 31)
    assert z.cmap_palette_set(64) is False
    with pytest.raises(OverflowError, match=r"argument 2 of type 'zelox_log_level_e'$"):
        z.log_cfg(5, 2 ** 31, 5)


def test_string_arguments(z, tmp_path):
    for bad in ("name", 5, bytearray(b"x")):
        with pytest.raises(TypeError, match=r"^in method 'file_open', argument 1 of type 'char const \*'$"):
            z.file_open(bad, b"wb")
    with pytest.raises(TypeError, match=r"^in method 'file_open', argument 2 of type 'char const \*'$"):
        z.file_open(os.fsencode(tmp_path / "a"), None)      # the library needs a mode
    assert z.file_open(os.fsencode(tmp_path / "missing" / "f"), b"rb") == -1
    # an embedded NUL ends the C string
    fd = z.file_open(os.fsencode(tmp_path / "abc") + b"\x00def", b"wb")
    assert fd >= 0
    z.file_close(fd)
    assert sorted(os.listdir(tmp_path)) == ["abc"]
    assert z.error_name(-9) == b"ZELOX_ERR_CAP_EOF" and isinstance(z.path_get(), bytes)


WBUF = "(uint8_t *frame_data, uint32_t frame_dlen)"


def test_buffer_arguments(z):
    info = z.new_frame_info_t()
    frame = z.new_frame_t()
    # writable buffers: bytearray, NumPy arrays, memoryviews pass; bytes and str do not
    for buf in (bytearray(16), np.zeros(16, np.uint8), memoryview(bytearray(16)), np.zeros((2, 2), np.float32)):
        assert z.cap_get_frame(None, buf, frame) == -1          # no device: the library's -1
        assert z.cap_snapshot(None, buf, None) is False
        assert z.cap_save_frame(None, buf, info) == -22
    for bad in (b"x" * 16, "x", None, 5, np.zeros(4)[::2]):
        with pytest.raises(TypeError) as e:
            z.cap_get_frame(None, bad, frame)
        assert str(e.value) == "in method 'cap_get_frame', argument 2 of type '%s'" % WBUF
    with pytest.raises(TypeError, match=r"^in method 'cap_save_frame', argument 2 of type "
                                        r"'\(const uint8_t \*frame_data, uint32_t frame_dlen\)'$"):
        z.cap_save_frame(None, b"\x00" * 4, info)
    # the parameter after a group continues after it: dev 1, buffer 2-3, frame 4
    with pytest.raises(TypeError, match=r"^in method 'cap_get_frame', argument 4 of type 'zelox_frame_t \*'$"):
        z.cap_get_frame(None, bytearray(4), info)
    with pytest.raises(TypeError, match=r"^in method 'cap_get_frames', argument 5 of type 'zelox_frame_t \*'$"):
        z.cap_get_frames(None, 1, bytearray(4), info)
    # the frame count is a uint32_t: the interpreter's conversion, no module text
    assert z.cap_get_frames(None, -1, bytearray(4), None) == -1
    with pytest.raises(TypeError) as e:
        z.cap_get_frames(None, "1", bytearray(4), None)
    assert "in method" not in str(e.value)
    with pytest.raises(OverflowError, match="^Python int too large to convert to C long$"):
        z.cap_get_frames(None, 2 ** 31, bytearray(4), None)
    # the information record is required where the library reads it without a test
    with pytest.raises(TypeError, match=r"^in method 'cap_save_frame', argument 4 of type 'zelox_frame_info_t const \*'$"):
        z.cap_save_frame(None, bytearray(4), None)
    z.delete_frame_info_t(info)
    z.delete_frame_t(frame)


def test_read_only_buffer_and_frame_getters(z):
    info = z.new_frame_info_t()
    for src in (b"\x01" * 32, bytearray(32), np.zeros(8, np.float32), memoryview(b"abcd")):
        n, out = z.frame_get_distance(None, 10, src, info)
        assert n == -1 and out.dtype == np.float32 and out.shape == (10,) and not out.any()
    n, out = z.frame_get_dist_u16(None, 3, b"", info)
    assert n == -1 and out.dtype == np.uint16
    for bad in ("str", 5, None):
        with pytest.raises(TypeError, match=r"^in method 'frame_get_gray', argument 4 of type "
                                            r"'\(uint8_t \*src, int src_len\)'$"):
            z.frame_get_gray(None, 10, bad, info)
    with pytest.raises(TypeError, match=r"^in method 'frame_get_gray', argument 6 of type 'zelox_frame_info_t const \*'$"):
        z.frame_get_gray(None, 10, b"", None)
    with pytest.raises(TypeError, match=r"^Int dimension expected\.  'float' given\.$"):
        z.frame_get_gray_u16(None, 1.0, b"", info)
    z.delete_frame_info_t(info)
