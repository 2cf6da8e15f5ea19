"""Calibration parameter files and lens files written by the Python fixture
writer: its Fletcher-16 against published vectors, its files byte for byte
against the C++ writer's, and the library's reader (through ctypes) on them,
with the lens record's fields read back by a NumPy record type written from
the format."""
import ctypes as C
import os
import subprocess
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))
import calib_writer as cw  # noqa: E402


class BlkHdr(C.Structure):
    _pack_ = 1
    _fields_ = [("type", C.c_uint8), ("size", C.c_uint32)]


class ParamFile(C.Structure):
    _fields_ = [("fp", C.c_void_p), ("hdr", C.c_uint8 * 1202), ("blks", BlkHdr * 99),
                ("blk_ofs", C.c_uint32 * 99), ("opened", C.c_uint8)]


LENS_DTYPE = np.dtype({
    "names": ["blk_type", "blk_size", "cx", "cy", "fx", "fy", "dcoef", "width", "height", "n_dcoef",
              "n_grad", "n_reflect"],
    "formats": ["u1", "<u4", "<f4", "<f4", "<f4", "<f4", ("<f4", 16), "<u4", "<u4", "u1", "<u4", "<u4"],
    "offsets": [0, 1, 69, 73, 77, 81, 85, 149, 153, 157, 169, 173],
    "itemsize": 225,
})


@pytest.fixture(scope="module")
def lib():
    lib = C.CDLL(os.environ["ZELOX_LIB"])
    lib.zelox_param_open_file.argtypes = [C.POINTER(ParamFile), C.c_char_p]
    lib.zelox_param_open_file.restype = C.c_bool
    lib.zelox_param_close.argtypes = [C.POINTER(ParamFile)]
    lib.zelox_param_len_load_bin_file.argtypes = [C.c_char_p]
    lib.zelox_param_len_load_bin_file.restype = C.c_void_p
    lib.zelox_param_len_unload.argtypes = [C.c_void_p]
    return lib


def test_fletcher16_published_vectors():
    assert cw.fletcher16(b"abcde") == 0xC8F0
    assert cw.fletcher16(b"abcdef") == 0x2057
    assert cw.fletcher16(b"abcdefgh") == 0x0627
    # A running sum continues where the last one stopped.
    assert cw.fletcher16(b"cdefgh", cw.fletcher16(b"ab")) == 0x0627


def sample_blocks(hdr):
    return [
        cw.drnu_block(dict(type=3, freq=100000000, width=2, height=2), hdr,
                      cw.drnu_table_payload({}, [1.0] * 4, [0.5] * 4)),
        cw.temp_vec_block(dict(freq=100000000), [dict(intg=500, fps=10, tcb=300, tib=310, phase=7)]),
        cw.temp_coef_block(dict(freq=100000000), [1.0, 2.0, 3.0, 4.0]),
        cw.lens_record(dict(width=2, height=2, grad=[1.0, 2.0, 3.0, 4.0])),
    ]


def open_file(lib, path):
    pf = ParamFile()
    ok = lib.zelox_param_open_file(C.byref(pf), path.encode())
    return ok, pf


@pytest.mark.parametrize("hdr", [dict(version=150, sub_version=230, lens_name="x", cx=300.0, cy=200.0),
                                 dict(version=150, sub_version=141, state_blk_size=False),
                                 dict(version=140)])
def test_python_files_open_with_their_block_table(lib, tmp_path, hdr):
    blocks = sample_blocks(hdr)
    p = tmp_path / "p.bin"
    cw.write_file(p, cw.param_file(hdr, blocks))
    ok, pf = open_file(lib, str(p))
    assert ok
    ofs = cw.HEADER_SIZE
    for i, b in enumerate(blocks):
        assert pf.blk_ofs[i] == ofs
        assert pf.blks[i].type == b[0]
        assert pf.blks[i].size == len(b)
        ofs += len(b)
    lib.zelox_param_close(C.byref(pf))
    assert pf.opened == 0


def test_old_form_opens_and_broken_files_do_not(lib, tmp_path):
    hdr = dict(version=139)
    blk = cw.drnu_block(dict(type=1, width=1, height=1), hdr, cw.drnu_refs_payload([dict(samples=[5])]))
    good = cw.param_file(hdr, [blk])
    p = tmp_path / "old.bin"
    cw.write_file(p, good)
    ok, pf = open_file(lib, str(p))
    assert ok and pf.blks[0].size == len(blk)
    lib.zelox_param_close(C.byref(pf))

    cur = dict(version=150)
    data = cw.param_file(cur, sample_blocks(cur))
    variants = {
        "header byte": data[:700] + bytes([data[700] ^ 1]) + data[701:],
        "block byte": data[:1300] + bytes([data[1300] ^ 1]) + data[1301:],
        "cut": data[:-1],
        "magic": cw.param_file(dict(cur, magic=1000), sample_blocks(cur)),
        "100 blocks": cw.param_file(dict(cur, blk_cnt=100), sample_blocks(cur)),
    }
    for name, v in variants.items():
        cw.write_file(p, v)
        ok, pf = open_file(lib, str(p))
        assert not ok, name
        assert pf.opened == 0, name


def test_lens_record_fields(lib, tmp_path):
    rng = np.random.default_rng(7)
    grad = rng.standard_normal(12).astype(np.float32)
    refl = rng.standard_normal(5).astype(np.float32)
    rec = cw.lens_record(dict(cx=160.5, cy=120.25, fx=210.75, fy=204.5, dcoef=[-0.375, 0.125],
                              width=4, height=3, n_dcoef=2, grad=grad, reflect=refl))
    p = tmp_path / "lens_param.bin"
    cw.write_file(p, rec)
    ptr = lib.zelox_param_len_load_bin_file(str(p).encode())
    assert ptr
    got = C.string_at(ptr, len(rec))
    lib.zelox_param_len_unload(ptr)
    assert got == rec
    f = np.frombuffer(got[:225], dtype=LENS_DTYPE)[0]
    assert f["blk_size"] == 220 + 4 * 17
    assert (f["width"], f["height"], f["n_dcoef"], f["n_grad"], f["n_reflect"]) == (4, 3, 2, 12, 5)
    assert f["cx"] == np.float32(160.5) and f["dcoef"][1] == np.float32(0.125)
    np.testing.assert_array_equal(np.frombuffer(got[225:225 + 48], "<f4"), grad)
    np.testing.assert_array_equal(np.frombuffer(got[225 + 48:], "<f4"), refl)
    # One value past the allowed 2 x w x h gradient values: refused.
    cw.write_file(p, cw.lens_record(dict(width=1, height=1, grad=[0.0] * 3)))
    assert not lib.zelox_param_len_load_bin_file(str(p).encode())


def test_same_bytes_as_the_cpp_writer(tmp_path):
    tool = os.path.join(os.environ.get("ZELOX_BUILD_DIR", "build"), "tests", "peers", "calib_writer_tool")
    if not os.path.exists(tool):
        pytest.skip("calib_writer_tool not built")
    subprocess.run([tool, str(tmp_path)], check=True)
    cur = dict(version=150, sub_version=230, ts=11, blk_ts=12, lens_name="peer", cx=321.5, cy=239.25,
               fx=510.0, fy=511.0, dcoef=(-0.25, 0.0, 0.0, 0.0, 0.0), width=640, height=480)
    t3 = dict(type=3, freq=100000000, box_len=50.5, intg=500, t_cal_cb=350, t_cal_ib=-20, nref=2,
              fps=15, width=2, height=2)
    th = dict(freq=100000000, tenv=251, fps=30, roi=(1, 2, 3, 4), intg=600)
    lens = dict(cx=1.5, fy=2.5, dcoef=[0.0] * 15 + [3.5], width=2, height=1, n_dcoef=5,
                grad=[0.5, 0.25], reflect=[9.0])
    blocks = [
        cw.drnu_block(t3, cur, cw.drnu_table_payload(dict(offset_mm=-7, sfit_amp=1.5), [1] * 4,
                                                     [0, 1, 2, 3])),
        cw.temp_vec_block(th, [dict(intg=500, fps=10, tcb=300, tib=-5, phase=1000),
                               dict(intg=600, fps=20, tcb=310, tib=5, phase=70000)]),
        cw.temp_coef_block(th, [3.0, 0.0, 2.5, 0.6, 0.2]),
        cw.lens_record(lens),
        cw.block(9, b"\1\2\3"),
    ]
    s141 = dict(cur, sub_version=141)
    t1 = dict(type=1, freq=20000000, width=2, height=1)
    r0 = dict(dist_um=1000000, nc=0, samples=[100, 200])
    r1 = dict(dist_um=1000000, nc=1, ns=2, nf=3, samples=[300, 65535])
    old = dict(version=139, sub_version=100)
    want = {
        "current.bin": cw.param_file(cur, blocks),
        "sub141.bin": cw.param_file(s141, [cw.drnu_block(t1, s141, cw.drnu_refs_payload([r0, r1]))]),
        "old.bin": cw.param_file(old, [cw.drnu_block(t1, old, cw.drnu_refs_payload([r0]))]),
        "lens.bin": cw.lens_record(lens),
    }
    for name, data in want.items():
        assert (tmp_path / name).read_bytes() == data, name
