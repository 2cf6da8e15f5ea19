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
