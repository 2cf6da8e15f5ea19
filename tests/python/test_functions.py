"""Module functions that need no camera: frame files checked with
numpy.fromfile and a PLY reader written from the format, the colour maps
through both of their element types, the argument rules of the device,
register and parameter functions, the callback setters' dispatch, and the
module's guards for what the library takes on trust (a refused call never
reaches the library)."""
import os
import re

import numpy as np
import pytest

W, H = 7, 5


def fopen(z, path, mode):
    fd = z.file_open(os.fsencode(path), mode)
    assert fd >= 0
    return fd


def body(path):
    """(header line, offset of the samples)."""
    data = open(path, "rb").read()
    nl = data.index(b"\n")
    return data[:nl].decode("ascii"), nl + 1


# ---- frame files ------------------------------------------------------------------

SAVES = [
    # save function, format, header, NumPy type of the samples, expected samples of `img`
    ("frame_save_distance", 0, "ZQ_DIST,F32,%d,%d" % (W, H), "<f4", lambda m: m),
    ("frame_save_distance", 1, "ZQ_DIST,U32,%d,%d" % (W, H), "<u4", lambda m: np.floor(m * 1000 + 0.5)),
    ("frame_save_distance", 2, "ZQ_DIST,U16,%d,%d" % (W, H), "<u2", lambda m: np.floor(m * 1000 + 0.5)),
    ("frame_save_gray", 2, "ZQ_GRAY,U16,%d,%d" % (W, H), "<u2", lambda g: g * 100),
    ("frame_save_gray", 3, "ZQ_GRAY,U8,%d,%d" % (W, H), "u1", lambda g: g * 100),
]


@pytest.mark.parametrize("fn,fmt,header,dtype,want", SAVES, ids=[s[2] for s in SAVES])
def test_frame_file_save_and_load(z, tmp_path, fn, fmt, header, dtype, want):
    img = (np.arange(W * H, dtype=np.float32) * 0.0371 + 0.25).astype(np.float32)
    path = tmp_path / "f.bin"
    fd = fopen(z, path, b"wb")
    src = img if fn == "frame_save_distance" else img * 100
    assert getattr(z, fn)(fd, fmt, src, W, H) is True
    z.file_close(fd)
    line, ofs = body(path)
    assert line == header
    on_disk = np.fromfile(path, dtype=dtype, offset=ofs)
    if dtype == "<f4":
        assert np.array_equal(on_disk, img)
    else:
        assert np.allclose(on_disk, want(img.astype(np.float64)), atol=1)

    # loaded back: the dimensions through an element pointer and through None
    load = z.frame_load_distance if fn == "frame_save_distance" else z.frame_load_gray
    wp, hp = z.new_zq_i32_p(1), z.new_zq_i32_p(1)
    fd = fopen(z, path, b"rb")
    n, back = load(fd, W * H + 3, z.zq_i32_p_cast(wp), z.zq_i32_p_cast(hp))
    z.file_close(fd)
    assert n == W * H and back.dtype == np.float32
    assert (z.zq_i32_p___getitem__(wp, 0), z.zq_i32_p___getitem__(hp, 0)) == (W, H)
    scale = 0.001 if (fn == "frame_save_distance" and fmt) else 1.0
    assert np.allclose(back[:n], on_disk.astype(np.float64) * scale, rtol=1e-6)
    fd = fopen(z, path, b"rb")
    n, part = load(fd, 4, None, None)            # fewer than width x height: that many
    z.file_close(fd)
    assert n == 4 and np.array_equal(part, back[:4])
    with pytest.raises(TypeError, match=r"^in method '%s', argument 4 of type 'int \*'$" % load.__name__):
        load(0, 4, wp, None)                      # the typed array itself is not an element pointer
    empty = z.new_zq_i32_p(0)
    with pytest.raises(ValueError, match=r"argument 5 of type 'int \*': no room for one int$"):
        load(0, 4, None, z.zq_i32_p_cast(empty))  # an element pointer with room for nothing
    z.delete_zq_i32_p(empty)
    z.delete_zq_i32_p(wp)
    z.delete_zq_i32_p(hp)


@pytest.mark.parametrize("fmt,dtype", [(2, "<u2"), (1, "<u4")])
def test_raw_frame_file_and_its_name_output(z, tmp_path, fmt, dtype):
    n_img = 2
    raw = (np.arange(W * H * n_img) * 977 % 65536).astype(np.uint16)
    path = tmp_path / "raw.bin"
    fd = fopen(z, path, b"wb")
    assert z.frame_save_raw(fd, fmt, raw, W, H, n_img, b"dcs4") is True
    z.file_close(fd)
    line, ofs = body(path)
    assert line == "ZQ_RAW,%s,%d,%d,%d,dcs4" % ("U16" if fmt == 2 else "U32", W, H, n_img)
    assert np.array_equal(np.fromfile(path, dtype=dtype, offset=ofs), raw)

    ip = [z.new_zq_i32_p(1) for _ in range(3)]
    name = bytearray(b"\xff" * 16)
    fd = fopen(z, path, b"rb")
    n, back = z.frame_load_raw(fd, raw.size, *[z.zq_i32_p_cast(p) for p in ip], name, 16)
    z.file_close(fd)
    assert n == raw.size and np.array_equal(back, raw)
    assert [z.zq_i32_p___getitem__(p, 0) for p in ip] == [W, H, n_img]
    assert bytes(name).split(b"\x00")[0] == b"dcs4"
    # None: no name wanted
    fd = fopen(z, path, b"rb")
    assert z.frame_load_raw(fd, raw.size, None, None, None, None, 8)[0] == raw.size
    z.file_close(fd)
    for p in ip:
        z.delete_zq_i32_p(p)


NAME_OUTPUTS = [
    # name output, length, exception, text
    (b"immutable!!!", 8, TypeError, r"^in method 'frame_load_raw', argument 7 of type 'char \*'$"),
    ("str", 3, TypeError, r"argument 7 of type 'char \*'$"),
    (bytearray(4), 8, ValueError, r"argument 8 of type 'int': larger than the name output$"),
    (bytearray(4), -1, ValueError, r"argument 8 of type 'int': below 0$"),
]


@pytest.mark.parametrize("out,length,exc,text", NAME_OUTPUTS, ids=["bytes", "str", "short", "negative"])
def test_raw_frame_name_output_refusals(z, tmp_path, out, length, exc, text):
    path = tmp_path / "raw.bin"
    fd = fopen(z, path, b"wb")
    assert z.frame_save_raw(fd, 2, np.arange(W * H, dtype=np.uint16), W, H, 1, b"abcdefgh")
    z.file_close(fd)
    fd = fopen(z, path, b"rb")
    keep = bytes(out) if isinstance(out, bytes) else None
    with pytest.raises(exc, match=text):
        z.frame_load_raw(fd, W * H, None, None, None, out, length)
    z.file_close(fd)
    if keep is not None:
        assert out == keep                      # the bytes object was never written


def parse_ply(path):
    """A strict reader written from the PLY format: (property names, rows)."""
    data = open(path, "rb").read()
    end = data.index(b"end_header\n") + len(b"end_header\n")
    lines = data[:end].decode("ascii").split("\n")[:-1]
    assert lines[0] == "ply" and lines[-1] == "end_header"
    kind = lines[1].split()
    assert kind[0] == "format" and kind[2] == "1.0"
    el = lines[2].split()
    assert el[:2] == ["element", "vertex"]
    n = int(el[2])
    props = [ln.split() for ln in lines[3:-1]]
    assert all(p[0] == "property" and len(p) == 3 for p in props)
    types = {"float32": "<f4", "float": "<f4", "uint8": "u1", "uchar": "u1"}
    dtype = np.dtype([(p[2], types[p[1]]) for p in props])
    rest = data[end:]
    if kind[1] == "binary_little_endian":
        assert len(rest) == n * dtype.itemsize
        return [p[2] for p in props], np.frombuffer(rest, dtype=dtype)
    assert kind[1] == "ascii"
    text = rest.decode("ascii").split("\n")
    assert text[-1] == "" and len(text) == n + 1
    rows = np.zeros(n, dtype=dtype)
    for i, ln in enumerate(text[:-1]):
        rows[i] = tuple(ln.split(" "))
    return [p[2] for p in props], rows


@pytest.mark.parametrize("binary", [True, False])
def test_ply_point_cloud(z, tmp_path, binary):
    pts = np.array([[0.5, -0.25, 1.5], [1.0, 2.0, 3.0], [-1.5, 0.125, 0.75]], np.float32)
    path = tmp_path / "c.ply"
    fd = fopen(z, path, b"wb")
    assert z.frame_save_ply(fd, pts.ravel(), 0, binary) is True
    z.file_close(fd)
    names, rows = parse_ply(path)
    assert names[:3] == ["x", "y", "z"] and len(rows) == 3
    got = np.stack([rows["x"], rows["y"], rows["z"]], axis=1).astype(np.float32)
    assert np.allclose(got, pts, atol=1e-5)
    fd = fopen(z, tmp_path / "bad.ply", b"wb")
    assert z.frame_save_ply(fd, pts.ravel()[:8], 0, binary) is False      # not a multiple of 3
    assert z.frame_save_ply(fd, pts.ravel()[:9], 1, binary) is False      # not a multiple of 4
    z.file_close(fd)


# ---- colour maps --------------------------------------------------------------------

def test_colour_maps_through_both_element_types(z):
    mm = np.array([0, 250, 500, 1000, 1500, 2000, 2500, 3000], np.uint16)
    n = mm.size
    for fmt, px in ((0, 3), (1, 4), (2, 3), (7, 4)):
        a = z.cmap_dist_u16_to_RGB(px * n, mm, fmt, 0, 3000, None)
        b = z.cmap_dist_f32_to_RGB(px * n, mm.astype(np.float32), fmt, 0.0, 3000.0, None)
        assert a[0] == b[0] == n and np.array_equal(a[1], b[1])
    # RGBA: 4 bytes per pixel; one byte short converts one pixel less
    assert z.cmap_dist_u16_to_RGB(4 * n - 1, mm, 1, 0, 3000, None)[0] == n - 1
    # the uint16_t bounds take the narrow rule: -1 is 65535, no argument text
    assert np.array_equal(z.cmap_dist_u16_to_RGB(3 * n, mm, 0, 0, -1, None)[1],
                          z.cmap_dist_u16_to_RGB(3 * n, mm, 0, 0, 65535, None)[1])
    gray = np.array([10, 100, 400, 900, 1600, 40000], np.uint16)
    g16 = z.cmap_gray_u16_to_IR(gray.size, gray, 0)
    g32 = z.cmap_gray_f32_to_IR(gray.size, gray.astype(np.float32), 0)
    assert g16[0] == g32[0] == gray.size and np.array_equal(g16[1], g32[1])



def test_equalised_colour_maps_keep_the_range_ends(z):
    """With equalisation, samples at or below min are black and samples at or
    above max take the palette's last colour, as without it (JET, 500 ..
    4000); samples inside are coloured."""
    mm = np.array([0, 499, 500, 501, 1200, 2000, 3999, 4000, 5000, 65535], np.uint16)
    ends = (mm <= 500) | (mm >= 4000)
    cfg = z.new_cmap_cfg()
    try:
        z.cmap_cfg_color_palette_set(cfg, 3)  # JET
        pictures = {}
        for on in (0, 1):
            z.cmap_cfg_histeq_en_set(cfg, on)
            n, px = z.cmap_dist_u16_to_RGB(3 * mm.size, mm, 0, 500, 4000, cfg)
            assert n == mm.size
            pictures[on] = np.asarray(px).reshape(-1, 3)
    finally:
        z.delete_cmap_cfg(cfg)
    assert np.array_equal(pictures[1][ends], pictures[0][ends])
    assert (pictures[0][mm <= 500] == 0).all()
    assert (pictures[0][mm >= 4000] == pictures[0][-1]).all() and pictures[0][-1].any()
    assert pictures[1][~ends].any(axis=1).all()

# ---- devices, registers and parameters without a camera ------------------------------

def test_device_functions_without_a_camera(z, tmp_path):
    assert z.dev_open_by_uri(os.fsencode(tmp_path / "none.oni")) is None
    assert z.dev_open_by_fd(3) is None
    dev = z.new_dev_t()
    assert z.dev_get_uri(dev, 64) == b""          # no interface set: the empty output alone
    for size, exc in ((-1, OverflowError), (2 ** 31, OverflowError), (2 ** 64, OverflowError), (1.0, TypeError)):
        with pytest.raises(exc, match=r"^in method 'dev_get_uri', argument 2 of type "
                                      r"'\(char \*uri_str, int uri_str_len\)'"):
            z.dev_get_uri(dev, size)
    assert z.dev_reset(None, 0) is False
    assert z.lens_calib_config_get(None) is None
    info = z.new_frame_info_t()
    assert z.get_raw_frames_ex(None, 8, np.zeros(4, np.uint8), info)[0] == -1
    z.delete_frame_info_t(info)
    for fn, arg in ((z.dev_open_by_uri, None), (z.path_set, None)):
        with pytest.raises(TypeError, match=r"argument 1 of type 'char const \*'$"):
            fn(arg)
    z.delete_dev_t(dev)


def test_register_and_parameter_argument_rules(z):
    ok, regs = z.reg_batch_read(None, 1, 0, 65536)      # the count is cut to 16 bits: 0
    assert ok is False and regs.dtype == np.uint32 and regs.shape == (0,)
    assert z.reg_batch_read(None, 1, 0, -1)[1].shape == (65535,)
    with pytest.raises(TypeError, match=r"^Int dimension expected\.  'float' given\.$"):
        z.reg_batch_read(None, 1, 0, 2.0)
    with pytest.raises(OverflowError, match="^Python int too large to convert to C long$"):
        z.reg_batch_read(None, 1, 0, 2 ** 31)
    with pytest.raises(TypeError, match=r"^Array must have 1 dimensions\.  Given array has 2 dimensions$"):
        z.reg_batch_write(None, 1, 0, np.zeros((2, 2), np.uint32))
    assert z.reg_batch_write(None, 1, 0, [1, 2, 3]) is False
    with pytest.raises(TypeError, match=r"^in method 'reg_batch_write', argument 2 of type 'zelox_dev_reg_e'$"):
        z.reg_batch_write(None, "1", 0, [1])

    with pytest.raises(ValueError, match="^Expected a sequence$"):
        z.param_batch_get(None, 5)
    with pytest.raises(ValueError, match="^Sequence elements must be numbers$"):
        z.param_batch_get(None, [z.PARAM_FRAME_RATE, "x"])
    assert z.param_batch_get(None, (1, 2)) is None
    with pytest.raises(ValueError, match=r"^Expected a map \(dict\)$"):
        z.param_batch_set(None, [(1, 2)])
    with pytest.raises(TypeError, match="^Dict value should be zelox_param_val_u object$"):
        z.param_batch_set(None, {z.PARAM_FRAME_RATE: None})
    assert z.param_batch_set(None, {}) is False


def test_param_batch_set_dict_changed_by_a_key_conversion(z):
    # A key's __index__ that empties the dict must not leave the value it was
    # read with to be used after it died.
    events = []
    table = {}

    class Key:
        def __index__(self):
            table.clear()
            return z.PARAM_FRAME_RATE

        def __hash__(self):
            return 1

    class Value:
        def __init__(self):
            self.rec = z.new_param_val_u()

        @property
        def this(self):
            events.append("used")
            return self.rec

        def __del__(self):
            events.append("died")

    table[Key()] = Value()
    assert z.param_batch_set(None, table) is False     # no device: the library refuses
    assert table == {} and events == ["used", "died"]


# ---- callback setters ------------------------------------------------------------------

def overload(name, ctype):
    return ("Wrong number or type of arguments for overloaded function '%s'.\n"
            "  Possible C/C++ prototypes are:\n"
            "    py_zelox_%s(zelox_dev_t *,PyObject *)\n"
            "    zelox_%s(zelox_dev_t *,%s)\n" % (name, name, name, ctype))


@pytest.mark.parametrize("name,ctype", [("cap_set_callback_on_frame_ready", "zelox_cap_frdy_f"),
                                        ("cap_set_callback_on_error", "zelox_cap_err_f")])
def test_callback_setter_dispatch_texts(z, name, ctype):
    setter = getattr(z, name)
    text = overload(name, ctype)
    arg1 = "in method '%s', argument 1 of type 'zelox_dev_t *'" % name
    cases = [
        ((None,), text),
        ((None, print, 3), "%s expected at most 2 arguments, got 3\nAdditional information:\n%s" % (name, text)),
        ((None, print), arg1 + "\nAdditional information:\n" + text),     # Python variant
        ((None, None), arg1),                                                # C variant: returned as it is
    ]
    for args, want in cases:
        with pytest.raises(TypeError) as e:
            setter(*args)
        assert str(e.value) == want, args
    closed = z.new_dev_t()                    # a handle that is not open is refused by both variants
    with pytest.raises(TypeError) as e:
        setter(closed, lambda *a: True)
    assert str(e.value).startswith(arg1 + ": the device is not open\nAdditional information:\n")
    with pytest.raises(TypeError, match=re.escape(arg1) + ": the device is not open$"):
        setter(closed, None)
    z.delete_dev_t(closed)


# ---- the module's guards ----------------------------------------------------------------

def guard_cases(z, closed, info, cfg):
    f32 = np.zeros(12, np.float32)
    z.frame_info_t_frame_size_set(info, 100)
    return [
        # call, exception, text (the argument error text and the reason)
        (lambda: z.cmap_gray_f32_to_IR(11, f32, 0), ValueError,
         "argument 1 of type '(uint8_t *dst, int dst_len)': fewer bytes than source samples"),
        (lambda: z.cmap_gray_u16_to_IR(0, np.zeros(1, np.uint16), 0), ValueError, "fewer bytes than source"),
        (lambda: z.frame_get_pcl(None, 36, f32, -1, 4, None), ValueError, "argument 6 of type 'int': width below 0"),
        (lambda: z.frame_get_pcl_xyzd(None, 48, f32, 4, -3, False, 0.0, 1.0, None), ValueError,
         "argument 7 of type 'int': height below 0"),
        (lambda: z.frame_get_pcl(None, 39, f32, 13, 1, None), ValueError,
         "argument 4 of type '(float *dist, int dist_len)': fewer values than width x height"),
        (lambda: z.frame_get_pcl_xyzi(None, 4 * 2 ** 20, f32, f32, 2 ** 16, 2 ** 16, 0, None), ValueError,
         "fewer values than width x height"),        # the product counted in 64 bits
        (lambda: z.frame_get_pcl(closed, 36, f32, 3, 4, None), TypeError,
         "argument 1 of type 'zelox_dev_t *': the device is not open"),
        (lambda: z.frame_save_raw(1, 2, np.zeros(4, np.uint16), 2, 2, 0, b"x"), ValueError,
         "width x height x image count is 0"),
        (lambda: z.frame_save_distance(1, 0, f32, 0, 3), ValueError, "width x height is 0"),
        (lambda: z.get_raw_frames_ex(None, 64, np.zeros(99, np.uint8), info), ValueError,
         "argument 4 of type '(uint8_t *src, int src_len)': shorter than the frame size"),
        (lambda: z.get_raw_frames_ex(None, 64, np.zeros(99, np.uint8), None), TypeError,
         "argument 6 of type 'zelox_frame_info_t const *'"),
        (lambda: z.use_case_set_uid(None, -1), OverflowError, "argument 2 of type 'int': below 0"),
        (lambda: z.filter_enable(None, z.ZELOX_FILTER_ID_AMP, None, 0), TypeError,
         "argument 3 of type 'zelox_filter_args_u *': this filter needs its arguments"),
        (lambda: z.lens_param_filename(None, bytearray(8), 8, True, True), TypeError,
         "argument 1 of type 'zelox_dev_t *'"),
        (lambda: z.lens_param_filename(closed, bytearray(8), 8, True, True), TypeError, "the device is not open"),
        (lambda: z.cap_config_get(closed, cfg), TypeError, "the device is not open"),
        (lambda: z.cap_config_set(closed, cfg), TypeError, "the device is not open"),
        (lambda: z.dev_get_info(closed, None), TypeError, "the device is not open"),
        (lambda: z.filter_disable(closed, 2), TypeError, "the device is not open"),
        (lambda: z.get_cur_use_case(closed, None), TypeError, "the device is not open"),
        (lambda: z.use_case_list(closed), TypeError, "the device is not open"),
        (lambda: z.lens_calib_config_set(closed, None), TypeError, "the device is not open"),
    ]


def test_guards_refuse_before_the_library(z):
    closed, info, cfg = z.new_dev_t(), z.new_frame_info_t(), z.new_cap_cfg_t()
    for i, (call, exc, text) in enumerate(guard_cases(z, closed, info, cfg)):
        with pytest.raises(exc) as e:
            call()
        assert text in str(e.value), (i, str(e.value))
    # what the guards let through reaches the library, which answers as it does
    assert z.use_case_set_uid(None, 0) == -1
    assert z.filter_enable(None, z.ZELOX_FILTER_ID_LEN_CALIB, None, 0) == -1   # no arguments needed
    assert z.frame_get_pcl(None, 36, np.zeros(12, np.float32), 3, 4, None)[0] == 0
    assert z.cmap_gray_f32_to_IR(12, np.zeros(12, np.float32), 0)[0] == 12
    big = 2 ** 31 - 1                     # dimensions whose product overflows 64 bits
    assert z.frame_save_raw(-1, z.ZELOX_FRAME_SAVE_UINT16, np.ones(4, np.uint16), big, big, big, b"x") is False
    z.delete_dev_t(closed)
    z.delete_frame_info_t(info)
    z.delete_cap_cfg_t(cfg)
