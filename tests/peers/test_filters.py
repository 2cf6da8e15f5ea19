"""Image filters of libzelox against independent oracles: SciPy's ndimage
(median_filter, correlate, grey_dilation, gaussian_filter), OpenCV
(medianBlur, Sobel), NumPy models of the documented recursions, and Python's
math module for the phase tables.

The library is loaded with ctypes from ZELOX_LIB; these calls take the
library's default (fastest) code paths.
"""
import ctypes
import math
import os
import re
import struct

import cv2
import numpy as np
import pytest
import scipy.ndimage as nd

LIB = ctypes.CDLL(os.environ.get("ZELOX_LIB", "libzelox.so"))
LIBC = ctypes.CDLL(None)

U16P = ctypes.POINTER(ctypes.c_uint16)
U32P = ctypes.POINTER(ctypes.c_uint32)
F32P = ctypes.POINTER(ctypes.c_float)
I = ctypes.c_int


def _sig(name, res, *args):
    f = getattr(LIB, name)
    f.restype = res
    f.argtypes = list(args)
    return f


flypix3 = _sig("zq_flypix_u16_k3", I, U16P, U16P, I, I, I)
flypix5 = _sig("zq_flypix_u16_k5", None, U16P, U16P, I, I, I)
fhole3 = _sig("zq_fhole_u16_k3", I, U16P, U16P, I, I, I)
fhole5 = _sig("zq_fhole_u16_k5", I, U16P, U16P, I, I, I)
fhole_edt = _sig("zq_fhole_u16_edt3", None, U16P, U16P, I, I)
median3 = _sig("zq_median2d_u16_k3", I, U16P, U16P, I, I)
median5 = _sig("zq_median2d_u16_k5", I, U16P, U16P, I, I)
median = _sig("zq_median2d_u16", None, U16P, U16P, I, I, I)
gauss3 = _sig("zq_gauss2d_u16_k3", I, U16P, U16P, I, I)
box16 = _sig("zq_box2d_u16_k3", I, U16P, U16P, I, I)
box32 = _sig("zq_box2d_u32_k3", I, U32P, U32P, I, I)
iir_f32 = _sig("zq_gauss2d_iir_f32", None, F32P, F32P, I, I, ctypes.c_float)
iir_u16 = _sig("zq_gauss2d_iir_u16", None, U16P, U16P, I, I, ctypes.c_float)
zqalgo_iir_f32 = _sig("zqalgo_gauss2d_iir_f32", None, F32P, I, I, F32P, I, I, ctypes.c_float)
print_atan = _sig("zq_math_lut_print_arctan2", I, I)
print_sin = _sig("zq_math_lut_print_sinf", I, I)


class Bpf(ctypes.Structure):
    _fields_ = [("width", ctypes.c_uint32), ("height", ctypes.c_uint32),
                ("sigma_spatial", ctypes.c_float), ("sigma_range", ctypes.c_float),
                ("range_min", ctypes.c_float), ("range_max", ctypes.c_float),
                ("range_table", F32P), ("range_count", ctypes.c_uint32),
                ("alpha_x", ctypes.c_float), ("alpha_y", ctypes.c_float),
                ("dst", U16P), ("work_val", F32P), ("work_fac", F32P), ("fwd_val", F32P),
                ("fwd_fac", F32P), ("bwd_val", F32P), ("bwd_fac", F32P), ("weights", F32P)]


bpf_init = _sig("zq_bpf2d_iir_init", I, ctypes.POINTER(Bpf), ctypes.c_uint32, ctypes.c_uint32,
                ctypes.c_float, ctypes.c_float, ctypes.c_uint16, ctypes.c_uint16)
bpf_run = _sig("zq_bpf2d_iir", I, ctypes.POINTER(Bpf), U16P, U16P, I, I)
bpf_uninit = _sig("zq_bpf2d_iir_uninit", None, ctypes.POINTER(Bpf))


def ptr(a, t):
    assert a.flags["C_CONTIGUOUS"]
    return a.ctypes.data_as(t)


def run16(fn, src, *extra):
    h, w = src.shape
    dst = np.full_like(src, 0xA5A5)
    fn(ptr(dst, U16P), ptr(src, U16P), w, h, *extra)
    return dst


def depth_image(h, w, seed):
    """Ramps, a step, zeros, values with the top bit set, and noise."""
    rng = np.random.default_rng(seed)
    i, j = np.mgrid[0:h, 0:w]
    img = 800 + 3 * i + 5 * j + np.where(j > w // 2, 1500, 0) + rng.integers(-40, 41, (h, w))
    kind = rng.integers(0, 100, (h, w))
    img = np.where(kind < 6, 0, img)
    img = np.where((kind >= 6) & (kind < 9), 0x8000 + rng.integers(0, 0x8000, (h, w)), img)
    img = np.where((kind >= 9) & (kind < 12), rng.integers(0, 65536, (h, w)), img)
    return np.clip(img, 0, 65535).astype(np.uint16)


def images():
    rng = np.random.default_rng(7)
    out = []
    for h, w in [(2, 2), (3, 5), (7, 4), (15, 20), (17, 33), (48, 64), (61, 97), (480, 640)]:
        out.append(depth_image(h, w, h * 1000 + w))
        out.append(rng.integers(0, 65536, (h, w), dtype=np.uint16))
    out.append(rng.integers(0, 4, (40, 30), dtype=np.uint16))  # many ties
    return out


IMAGES = images()
IDS = ["%dx%d-%d" % (a.shape[1], a.shape[0], k) for k, a in enumerate(IMAGES)]


# ---- medians -------------------------------------------------------------------------------

@pytest.mark.parametrize("src", IMAGES, ids=IDS)
def test_median_3_and_5_match_scipy_and_opencv(src):
    for k, fn in ((3, median3), (5, median5)):
        want = nd.median_filter(src, size=k, mode="nearest")
        assert np.array_equal(run16(fn, src), want)
        assert np.array_equal(run16(median, src, k), want)
        if min(src.shape) >= 2:
            assert np.array_equal(run16(fn, src), cv2.medianBlur(src, k))


@pytest.mark.parametrize("shape,k", [((4, 4), 7), ((5, 6), 9), ((6, 6), 11), ((9, 7), 13),
                                     ((48, 64), 7), ((31, 17), 9), ((240, 320), 15), ((480, 640), 7)])
def test_generic_median_matches_scipy(shape, k):
    for src in (depth_image(*shape, seed=k), np.random.default_rng(k).integers(0, 65536, shape, dtype=np.uint16),
                np.random.default_rng(k).integers(0, 3, shape, dtype=np.uint16)):
        assert np.array_equal(run16(median, src, k), nd.median_filter(src, size=k, mode="nearest"))


def test_generic_median_refuses_bad_kernels():
    src = np.arange(9, dtype=np.uint16).reshape(3, 3)
    for k in (7, 1, 4, 6):
        assert np.array_equal(run16(median, src, k), np.full_like(src, 0xA5A5))


# ---- fly-pixel -------------------------------------------------------------------------------

def tdiv(a, d):
    """C integer division: truncation toward zero."""
    a = a.astype(np.int64)
    return np.sign(a) * (np.abs(a) // d)


def flypix_model(src, gx, gy, p, k):
    """The documented test in exact integers (int64 holds 2^31 x 65535^2)."""
    v = src.astype(np.int64)
    lhs = np.int64(p) * v * v
    g = gx.astype(np.int64) ** 2 + gy.astype(np.int64) ** 2
    if k == 3:
        keep = tdiv(lhs, 1024) >= g // 4
    else:
        keep = (lhs >> 8) >= (g >> 2)
    return np.where(keep, src, 0).astype(np.uint16)


@pytest.mark.parametrize("src", IMAGES, ids=IDS)
def test_flypix3_gradients_are_sobel(src):
    gx = cv2.Sobel(src, cv2.CV_64F, 1, 0, ksize=3, borderType=cv2.BORDER_REPLICATE).astype(np.int64)
    gy = cv2.Sobel(src, cv2.CV_64F, 0, 1, ksize=3, borderType=cv2.BORDER_REPLICATE).astype(np.int64)
    for p in (1, 4, 32, 1000, -3, 32767, 32768, 2 ** 31 - 1):
        assert np.array_equal(run16(flypix3, src, p), flypix_model(src, gx, gy, p, 3)), p


@pytest.mark.parametrize("src", IMAGES, ids=IDS)
def test_flypix5_matches_correlation_model(src):
    kx = np.tile(np.array([1, 1, 0, -1, -1], np.int64), (5, 1))
    gx = nd.correlate(src.astype(np.int64), kx, mode="nearest")
    gy = nd.correlate(src.astype(np.int64), kx.T, mode="nearest")
    for p in (1, 4, 32, 1000, -3, 32767, 32768, 2 ** 31 - 1):
        assert np.array_equal(run16(flypix5, src, p), flypix_model(src, gx, gy, p, 5)), p


def test_flypix3_step_example():
    src = np.where(np.arange(10) < 5, 1000, 3000).astype(np.uint16)[None, :].repeat(6, 0).copy()
    out = run16(flypix3, src, 32)
    want = src.copy()
    want[:, 4:6] = 0
    assert np.array_equal(out, want)


# ---- hole filling ----------------------------------------------------------------------------

@pytest.mark.parametrize("src", IMAGES, ids=IDS)
def test_fhole_matches_grey_dilation_ring(src):
    signed = src.view(np.int16)
    for r, fn in ((1, fhole3), (2, fhole5)):
        ring = np.ones((2 * r + 1, 2 * r + 1), bool)
        ring[r, r] = False
        dil = nd.grey_dilation(signed, footprint=ring, mode="nearest")
        want = np.where(signed > 0, signed, dil).view(np.uint16)
        assert np.array_equal(run16(fn, src, 0), want)


def edt_images():
    """(name, image): one valid pixel in each corner and the middle, holes of
    every kind around few or many valid pixels, and images without a hole or
    without a valid pixel, over sizes up to past the vector widths."""
    rng = np.random.default_rng(83)
    out = []
    for h, w in [(2, 2), (3, 3), (2, 8), (2, 20), (9, 2), (8, 8), (5, 17), (33, 17), (61, 97), (480, 640)]:
        for i, j in [(0, 0), (0, w - 1), (h - 1, 0), (h - 1, w - 1), (h // 2, w // 2)]:
            img = np.zeros((h, w), np.uint16)
            img[i, j] = 5
            out.append(("one at %d,%d of %dx%d" % (i, j, w, h), img))
        for share in (0.01, 0.1, 0.5, 0.9):
            valid = rng.random((h, w)) < share
            holes = np.where(rng.random((h, w)) < 0.5, 0, rng.integers(0x8000, 0x10000, (h, w)))
            img = np.where(valid, rng.integers(1, 0x8000, (h, w)), holes).astype(np.uint16)
            out.append(("%g valid of %dx%d" % (share, w, h), img))
        out.append(("no valid pixel %dx%d" % (w, h), np.where(rng.random((h, w)) < 0.5, 0, 0xFFDC).astype(np.uint16)))
        out.append(("no hole %dx%d" % (w, h), rng.integers(1, 0x8000, (h, w)).astype(np.uint16)))
    return out


EDT_IMAGES = edt_images() + [("depth %s" % i, a) for i, a in zip(IDS, IMAGES)]


@pytest.mark.parametrize("name,src", EDT_IMAGES, ids=[n for n, _ in EDT_IMAGES])
def test_fhole_edt_takes_the_chessboard_nearest_valid_pixel_as_scipy(name, src):
    """Every hole takes the value of the valid pixel SciPy's chessboard
    distance transform names as nearest (the same pixel among equally near
    ones); an image without a valid pixel is copied unchanged, also in place."""
    valid = src.view(np.int16) > 0
    if valid.any():
        _, (ii, jj) = nd.distance_transform_cdt(~valid, metric="chessboard", return_indices=True)
        want = src[ii, jj]
    else:
        want = src
    assert np.array_equal(run16(fhole_edt, src), want)
    same = src.copy()
    fhole_edt(ptr(same, U16P), ptr(same, U16P), src.shape[1], src.shape[0])
    assert np.array_equal(same, want)


def test_fhole_edt_refuses_sides_below_two():
    for shape in ((1, 1), (1, 9), (9, 1)):
        src = np.zeros(shape, np.uint16)
        src.flat[0] = 5
        assert np.array_equal(run16(fhole_edt, src), np.full_like(src, 0xA5A5))


# ---- smoothing -----------------------------------------------------------------------------------

@pytest.mark.parametrize("src", IMAGES, ids=IDS)
def test_gauss3_and_box_match_correlate(src):
    g = np.array([[1, 2, 1], [2, 4, 2], [1, 2, 1]], np.int64)
    want = nd.correlate(src.astype(np.int64), g, mode="nearest") >> 4
    assert np.array_equal(run16(gauss3, src), want.astype(np.uint16))
    ring = np.ones((3, 3), np.int64)
    ring[1, 1] = 0
    want = nd.correlate(src.astype(np.int64), ring, mode="nearest") // 8
    assert np.array_equal(run16(box16, src), want.astype(np.uint16))


def test_box_u32_wraps_like_uint32():
    rng = np.random.default_rng(3)
    for shape in ((2, 2), (5, 3), (31, 40)):
        src = rng.integers(0, 2 ** 32, shape, dtype=np.uint64).astype(np.uint32)
        ring = np.ones((3, 3), np.int64)
        ring[1, 1] = 0
        sums = nd.correlate(src.astype(np.int64), ring, mode="nearest")
        want = ((sums & 0xFFFFFFFF) >> 3).astype(np.uint32)
        dst = np.zeros_like(src)
        box32(ptr(dst, U32P), ptr(src, U32P), shape[1], shape[0])
        assert np.array_equal(dst, want)


# Distance from SciPy's FIR Gaussian on a unit impulse: the recursive filter
# approximates it; measured maxima here are 0.017 (sigma 1), 0.0026 (2),
# 0.0009 (3) and 0.0003 (5).
@pytest.mark.parametrize("sigma,tol", [(1.0, 0.037), (2.0, 0.01), (3.0, 0.005), (5.0, 0.0025)])
def test_recursive_gaussian_close_to_scipy(sigma, tol):
    n = 101
    src = np.zeros((n, n), np.float32)
    src[n // 2, n // 2] = 1.0
    dst = np.zeros_like(src)
    iir_f32(ptr(dst, F32P), ptr(src, F32P), n, n, sigma)
    ref = nd.gaussian_filter(src.astype(np.float64), sigma, mode="nearest")
    assert np.abs(dst - ref).max() < tol
    assert abs(dst.sum() - 1.0) < 1e-4
    assert np.allclose(dst, dst.T, atol=1e-7)  # rows and columns alike
    # The wrapper takes rows, then columns.
    dst2 = np.zeros_like(src)
    zqalgo_iir_f32(ptr(dst2, F32P), n, n, ptr(src, F32P), n, n, sigma)
    assert np.array_equal(dst, dst2)
    # The u16 form is the f32 filter on the converted image, truncated and
    # saturated to 0 .. 65535.
    img = depth_image(n, n + 6, seed=n)
    f = img.astype(np.float32)
    ff = np.zeros_like(f)
    iir_f32(ptr(ff, F32P), ptr(f, F32P), n + 6, n, sigma)
    assert np.array_equal(run16(iir_u16, img, sigma), np.clip(np.trunc(ff), 0, 65535).astype(np.uint16))


# A saturated 640 x 480 image (65535, also the invalid marker) comes back
# 65535, as SciPy's Gaussian of a constant is the constant.
@pytest.mark.parametrize("sigma", [8.0, 8.5, 10.5, 11.0, 13.5, 19.0, 21.5, 26.0])
def test_recursive_gaussian_u16_of_a_saturated_image(sigma):
    img = np.full((480, 640), 65535, np.uint16)
    ref = nd.gaussian_filter(img.astype(np.float64), sigma, mode="nearest")
    out = run16(iir_u16, img, sigma).astype(np.float64)
    assert np.abs(out - ref).max() <= 0.001 * 65535


def yvv_double(img, sigma):
    """Young and van Vliet's recursion as published, in double precision: rows
    then columns, each causal then anti-causal, every pass started from its
    first value as if the line went on with it. On the last two axes: one
    image, or a stack of them at once."""
    s = sigma if sigma >= 0.5 else 0.5
    q = 0.98711 * s - 0.96330 if s >= 2.5 else 3.97156 - 4.14554 * math.sqrt(1 - 0.26891 * s)
    b0 = 1.57825 + 2.44413 * q + 1.4281 * q ** 2 + 0.422205 * q ** 3
    b1 = (2.44413 * q + 2.85619 * q ** 2 + 1.26661 * q ** 3) / b0
    b2 = -(1.4281 * q ** 2 + 1.26661 * q ** 3) / b0
    b3 = 0.422205 * q ** 3 / b0
    big_b = 1 - (b1 + b2 + b3)

    def both_ways(x):  # along the last axis
        out = np.empty_like(x)
        for order in (range(x.shape[-1]), range(x.shape[-1] - 1, -1, -1)):
            w1 = w2 = w3 = x[..., order[0]]
            for k in order:
                w1, w2, w3 = big_b * x[..., k] + b1 * w1 + b2 * w2 + b3 * w3, w1, w2
                out[..., k] = w1
            x = out
        return out

    return both_ways(both_ways(img.astype(np.float64)).swapaxes(-1, -2)).swapaxes(-1, -2)


def iir_bound(img):
    """The header's bound for zq_gauss2d_iir_f32 on a 640 x 480 image: 2e-3 of
    the range of values plus 5e-5 of the largest absolute value."""
    img = img.astype(np.float64)
    return 2e-3 * (img.max() - img.min()) + 5e-5 * np.abs(img).max()


def iir_kinds():
    """640 x 480 images the bound must hold on: (name, float32 image, its u16
    source or None). Small and large values, negative ones, walls of large
    values with a small range, steps and ramps, the first column unlike the
    rest (where the coefficients' rounding shows most, at sigma 300 to 1100),
    a ramp rising just under half a step of single precision per pixel, the
    smallest and largest sizes the header names, and u16 images."""
    h, w = 480, 640
    rng = np.random.default_rng(17)
    i, j = np.mgrid[0:h, 0:w]
    u = rng.random((h, w))
    first_column = np.where(j == 0, 1.0, -1.0)
    kinds = [("noise in [0, 1]", u),
             ("noise in [-1.5e-20, 1.5e-20]", 1.5e-20 * (2 * u - 1)),
             ("wall 3000 +- 1", 3000 + 2 * u - 1),
             ("wall -8192 - U(0, 1)", -8192 - u),
             ("1e4 + U(0, 1)", 1e4 + u),
             ("1e6 + U(0, 1)", 1e6 + u),
             ("1e7 + U(0, 1)", 1e7 + u),
             ("step -1 | 1 halfway along the rows", np.where(j >= w // 2, 1.0, -1.0)),
             ("first column 1e38, the rest -1e38", 1e38 * first_column),
             ("8192 + 0.49 of 2^-10 per pixel down the diagonal", 8192 + 0.49 * 2.0 ** -10 * (i + j)),
             ("ramp -1e5 .. 1e5 in reading order", -1e5 + 2e5 * (i * w + j) / (h * w - 1))]
    out = [(name, img.astype(np.float32), None) for name, img in kinds]
    for name, img in [("u16 full range", rng.integers(0, 65536, (h, w))),
                      ("u16 first column 65535, the rest 0", np.where(j == 0, 65535, 0)),
                      ("u16 depth image", depth_image(h, w, seed=11))]:
        img = img.astype(np.uint16)
        out.append((name, img.astype(np.float32), img))
    return out


IIR_KINDS = iir_kinds()


# Single precision against the same recursion in double, on each kind of
# image: within the header's bound at every sigma (2e-3 of the range plus 5e-5
# of the largest absolute value), and the u16 form within 1 more of the double
# results truncated and saturated. Measured on these: up to 8.4e-4 of the
# range (the first column unlike the rest, at sigma 697: 41 % of the bound),
# and 0.15 off where the values are near 8192 and their range is 0.5 (36 %
# of the bound: 1.8e-5 of the largest absolute value). On the depth
# image the results are closer at the common sigmas (tol, of its range). The
# step form keeps the rounding near the steps' own size; written directly, the
# recursion was 0.006 % of the range off on the depth image at sigma 30, 1.8 %
# at 188 and 7 % at 1e6.
@pytest.mark.parametrize("sigma,tol", [(0.3, 2e-6), (0.5, 2e-6), (2.0, 2e-6), (5.0, 5e-6), (30.0, 2e-5),
                                       (100.0, 2e-5), (188.0, 5e-4), (697.0, 5e-4), (1000.0, 5e-4), (1e4, 5e-4),
                                       (1e6, 5e-4)])
def test_recursive_gaussian_close_to_double_precision(sigma, tol):
    refs = yvv_double(np.array([img for _, img, _ in IIR_KINDS]), sigma)
    off = []
    for (name, img, src16), ref in zip(IIR_KINDS, refs):
        dst = np.zeros_like(img)
        iir_f32(ptr(dst, F32P), ptr(img, F32P), 640, 480, sigma)
        err = np.abs(dst - ref).max()
        if not err <= iir_bound(img):
            off.append((name, "f32", err, iir_bound(img)))
        if src16 is not None:
            want = np.clip(np.trunc(ref), 0, 65535)
            err16 = np.abs(run16(iir_u16, src16, sigma) - want).max()
            if not err16 <= 1 + iir_bound(img):
                off.append((name, "u16", err16, 1 + iir_bound(img)))
        if name == "u16 depth image":
            assert err <= tol * float(img.max() - img.min())
    assert off == []


# ---- bilateral filter: models of the documented steps --------------------------------------

def bpf_model(src, ss, sr, ra, rb, ft):
    """The documented recursion, rounded to the nearest integer (ties to
    even); ft = np.float32 reproduces it exactly, np.float64 is the same
    algebra in double precision."""
    h, w = src.shape
    lo, hi = min(ra, rb), max(ra, rb)
    count = hi - lo + 1
    rmax = lo + 4095 if hi >= lo + 4096 else hi
    if ft is np.float32:
        k = np.float32(1) / (np.float32(count) * np.float32(sr))
        table = np.exp(-np.arange(count - 1, dtype=np.float64) * np.float64(k)).astype(np.float32)
        ax = np.float32(np.exp(-math.sqrt(2.0) / np.float64(np.float32(w) * np.float32(ss))))
        ay = np.float32(np.exp(-math.sqrt(2.0) / np.float64(np.float32(h) * np.float32(ss))))
    else:
        k = 1.0 / (count * sr)
        table = np.exp(-np.arange(count - 1, dtype=np.float64) * k)
        ax = math.exp(-math.sqrt(2.0) / (w * ss))
        ay = math.exp(-math.sqrt(2.0) / (h * ss))
    table = np.append(table, ft(0)).astype(ft)
    ax, ay = ft(ax), ft(ay)

    def weights(a, b, alpha):
        d = np.abs(a.astype(np.int64) - b.astype(np.int64))
        return table[np.clip(d, lo, rmax) - lo] * alpha

    x = src.astype(ft)
    one = ft(1)
    c = one - ax
    wx = weights(src[:, 1:], src[:, :-1], ax)
    y = np.empty((h, w), ft)
    f = np.empty((h, w), ft)
    y[:, 0], f[:, 0] = x[:, 0], one
    for j in range(1, w):
        y[:, j] = c * x[:, j] + wx[:, j - 1] * y[:, j - 1]
        f[:, j] = c + wx[:, j - 1] * f[:, j - 1]
    z = np.empty((h, w), ft)
    g = np.empty((h, w), ft)
    z[:, w - 1], g[:, w - 1] = x[:, w - 1], one
    for j in range(w - 2, -1, -1):
        z[:, j] = c * x[:, j] + wx[:, j] * z[:, j + 1]
        g[:, j] = c + wx[:, j] * g[:, j + 1]
    wv, wf = y + z, f + g
    wy = weights(src[1:, :], src[:-1, :], ay)
    s = one / (one - ay)
    P = np.empty((h, w), ft)
    Q = np.empty((h, w), ft)
    P[0], Q[0] = s * wv[0], s * wf[0]
    for i in range(1, h):
        P[i] = P[i - 1] * wy[i - 1] + wv[i]
        Q[i] = Q[i - 1] * wy[i - 1] + wf[i]
    R = np.empty((h, w), ft)
    S = np.empty((h, w), ft)
    R[h - 1], S[h - 1] = s * wv[h - 1], s * wf[h - 1]
    for i in range(h - 2, -1, -1):
        R[i] = R[i + 1] * wy[i] + wv[i]
        S[i] = S[i + 1] * wy[i] + wf[i]
    q = (R + P) / (S + Q)
    return np.clip(np.rint(q), 0, 65535).astype(np.uint16)


def bpf(src, ss, sr, ra, rb):
    h, w = src.shape
    st = Bpf()
    assert bpf_init(ctypes.byref(st), w, h, ss, sr, ra, rb) == 1
    try:
        dst = np.zeros_like(src)
        assert bpf_run(ctypes.byref(st), ptr(dst, U16P), ptr(src, U16P), w, h) == w
    finally:
        bpf_uninit(ctypes.byref(st))
    return dst


def bpf_images(h, w, seed):
    """A depth image, full-range noise, a constant, and a checkerboard whose
    neighbours differ by 300 or more (at or above every upper bound below
    but 4096 and 65535)."""
    rng = np.random.default_rng(seed)
    i, j = np.mgrid[0:h, 0:w]
    apart = np.where((i + j) % 2, 30000, 300) + 300 * rng.integers(0, 90, (h, w))
    return [("depth", depth_image(h, w, seed=w)), ("noise", rng.integers(0, 65536, (h, w), dtype=np.uint16)),
            ("constant", np.full((h, w), 1234, np.uint16)), ("apart", apart.astype(np.uint16))]


@pytest.mark.parametrize("shape,params", [
    ((1, 1), (0.5, 0.1, 0, 100)),
    ((1, 9), (0.5, 0.1, 0, 300)),
    ((9, 1), (2.0, 0.3, 300, 0)),
    ((3, 17), (0.5, 0.1, 0, 300)),
    ((15, 20), (0.02, 0.1, 0, 4096)),
    ((30, 40), (0.5, 0.3, 10, 300)),
    ((17, 33), (2.0, 3.0, 256, 0)),
    ((48, 64), (0.3, 0.05, 0, 65535)),
    ((13, 35), (1e3, 0.2, 0, 300)),
    ((480, 640), (0.02, 0.1, 0, 4096)),
])
def test_bilateral_matches_models(shape, params):
    """Exactly the single-precision model, within one of the double-precision
    one, within the source's range; a constant stays constant, and pixels
    whose neighbours all differ by the upper bound or more are not mixed."""
    h, w = shape
    ss, sr, ra, rb = params
    for name, src in bpf_images(h, w, seed=h * 1000 + w):
        dst = bpf(src, ss, sr, ra, rb)
        assert np.array_equal(dst, bpf_model(src, ss, sr, ra, rb, np.float32)), name
        d = dst.astype(np.int64) - bpf_model(src, ss, sr, ra, rb, np.float64).astype(np.int64)
        assert np.abs(d).max() <= 1, name
        # A weighted mean of the source: within its range.
        assert dst.min() >= src.min() and dst.max() <= src.max(), name
        if name == "constant" or (name == "apart" and max(ra, rb) - min(ra, rb) <= 300):
            assert np.array_equal(dst, src), name


def test_bilateral_keeps_every_unmixed_value():
    """A 1 x 1 image has no neighbour: every 16-bit value comes back; so does
    every value of a 2 x 1 pair that differs by exactly the upper bound."""
    st = Bpf()
    assert bpf_init(ctypes.byref(st), 1, 1, 0.5, 0.1, 0, 100) == 1
    try:
        out = np.zeros(1, np.uint16)
        back = []
        for v in range(65536):
            one = np.array([v], np.uint16)
            bpf_run(ctypes.byref(st), ptr(out, U16P), ptr(one, U16P), 1, 1)
            back.append(int(out[0]))
    finally:
        bpf_uninit(ctypes.byref(st))
    assert back == list(range(65536))
    assert np.array_equal(bpf(np.array([[100, 200]], np.uint16), 0.5, 0.1, 0, 100), [[100, 200]])


# ---- phase table printers ----------------------------------------------------------------------

def atan_entry(i, n):
    x = math.atan2(i, n - 1) * 32768 / 6.283185307179586
    f = math.floor(x)
    return (int(f) + (1 if x - f >= 0.5 else 0)) & 0xFFFF


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def sin_text(i, n):
    return "%f" % f32(math.sin((i + i) * 3.141592653589793 / n))


def capture(capfd, fn, n):
    capfd.readouterr()
    r = fn(n)
    LIBC.fflush(None)
    return r, capfd.readouterr().out


def entries(text):
    body = text.split("{\n", 1)[1].rsplit("};", 1)[0]
    return [t for t in re.split(r",\s*", body.strip()) if t]


@pytest.mark.parametrize("n", [4096, 1000, 17, 16, 2])
def test_atan_printer_matches_math(capfd, n):
    r, out = capture(capfd, print_atan, n)
    assert out.startswith("#define ARCTAN2_LUT_NUM %d\nconst uint16_t g_atan2_LUT[ARCTAN2_LUT_NUM] = {\n" % n)
    assert r == len("};\n")
    assert [int(t) for t in entries(out)] == [atan_entry(i, n) for i in range(n)]
    if n == 4096:
        vals = [int(t) for t in entries(out)]
        assert vals[:8] == [0, 1, 3, 4, 5, 6, 8, 9]
        assert (vals[1024], vals[2048], vals[4095]) == (1278, 2419, 4096)
        assert all(a <= b for a, b in zip(vals, vals[1:]))


@pytest.mark.parametrize("n", [8192, 1000, 17, 16])
def test_sin_printer_matches_math(capfd, n):
    r, out = capture(capfd, print_sin, n)
    assert out.startswith("#define SIN_LUT_NUM %d\nconst float g_sin_LUT[SIN_LUT_NUM] = {\n" % n)
    assert r == 3
    assert entries(out) == [sin_text(i, n) for i in range(n)]
    if n == 8192:
        vals = [f32(float(t)) for t in entries(out)]
        assert vals[1] == f32(0.000767) and vals[1024] == f32(0.707107)
        assert (vals[0], vals[2048], vals[4096], vals[6144]) == (0.0, 1.0, 0.0, -1.0)


def test_printer_layout(capfd):
    _, out = capture(capfd, print_atan, 1)
    assert out == "#define ARCTAN2_LUT_NUM 1\nconst uint16_t g_atan2_LUT[ARCTAN2_LUT_NUM] = {\n0, \n};\n"
    _, out = capture(capfd, print_sin, 0)
    assert out == "#define SIN_LUT_NUM 0\nconst float g_sin_LUT[SIN_LUT_NUM] = {\n};\n"
    _, out = capture(capfd, print_atan, -5)
    assert out == "#define ARCTAN2_LUT_NUM -5\nconst uint16_t g_atan2_LUT[ARCTAN2_LUT_NUM] = {\n};\n"
    _, out = capture(capfd, print_atan, 16)
    lines = out.split("\n")
    assert lines[2].count(", ") == 16 and not lines[2].startswith(" ")
    assert out.endswith(", \n    };\n")  # a multiple of 16 closes after the indent
    _, out = capture(capfd, print_sin, 17)
    lines = out.split("\n")
    assert lines[3].startswith("    ") and lines[3].count(", ") == 1 and lines[4] == "};"
