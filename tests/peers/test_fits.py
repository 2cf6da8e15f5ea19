"""Fits and statistics of libzelox against NumPy and SciPy.

Oracles: numpy.linalg.lstsq on [1 | X] (weights: both sides scaled by
sqrt(w)), numpy.polyfit, scipy.stats.linregress,
scipy.spatial.distance.mahalanobis, np.sort(v)[n // 2]; the outlier-removing
fit against a NumPy model of its steps (fits_outlier_model.py).
"""
import ctypes as C
import os
import warnings

import numpy as np
import pytest
from scipy.spatial.distance import mahalanobis
from scipy.stats import linregress

from fits_outlier_model import outlier_fit as model_outlier_fit

LIB = C.CDLL(os.environ["ZELOX_LIB"])
F32P = np.ctypeslib.ndpointer(np.float32, flags="C_CONTIGUOUS")
U16P = np.ctypeslib.ndpointer(np.uint16, flags="C_CONTIGUOUS")
I16P = np.ctypeslib.ndpointer(np.int16, flags="C_CONTIGUOUS")
I32P = np.ctypeslib.ndpointer(np.int32, flags="C_CONTIGUOUS")
FP = C.POINTER(C.c_float)


def _sig(name, res, *args):
    f = getattr(LIB, name)
    f.restype = res
    f.argtypes = list(args)
    return f


mlf_f32 = _sig("zq_math_multiple_linear_fit_f32", None, F32P, F32P, C.c_void_p, C.c_int, F32P, C.c_int, FP)
mlf_u16 = _sig("zq_math_multiple_linear_fit_u16", None, U16P, U16P, C.c_void_p, C.c_int, F32P, C.c_int, FP)
poly_u16 = _sig("zq_math_polynomial_LSR_u16", None, U16P, U16P, C.c_void_p, C.c_int, F32P, C.c_int, FP)
outlier = _sig("zq_math_multiple_linear_fit_outlier_remove_f32", None, F32P, F32P, C.c_void_p, C.c_int,
               F32P, C.c_int, FP, C.c_void_p, C.POINTER(C.c_int32), C.c_float, C.c_int, C.c_float)
lsr_u16 = _sig("zq_math_linear_LSR_u16", None, U16P, U16P, C.c_int, FP, FP, FP)
lsr_f32 = _sig("zq_math_linear_LSR_f32", None, F32P, F32P, C.c_int, FP, FP, FP)
maha = _sig("zq_mach_maha_dist_vec2avg_f32", C.c_int, C.c_void_p, C.c_void_p, C.c_int, C.c_int, C.c_void_p)
median = _sig("zq_math_get_median_i16", C.c_int16, I16P, C.c_uint8)


def _wptr(w):
    return None if w is None else w.ctypes.data_as(C.c_void_p)


def call_fit(fn, x, y, w, n, k):
    coef = np.full(k, np.nan, np.float32)
    r2 = C.c_float(np.nan)
    fn(x, y, _wptr(w), n, coef, k, C.byref(r2))
    return coef.astype(np.float64), r2.value


def weighted_r2(A, y, w, b):
    """r2 as the library defines it: weights enter squared, plain mean."""
    w = np.ones(len(y)) if w is None else w.astype(np.float64)
    res = w * (A @ b - y)
    dev = w * (y - y.mean())
    return 1.0 - (res @ res) / (dev @ dev)


def lstsq_ref(A, y, w):
    s = np.ones(len(y)) if w is None else np.sqrt(w.astype(np.float64))
    b, *_ = np.linalg.lstsq(A * s[:, None], y * s, rcond=None)
    return b


def assert_coef(got, ref, rtol=2e-5, scale=None):
    scale = np.max(np.abs(ref)) if scale is None else scale
    np.testing.assert_allclose(got, ref, rtol=rtol, atol=rtol * max(scale, 1.0))


# ---- multiple linear fits --------------------------------------------------

@pytest.mark.parametrize("n,k,weighted,seed", [
    (2, 2, False, 1), (10, 2, False, 2), (50, 3, True, 3), (200, 4, False, 4),
    (1000, 4, True, 5), (37, 5, True, 6)])
def test_multiple_linear_fit_f32_against_lstsq(n, k, weighted, seed):
    rng = np.random.default_rng(seed)
    x = rng.uniform(-50, 50, size=(k - 1, n)).astype(np.float32)
    truth = rng.uniform(-4, 4, size=k)
    y = (truth[0] + truth[1:] @ x.astype(np.float64) + rng.normal(0, 3, n)).astype(np.float32)
    w = rng.uniform(0.2, 3, n).astype(np.float32) if weighted else None
    coef, r2 = call_fit(mlf_f32, x.ravel(), y, w, n, k)
    A = np.hstack([np.ones((n, 1)), x.T.astype(np.float64)])
    ref = lstsq_ref(A, y.astype(np.float64), w)
    assert_coef(coef, ref)
    ref_r2 = weighted_r2(A, y.astype(np.float64), w, ref)
    if n > k:
        assert r2 == pytest.approx(ref_r2, abs=1e-5)
    else:  # exact fit: r2 is 1 up to rounding
        assert r2 == pytest.approx(1.0, abs=1e-6)


@pytest.mark.parametrize("n,k,weighted,seed", [(40, 2, False, 11), (300, 3, True, 12), (64, 4, False, 13)])
def test_multiple_linear_fit_u16_against_lstsq(n, k, weighted, seed):
    rng = np.random.default_rng(seed)
    x = rng.integers(0, 65536, size=(k - 1, n)).astype(np.uint16)
    truth = rng.uniform(0, 0.3, size=k)
    truth[0] = 1000
    yf = truth[0] + truth[1:] @ x.astype(np.float64) + rng.normal(0, 50, n)
    y = np.clip(np.round(yf), 0, 65535).astype(np.uint16)
    w = rng.uniform(0.5, 2, n).astype(np.float32) if weighted else None
    coef, r2 = call_fit(mlf_u16, x.ravel(), y, w, n, k)
    A = np.hstack([np.ones((n, 1)), x.T.astype(np.float64)])
    ref = lstsq_ref(A, y.astype(np.float64), w)
    np.testing.assert_allclose(coef[1:], ref[1:], rtol=1e-4, atol=1e-6)
    assert coef[0] == pytest.approx(ref[0], rel=1e-4, abs=1e-2)
    assert r2 == pytest.approx(weighted_r2(A, y.astype(np.float64), w, ref), abs=1e-5)


def test_unit_weights_equal_no_weights():
    rng = np.random.default_rng(21)
    n, k = 80, 3
    x = rng.normal(0, 5, size=(k - 1, n)).astype(np.float32)
    y = rng.normal(0, 5, n).astype(np.float32)
    a = call_fit(mlf_f32, x.ravel(), y, None, n, k)
    b = call_fit(mlf_f32, x.ravel(), y, np.ones(n, np.float32), n, k)
    np.testing.assert_allclose(a[0], b[0], rtol=1e-6, atol=1e-6)
    assert a[1] == pytest.approx(b[1], abs=1e-6)


# ---- polynomial fit ----------------------------------------------------------

@pytest.mark.parametrize("n,k,weighted,seed", [
    (20, 1, False, 31), (21, 2, False, 32), (30, 3, True, 33), (25, 4, False, 34), (40, 4, True, 35)])
def test_polynomial_against_polyfit(n, k, weighted, seed):
    rng = np.random.default_rng(seed)
    x = rng.integers(0, 20, n).astype(np.uint16)
    truth = rng.uniform(-3, 3, k)
    truth[0] = 500
    yf = np.polyval(truth[::-1], x.astype(np.float64)) + rng.normal(0, 4, n)
    y = np.clip(np.round(yf), 0, 65535).astype(np.uint16)
    w = rng.uniform(0.5, 2, n).astype(np.float32) if weighted else None
    coef, r2 = call_fit(poly_u16, x, y, w, n, k)
    ref = np.polyfit(x.astype(np.float64), y.astype(np.float64), k - 1,
                     w=None if w is None else np.sqrt(w.astype(np.float64)))[::-1]
    np.testing.assert_allclose(coef, ref, rtol=1e-4, atol=1e-4)
    A = np.vander(x.astype(np.float64), k, increasing=True)
    assert r2 == pytest.approx(weighted_r2(A, y.astype(np.float64), w, ref), abs=1e-5)


# ---- simple regressions -------------------------------------------------------

def call_lsr(fn, x, y, n=None):
    s, b, r2 = C.c_float(), C.c_float(), C.c_float()
    fn(x, y, len(x) if n is None else n, C.byref(s), C.byref(b), C.byref(r2))
    return s.value, b.value, r2.value


@pytest.mark.parametrize("n,lo,hi,seed", [(10, 0, 100, 41), (1000, 0, 65536, 42), (100000, 0, 65536, 43)])
def test_linear_lsr_u16_against_linregress(n, lo, hi, seed):
    rng = np.random.default_rng(seed)
    x = rng.integers(lo, hi, n).astype(np.uint16)
    yf = 0.6 * x.astype(np.float64) + 700 + rng.normal(0, 0.02 * hi, n)
    y = np.clip(np.round(yf), 0, 65535).astype(np.uint16)
    s, b, r2 = call_lsr(lsr_u16, x, y)
    ref = linregress(x.astype(np.float64), y.astype(np.float64))
    assert s == pytest.approx(ref.slope, rel=1e-5)
    assert b == pytest.approx(ref.intercept, rel=1e-4, abs=1e-3 * hi / 100)
    # r2 is accumulated in single precision
    assert r2 == pytest.approx(ref.rvalue ** 2, abs=5e-3 if n >= 100000 else 1e-4)


def test_linear_lsr_u16_full_scale_sums_do_not_overflow():
    n = 1000
    x = np.tile(np.array([0, 65535], np.uint16), n // 2)
    y = np.full(n, 65535, np.uint16)
    s, b, r2 = call_lsr(lsr_u16, x, y)
    assert s == 0.0
    assert b == 65535.0
    # at n = 100000 the plain 64-bit products would be far out of range
    x = np.tile(np.array([0, 65535], np.uint16), 50000)
    y = (x // 2 + 100).astype(np.uint16)
    s, b, r2 = call_lsr(lsr_u16, x, y)
    ref = linregress(x.astype(np.float64), y.astype(np.float64))
    assert s == pytest.approx(ref.slope, rel=1e-6)
    assert b == pytest.approx(ref.intercept, rel=1e-5)


@pytest.mark.parametrize("n,seed", [(2, 51), (17, 52), (5000, 53)])
def test_linear_lsr_f32_against_linregress(n, seed):
    rng = np.random.default_rng(seed)
    x = rng.uniform(-100, 300, n).astype(np.float32)
    y = (-1.25 * x + 42 + rng.normal(0, 10, n)).astype(np.float32)
    s, b, r2 = call_lsr(lsr_f32, x, y)
    ref = linregress(x.astype(np.float64), y.astype(np.float64))
    assert s == pytest.approx(ref.slope, rel=1e-5)
    assert b == pytest.approx(ref.intercept, rel=1e-5, abs=1e-4)
    assert r2 == pytest.approx(ref.rvalue ** 2, abs=1e-5)


def test_linear_lsr_examples_and_empty():
    x = np.arange(10, dtype=np.uint16)
    assert call_lsr(lsr_u16, x, (2 * x + 1).astype(np.uint16)) == (2.0, 1.0, 1.0)
    for fn, dt in ((lsr_u16, np.uint16), (lsr_f32, np.float32)):
        out = call_lsr(fn, np.zeros(1, dt), np.zeros(1, dt), n=0)
        assert all(np.isnan(v) for v in out)


# ---- Mahalanobis distances --------------------------------------------------------

@pytest.mark.parametrize("n,d,seed", [(2, 1, 61), (5, 2, 62), (100, 3, 63), (1000, 4, 64)])
def test_maha_against_scipy(n, d, seed):
    rng = np.random.default_rng(seed)
    mix = rng.normal(size=(d + 1, d + 1))
    M = (rng.normal(size=(n, d + 1)) @ mix + rng.normal(0, 5, d + 1)).astype(np.float32)
    x = np.ascontiguousarray(M[:, :d].T)
    y = np.ascontiguousarray(M[:, d])
    dist = np.full(n, np.nan, np.float32)
    assert maha(x.ctypes.data, y.ctypes.data, n, d, dist.ctypes.data) == 0
    Md = M.astype(np.float64)
    if n > d + 1:
        vi = np.linalg.inv(np.cov(Md, rowvar=False))
        mu = Md.mean(axis=0)
        ref = np.array([mahalanobis(r, mu, vi) ** 2 for r in Md])
        np.testing.assert_allclose(dist, ref, rtol=1e-4, atol=1e-5)
    else:  # n <= d + 1 points: covariance is singular, nothing is checked
        assert dist.shape == (n,)


def test_maha_refuses_bad_arguments():
    x = np.zeros(8, np.float32)
    y = np.zeros(4, np.float32)
    dist = np.full(4, 7, np.float32)
    p = lambda a: a.ctypes.data
    for args in [(None, p(y), 4, 2, p(dist)), (p(x), None, 4, 2, p(dist)), (p(x), p(y), 4, 2, None),
                 (p(x), p(y), 1, 2, p(dist)), (p(x), p(y), 0, 2, p(dist)), (p(x), p(y), -3, 2, p(dist)),
                 (p(x), p(y), 4, 0, p(dist)), (p(x), p(y), 4, -1, p(dist))]:
        assert maha(*args) == -22
    assert np.all(dist == 7)


# ---- median ----------------------------------------------------------------------

def test_median_against_sort():
    rng = np.random.default_rng(71)
    for n in list(range(1, 20)) + [128, 254, 255]:
        for _ in range(5):
            v = rng.integers(-32768, 32768, n).astype(np.int16)
            if n > 4:  # with duplicates too
                v[: n // 3] = v[n // 3]
            assert median(v, n) == np.sort(v)[n // 2]
    assert median(np.array([5, -3, 9, 0, -3, 12, 7], np.int16), 7) == 5
    assert median(np.array([1, 2, 3, 4], np.int16), 4) == 3
    assert median(np.array([-32768, 32767, -32768], np.int16), 3) == -32768
    v = np.array([5, -3, 9, 0, -3, 12, 7, 100, 100], np.int16)
    assert median(v, 263 & 0xFF) == 5


# ---- outlier-removing fit ------------------------------------------------------------

def make_outlier_fixture(seed, n, k, noise, n_out, weighted):
    rng = np.random.default_rng(seed)
    x = rng.uniform(-10, 10, size=(k - 1, n)).astype(np.float32)
    truth = rng.uniform(-3, 3, size=k)
    y = truth[0] + truth[1:] @ x.astype(np.float64) + rng.normal(0, noise, n)
    bad = rng.choice(n, n_out, replace=False)
    y[bad] += rng.choice([-1, 1], n_out) * rng.uniform(20, 60, n_out)
    w = rng.uniform(0.5, 2, n).astype(np.float32) if weighted else None
    return x.ravel(), y.astype(np.float32), w


def call_outlier(x, y, w, n, k, frac, iterations, r2_min, cap):
    coef = np.full(k, np.nan, np.float32)
    r2 = C.c_float(np.nan)
    idx = np.full(max(cap, 1), -1, np.int32)
    cnt = C.c_int32(cap)
    outlier(x, y, _wptr(w), n, coef, k, C.byref(r2), idx.ctypes.data, C.byref(cnt),
            frac, iterations, r2_min)
    return coef.astype(np.float64), r2.value, idx, cnt.value


# seed, n, k, noise, outliers, weighted, frac, iterations, r2_min, how the model's loop ends
OUTLIER_CASES = [
    (0, 100, 3, 0.5, 3, False, 0.03, 10, 0.999, "worse"),
    (1, 100, 3, 2.0, 5, False, 0.03, 10, 0.999, "iterations"),
    (0, 19, 2, 0.3, 2, False, 0.05, 10, 0.9999, "target"),
    (1, 19, 2, 0.3, 2, False, 0.05, 10, 0.9999, "worse"),
    (0, 60, 4, 1.0, 4, True, 0.03, 10, 0.999, "worse"),
    (1, 60, 4, 1.0, 4, True, 0.03, 10, 0.999, "iterations"),
    (3, 1000, 3, 1.0, 40, False, 0.03, 10, 0.999, None),
    (4, 200, 2, 0.1, 0, False, 0.03, 10, 0.99, "target"),
    (5, 50, 3, 1.0, 4, False, 0.03, 0, 0.999, "iterations"),
    (6, 40, 3, 1.0, 4, False, 0.1, 3, 0.9999, None),
]


@pytest.mark.parametrize("case", OUTLIER_CASES)
def test_outlier_fit_against_model(case):
    seed, n, k, noise, n_out, weighted, frac, iterations, r2_min, end = case
    x, y, w = make_outlier_fixture(seed, n, k, noise, n_out, weighted)
    b, prev, reported, model_end = model_outlier_fit(x, y, w, n, k, frac, iterations, r2_min)
    if end is not None:
        assert model_end == end
    coef, r2, idx, cnt = call_outlier(x, y, w, n, k, frac, iterations, r2_min, n)
    assert cnt == len(reported)
    assert list(idx[:cnt]) == reported
    assert_coef(coef, b, rtol=1e-5)
    assert r2 == pytest.approx(prev, abs=1e-6)
    # the returned coefficients are the fit of exactly the samples not reported
    keep = np.setdiff1d(np.arange(n), reported)
    A = np.hstack([np.ones((n, 1)), x.reshape(k - 1, n).T.astype(np.float64)])
    ref = lstsq_ref(A[keep], y.astype(np.float64)[keep], None if w is None else w[keep])
    assert_coef(coef, ref, rtol=1e-5)


def test_outlier_fit_capacity_below_count():
    x, y, w = make_outlier_fixture(1, 100, 3, 2.0, 5, False)
    _, _, reported, _ = model_outlier_fit(x, y, w, 100, 3, 0.03, 10, 0.999)
    assert len(reported) > 4
    coef, r2, idx, cnt = call_outlier(x, y, w, 100, 3, 0.03, 10, 0.999, 4)
    assert cnt == len(reported)
    assert list(idx[:4]) == reported[:4]
    # null idx: only the count comes back
    cnt2 = C.c_int32(0)
    coef2 = np.zeros(3, np.float32)
    outlier(x, y, None, 100, coef2, 3, None, None, C.byref(cnt2), 0.03, 10, 0.999)
    assert cnt2.value == len(reported)


def test_outlier_fit_k1_is_weighted_mean():
    rng = np.random.default_rng(81)
    n = 30
    y = rng.uniform(0, 100, n).astype(np.float32)
    w = rng.uniform(0.5, 2, n).astype(np.float32)
    coef = np.zeros(1, np.float32)
    cnt = C.c_int32(n)
    idx = np.zeros(n, np.int32)
    outlier(np.zeros(1, np.float32), y, _wptr(w), n, coef, 1, None, idx.ctypes.data, C.byref(cnt),
            0.03, 1, 0.999)
    assert coef[0] == pytest.approx(np.average(y.astype(np.float64), weights=w), rel=1e-6)
    assert cnt.value == 0


def test_outlier_fit_tied_distances_remove_earliest():
    # Three identical far samples have bit-identical distances; with m = 2
    # the first two in sample order go.
    rng = np.random.default_rng(91)
    n = 67  # m = int(67 * 0.03) = 2
    x = rng.uniform(0, 10, n).astype(np.float32)
    y = (3 * x + 1 + rng.normal(0, 0.2, n)).astype(np.float32)
    for i in (10, 30, 50):
        x[i], y[i] = 5.0, 200.0
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        _, _, reported, _ = model_outlier_fit(x, y, None, n, 2, 0.03, 2, 0.9999)
    coef, r2, idx, cnt = call_outlier(x, y, None, n, 2, 0.03, 2, 0.9999, n)
    assert reported == [10, 30]
    assert list(idx[:cnt]) == reported
