"""Every function of the module documents itself: its call form, what it
returns and the C function (or C record member, or C element type) behind
it, checked against the public header rather than against the table."""
import ctypes
import os
import pydoc
import re
import struct

import numpy as np
import pytest

import golden
from record_model import ALL_MEMBERS

HEADER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "include", "zelox.h")
with open(HEADER, encoding="utf-8") as _f:
    HEADER_TEXT = _f.read()
# Exported functions, and every record/union type name with the members declared in its body.
EXPORTED = set(re.findall(r"ZELOX_API\b[^;(]*?\b(\w+)\s*\(", HEADER_TEXT))
C_ELEMENTS = {"uint8_t", "uint16_t", "uint32_t", "uint64_t", "int8_t", "int16_t", "int32_t", "int64_t", "float",
              "double"}

ROWS = [(name, group) for group, rows in golden.groups().items() for name, _ in rows]


def record_members(ctype):
    """Member names declared in the body of the C record called `ctype`
    (a typedef name, or `struct <tag>`), from the header text; members of
    an unnamed nested struct count as the record's own."""
    tag = ctype.split()[-1]
    for m in re.finditer(r"\b(?:struct|union)\s+(\w*)\s*\{", HEADER_TEXT):
        depth, i = 1, m.end()
        while depth:
            depth += {"{": 1, "}": -1}.get(HEADER_TEXT[i], 0)
            i += 1
        name = re.match(r"\s*(?:ZELOX_PACKED\s*)?(\w*)", HEADER_TEXT[i:]).group(1)
        if tag in (m.group(1), name):
            body = re.sub(r"/\*.*?\*/", "", HEADER_TEXT[m.end():i - 1], flags=re.S)
            return set(re.findall(r"(\w+)\s*(?:\[[^\]]*\])?\s*;", body))
    return None


@pytest.mark.parametrize("name,group", ROWS, ids=[n for n, _ in ROWS])
def test_every_function_documents_its_form_result_and_c_side(z, name, group):
    doc = getattr(z, name).__doc__
    assert doc, name
    first = doc.splitlines()[0]
    assert first.startswith(name + "(") and " -> " in first, first
    c_lines = [ln[3:] for ln in doc.splitlines() if ln.startswith("C: ")]
    assert len(c_lines) == 1, doc
    c = c_lines[0].split(" (")[0]
    if group == "SWIG":
        assert c == name[len("SWIG_"):]
    elif group in golden.FUNCTIONS:
        # A module function calls the library function of its own name.
        assert c in EXPORTED and c in ("zelox_" + name, name), c
    elif group in golden.ARRAYS:
        assert c.endswith("[n]") and c[:-3] in C_ELEMENTS, c
    else:
        ctype, _, member = c.partition(".")
        if not ctype.startswith("zelox_") and not ctype.startswith("struct zelox_"):
            pytest.fail(c)
        members = record_members(ctype)
        if members is None:
            # A nested part: its class is named after the record and the member.
            assert name.startswith(group + "_") or name.endswith(group), c
        else:
            assert not member or member in members, (c, sorted(members))
        if member:
            assert name in (f"{group}_{member}_get", f"{group}_{member}_set"), c


def header_params():
    """Function name -> [(name, text)] of its Doxygen block's @param lines, in order."""
    found = {}
    for m in re.finditer(r"/\*\*((?:(?!\*/).)*)\*/\s*ZELOX_API\b[^;(]*?\b(\w+)\s*\(", HEADER_TEXT, re.S):
        block = re.sub(r"\n\s*\*", " ", m.group(1))
        found[m.group(2)] = re.findall(r"@param\s+(\w+)\s+(.*?)(?=@\w+|$)", block, re.S)
    return found


HEADER_PARAMS = header_params()
MODULE_FUNCTIONS = [name for name, group in ROWS if group in golden.FUNCTIONS]
# "Arguments as C parameters (...): a, b: ctext; c (GROUP_*): ctext." (tag rows) or
# "C parameters (...): a; b (GROUP_*); c." (hand-written rows)
PARAMS_LINE = re.compile(r"C parameters \(names as in include/zelox\.h\): (.*?)\.\n", re.S)


def documented_params(doc):
    """[(names, what it takes)] of the parameter line of a docstring, or None."""
    m = PARAMS_LINE.search(doc)
    if not m:
        return None
    if m.group(1) == "none":
        return []
    out = []
    for item in m.group(1).split("; "):
        head = item.split(": ")[0]
        takes = re.search(r" \((.*)\)$", head)
        out.append((head[:takes.start()] if takes else head, takes.group(1) if takes else ""))
    return out


@pytest.mark.parametrize("name", MODULE_FUNCTIONS)
def test_parameters_carry_their_header_names(z, name):
    """Every module function names the C parameters by the header's @param
    names, in order, and what a parameter takes names constants of the
    module that the header ties to it (its enumeration or its text)."""
    doc = getattr(z, name).__doc__
    c = [ln[3:].split(" (")[0] for ln in doc.splitlines() if ln.startswith("C: ")][0]
    want = HEADER_PARAMS[c]
    got = documented_params(doc)
    if not want:
        assert got in (None, []), doc
        return
    assert got is not None, doc
    assert [n for names, _ in got for n in names.split(", ")] == [n for n, _ in want], doc
    texts = dict(want)
    decl = re.search(r"ZELOX_API\b[^;(]*?\b" + c + r"\s*\(([^;]*?)\)\s*;", HEADER_TEXT, re.S).group(1)
    for names, takes in got:
        if not takes.endswith("*"):
            continue
        prefix = takes[:-1]
        assert any(k.startswith(prefix) for k in dir(z)), takes
        # the constants are named by the parameter's text, or are those of
        # its enumeration type or of an enumeration its text names
        ctype = re.search(r"(\w+)\s*\**\s*" + names + r"\s*(?:,|$)", " ".join(decl.split())).group(1)
        enums = [re.search(r"\{([^{}]*)\}\s*" + t + r"\s*;", HEADER_TEXT)
                 for t in [ctype] + re.findall(r"\w+", texts[names])]
        assert prefix in texts[names] or any(e and prefix in e.group(1) for e in enums), (names, takes)


def test_help_shows_the_call_form_result_and_c_function(z):
    text = pydoc.render_doc(z.cap_get_frames, renderer=pydoc.plaintext)
    assert "cap_get_frames(dev_t, n: int, buffer: writable, frame_t|None) -> int" in text
    assert "C: zelox_cap_get_frames" in text
    text = pydoc.render_doc(z.frame_get_distance, renderer=pydoc.plaintext)
    assert "-> [int, float32 array]" in text and "C: zelox_frame_get_distance" in text


# ---- what the docstrings say, tried --------------------------------------------------

def _new_dev(z):
    return z.new_dev_t()                 # a handle that was never opened


def _stored(z, record, member, value):
    """Sets a member of a new record and reads it back."""
    rec = getattr(z, "new_" + record)()
    try:
        getattr(z, "%s_%s_set" % (record, member))(rec, value)
        return getattr(z, "%s_%s_get" % (record, member))(rec)
    finally:
        getattr(z, "delete_" + record)(rec)


def _stored_other(z, record, member, value, other):
    """Sets a member of a new record and reads another one back."""
    rec = getattr(z, "new_" + record)()
    try:
        getattr(z, "%s_%s_set" % (record, member))(rec, value)
        return getattr(z, "%s_%s_get" % (record, other))(rec)
    finally:
        getattr(z, "delete_" + record)(rec)


def _opened_with_alloc_flag(z):
    dev = z.new_dev_t()
    z.dev_t_alloc_flag_set(dev, 1)
    try:
        return z.dev_open(dev)
    finally:
        z.dev_t_alloc_flag_set(dev, 0)
        z.delete_dev_t(dev)


def _gauss_of_other_shape(z):
    """Smooths into a 2 x 3 array from a 3 x 2 one: the call and the array after it."""
    dst = np.full((2, 3), 7.0, np.float32)
    return [z.zqalgo_gauss2d_iir_f32(dst, np.zeros((3, 2), np.float32), 1.0), dst.tolist()]


def _gauss_with_sigma(z, fn, dtype, sigma):
    """Smooths a ramp into a 2 x 3 array holding 7 with that sigma: the call and the array after it."""
    dst = np.full((2, 3), 7, dtype)
    return [getattr(z, fn)(dst, np.arange(6, dtype=dtype).reshape(2, 3) * 100, sigma), dst.tolist()]


def _gauss_low_sigmas(z):
    """Whether sigmas 0.25, -inf and NaN give one result, that of sigma 0.5, to the bit."""
    got = [_gauss_with_sigma(z, "zqalgo_gauss2d_iir_f32", np.float32, s)[1] for s in (0.25, -np.inf, np.nan, 0.5)]
    return bool(got[0] == got[1] == got[2] == got[3])


CLAIMS = [
    # function, words of its docstring, call, its result (or the exception class)
    ("path_set", "returns None whether or not it worked", lambda z: z.path_set(b"/proc/zelox/none/"), None),
    ("file_close", "returns None whether or not it worked", lambda z: z.file_close(-1), None),
    ("cap_get_frames", "-1 for None", lambda z: z.cap_get_frames(None, 1, bytearray(8), None), -1),
    ("cap_get_frames", "a handle that is not open",
     lambda z: z.cap_get_frames(_new_dev(z), 1, bytearray(8), None), -1),
    ("cap_get_frame", "an error as cap_get_frames", lambda z: z.cap_get_frame(None, bytearray(8), None), -1),
    ("cap_snapshot", "bool", lambda z: z.cap_snapshot(None, bytearray(8), None), False),
    ("cap_config_set", "False for None", lambda z: z.cap_config_set(None, None), False),
    ("dev_open", "TypeError for a handle not allocated by the library whose alloc_flag is set",
     lambda z: _opened_with_alloc_flag(z), TypeError),
    ("dev_get_uri", "b'' alone on failure", lambda z: z.dev_get_uri(None, 64), b""),
    ("dev_get_info", "or None", lambda z: z.dev_get_info(None, None), None),
    ("use_case_list", "or None", lambda z: z.use_case_list(None), None),
    ("lens_calib_config_get", "or None", lambda z: z.lens_calib_config_get(None), None),
    ("param_batch_get", "ValueError when the second argument is not a sequence",
     lambda z: z.param_batch_get(None, 5), ValueError),
    ("param_batch_set", "ValueError when the second argument is not a dict",
     lambda z: z.param_batch_set(None, [1]), ValueError),
    ("param_batch_set", "TypeError for a value that is not a param_val_u",
     lambda z: z.param_batch_set(None, {1: 2}), TypeError),
    ("reg_batch_read", "the array is zero-filled on failure",
     lambda z: [r.tolist() if hasattr(r, "tolist") else r for r in z.reg_batch_read(None, 0, 0, 3)],
     [False, [0, 0, 0]]),
    ("reg_batch_read", "count is taken modulo 65536", lambda z: z.reg_batch_read(None, 0, 0, 65538)[1].size, 2),
    ("frame_get_distance", "after a failed call (result <= 0 or False) the arrays are zero-filled",
     lambda z: [r.tolist() if hasattr(r, "tolist") else r
                for r in z.frame_get_distance(None, 5, bytes(8), z.new_frame_info_t())], [-1, [0.0] * 5]),
    ("cmap_gray_u16_to_IR", "after a failed call (result <= 0 or False) the arrays are zero-filled",
     lambda z: [r.tolist() if hasattr(r, "tolist") else r
                for r in z.cmap_gray_u16_to_IR(64, np.array([], dtype=np.uint16), 0)], [0, [0] * 64]),
    ("cap_get_frames", "n is an int in -2**31 .. 2**31-1 (OverflowError outside)",
     lambda z: z.cap_get_frames(None, 2 ** 31, bytearray(8), None), OverflowError),
    ("cap_save_frame", "bytes are refused (TypeError)",
     lambda z: z.cap_save_frame(None, b"\0" * 8, z.new_frame_info_t()), TypeError),
    ("cap_save_frame", "a writable buffer such as a bytearray",
     lambda z: z.cap_save_frame(None, bytearray(8), z.new_frame_info_t()), -22),
    ("cmap_dist_u16_to_RGB", "the low bits of an int in -2**31 .. 2**31-1 (OverflowError outside)",
     lambda z: z.cmap_dist_u16_to_RGB(3, np.zeros(1, np.uint16), 0, 0, 2 ** 31, None), OverflowError),
    ("cmap_gray_u16_to_IR", "a count (the output's bytes) below the number of source samples raises ValueError",
     lambda z: z.cmap_gray_u16_to_IR(3, np.zeros(4, np.uint16), 0), ValueError),
    ("cmap_cfg_color_palette_set", "an int in -2**31 .. 2**31-1 (OverflowError outside",
     lambda z: _stored(z, "cmap_cfg", "color_palette", 2 ** 31), OverflowError),
    ("cmap_cfg_color_palette_set", "not only the enumeration's values",
     lambda z: _stored(z, "cmap_cfg", "color_palette", 2 ** 31 - 1), 2 ** 31 - 1),
    ("dev_t_init_flag_set", "256 stores 0 in a uint8_t", lambda z: _stored(z, "dev_t", "init_flag", 256), 0),
    ("dev_t_init_flag_set", "-1 stores 255", lambda z: _stored(z, "dev_t", "init_flag", -1), 255),
    ("dev_if_info_eth_cid_set", "OverflowError outside", lambda z: _stored(z, "dev_if_info_eth", "cid", 2 ** 31),
     OverflowError),
    ("dev_if_info_eth_cid_get", "32 bits read as signed", lambda z: _stored(z, "dev_if_info_eth", "cid", -1), -1),
    ("cap_seek_frame", "origin (ZQ_SEEK_*): int", lambda z: z.cap_seek_frame(None, 10, z.ZQ_SEEK_SET), -1),
    ("frame_save_ply", "fd (descriptor from file_open): int",
     lambda z: z.frame_save_ply(-1, np.zeros(3, np.float32), z.ZELOX_PCL_FORMAT_XYZ, True), False),
    ("frame_save_ply", "fmt (ZELOX_PCL_FORMAT_*): zelox_pcl_format_e; binary: bool",
     lambda z: z.frame_save_ply(-1, np.zeros(3, np.float32), z.ZELOX_PCL_FORMAT_XYZ, False), False),
    ("filter_enable", "reserved: unsigned", lambda z: z.filter_enable(None, z.ZELOX_FILTER_ID_RESERVED, None, 0), -1),
    ("filter_enable", "ZELOX_FILTER_CNT is 3, not the number of ids (0 .. 14)", lambda z: z.ZELOX_FILTER_CNT, 3),
    ("filter_enable", "MEDIAN is the same id 2", lambda z: [z.ZELOX_FILTER_ID_MEDIAN, z.ZELOX_FILTER_ID_DEPTH_FILTER],
     [2, 2]),
    ("filter_enable", "median_ksize the byte depth_filter_mode: no kernel size",
     lambda z: _stored_other(z, "filter_args_u", "median_ksize", 7, "depth_filter_mode"), 7),
    ("zqalgo_gauss2d_iir_f32", "shapes differ, or a side outside 1 .. 65536 (or more than 2**28 pixels), leave dst "
                               "as it was, and only a log line says so", lambda z: _gauss_of_other_shape(z),
     [None, [[7.0] * 3] * 2]),
    ("zqalgo_gauss2d_iir_f32", "A sigma of float('inf') is refused so too",
     lambda z: _gauss_with_sigma(z, "zqalgo_gauss2d_iir_f32", np.float32, float("inf")), [None, [[7.0] * 3] * 2]),
    ("zqalgo_gauss2d_iir_u16", "A sigma of float('inf') is refused so too",
     lambda z: _gauss_with_sigma(z, "zqalgo_gauss2d_iir_u16", np.uint16, float("inf")), [None, [[7] * 3] * 2]),
    ("zqalgo_gauss2d_iir_f32", "below 0.5, -inf and NaN act as 0.5", lambda z: _gauss_low_sigmas(z), True),
    ("zq_i32_p___getitem__", "IndexError past a known length", lambda z: z.zq_i32_p___getitem__(
        z.new_zq_i32_p(2), 2), IndexError),
    ("zq_i32_p___setitem__", "IndexError past a known length", lambda z: z.zq_i32_p___setitem__(
        z.new_zq_i32_p(2), 2, 7), IndexError),
]


@pytest.mark.parametrize("name,words,call,want", CLAIMS, ids=["%s: %s" % c[:2] for c in CLAIMS])
def test_what_a_docstring_says_holds(z, proxy, name, words, call, want):
    assert words in " ".join(getattr(z, name).__doc__.split()), getattr(z, name).__doc__
    if isinstance(want, type) and issubclass(want, Exception):
        with pytest.raises(want):
            call(z)
    else:
        got = call(z)
        assert got == want and type(got) is type(want), got


# The zelox_filter_args_u members the drivers read for each filter id (the
# Python module's table of members per id, less temp_threshold, which no
# driver reads): the header's filter reference and help(filter_enable) both
# name them.
FILTER_READS = {
    "LEN_CALIB": set(), "PIXEL_CALIB": set(), "DEPTH_FILTER": {"depth_filter_mode", "depth_filter_strength"},
    "AMP": {"min_amp"}, "AUTO_INTG": {"sat_ratio"}, "SYNC_DELAY": {"sync_delay"}, "TEMP_MONITOR": set(),
    "HDR": {"intg_3d", "intg_3dhdr"}, "OFFSET": {"offset_mm", "scale_x1000"}, "SPORT_MODE": {"sport_mode"},
    "SYS_CALIB": set(), "AMBIENT_LIGHT_CALIB": {"k_ambient_light"}, "FLYNOISE": {"fly_noise_threshold"},
    "TEMP_CALIB": set(),
}


def test_filter_enable_names_the_member_each_filter_reads(z):
    union = record_members("zelox_filter_args_u") | record_members("zelox_filter_args_u_intg")
    ref = re.search(r"Filter reference.*?<pre>(.*?)</pre>", HEADER_TEXT, re.S)
    assert ref, "no filter reference in the header"
    entries = {m.group(2): m.group(3) for m in re.finditer(
        r"^\s*\*\s*(\d+) (\w+)\s+(reads .*?)(?=^\s*\*\s*\d+ \w+\s+reads |\Z)", ref.group(1), re.M | re.S)}
    doc = " ".join(z.filter_enable.__doc__.split())
    for name, reads in FILTER_READS.items():
        value = getattr(z, "ZELOX_FILTER_ID_" + name)
        assert reads <= union, reads
        # The header: "<value> <name> reads <members>" (or "reads nothing").
        entry = " ".join(re.sub(r"^\s*\*", "", entries[name], flags=re.M).split())
        assert int(re.search(r"^\s*\*\s*(\d+) " + name + r"\b", ref.group(1), re.M).group(1)) == value, name
        if reads:
            assert all(m in entry for m in reads), (name, entry)
        else:
            assert entry.startswith("reads nothing"), (name, entry)
        # The docstring: "<name> <value>" followed by the members (or "none").
        m = re.search(r"\b" + name + " " + str(value) + r"\b([^;]*)", doc)
        assert m, (name, doc)
        if reads:
            assert all(r in m.group(1) or "intg" in m.group(1) and r.startswith("intg_") for r in reads), (name, m)
        else:
            assert "none" in m.group(1) or "which no driver reads" in m.group(1), (name, m.group(1))


LEAKS = [("frame_t", "zelox_frame_t *"), ("cap_cfg_t", "zelox_cap_cfg_t *"), ("zq_u16_p", "zq_u16_p *")]


@pytest.mark.parametrize("cls,ctext", LEAKS, ids=[c for c, _ in LEAKS])
def test_owning_objects_free_only_once_their_class_is_registered(subpy, z, cls, ctext):
    """What new_<record> says: dropped before registration, an owning object
    prints the no-destructor warning on standard output and frees nothing;
    after it, its death calls the class's __swig_destroy__, once."""
    doc = " ".join(getattr(z, "new_" + cls).__doc__.split())
    assert "only once a class whose __swig_destroy__ is delete_%s has been registered" % cls in doc, doc
    assert "no destructor found.\" on standard output" in doc, doc
    arg = "(1)" if cls.startswith("zq_") else "()"
    r = subpy(f"""
        import sys, _zelox as z
        z.new_{cls}{arg}
        print("-- registered", flush=True)
        calls = []
        class C:
            @staticmethod
            def __swig_destroy__(obj):
                calls.append(obj)
        z.{cls}_swigregister(C)
        z.new_{cls}{arg}
        assert len(calls) == 1 and calls[0].own() is False, calls
        print("-- done", flush=True)
        """)
    assert r.returncode == 0, r.stdout + r.stderr
    want = "_zelox: memory leak of type '%s': no destructor found.\n-- registered\n-- done\n" % ctext
    assert r.stdout == want and "leak" not in r.stderr, r.stdout + r.stderr


# ---- what an array member's setter says it takes, tried on every one ------------------

ARRAY_SETTERS = [m for m in ALL_MEMBERS if m.kind in ("u32arr", "earr") and m.settable]
ELEMENTS = {"uint32_t": ("I", "zq_u32_p"), "uint16_t": ("H", "zq_u16_p"), "float": ("f", "zq_f32_p")}


@pytest.mark.parametrize("m", ARRAY_SETTERS, ids=repr)
def test_what_an_array_member_setter_says_it_takes_holds(z, m):
    """The setter's docstring names the element pointer it copies from and
    says whether the typed array itself is taken; each object it names is
    tried on a zeroed record, whose member bytes (at the documented offset)
    hold the source's elements afterwards or are still zero."""
    doc = " ".join(getattr(z, m.set).__doc__.split())
    code, arr = ELEMENTS[m.elem]
    assert ("Copies %d elements into member %s (%s) from a '%s *' element pointer: %s_cast(arr) of a %s arr of at "
            "least %d elements" % (m.n, m.name, m.ctext, m.elem, arr, arr, m.n)) in doc, doc
    itself = "%d elements, or that arr itself." % m.n in doc
    assert itself or "the arr itself or a list raises TypeError" in doc, doc
    assert "A shorter one raises ValueError" in doc and "None ValueError" in doc, doc
    vals = [0xA0B0C0D0 + i for i in range(m.n)] if code == "I" else \
        [0xF100 + i for i in range(m.n)] if code == "H" else [i + 0.5 for i in range(m.n)]
    data = struct.pack("<%d%s" % (m.n, code), *vals)
    full, short = getattr(z, "new_" + arr)(m.n), getattr(z, "new_" + arr)(m.n - 1)
    ctypes.memmove(int(full), data, len(data))
    ctypes.memmove(int(short), data, len(data) // m.n * (m.n - 1))
    cast = getattr(z, arr + "_cast")
    cases = [  # value, what the docstring says of it
        (cast(full), "copied"),
        (full, "copied" if itself else TypeError),
        (cast(short), ValueError),
        (short, ValueError if itself else TypeError),
        (list(vals), TypeError),
        (None, ValueError),
    ]
    try:
        for value, want in cases:
            rec = getattr(z, "new_" + m.cls)()
            try:
                if isinstance(want, type):
                    with pytest.raises(want):
                        getattr(z, m.set)(rec, value)
                else:
                    getattr(z, m.set)(rec, value)
                got = ctypes.string_at(int(rec) + m.offset, m.size)
                assert got == (data if want == "copied" else bytes(m.size)), (value, want)
            finally:
                getattr(z, "delete_" + m.cls)(rec)
    finally:
        getattr(z, "delete_" + arr)(full)
        getattr(z, "delete_" + arr)(short)
