"""Lens undistortion maps against OpenCV: getOptimalNewCameraMatrix(alpha=1)
followed by initUndistortRectifyMap, with nearest rounding (trunc(s + 0.5),
kept when it lies inside the image) applied to OpenCV's float maps."""
import ctypes as C

import numpy as np
import pytest

import zq_algo_ctypes as Z

cv2 = pytest.importorskip("cv2")

LENSES = [
    # fx, fy, cx, cy, coefficients, width, height
    (210.783, 204.817, 157.262, 122.083, [-0.378924, 0.145035, -0.000970854, 6.20728e-05, -0.0133954], 320, 240),
    (1378.12, 1377.11, 335.591, 256.24, [0.079031, 3.44739, -0.000478177, -0.00588696, -33.6074], 640, 480),
    (520.5, 518.2, 318.9, 241.7, [0.12, -0.25, 0.001, -0.002, 0.08, 0.05, -0.03, 0.02], 640, 480),
    (300.0, 310.0, 170.0, 110.0, [-0.3, 0.09, 0.0005, -0.0007, -0.01, -0.02, 0.01, 0.004], 320, 240),
    (200.0, 200.0, 160.0, 120.0, [], 320, 240),
    (455.0, 452.0, 330.0, 235.0, [], 640, 480),
]


def our_map(lib, fx, fy, cx, cy, coef, w, h):
    p = Z.LenParamT()
    p.fx, p.fy, p.cx, p.cy = fx, fy, cx, cy
    for i, c in enumerate(coef):
        p.dcoef[i] = c
    p.n_dcoef = len(coef)
    p.width, p.height = w, h
    m = Z.LenMapT()
    assert lib.zq_calib_len_init_map(C.byref(m), C.byref(p)) == w * h
    out = np.ctypeslib.as_array(m.map, shape=(w * h,)).copy()
    return m, out


def opencv_indices(fx, fy, cx, cy, coef, w, h):
    K = np.array([[fx, 0, cx], [0, fy, cy], [0, 0, 1]], dtype=np.float64)
    D = np.array(coef if coef else [0.0] * 5, dtype=np.float64)
    newK, _ = cv2.getOptimalNewCameraMatrix(K, D, (w, h), 1, (w, h))
    mx, my = cv2.initUndistortRectifyMap(K, D, None, newK, (w, h), cv2.CV_32FC1)
    tx = mx.astype(np.float64).ravel() + 0.5
    ty = my.astype(np.float64).ravel() + 0.5
    inside = (tx > -1) & (tx < w) & (ty > -1) & (ty < h)
    idx = np.full(w * h, 0xFFFFFFFF, dtype=np.uint64)
    idx[inside] = np.trunc(tx[inside]).astype(np.int64) + w * np.trunc(ty[inside]).astype(np.int64)
    # distance of each coordinate to its rounding boundary
    def edge(t, n):
        frac = np.abs(t - np.round(t))
        return np.minimum(frac, np.minimum(np.abs(t + 1), np.abs(t - n)))
    margin = np.minimum(edge(tx, w), edge(ty, h))
    return idx.astype(np.uint32), margin


@pytest.mark.parametrize("lens", LENSES, ids=lambda l: f"{len(l[4])}coef-{l[5]}x{l[6]}")
def test_map_matches_opencv(lens):
    lib = Z.load()
    m, ours = our_map(lib, *lens)
    try:
        want, margin = opencv_indices(*lens)
        w, h = lens[5], lens[6]
        diff = ours != want
        # Our new camera matrix and its inverse agree with OpenCV's to about
        # 1e-7 relative; an index may differ only where OpenCV's coordinate
        # sits that close to a rounding boundary.
        assert np.all(margin[diff] < 1e-3), (np.argwhere(diff)[:5].ravel().tolist(), margin[diff][:5])
        assert diff.sum() <= max(3, w * h // 20000), diff.sum()
        # Most of the image has a source; the corners may not.
        assert (ours == 0xFFFFFFFF).sum() < w * h // 4
    finally:
        lib.zq_calib_len_uninit_map(C.byref(m))


def test_undistorted_image_follows_the_opencv_map():
    lib = Z.load()
    lens = LENSES[0]
    w, h = lens[5], lens[6]
    m, _ = our_map(lib, *lens)
    try:
        want, margin = opencv_indices(*lens)
        src = (np.arange(w * h) % 65521 + 1).astype(np.uint16)
        dst = np.zeros(w * h, dtype=np.uint16)
        assert lib.zq_calib_len_undistort_u16(C.byref(m), dst, w * h, src, w, h, 0) == 1
        expect = np.where(want == 0xFFFFFFFF, 0, src[np.minimum(want, w * h - 1)])
        ok = (dst == expect) | (margin < 1e-3)
        assert ok.all()
    finally:
        lib.zq_calib_len_uninit_map(C.byref(m))
