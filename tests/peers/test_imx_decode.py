"""The IMX distance and gray workers against the NumPy decode model.

Frames of every IMX layout come from the scene generators (zscene_tool);
imx_calc_tool runs the library's dispatchers on them with a driver state
built from words, so the driver's own preparation of gains, offsets, the
user offset and scale, the temperature correction and the system stage is
part of what is checked; decode_model.py states what they must give. Every
distance and amplitude must match exactly, in all three grades, on the
scalar path and the run-time chosen one, with every correction in play at
once: a global gain other than 1.0 (so the phase scale is not 32768), a
user offset and scale, a periodic-error model, a temperature, frame-rate
and integration-time correction (from each frequency's own calibration
temperatures), a system gain and a per-pixel table.
"""
import os
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np
import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "fixtures"))
import decode_model as dm  # noqa: E402
import zscene  # noqa: E402

BUILD = Path(os.environ.get("ZELOX_BUILD_DIR", "build"))
TOOL = BUILD / "tests" / "peers" / "imx_calc_tool"

pytestmark = pytest.mark.skipif(not TOOL.exists() or not os.path.exists(zscene.tool_path()),
                                reason="imx_calc_tool or zscene_tool not built")

M120, M100, M50, M40, M20 = 120000000, 100000000, 50000000, 40000000, 20000000

# (generator words, mode): ramps across more than a range, so every phase
# and the wrap of every correction are met.
LAYOUTS = [
    (dict(format=2, f0=M50, scene="ramp", near=200, far=3400, amp=700), 0x004),
    (dict(format=16, f0=M120, scene="ramp", near=100, far=1400, meta=24), 0x602),
    (dict(format=16, f0=M100, scene="ramp", near=20, far=1600, pattern=1), 0x602),
    (dict(format=15, f0=M50, scene="ramp", near=300, far=2900, amp=950, hdr_ratio=0.3,
          low="0.5,0,1,1", low_amp=300), 0x008),
    (dict(format=0x11, f0=M120, f1=M40, scene="ramp", near=50, far=3700), 0x804),
    (dict(format=0x91, f0=M120, f1=M20, scene="ramp", near=50, far=7400, meta=12), 0x704),
    (dict(format=0x91, f0=M40, f1=M120, scene="ramp", near=50, far=3700), 0x704),
]

# Corrections, each far from its neutral value.
TEMPS = dict(tcb=463, tib=381, cal_cb=402, cal_ib=351, cal_fps=15, fps=25, intg=300)
CAL1 = dict(cal_cb1=431, cal_ib1=337, cal_fps1=20)  # f1's block, calibrated apart
USER = (17, 1.013)            # OFFSET: mm, scale
SIMPLE = (1021, -23, 987, 31)  # gain x 1000 and offset mm of f0, f1
SYS = (1.004, 3.0)


def sfit_of(D, seed):
    return (3.5 + seed, float(np.float32(25.132741228718345 / D)), 0.3 + seed, 1.25 - seed)


def run_tool(d, **kw):
    args = [str(TOOL), d] + ["%s=%s" % (k, v) for k, v in kw.items()]
    subprocess.run(args, check=True)
    return Path(d, "ok.txt").read_text() == "1"


def words(seq):
    return ",".join("%.9g" % v for v in seq)


def expected(grade, mode, comps, fmt, freqs, ranges, T, luts, sfits):
    """Distance and amplitude the workers must give, from the model."""
    en, scale, ofs = True, USER[1], USER[0]
    layout = mode >> 8

    def one(k, X, Y, vector, sine, system=True):
        D = ranges[k]
        if grade == "none":
            return dm.imx_none(X, Y, D, en, scale, ofs)
        if grade == "sincor":
            return dm.imx_sincor(X, Y, D, SIMPLE[2 * k], SIMPLE[2 * k + 1], T=T[k],
                                 sfit=sfits[k] if sine else None, en_offset=en, scale=scale,
                                 offset_mm=ofs, sys=SYS, system=system)
        return dm.imx_drnu(X, Y, D, luts[k][0], luts[k][1], T=T[k], sfit=sfits[k], en_offset=en,
                           scale=scale, offset_mm=ofs, sys=SYS, vector=vector)

    if layout in (7, 8):
        (X0, Y0), (X1, Y1) = dm.imx_dual_pairs(comps, fmt, freqs[0], freqs[1])
        d0, a0 = one(0, X0, Y0, True, False, system=False)
        d1, a1 = one(1, X1, Y1, True, False, system=False)
        dist, amp = dm.imx_unwrap(d0, a0, d1, a1, ranges[0], drnu=grade == "drnu")
        if grade == "sincor":
            dist = dm.imx_system(dist, ranges[0], SYS, wrap=False)
        return dist, amp
    if mode == 0x008:
        (A, B), (C, D) = comps
        pick = dm.imx_hdr_pick((A * A + B * B) >> 2, (C * C + D * D) >> 2)
        return one(0, np.where(pick, A, C), np.where(pick, B, D), False, False)
    (X, Y), = comps
    return one(0, X, Y, mode == 0x602, mode == 0x004)


@pytest.mark.parametrize("gen,mode", LAYOUTS, ids=lambda v: "%x" % v if isinstance(v, int) else
                         "fmt%x-%d-%dMHz" % (v["format"], v["f0"] / 1e6, v.get("f1", 0) / 1e6))
@pytest.mark.parametrize("path", ["scalar", "auto"])
def test_workers_match_the_model(gen, mode, path):
    w, h = 64, 12
    g = zscene.generate(family="imx", w=w, h=h, **gen)
    n, m, fmt = w * h, g.meta, g.format
    freqs = [int(gen["f0"])] + ([int(gen["f1"])] if "f1" in gen else [])
    dual = len(freqs) == 2
    ranges = [dm.dmax_mm(f) for f in freqs]
    cal = [(TEMPS["cal_cb"], TEMPS["cal_ib"], TEMPS["cal_fps"]), (CAL1["cal_cb1"], CAL1["cal_ib1"], CAL1["cal_fps1"])]
    T = [dm.imx_temp_corr_phase(ranges[k], dm.IMX_DEFAULT_TCOEF, TEMPS["tcb"], TEMPS["tib"], cal[k][0], cal[k][1],
                                fps_set=TEMPS["fps"], fps_cal=cal[k][2], dual=dual, intg_us=TEMPS["intg"])
         for k in range(len(freqs))]
    comps = dm.imx_components(g.frame, fmt, n, m)
    rng = np.random.default_rng(mode + freqs[0] // 1000000)
    luts = [(rng.uniform(0.96, 1.04, n).astype(np.float32), rng.uniform(-60, 60, n).astype(np.float32))
            for _ in freqs]
    sfits = [sfit_of(ranges[k], 0.5 * k) for k in range(len(freqs))]
    common = dict(mode=mode, w=w, h=h, m=m, f0=freqs[0], f1=freqs[1] if dual else 0, path=path,
                  offset="%d,%.9g" % USER, simple=words(SIMPLE), sys=words(SYS), sfit0=words(sfits[0]),
                  **TEMPS)
    if dual:
        common["sfit1"] = words(sfits[1])
        common.update(CAL1)
    with tempfile.TemporaryDirectory() as d:
        Path(d, "frame.bin").write_bytes(g.frame)
        for k, (gain, offs) in enumerate(luts):
            np.concatenate([gain, offs]).tofile(Path(d, "lut%d.f32" % k))
        for grade in ("none", "sincor", "drnu"):
            assert run_tool(d, grade=grade, **common), grade
            got_d = np.fromfile(Path(d, "dist.u16"), "<u2")
            got_a = np.fromfile(Path(d, "amp.i32"), "<i4").astype(np.int64)
            want_d, want_a = expected(grade, mode, comps, fmt, freqs, ranges, T, luts, sfits)
            bad = np.nonzero(got_d != dm.u16(want_d))[0]
            assert len(bad) == 0, "%s: %d pixels, first %d: got %d want %d" % (
                grade, len(bad), bad[0], got_d[bad[0]], dm.u16(want_d)[bad[0]])
            assert np.array_equal(got_a, want_a), grade
        variant = 2 if fmt & 0x7F in (16, 17) else 0
        if fmt & 0x7F != 15:
            assert run_tool(d, grade="gray", w=w, h=h, m=m, variant=variant, path=path)
            got_g = np.fromfile(Path(d, "gray.u16"), "<u2")
            X, Y = comps[0]
            assert np.array_equal(got_g, dm.imx_gray(X, Y).astype(np.uint16))


@pytest.mark.parametrize("f0,f1,k,tcb,tib,cal_cb,cal_ib,fps,cal_fps,intg", [
    (M120, 0, 0, 463, 381, 402, 351, 0, 0, 0),      # warmer board and illumination
    (M120, 0, 0, 199, 240, 402, 351, 0, 0, 0),      # below 20 degC: doubled slopes
    (M50, 0, 0, 0, 30, 402, 351, 25, 15, 599),      # at 0 degC, frame rate, integration time
    (M50, 0, 0, -1, 30, 402, 351, 25, 15, 600),     # just below 0 degC; 600 us adds nothing
    (M50, 0, 0, -250, -180, 402, 351, 30, 31, 500),  # well below; calibration rate out of range
    (M120, M40, 1, 355, 300, 402, 351, 20, 30, 1),   # dual: 20 fps counts as 30
    (M120, M20, 0, 455, 390, 402, 351, 10, 20, 100),  # dual: 10 fps counts as 20
])
def test_temperature_correction_matches_the_model(f0, f1, k, tcb, tib, cal_cb, cal_ib, fps, cal_fps, intg):
    D = dm.dmax_mm([f0, f1][k])
    want = dm.imx_temp_corr_phase(D, dm.IMX_DEFAULT_TCOEF, tcb, tib, cal_cb, cal_ib, fps_set=fps,
                                  fps_cal=cal_fps, dual=f1 != 0, intg_us=intg)
    with tempfile.TemporaryDirectory() as d:
        subprocess.run([str(TOOL), d, "grade=temp", "k=%d" % k, "f0=%d" % f0, "f1=%d" % f1, "tcb=%d" % tcb,
                        "tib=%d" % tib, "cal_cb=%d" % cal_cb, "cal_ib=%d" % cal_ib, "fps=%d" % fps,
                        "cal_fps=%d" % cal_fps, "intg=%d" % intg], check=True)
        got = float(Path(d, "temp.txt").read_text())
    assert np.float32(got) == np.float32(want)


def test_temperature_model_has_no_step_at_zero():
    # Across 0 degC the correction moves by one step of the doubled slopes
    # (2 x 0.1 degC of Tcb), not by the 10 (kcb + kib) units a 2.5 x 200
    # constant would add (31 mm at 120 MHz).
    D = dm.dmax_mm(M120)
    t = [dm.imx_temp_corr_phase(D, dm.IMX_DEFAULT_TCOEF, tcb, 100, 402, 351) for tcb in (1, 0, -1, -2)]
    steps = np.diff(t) * D / 32768
    assert np.allclose(steps, steps[0], atol=0.01)
    assert abs(steps[0] + 2 * 2.5 / 10) < 0.01  # 2 x 2.5 mm per degC, per 0.1 degC


def test_gain_pivots_at_the_start_of_the_range():
    # A gain of 1.013 on every phase of one turn: d' = 1.013 d (mod dmax),
    # with no step where the arctangent's own branch lies (half the range).
    D = dm.dmax_mm(M120)
    phi = np.arange(0, 32768, 7)
    ang = (phi + 16384) * 2 * np.pi / 32768
    X = np.round(-1500 * np.cos(ang - np.pi)).astype(np.int64)
    Y = np.round(-1500 * np.sin(ang - np.pi)).astype(np.int64)
    raw, _ = dm.imx_none(X, Y, D)
    d, _ = dm.imx_none(X, Y, D, en_offset=True, scale=1.013)
    want = np.mod(1.013 * raw, D)
    assert np.abs(d - want).max() <= 1.5
