"""Frame files and PLY written by the library, read back with NumPy and with
a strict PLY parser written here from the PLY format itself."""
import ctypes as C
import os
import struct

import numpy as np
import pytest

LIB = C.CDLL(os.environ.get("ZELOX_LIB", "build/src/libzelox.so"))
LIB.zelox_file_open.argtypes = [C.c_char_p, C.c_char_p]
LIB.zelox_file_open.restype = C.c_int
LIB.zelox_file_close.argtypes = [C.c_int]
for name in ("zelox_frame_save_distance", "zelox_frame_save_gray"):
    f = getattr(LIB, name)
    f.argtypes = [C.c_int, C.c_int, C.POINTER(C.c_float), C.c_int, C.c_int, C.c_int]
    f.restype = C.c_bool
LIB.zelox_frame_save_raw.argtypes = [C.c_int, C.c_int, C.POINTER(C.c_uint16), C.c_int, C.c_int,
                                     C.c_int, C.c_int, C.c_char_p]
LIB.zelox_frame_save_raw.restype = C.c_bool
LIB.zelox_frame_save_ply.argtypes = [C.c_int, C.POINTER(C.c_float), C.c_int, C.c_int, C.c_bool]
LIB.zelox_frame_save_ply.restype = C.c_bool

F32P = C.POINTER(C.c_float)


def split_header(path):
    data = open(path, "rb").read()
    nl = data.index(b"\n")
    return data[:nl].decode("ascii"), nl + 1


def test_distance_gray_raw_read_by_numpy(tmp_path):
    rng = np.random.default_rng(7)
    dist = rng.uniform(0, 60, size=(2, 5, 4)).astype(np.float32)
    cases = [(0, "ZQ_DIST,F32,4,5", np.float32, dist),
             (1, "ZQ_DIST,U32,4,5", np.uint32, (dist * np.float32(1000)).astype(np.uint32)),
             (2, "ZQ_DIST,U16,4,5", np.uint16,
              (dist * np.float32(1000)).astype(np.int64).astype(np.uint16))]
    for fmt, header, dtype, expect in cases:
        p = str(tmp_path / f"d{fmt}.bin")
        fd = LIB.zelox_file_open(p.encode(), b"wb")
        for frame in dist:
            buf = np.ascontiguousarray(frame.ravel())
            assert LIB.zelox_frame_save_distance(fd, fmt, buf.ctypes.data_as(F32P), buf.size, 4, 5)
        LIB.zelox_file_close(fd)
        line, ofs = split_header(p)
        assert line == header
        got = np.fromfile(p, dtype=dtype, offset=ofs).reshape(2, 5, 4)
        np.testing.assert_array_equal(got, expect)

    gray = rng.uniform(0, 70000, size=20).astype(np.float32)
    for fmt, header, dtype in [(2, "ZQ_GRAY,U16,4,5", np.uint16), (3, "ZQ_GRAY,U8,4,5", np.uint8)]:
        p = str(tmp_path / f"g{fmt}.bin")
        fd = LIB.zelox_file_open(p.encode(), b"wb")
        assert LIB.zelox_frame_save_gray(fd, fmt, gray.ctypes.data_as(F32P), 20, 4, 5)
        LIB.zelox_file_close(fd)
        line, ofs = split_header(p)
        assert line == header
        np.testing.assert_array_equal(np.fromfile(p, dtype=dtype, offset=ofs),
                                      gray.astype(np.int64).astype(dtype))

    raw = rng.integers(0, 65536, size=3 * 2 * 4, dtype=np.uint16)
    for fmt, header, dtype in [(2, "ZQ_RAW,U16,3,2,4,dcs", np.uint16),
                               (1, "ZQ_RAW,U32,3,2,4,dcs", np.uint32)]:
        p = str(tmp_path / f"r{fmt}.bin")
        fd = LIB.zelox_file_open(p.encode(), b"wb")
        assert LIB.zelox_frame_save_raw(fd, fmt, raw.ctypes.data_as(C.POINTER(C.c_uint16)),
                                        raw.size, 3, 2, 4, b"dcs")
        LIB.zelox_file_close(fd)
        line, ofs = split_header(p)
        assert line == header
        np.testing.assert_array_equal(np.fromfile(p, dtype=dtype, offset=ofs), raw.astype(dtype))


def parse_ply(path):
    """Strict reader: header keywords, vertex count, property list, then
    exactly the body the header announces."""
    data = open(path, "rb").read()
    end = data.index(b"end_header\n") + len(b"end_header\n")
    lines = data[:end].decode("ascii").split("\n")[:-1]
    assert lines[0] == "ply"
    kind = lines[1].split()
    assert kind[0] == "format" and kind[2] == "1.0"
    el = lines[2].split()
    assert el[:2] == ["element", "vertex"]
    n = int(el[2])
    props = []
    for ln in lines[3:-1]:
        parts = ln.split()
        assert parts[0] == "property" and len(parts) == 3
        props.append((parts[1], parts[2]))
    assert lines[-1] == "end_header"
    names = [p[1] for p in props]
    assert names[:3] == ["x", "y", "z"]
    body = data[end:]
    sizes = {"float32": ("f", 4), "uint8": ("B", 1)}
    if kind[1] == "binary_little_endian":
        fmt = "<" + "".join(sizes[t][0] for t, _ in props)
        rec = struct.calcsize(fmt)
        assert len(body) == n * rec
        rows = [struct.unpack_from(fmt, body, i * rec) for i in range(n)]
    else:
        assert kind[1] == "ascii"
        text = body.decode("ascii").split("\n")
        assert text[-1] == "" and len(text) == n + 1
        rows = []
        for ln in text[:-1]:
            vals = ln.split(" ")
            assert len(vals) == len(props)
            rows.append(tuple(float(v) if t == "float32" else int(v)
                              for (t, _), v in zip(props, vals)))
    return names, rows


@pytest.mark.parametrize("binary", [False, True])
def test_ply_readable_by_strict_parser(tmp_path, binary):
    # XYZD: the fourth value is a packed 24-bit colour, red in the low byte.
    colour = 0x123456
    pts = np.array([[0.5, -1.25, 2.0, colour], [1.0, 2.0, 3.0, 0xABCDEF]], dtype=np.float32)
    p = str(tmp_path / "d.ply")
    fd = LIB.zelox_file_open(p.encode(), b"wb")
    assert LIB.zelox_frame_save_ply(fd, pts.ctypes.data_as(F32P), pts.size, 1, binary)
    LIB.zelox_file_close(fd)
    names, rows = parse_ply(p)
    assert names == ["x", "y", "z", "red", "green", "blue"]
    assert rows[0][:3] == (0.5, -1.25, 2.0)
    assert rows[0][3:] == (0x56, 0x34, 0x12)
    assert rows[1][3:] == (0xEF, 0xCD, 0xAB)

    xyz = np.arange(12, dtype=np.float32).reshape(4, 3) / 4
    p = str(tmp_path / "x.ply")
    fd = LIB.zelox_file_open(p.encode(), b"wb")
    assert LIB.zelox_frame_save_ply(fd, xyz.ctypes.data_as(F32P), xyz.size, 0, binary)
    LIB.zelox_file_close(fd)
    names, rows = parse_ply(p)
    assert names == ["x", "y", "z"]
    np.testing.assert_array_equal(np.array(rows, dtype=np.float32), xyz)


LIB.zelox_frame_load_raw.argtypes = [C.c_int, C.POINTER(C.c_uint16), C.c_int, C.POINTER(C.c_int),
                                     C.POINTER(C.c_int), C.POINTER(C.c_int), C.c_char_p, C.c_int]
LIB.zelox_frame_load_raw.restype = C.c_int
LIB.zelox_frame_load_distance.argtypes = [C.c_int, F32P, C.c_int, C.POINTER(C.c_int), C.POINTER(C.c_int)]
LIB.zelox_frame_load_distance.restype = C.c_int


@pytest.mark.parametrize("length", [255, 256, 257, 318])
def test_header_lines_at_their_limit_read_by_numpy(tmp_path, length):
    """A header line of up to 256 bytes, newline included, is read, and the
    frame is what NumPy reads after that line; a longer one is refused."""
    rng = np.random.default_rng(length)
    raw = rng.integers(0, 65536, size=6, dtype=np.uint16)
    line = b"ZQ_RAW,U16,2,3,1,"
    line += b"n" * (length - 1 - len(line)) + b"\n"
    assert len(line) == length
    p = str(tmp_path / "raw.bin")
    with open(p, "wb") as f:
        f.write(line + raw.tobytes())
    fd = LIB.zelox_file_open(p.encode(), b"rb")
    out = np.zeros(6, dtype=np.uint16)
    got = LIB.zelox_frame_load_raw(fd, out.ctypes.data_as(C.POINTER(C.c_uint16)), 6, None, None, None, None, 0)
    LIB.zelox_file_close(fd)
    if length <= 256:
        assert got == 6
        np.testing.assert_array_equal(out, np.fromfile(p, dtype=np.uint16, offset=length))
    else:
        assert got == 0

    dist = rng.uniform(0, 60, size=2).astype(np.float32)
    line = b"ZQ_DIST,F32,"
    line += b"0" * (length - 1 - len(line) - 3) + b"2,1\n"
    assert len(line) == length
    with open(p, "wb") as f:
        f.write(line + dist.tobytes())
    fd = LIB.zelox_file_open(p.encode(), b"rb")
    back = np.zeros(2, dtype=np.float32)
    got = LIB.zelox_frame_load_distance(fd, back.ctypes.data_as(F32P), 2, None, None)
    LIB.zelox_file_close(fd)
    if length <= 256:
        assert got == 2
        np.testing.assert_array_equal(back, np.fromfile(p, dtype=np.float32, offset=length))
    else:
        assert got == 0


def stored_integer(v, scale, bits):
    """The header's rule for a saved integer sample: value x scale in float32,
    truncated toward zero to 64 bits (NaN 0, 2^63 or more saturating to
    2^63 - 1, -2^63 or less to -2^63), then its low `bits` bits."""
    prod = np.float32(v) * np.float32(scale)
    if np.isnan(prod):
        i = 0
    elif prod >= 2.0 ** 63:
        i = 2 ** 63 - 1
    elif prod <= -(2.0 ** 63):
        i = -(2 ** 63)
    else:
        i = int(prod)  # float32 values are exact in Python floats; int() truncates
    return i & ((1 << bits) - 1)


def test_large_and_infinite_values_store_what_the_header_says(tmp_path):
    values = np.array([1e30, 1e16, 9.3e15, 9.2e15, np.inf, -np.inf, np.nan, -0.001, 1.2345, 65.536, -1e30, 4294967.5],
                      dtype=np.float32)
    n = values.size
    cases = [("zelox_frame_save_distance", 1, "ZQ_DIST,U32", np.uint32, 1000, 32),
             ("zelox_frame_save_distance", 2, "ZQ_DIST,U16", np.uint16, 1000, 16),
             ("zelox_frame_save_gray", 2, "ZQ_GRAY,U16", np.uint16, 1, 16),
             ("zelox_frame_save_gray", 3, "ZQ_GRAY,U8", np.uint8, 1, 8)]
    for fn, fmt, header, dtype, scale, bits in cases:
        p = str(tmp_path / f"{header}.bin")
        fd = LIB.zelox_file_open(p.encode(), b"wb")
        assert getattr(LIB, fn)(fd, fmt, values.ctypes.data_as(F32P), n, n, 1)
        LIB.zelox_file_close(fd)
        line, ofs = split_header(p)
        assert line == f"{header},{n},1"
        got = np.fromfile(p, dtype=dtype, offset=ofs)
        expect = np.array([stored_integer(v, scale, bits) for v in values], dtype=dtype)
        np.testing.assert_array_equal(got, expect, err_msg=header)
    # The header's own examples: 1e30 m and 1e16 m and +inf store all ones,
    # -inf stores 0.
    got = np.fromfile(str(tmp_path / "ZQ_DIST,U32.bin"), dtype=np.uint32, offset=len("ZQ_DIST,U32,12,1\n"))
    assert list(got[[0, 1, 4, 5]]) == [0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0]
