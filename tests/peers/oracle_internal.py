#!/usr/bin/env python3
"""Checks results of internal (non-exported) routines against independent
libraries. Driven by the unit tests (PeerOracle.*), which write the inputs
and our results as JSON and run: python3 oracle_internal.py results.json

Sections (all optional):
  inv33:  [[m (9, column-major), our inverse (9)], ...]       numpy.linalg.inv
  inv44:  [[m (16), our inverse (16), our determinant], ...]  numpy.linalg.inv/det
  mul44:  [[a (16), b (16), our a*b (16)], ...]               numpy matmul
  quat:   [[q (x, y, z, w), v (3), our rotated v (3), our mat33 (9)], ...]
                                                              scipy Rotation (scalar last)
  camera: [{"K": [fx, fy, cx, cy], "D": [...], "w": w, "h": h, "kp": our K' (9, row by row)}]
                                                              cv2.getOptimalNewCameraMatrix(alpha=1)
Exit status: 0 all agree, 1 a mismatch, 77 a needed module is missing.
"""
import json
import sys

try:
    import numpy as np
except ImportError:  # pragma: no cover
    sys.exit(77)


def close(a, b, rtol=1e-9, atol=1e-12):
    return np.allclose(np.asarray(a, dtype=float), np.asarray(b, dtype=float), rtol=rtol, atol=atol)


def main():
    data = json.load(open(sys.argv[1]))
    bad = []
    for m, inv in data.get("inv33", []):
        want = np.linalg.inv(np.array(m).reshape(3, 3, order="F")).flatten(order="F")
        if not close(inv, want, rtol=1e-8):
            bad.append(f"inv33 {m}: {inv} != {want.tolist()}")
    for m, inv, det in data.get("inv44", []):
        a = np.array(m).reshape(4, 4, order="F")
        want = np.linalg.inv(a).flatten(order="F")
        if not close(inv, want, rtol=1e-8, atol=1e-10):
            bad.append(f"inv44 {m}: {inv} != {want.tolist()}")
        if not close(det, np.linalg.det(a), rtol=1e-9):
            bad.append(f"det44 {m}: {det} != {np.linalg.det(a)}")
    for a, b, prod in data.get("mul44", []):
        want = (np.array(a).reshape(4, 4, order="F") @ np.array(b).reshape(4, 4, order="F")).flatten(order="F")
        if not close(prod, want):
            bad.append(f"mul44: {prod} != {want.tolist()}")
    if data.get("quat"):
        try:
            from scipy.spatial.transform import Rotation
        except ImportError:
            sys.exit(77)
        for q, v, rv, m33 in data["quat"]:
            rot = Rotation.from_quat(q)  # x, y, z, w
            if not close(rv, rot.apply(v), atol=1e-12):
                bad.append(f"quat rotate {q} {v}: {rv} != {rot.apply(v).tolist()}")
            want = rot.as_matrix().flatten(order="F")  # our storage is column-major
            if not close(m33, want, atol=1e-12):
                bad.append(f"quat to mat33 {q}: {m33} != {want.tolist()}")
    if data.get("camera"):
        try:
            import cv2
        except ImportError:
            sys.exit(77)
        for c in data["camera"]:
            fx, fy, cx, cy = c["K"]
            K = np.array([[fx, 0, cx], [0, fy, cy], [0, 0, 1]], dtype=np.float64)
            # no coefficients: the same as five zeros
            D = np.array(c["D"] if c["D"] else [0.0] * 5, dtype=np.float64)
            size = (c["w"], c["h"])
            want, _ = cv2.getOptimalNewCameraMatrix(K, D, size, 1, size)
            if not close(c["kp"], want.flatten(), rtol=2e-6, atol=1e-6):
                bad.append(f"camera {c}: {c['kp']} != {want.flatten().tolist()}")
    for line in bad[:20]:
        print(line)
    print(f"oracle_internal: {len(bad)} mismatches")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
