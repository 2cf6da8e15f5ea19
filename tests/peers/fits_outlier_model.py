"""NumPy model of the outlier-removing multiple linear fit.

Written step by step from the fit's description, independently of the C++
code: float64 throughout, the normal equations solved by numpy.linalg.solve
(LU) instead of LDLT, squared Mahalanobis distances with np.cov and
np.linalg.inv. Returns the coefficients, the accepted r2, the removed sample
indices in removal order and how the loop ended.
"""
import numpy as np


def r_squared(A, y, w, b):
    mean = y.sum() / len(y)
    res = w * (A @ b - y)
    dev = w * (y - mean)
    with np.errstate(divide="ignore", invalid="ignore"):
        return 1.0 - (res @ res) / (dev @ dev)


def maha_sq(M):
    mu = M.mean(axis=0)
    C = M - mu
    inv = np.linalg.inv(np.atleast_2d(np.cov(M, rowvar=False)))
    return np.einsum("ij,jk,ik->i", C, inv, C)


def outlier_fit(x, y, w, n, k, frac, iterations, r2_min):
    X = np.asarray(x, dtype=np.float32).reshape(k - 1, n).T.astype(np.float64)
    yv = np.asarray(y, dtype=np.float32).astype(np.float64)
    wv = np.ones(n) if w is None else np.asarray(w, dtype=np.float32).astype(np.float64)

    m = int(np.float32(n) * np.float32(frac))
    m = max(m, 1)
    index = list(range(n))
    pending, reported = [], []
    backup = None
    prev = 0.0
    b = None
    end = "iterations"
    for _ in range(max(iterations, 1)):
        if not index:
            end = "empty"
            break
        A = np.hstack([np.ones((len(index), 1)), X])
        AtW = A.T * wv
        b = np.linalg.solve(AtW @ A, AtW @ yv)
        r2 = r_squared(A, yv, wv, b)
        if backup is not None and prev > r2:
            b = backup
            end = "worse"
            break
        backup = b
        if r2 >= np.float32(r2_min):
            prev = r2
            reported += pending
            pending = []
            end = "target"
            break
        d = maha_sq(np.hstack([X, yv[:, None]]))
        pos = max(len(d) - m, 0)
        t = np.sort(d)[pos]  # np.sort puts NaN last
        reported += pending
        pending = []
        keep = []
        removed = 0
        for p, i in enumerate(index):
            if removed < m and not (t > d[p]):
                pending.append(i)
                removed += 1
            else:
                keep.append(p)
        index = [index[p] for p in keep]
        X, yv, wv = X[keep], yv[keep], wv[keep]
        prev = r2
    return b, prev, reported, end
