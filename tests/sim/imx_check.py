"""Exact check of IMX decodes written by the simulated-camera test: every case
directory holds the raw frame, what the library decoded from it (distance,
and gray right after it) and case.json with the frequencies, the grade and
the calibration the driver had mounted. The expected images come from the
reference model of the decode arithmetic (tests/peers/decode_model.py),
written apart from the library.

usage: imx_check.py DIR...   exit 0 all equal, 1 a mismatch, 77 no NumPy."""
import json
import os
import sys

try:
    import numpy as np
except ImportError:
    sys.exit(77)

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "peers"))
import decode_model as dm  # noqa: E402


def load(d, name, dtype):
    return np.fromfile(os.path.join(d, name), dtype=dtype)


def bin_table(t, w, h, b):
    """Both planes of a w x h table binned b x b from the top left: the mean
    of each block, summed in single precision row by row."""
    out = []
    for plane in (t[:w * h], t[w * h:2 * w * h]):
        p = plane.reshape(h // b, b, w // b, b)
        s = np.zeros((h // b, w // b), dtype=np.float32)
        for dr in range(b):
            for dc in range(b):
                s = s + p[:, dr, :, dc]
        out.append((s / np.float32(b * b)).astype(np.float32).ravel())
    return np.concatenate(out)


def expected(d, c):
    frame = open(os.path.join(d, "frame.bin"), "rb").read()
    w, h, m, fmt = c["w"], c["h"], c["m"], c["fmt"]
    n = w * h
    comps = dm.imx_components(frame, fmt, n, m)
    grade = c["grade"]
    ranges = [dm.dmax_mm(f) for f in c["freqs"]]
    tables = []
    for k in range(len(c["freqs"])):
        if grade == "drnu":
            t = load(d, "lut%d.bin" % k, "<f4")
            b = 1 << c.get("binning", 0)
            if b > 1:
                t = bin_table(t, 640, 480, b)
            tables.append((t[:n], t[n:2 * n]))

    def one(k, X, Y, vector):
        if grade == "none":
            return dm.imx_none(X, Y, ranges[k])
        if grade == "sincor":
            # Dual frequency: the system stage comes after the choice.
            return dm.imx_sincor(X, Y, ranges[k], c["scale_um"][k], c["offset_mm"][k], T=c["T"][k],
                                 system=len(c["freqs"]) < 2)
        sfit = tuple(c["sfit"][k])
        return dm.imx_drnu(X, Y, ranges[k], tables[k][0], tables[k][1], T=c["T"][k], sfit=sfit, vector=vector)

    f7 = fmt & 0x7F
    if f7 == 17:
        p0, p1 = dm.imx_dual_pairs(comps, fmt, c["freqs"][0], c["freqs"][1])
        d0, a0 = one(0, p0[0], p0[1], True)
        d1, a1 = one(1, p1[0], p1[1], True)
        dist, amp = dm.imx_unwrap(d0, a0, d1, a1, ranges[0], drnu=grade == "drnu")
    elif f7 == 15:
        (A, B), (C, D) = comps
        a1 = (A * A + B * B) >> 2
        a2 = (C * C + D * D) >> 2
        pick = dm.imx_hdr_pick(a1, a2)
        dist, amp = one(0, np.where(pick, A, C), np.where(pick, B, D), False)
    else:
        X, Y = comps[0]
        dist, amp = one(0, X, Y, f7 == 16)
    dist = np.where(np.asarray(amp) == 0, 0, dist)
    return dm.u16(dist), (dm.fastsqrt(amp) & 0xFFFF).astype(np.uint16)


def main():
    bad = 0
    for d in sys.argv[1:]:
        c = json.load(open(os.path.join(d, "case.json")))
        want_d, want_g = expected(d, c)
        got_d = load(d, "dist.bin", "<u2")
        got_g = load(d, "gray.bin", "<u2")
        for what, got, want in (("distance", got_d, want_d), ("gray", got_g, want_g)):
            if got.shape != want.shape or not np.array_equal(got, want):
                diff = np.nonzero(got != want)[0] if got.shape == want.shape else []
                first = int(diff[0]) if len(diff) else -1
                print("%s: %s differs at %d pixels, first %d: got %s want %s" % (
                    c["name"], what, len(diff), first, got[first] if first >= 0 else got.shape,
                    want[first] if first >= 0 else want.shape))
                bad += 1
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
