"""Colour pictures and 8-bit IR pictures of the public entry points, checked
against OpenCV's channel conversions, matplotlib's colour maps and plain
NumPy arithmetic."""
import ctypes as C
import os

import numpy as np
import pytest

LIB = C.CDLL(os.environ.get("ZELOX_LIB", "build/src/libzelox.so"))


class CmapCfg(C.Structure):
    _fields_ = [("color_palette", C.c_int), ("histeq_en", C.c_uint8)]


U8P = C.POINTER(C.c_uint8)
U16P = C.POINTER(C.c_uint16)
F32P = C.POINTER(C.c_float)
LIB.zelox_cmap_dist_u16_to_RGB.argtypes = [U8P, C.c_int, U16P, C.c_int, C.c_int, C.c_uint16, C.c_uint16,
                                           C.POINTER(CmapCfg)]
LIB.zelox_cmap_dist_f32_to_RGB.argtypes = [U8P, C.c_int, F32P, C.c_int, C.c_int, C.c_float, C.c_float,
                                           C.POINTER(CmapCfg)]
LIB.zelox_cmap_gray_u16_to_IR.argtypes = [U8P, C.c_int, U16P, C.c_int, C.c_int]
LIB.zelox_cmap_gray_f32_to_IR.argtypes = [U8P, C.c_int, F32P, C.c_int, C.c_int]
LIB.zelox_cmap_palette_set.argtypes = [C.c_int]
LIB.zelox_cmap_palette_set.restype = C.c_bool

RGB, RGBA, BGR, BGRA, RGB32, BGR32, ARGB, ABGR = range(8)
PALETTE_VIRIDIS = 7
PALETTE_JET = 3


def colour(src, fmt, lo, hi, cfg=None):
    per = 3 if fmt in (RGB, BGR) else 4
    out = np.zeros(src.size * per, dtype=np.uint8)
    if src.dtype == np.uint16:
        r = LIB.zelox_cmap_dist_u16_to_RGB(out.ctypes.data_as(U8P), out.size, src.ctypes.data_as(U16P), src.size,
                                           fmt, lo, hi, C.byref(cfg) if cfg else None)
    else:
        r = LIB.zelox_cmap_dist_f32_to_RGB(out.ctypes.data_as(U8P), out.size, src.ctypes.data_as(F32P), src.size,
                                           fmt, lo, hi, C.byref(cfg) if cfg else None)
    assert r == src.size
    return out.reshape(1, src.size, per)


@pytest.mark.parametrize("dtype", [np.uint16, np.float32])
def test_layouts_match_opencv_conversions(dtype):
    cv2 = pytest.importorskip("cv2")
    rng = np.random.default_rng(11)
    if dtype == np.uint16:
        src, lo, hi = rng.integers(0, 6000, size=999).astype(np.uint16), 300, 5000
    else:
        src, lo, hi = rng.uniform(-0.5, 5.0, size=999).astype(np.float32), 0.2, 4.4
    assert LIB.zelox_cmap_palette_set(PALETTE_JET)
    rgb = colour(src, RGB, lo, hi)
    rgba = cv2.cvtColor(rgb, cv2.COLOR_RGB2RGBA)
    bgra = cv2.cvtColor(rgb, cv2.COLOR_RGB2BGRA)
    no_alpha = lambda img: np.concatenate([img[..., :3], np.zeros_like(img[..., :1])], axis=-1)
    want = {
        RGBA: rgba,
        BGR: cv2.cvtColor(rgb, cv2.COLOR_RGB2BGR),
        BGRA: bgra,
        RGB32: no_alpha(rgba),
        BGR32: no_alpha(bgra),
        ARGB: np.roll(rgba, 1, axis=-1),
        ABGR: np.roll(bgra, 1, axis=-1),
    }
    for fmt, expect in want.items():
        np.testing.assert_array_equal(colour(src, fmt, lo, hi), expect, err_msg=f"format {fmt}")


def test_rgb_values_follow_matplotlib_with_a_per_call_palette():
    matplotlib = pytest.importorskip("matplotlib")
    assert LIB.zelox_cmap_palette_set(PALETTE_JET)
    # Range 0 .. 255: sample v sits exactly on palette entry v (v = 0 is at
    # the minimum and stays black).
    src = np.arange(256, dtype=np.uint16)
    got = colour(src, RGB, 0, 255, CmapCfg(PALETTE_VIRIDIS, 0))[0]
    ref = np.asarray(matplotlib.colormaps["viridis"](np.arange(256) / 255.0))[:, :3]
    want = np.floor(ref * 255.0 + 0.5).astype(int)
    assert (got[0] == 0).all()
    assert np.abs(got[1:].astype(int) - want[1:]).max() <= 1
    # The configuration did not change the process-wide palette.
    jet = np.asarray(matplotlib.colormaps["jet"](np.arange(256) / 255.0))[:, :3]
    got = colour(src, RGB, 0, 255)[0]
    assert np.abs(got[1:].astype(int) - np.floor(jet[1:] * 255.0 + 0.5).astype(int)).max() <= 1


def ir_reference(samples, balance):
    """The IR picture by plain arithmetic: the mean of the samples below
    32768 (single precision) sets the divisor, then min(s * 128 / d, 255)."""
    s = samples.astype(np.int64)
    low = s < 32768
    divisor = 1
    if low.any():
        mean = np.float32(s[low].sum()) / np.float32(low.sum())
        t = balance - 640
        if int(mean) > t:
            divisor = max(1, int(np.float64(mean) - t))
    q = s * 128
    q = np.sign(q) * (np.abs(q) // divisor)
    return np.clip(q, 0, 255).astype(np.uint8)


@pytest.mark.parametrize("balance", [-2000, -300, 0, 512, 640, 1500])
def test_ir_matches_arithmetic(balance):
    rng = np.random.default_rng(balance + 5000)
    u = rng.integers(0, 3000, size=4001).astype(np.uint16)
    u[rng.integers(0, u.size, size=200)] = rng.integers(32768, 65536, size=200)
    out = np.full(u.size + 1, 0x77, dtype=np.uint8)
    assert LIB.zelox_cmap_gray_u16_to_IR(out.ctypes.data_as(U8P), u.size, u.ctypes.data_as(U16P), u.size,
                                         balance) == u.size
    np.testing.assert_array_equal(out[:-1], ir_reference(u, balance))
    assert out[-1] == 0x77

    f = (u.astype(np.float32) + rng.uniform(0, 0.99, size=u.size).astype(np.float32)).astype(np.float32)
    f[:3] = [-7.5, np.nan, 1e12]
    trunc = np.trunc(np.nan_to_num(f, nan=0.0)).clip(-2**31, 2**31 - 1).astype(np.int64)
    assert LIB.zelox_cmap_gray_f32_to_IR(out.ctypes.data_as(U8P), f.size, f.ctypes.data_as(F32P), f.size,
                                         balance) == f.size
    np.testing.assert_array_equal(out[:-1], ir_reference(trunc, balance))
