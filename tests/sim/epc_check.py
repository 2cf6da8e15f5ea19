"""Exact check of calibrated EPC decodes written by the simulated-camera test
(SimEpc.CalibratedDecodesMatchTheModel): every case directory holds the raw
frame, the distance the library decoded from it and the gray right after,
the calibration file's per-pixel table and case.json with what the camera
and the application set (frequency, region, temperatures, frame rate,
system calibration, user offset, the file's model and temperature model,
the workers' mode of the frame's layout, whether the temperature
correction is on).
The expected images come from the reference model of the decode arithmetic
(tests/peers/decode_model.py, written apart from the library): the
temperature correction from the temperatures, the table binned into the
region, the worker in the sensor's row order, the rows brought into natural
order.

usage: epc_check.py DIR...   exit 0 all equal, 1 a mismatch, 77 no NumPy."""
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

BIN = {0: (1, 1), 1: (2, 2), 2: (4, 4), 3: (8, 8), 4: (2, 4)}  # (columns, rows)


def binned(plane, roi, b):
    """The mean of each bw x bh block from (srow, scol) within the region."""
    bw, bh = BIN[b]
    srow, erow, scol, ecol = roi
    rows = range(srow, erow + 1, bh)
    cols = range(scol, ecol + 1, bw)
    out = np.zeros((len(rows), len(cols)), dtype=np.float32)
    for i in range(bh):
        for j in range(bw):
            out += plane[[r + i for r in rows]][:, [c + j for c in cols]]
    return out * np.float32(1.0 / (bw * bh))


def expected(d, c):
    w, h, W, H = c["w"], c["h"], c["W"], c["H"]
    frame = open(os.path.join(d, "frame.bin"), "rb").read()
    mode = c.get("mode", 0x004)
    p = dm.epc_planes(frame, w, h, 2 if mode == 0x102 else 4)
    D = dm.dmax_mm(c["freq"])
    if c["tcoef"]:
        tcoef, tfreq = c["tcoef"], c["tfreq"]
    else:
        tcoef, tfreq, _ = dm.epc_default_tcoef()
    T = 0.0
    if c.get("temp_corr", True):
        T = dm.epc_temp_corr_phase(c["freq"], tcoef, tfreq, c["tcb"], c["tib"], c["t_cal_cb"], c["t_cal_ib"],
                                   fps_set=c["fps_set"], fps_cal=c["cal_fps"])
    model = c["model"]
    sys_ = tuple(c["sys"]) if c["sys"] else None
    if c["pixel"]:
        t = np.fromfile(os.path.join(d, "table.f32"), dtype="<f4")
        gain = binned(t[:W * H].reshape(H, W), c["roi"], c["binning"]).reshape(h, w)
        offs = binned(t[W * H:].reshape(H, W), c["roi"], c["binning"]).reshape(h, w)
        dist, amp = dm.epc_drnu(p, mode, D, gain, offs, model, T=T, offset_mm=c["user"], sys=sys_)
    else:
        dist, amp = dm.epc_simple(p, mode, D, model, T=T, mod_freq=c["freq"], offset_mm=c["user"], sys=sys_)
    return dm.u16(dm.epc_reorder(dist, h)), dm.fastsqrt(dm.epc_reorder(amp, h)).astype(np.uint16), T


def main(dirs):
    bad = 0
    for d in dirs:
        c = json.load(open(os.path.join(d, "case.json")))
        w, h = c["w"], c["h"]
        got_d = np.fromfile(os.path.join(d, "dist.bin"), dtype="<u2").reshape(h, w)
        got_g = np.fromfile(os.path.join(d, "gray.bin"), dtype="<u2").reshape(h, w)
        want_d, want_g, T = expected(d, c)
        # The hole filling of the chain refills pixels whose distance is 0.
        keep = want_d != 0
        nd = int(np.count_nonzero((got_d != want_d) & keep))
        ng = int(np.count_nonzero(got_g != want_g))
        if nd or ng:
            bad += 1
            idx = np.argwhere((got_d != want_d) & keep)[:5]
            print("%s: %d distances, %d gray values differ (T=%.3f); first %s: got %s want %s" %
                  (c["name"], nd, ng, T, idx.tolist(), [int(got_d[tuple(i)]) for i in idx],
                   [int(want_d[tuple(i)]) for i in idx]))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
