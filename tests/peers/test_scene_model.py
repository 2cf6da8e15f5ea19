"""The decode reference model (decode_model.py) and the scene generators.

1. The model against the worked values the sensor descriptions give, and its
   integer angle against NumPy's arctan2.
2. Frames from the C++ generators (zscene_tool) decoded by the model: the
   model and the generator's own integer model agree pixel for pixel, and the
   decoded distance lies within +-2 mm of the scene's analytic distance at
   40 MHz and above and within +-3 mm below, so a constant that model and
   generator might share cannot hide an error.
"""
import os
import sys

import numpy as np
import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "fixtures"))
import decode_model as dm  # noqa: E402
import zscene  # noqa: E402

C2 = 1.49896229e11  # c/2, mm/s


def tool_missing():
    return not os.path.exists(zscene.tool_path())


# ---- 1. worked values ----------------------------------------------------------


def test_tables_and_angle_against_arctan2():
    lut = dm.atan_lut()
    assert [lut[i] for i in (0, 1, 2, 1024, 2048, 4095)] == [0, 1, 3, 1278, 2419, 4096]
    s = dm.sin_lut()
    assert s[1] == np.float32(0.000767) and s[2048] == 1 and s[4096] == 0 and s[6144] == -1
    rng = np.random.default_rng(7)
    x = rng.integers(-2048, 2048, 20000)
    y = rng.integers(-2048, 2048, 20000)
    keep = np.hypot(x, y) > 200
    x, y = x[keep], y[keep]
    want = np.mod(np.arctan2(y, x), 2 * np.pi) * 32768 / (2 * np.pi)
    d = np.abs(dm.theta(x, y) - want)
    d = np.minimum(d, 32768 - d)
    assert d.max() <= 2  # table rounding and the truncated index


def test_imx_worked_values():
    D = dm.dmax_mm(120000000)
    assert D == 1249
    X = np.array([1000, -1000, 0, 1000])
    Y = np.array([0, 0, 1000, 1000])
    d, amp = dm.imx_none(X, Y, D)
    assert list(d) == [624, 0, 936, 780]
    assert list(dm.imx_phase(X, Y) % 32768) == [16384, 0, 24576, 20480]
    # An invalid word: amplitude 0 and the distance of (0, 0).
    n, m = 4, 0
    frame = bytearray(8 * n)
    for k in range(4):
        for i in range(n):
            frame[2 * k * n + 2 * i:2 * k * n + 2 * i + 2] = ((100 << 4) | (0x8000 if i == 1 else 0)).to_bytes(2, "big")
    X, Y, ok = dm.imx_four_phase(frame, n, m)
    assert list(ok) == [True, False, True, True]
    d, amp = dm.imx_none(X, Y, D)
    assert d[1] == 624 and amp[1] == 0
    # Packed bytes.
    assert list(dm.imx_packed_plane(bytes([0xFF, 0x0F, 0x80]), 0, 2, 0)) == [-1, -2048]
    # OFFSET of 100 mm at 120 MHz: a phase offset of 2623.
    assert dm.imx_scale_offset(D, True, 1.0, 100) == (32768, 2623)
    # Dual frequency 120/40 MHz.
    got, _ = dm.imx_unwrap([100, 100, 100], [500, 500, 50], [2600, 3500, 2600], [1, 1, 1], D)
    assert list(got) == [2598, 3500, 2600]
    got, _ = dm.imx_unwrap([100, 100, 100], [500, 500, 50], [2600, 3500, 2600], [1, 1, 1], D, drnu=True)
    assert list(got) == [2598, 3425, 2525]
    # HDR exposure choice.
    assert list(dm.imx_hdr_pick(np.array([900000, 5000, 700]), np.array([500, 900000, 700]))) == \
        [False, True, False]
    # Gray: (300, 400) -> 250; the approximate square root.
    assert dm.imx_gray(np.array([300]), np.array([400]))[0] == 250
    assert list(dm.fastsqrt(np.array([10000, 100, 0]))) == [103, 10, 0]
    # System stage wrap: -5 -> dmax - 5.
    assert dm.imx_system(np.array([-5]), D)[0] == D - 5


def test_imx_temperature_terms():
    D = 1249
    tc = dm.IMX_DEFAULT_TCOEF
    base = dm.imx_temp_corr_phase(D, tc, 400, 350, 400, 350)
    assert base == 0
    # The integration-time term at 500 us is 5.154 mm; 600 us adds nothing.
    t = dm.imx_temp_corr_phase(D, tc, 400, 350, 400, 350, intg_us=500)
    assert round(t * D / 32768, 3) == 5.154
    assert dm.imx_temp_corr_phase(D, tc, 400, 350, 400, 350, intg_us=600) == 0
    # Frame rate: dual operation doubles the setting and caps it at 30.
    k = lambda fps, dual: dm.imx_temp_corr_phase(D, tc, 400, 350, 400, 350, fps_set=fps, fps_cal=10, dual=dual)
    assert k(20, True) == k(30, False)
    assert k(10, True) == k(20, False)
    # +10 degC on Tcb above 20 degC: 2.5 mm per degC.
    t = dm.imx_temp_corr_phase(D, tc, 500, 350, 400, 350)
    assert abs(t * D / 32768 - 25.0) < 0.01
    # Below 20 degC the slopes double (Tcb and Tib at 20 degC: continuous).
    a = dm.imx_temp_corr_phase(D, tc, 200, 200, 400, 350)
    b = dm.imx_temp_corr_phase(D, tc, 199, 200, 400, 350)
    assert abs((a - b) * D / 32768 - 0.5) < 0.01


def test_epc_worked_values():
    D = dm.dmax_mm(12000000)
    assert D == 12491
    # A valid (0, 0) vector: half the range.
    p = np.full((4, 1, 4), 2000, dtype=np.int64)
    d, amp = dm.epc_none(p, 0x004, D)
    assert d[0, 0] == D // 2 and amp[0, 0] == 0
    # A sample of 4094: invalid, amplitude 0.
    p = np.array([[[2800]], [[2700]], [[1300]], [[4094]]], dtype=np.int64)
    d, amp = dm.epc_none(p, 0x004, D)
    assert amp[0, 0] == 0
    # Sport pairs switch at exactly 12 and 24 MHz.
    p = np.array([[[2048]], [[2548]], [[2048]], [[1548]]], dtype=np.int64)
    for f, want in ((12000000, (2048 - 2548, 2048 - 2048, 0x6000)), (24000000, (2048 - 2048, 2048 - 1548, 0)),
                    (30000000, (2048 - 2048, 2048 - 2548, 0x4000))):
        x, y, K = want
        d, _ = dm.epc_none(p, 0x002, D, mod_freq=f)
        assert d[0, 0] == (((K + dm.theta(x, y)) & 0x7FFF) * D) >> 15
    # 0 or 0xFFF in a row-pair frame: the invalid code.
    p = np.full((1, 4, 4), 2100, dtype=np.int64)
    p[0, 0, 1] = 0
    d, amp = dm.epc_none(p, 0x101, D)
    assert d[0, 1] == 0xFFDC and amp[0, 1] == 0
    # Wrap of the calibrated workers: -5 -> 12486, 12500 -> 9.
    assert list(dm._wrap(np.array([-5, 12500]), D)) == [12486, 9]
    # Row order: sensor rows 0..3 are natural rows 119, 120, 118, 121.
    rows = dm.epc_reorder(np.arange(240)[:, None], 240)[:, 0]
    assert [int(np.where(rows == s)[0][0]) for s in range(4)] == [119, 120, 118, 121]
    # The mount's default temperature model in mm.
    ph, f, _ = dm.epc_default_tcoef()
    mm = [v * 12491.3515625 / 32768 for v in ph[:5]]
    assert [round(v, 2) for v in mm] == [14.96, 0.0, 13.78, 1.18, 0.2]
    # +10 degC of Tcb at 12 MHz: -T in phase units.
    t = dm.epc_temp_corr_phase(12000000, ph, f, 500, 350, 400, 350)
    assert abs(t * D / 32768 - 137.8) < 0.05


# ---- 2. generator frames through the model ------------------------------------------


def analytic_check(dist, truth, freq):
    rng = C2 / freq
    err = np.mod(dist - truth + rng / 2, rng) - rng / 2
    lim = 2.0 if freq >= 40e6 else 3.0
    return np.abs(err).max() <= lim, np.abs(err).max()


EPC_CASES = [
    dict(format=2, f0=12e6, pattern=1),
    dict(format=2, f0=20e6, scene="ramp", near=300, far=7000),
    dict(format=2, f0=40e6, w=160, h=120, scene="step", near=800, far=3000),
    dict(format=2, f0=12e6, w=160, h=60, variant=4, pattern=1, scene="ramp", near=1000, far=9000),
    dict(format=2, f0=20e6, sport=1, pattern=1),
    dict(format=1, f0=12e6),
    dict(format=4, f0=24e6, near=2000),
]


@pytest.mark.skipif(tool_missing(), reason="zscene_tool not built")
@pytest.mark.parametrize("case", EPC_CASES, ids=lambda c: "fmt%d-%dMHz-%s" % (c["format"], c["f0"] / 1e6, c.get("w", 320)))
def test_epc_generator_frames_through_the_model(case):
    g = zscene.generate(family="epc", **case)
    fmt, w, h = g.format, g.w, g.h
    variant4 = case.get("variant") == 4
    planes = {1: 2, 2: 4, 4: 1, 10: 1}[fmt]
    p = dm.epc_planes(g.frame, w, h, planes)
    if fmt == 2:
        mode = (0x002 if case.get("sport") else 0x004) | (0x200 if variant4 else 0)
    else:
        mode = {1: 0x102, 4: 0x101, 10: 0x101}[fmt] | (0x200 if variant4 else 0)
    D = dm.dmax_mm(int(case["f0"]))
    d, amp = dm.epc_none(p, mode, D, mod_freq=int(case["f0"]))
    if not variant4:
        d, amp = dm.epc_reorder(d, h), dm.epc_reorder(amp, h)
    # Model and generator agree exactly.
    assert np.array_equal(amp, g.amp.astype(np.int64))
    assert np.array_equal(d, (g.phase.astype(np.int64) * D) >> 15)
    # And both are near the truth. Row pairs mix neighbouring rows: only a
    # flat scene is checked against the truth there.
    ok, worst = analytic_check(d, g.truth, case["f0"])
    assert ok, worst
    # Gray of four-plane frames: the square root of the amplitude, roughly.
    if fmt == 2 and not variant4:
        gray = dm.epc_reorder(dm.epc_gray(p, mode & 0xFF if mode != 0x002 else 0x002), h)
        assert np.all(np.abs(gray - 800 * (0.5 if case.get("sport") else 1)) < 800 * 0.08)


IMX_CASES = [
    dict(format=2, f0=120e6, pattern=1, scene="ramp", near=200, far=1100),
    dict(format=2, f0=50e6, w=320, h=240, meta=600, intg=250, pattern=1),
    dict(format=16, f0=120e6, pattern=1, near=1000),
    dict(format=16, f0=20e6, w=160, h=120, scene="step", near=700, far=6000),
    dict(format=0x11, f0=120e6, f1=40e6, w=320, h=240, scene="ramp", near=300, far=3600, pattern=1),
    dict(format=0x91, f0=120e6, f1=20e6, w=160, h=120, scene="beyond"),
    dict(format=15, f0=100e6, w=80, h=60, hdr_ratio=0.5, hdr_shift=150),
]


@pytest.mark.skipif(tool_missing(), reason="zscene_tool not built")
@pytest.mark.parametrize("case", IMX_CASES, ids=lambda c: "fmt%d-%dMHz" % (c["format"], c["f0"] / 1e6))
def test_imx_generator_frames_through_the_model(case):
    g = zscene.generate(family="imx", **case)
    n, m = g.w * g.h, g.meta
    assert len(g.frame) == {2: 4 * m + 8 * n, 16: 2 * m + 3 * n, 15: 4 * m + 6 * n, 17: 4 * m + 6 * n}[g.format & 0x7F]
    comps = dm.imx_components(g.frame, g.format, n, m)
    f0, f1 = case["f0"], case.get("f1", 0)
    D0 = dm.dmax_mm(int(f0))
    if (g.format & 0x7F) in (2, 16):
        (X, Y), = comps
        d, amp = dm.imx_none(X, Y, D0)
        assert np.array_equal(d.reshape(g.h, g.w), (g.phase.astype(np.int64) * D0) >> 15)
        assert np.array_equal(amp.reshape(g.h, g.w), g.amp.astype(np.int64))
        ok, worst = analytic_check(d.reshape(g.h, g.w), g.truth, f0)
        assert ok, worst
        if m >= 588:  # the integration time in the metadata
            meta = g.frame[:m]
            v = int.from_bytes(bytes([meta[367], meta[370], meta[373], meta[376]]), "big")
            assert ((meta[16] << 4) | (meta[19] >> 4), v // 120 + 1) == (0x456, case["intg"])
    elif (g.format & 0x7F) == 15:
        (A, B), (C, Dd) = comps
        d1, a1 = dm.imx_none(A, B, D0)
        d2, a2 = dm.imx_none(C, Dd, D0)
        assert np.array_equal(d1.reshape(g.h, g.w), (g.phase.astype(np.int64) * D0) >> 15)
        assert np.array_equal(d2.reshape(g.h, g.w), (g.phase1.astype(np.int64) * D0) >> 15)
        assert analytic_check(d1.reshape(g.h, g.w), g.truth, f0)[0]
        assert analytic_check(d2.reshape(g.h, g.w), g.truth + case["hdr_shift"], f0)[0]
        # Exposure 1 is the stronger one and wins everywhere.
        assert dm.imx_hdr_pick(a1, a2).all()
    else:
        # Pair rule of the uncalibrated grade: 0x11 (layout 8) takes f0 from
        # (C, D); 0x91 (layout 7) from (C, D) only when f1 > f0.
        layout7 = bool(g.format & 0x80)
        f0_in_cd = (not layout7) or f1 > f0
        (A, B), (C, Dd) = comps
        X0, Y0, X1, Y1 = (C, Dd, A, B) if f0_in_cd else (A, B, C, Dd)
        D1 = dm.dmax_mm(int(f1))
        d0, a0 = dm.imx_none(X0, Y0, D0)
        d1, a1 = dm.imx_none(X1, Y1, D1)
        assert np.array_equal(d0.reshape(g.h, g.w), (g.phase.astype(np.int64) * D0) >> 15)
        assert np.array_equal(d1.reshape(g.h, g.w), (g.phase1.astype(np.int64) * D1) >> 15)
        assert analytic_check(d1.reshape(g.h, g.w), g.truth, f1)[0]
        res, _ = dm.imx_unwrap(d0, a0, d1, a1, D0)
        res = res.reshape(g.h, g.w)
        # Within the range that two lifts of f0 reach, the result is f0's
        # distance (+-2 mm); beyond it f1's (+-3 mm at 20 MHz).
        near = g.truth < 3 * (C2 / f0) - (C2 / f0) / 2
        err = np.abs(res - g.truth)
        assert err[near].max() <= 2.0
        far = g.truth < C2 / f1
        assert err[far].max() <= 3.0


# ---- 3. calibrated workers: raw frames made for a calibration decode to the truth ----
#
# How a test makes the raw frame of a calibrated camera: the decoders subtract
# the temperature correction T from the raw phase and apply gain and offset
# after it, so the generator is given the raw distance (truth - offset) / gain
# and a phase shift of +T units.


@pytest.mark.skipif(tool_missing(), reason="zscene_tool not built")
def test_epc_calibrated_workers_recover_the_truth():
    f = 12e6
    D = dm.dmax_mm(int(f))
    ph, tf, _ = dm.epc_default_tcoef()
    T = dm.epc_temp_corr_phase(int(f), ph, tf, 450, 380, 400, 350)  # 5 and 3 degC warmer
    gain, offs, truth = 1.02, 37.0, 1500.0
    g = zscene.generate(family="epc", format=2, f0=f, near=(truth - offs) / gain, shift=T, w=64, h=16)
    p = dm.epc_planes(g.frame, g.w, g.h, 4)
    model = dict(scale_um=1000, offset_mm=0, sfit_amp=0, sfit_omega=0, sfit_pha=0, sfit_ofs=0)
    d, _ = dm.epc_drnu(p, 0x004, D, np.full((g.h, g.w), gain, np.float32),
                       np.full((g.h, g.w), offs, np.float32), model, T=T)
    assert np.abs(d - truth).max() <= 2
    # The global model: gain 1.02 as scale_um 1020, offset 37 mm.
    model.update(scale_um=1020, offset_mm=37)
    d, _ = dm.epc_simple(p, 0x004, D, model, T=T)
    assert np.abs(d - truth).max() <= 2
    # Identity calibration: the per-pixel worker equals the uncalibrated one.
    g = zscene.generate(family="epc", format=2, f0=f, pattern=1, w=64, h=16)
    p = dm.epc_planes(g.frame, g.w, g.h, 4)
    model = dict(scale_um=1000, offset_mm=0, sfit_amp=0, sfit_omega=0, sfit_pha=0, sfit_ofs=0)
    d0, a0 = dm.epc_none(p, 0x004, D)
    d1, a1 = dm.epc_drnu(p, 0x004, D, np.ones((g.h, g.w), np.float32), np.zeros((g.h, g.w), np.float32), model)
    assert np.array_equal(d0, d1) and np.array_equal(a0, a1)
    d2, _ = dm.epc_simple(p, 0x004, D, model)
    assert np.abs(d2 - d0).max() <= 1


@pytest.mark.skipif(tool_missing(), reason="zscene_tool not built")
def test_imx_calibrated_workers_recover_the_truth():
    f = 100e6
    D = dm.dmax_mm(int(f))
    T = dm.imx_temp_corr_phase(D, dm.IMX_DEFAULT_TCOEF, 460, 380, 400, 350, intg_us=300)
    truth, simple_offset = 1200.0, 40
    # Sine-corrected grade: its offset enters as a phase offset, T subtracted.
    shift = T - simple_offset * 32768 / D
    g = zscene.generate(family="imx", format=16, f0=f, near=truth, shift=shift, w=32, h=8)
    (X, Y), = dm.imx_components(g.frame, g.format, g.w * g.h, 0)
    d, _ = dm.imx_sincor(X, Y, D, simple_scale=1000, simple_offset=simple_offset, T=T)
    assert np.abs(d - truth).max() <= 2
    # Per-pixel grade (the vectorised 0x602 worker).
    gain, offs = 0.98, -25.0
    g = zscene.generate(family="imx", format=16, f0=f, near=(truth - offs) / gain, shift=T, w=32, h=8)
    (X, Y), = dm.imx_components(g.frame, g.format, g.w * g.h, 0)
    d, _ = dm.imx_drnu(X, Y, D, np.full(X.shape, gain, np.float32), np.full(X.shape, offs, np.float32),
                       T=T, vector=True)
    assert np.abs(d - truth).max() <= 2
