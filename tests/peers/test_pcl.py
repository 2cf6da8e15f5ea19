"""Point clouds: the distance-is-Z switch follows the pinhole model
x = (u - cx) z / fx, y = (v - cy) z / fy; the radial path puts every point at
its distance d from the origin and the principal point on the axis."""
import numpy as np
import pytest

import zq_algo_ctypes as Z

W, H = 37, 21  # not a multiple of the vector width
LENS = np.array([17.25, 9.5, 40.0, 38.5], dtype=np.float32)  # cx, cy, fx, fy


def grid():
    v, u = np.mgrid[0:H, 0:W]
    return u.ravel().astype(np.float64), v.ravel().astype(np.float64)


def run(lib, dist, depth_is_z, extra=None, z_only=0):
    per = 1 if z_only else (4 if extra is not None else 3)
    out = np.full(W * H * per, np.nan, dtype=np.float32)
    fn = lib.zq_pcl_get_xyzd_u16 if dist.dtype == np.uint16 else lib.zq_pcl_get_xyzd_f32
    ex = extra.ctypes.data if extra is not None else None
    assert fn(out, dist, None, W, H, LENS, ex, z_only, depth_is_z) == 0
    return out.reshape(W * H, per)


@pytest.fixture(scope="module")
def lib():
    return Z.load()


def test_depth_is_z_follows_the_pinhole_model(lib):
    rng = np.random.default_rng(1)
    z = rng.uniform(0.2, 8.0, W * H).astype(np.float32)
    u, v = grid()
    cx, cy, fx, fy = LENS.astype(np.float64)
    pts = run(lib, z, 1)
    np.testing.assert_allclose(pts[:, 0], (u - cx) * z / fx, rtol=1e-6, atol=1e-7)
    np.testing.assert_allclose(pts[:, 1], (v - cy) * z / fy, rtol=1e-6, atol=1e-7)
    np.testing.assert_array_equal(pts[:, 2], z)
    mm = rng.integers(0, 59999, W * H).astype(np.uint16)
    zu = mm.astype(np.float64) / 1000.0
    pts = run(lib, mm, 1)
    np.testing.assert_allclose(pts[:, 0], (u - cx) * zu / fx, rtol=1e-6, atol=1e-7)
    np.testing.assert_allclose(pts[:, 2], zu, rtol=1e-7)


def test_radial_path_keeps_the_distance(lib):
    rng = np.random.default_rng(2)
    d = rng.uniform(0.5, 50.0, W * H).astype(np.float32)
    extra = rng.uniform(-1, 1, W * H).astype(np.float32)
    pts = run(lib, d, 0, extra=extra)
    ok = ~np.isnan(pts[:, 2])
    # Every pixel here has a real ray (x^2 + y^2 < d^2 with this lens).
    assert ok.all()
    np.testing.assert_allclose(np.linalg.norm(pts[:, :3].astype(np.float64), axis=1), d, rtol=2e-6)
    assert (pts[:, 2] > 0).all()
    np.testing.assert_array_equal(pts[:, 3], extra)
    # The principal point lies on the optical axis: (0, 0, d).
    lens = np.array([5.0, 3.0, 40.0, 38.5], dtype=np.float32)
    out = np.zeros(W * H * 3, dtype=np.float32)
    assert lib.zq_pcl_get_xyzd_f32(out, d, None, W, H, lens, None, 0, 0) == 0
    i = 3 * W + 5
    assert tuple(out[3 * i:3 * i + 3]) == (0.0, 0.0, d[i])
    # z only gives the same z.
    z_only = run(lib, d, 0, z_only=1)
    np.testing.assert_array_equal(z_only[:, 0], pts[:, 2])
    # Invalid distances give the origin.
    bad = d.copy()
    bad[:3] = [60.0, np.nan, 0.0]
    pts = run(lib, bad, 0)
    assert (pts[:3] == 0).all()
