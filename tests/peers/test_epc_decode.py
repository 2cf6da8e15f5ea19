"""The EPC distance and gray workers against the NumPy decode model.

Frames of every EPC layout come from the scene generators (zscene_tool);
epc_calc_tool runs the library's workers on them (scalar path and the
run-time chosen path), decode_model.py states what they must give. Every
distance, amplitude and gray value must match exactly, with a global model,
a temperature correction, a system gain, a user offset, a per-pixel table
and an ambient image in play.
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
TOOL = BUILD / "tests" / "peers" / "epc_calc_tool"

pytestmark = pytest.mark.skipif(not TOOL.exists() or not os.path.exists(zscene.tool_path()),
                                reason="epc_calc_tool or zscene_tool not built")

# (generator words, mode)
LAYOUTS = [
    (dict(format=2, f0=12e6, pattern=1, w=64, h=16), 0x004),
    (dict(format=2, f0=20e6, scene="ramp", near=300, far=7000, w=64, h=16), 0x004),
    (dict(format=2, f0=12e6, w=160, h=60, variant=4, scene="ramp", near=1000, far=9000), 0x204),
    (dict(format=2, f0=12e6, sport=1, pattern=1, w=64, h=16), 0x002),
    (dict(format=2, f0=20e6, sport=1, pattern=1, w=64, h=16), 0x002),
    (dict(format=2, f0=30e6, sport=1, w=64, h=16), 0x002),
    (dict(format=1, f0=12e6, pattern=1, w=64, h=16), 0x102),
    (dict(format=1, f0=12e6, w=160, h=60, variant=4), 0x302),
    (dict(format=4, f0=24e6, near=2000, w=64, h=16), 0x101),
    (dict(format=10, f0=12e6, scene="step", near=800, far=3000, w=64, h=16), 0x101),
    (dict(format=4, f0=12e6, w=160, h=60, variant=4), 0x301),
    (dict(format=2, f0=12e6, w=64, h=16, sat="0,0,0.2,0.3", low="0.6,0.5,1,1"), 0x004),
]

MODEL = dict(scale_um=1013, offset_mm=-23, sfit_amp=3.5, sfit_pha=0.3, sfit_ofs=1.25)


def run_tool(d, **kw):
    args = [str(TOOL), d] + ["%s=%s" % (k, v) for k, v in kw.items()]
    subprocess.run(args, check=True)
    return Path(d, "ok.txt").read_text() == "1"


@pytest.mark.parametrize("words,mode", LAYOUTS, ids=lambda v: "%x" % v if isinstance(v, int) else
                         "fmt%d-%dMHz" % (v["format"], v["f0"] / 1e6))
@pytest.mark.parametrize("path", ["scalar", "auto"])
@pytest.mark.parametrize("user", [11, -5000, -20000])
def test_workers_match_the_model(words, mode, path, user):
    g = zscene.generate(family="epc", **words)
    w, h, f = g.w, g.h, int(words["f0"])
    planes = {1: 2, 2: 4, 4: 1, 10: 1}[words["format"]]
    p = dm.epc_planes(g.frame, w, h, planes)
    D = dm.dmax_mm(f)
    rng = np.random.default_rng(mode + f // 1000000)
    gain = rng.uniform(0.97, 1.03, (h, w)).astype(np.float32)
    offs = rng.uniform(-40, 40, (h, w)).astype(np.float32)
    amb = rng.integers(-3, 4, (h, w)).astype(np.int16)
    model = dict(MODEL, sfit_omega=float(np.float32(25.132741228718345 / D)))
    model_word = "%d,%d,%.9g,%.9g,%.9g,%.9g" % (model["scale_um"], model["offset_mm"], model["sfit_amp"],
                                                model["sfit_omega"], model["sfit_pha"], model["sfit_ofs"])
    # user: the user offset; -5000 and -20000 take near pixels (and, past a
    # whole range, the calibrated workers' single wrap) below 0.
    T, sys_ = 37.25, (1.01, 2.0)
    with tempfile.TemporaryDirectory() as d:
        Path(d, "frame.bin").write_bytes(g.frame)
        gain.tofile(Path(d, "gain.f32"))
        offs.tofile(Path(d, "offs.f32"))
        amb.tofile(Path(d, "ambient.i16"))

        def dist_amp():
            return (np.fromfile(Path(d, "dist.u16"), "<u2").reshape(h, w),
                    np.fromfile(Path(d, "amp.i32"), "<i4").reshape(h, w).astype(np.int64))

        common = dict(mode=mode, w=w, h=h, dmax=D, freq=f, path=path)
        assert run_tool(d, worker="none", user=user, **common)
        want_d, want_a = dm.epc_none(p, mode, D, mod_freq=f, offset_mm=user)
        got_d, got_a = dist_amp()
        assert np.array_equal(got_d, dm.u16(want_d))
        assert np.array_equal(got_a, want_a)

        assert run_tool(d, worker="simple", user=user, T=T, sys="%g,%g" % sys_, model=model_word, **common)
        want_d, want_a = dm.epc_simple(p, mode, D, model, T=T, mod_freq=f, offset_mm=user, sys=sys_, ambient=amb)
        got_d, got_a = dist_amp()
        assert np.array_equal(got_d, dm.u16(want_d)), np.argwhere(got_d != dm.u16(want_d))[:5]
        assert np.array_equal(got_a, want_a)

        assert run_tool(d, worker="drnu", user=user, T=T, sys="%g,%g" % sys_, model=model_word, **common)
        want_d, want_a = dm.epc_drnu(p, mode, D, gain, offs, model, T=T, offset_mm=user, sys=sys_, ambient=amb)
        got_d, got_a = dist_amp()
        assert np.array_equal(got_d, dm.u16(want_d)), np.argwhere(got_d != dm.u16(want_d))[:5]
        assert np.array_equal(got_a, want_a)

        gray_mode = {0x302: 0x102, 0x301: 0x101}.get(mode, mode)
        assert run_tool(d, worker="gray", mode=gray_mode, w=w, h=h, path=path)
        got_g = np.fromfile(Path(d, "gray.u16"), "<u2").reshape(h, w)
        assert np.array_equal(got_g, dm.epc_gray(p, gray_mode).astype(np.uint16))
        if (mode & 0xFF) == 4:
            # Four planes: the gray image is the root of the amplitude the
            # distance workers found, wherever all four samples are valid.
            _, amp = dm.epc_none(p, mode, D, mod_freq=f)
            ok = amp > 0
            assert np.array_equal(got_g[ok], dm.fastsqrt(amp[ok]).astype(np.uint16))


@pytest.mark.parametrize("freq,tcb,tib,cal_cb,cal_ib,fps,cal_fps", [
    (12000000, 500, 350, 400, 350, 0, 0),     # 10 degC warmer board
    (12000000, 400, 450, 400, 350, 0, 0),     # 10 degC warmer illumination
    (20000000, 312, 287, 400, 350, 25, 15),   # colder, with the frame-rate term
    (24000000, 455, 390, 400, 350, 30, 31),   # calibration frame rate out of range: 10
])
def test_temperature_correction_matches_the_model(freq, tcb, tib, cal_cb, cal_ib, fps, cal_fps):
    ph, tf, _ = dm.epc_default_tcoef()
    want = dm.epc_temp_corr_phase(freq, ph, tf, tcb, tib, cal_cb, cal_ib, fps_set=fps, fps_cal=cal_fps)
    with tempfile.TemporaryDirectory() as d:
        subprocess.run([str(TOOL), d, "worker=temp", "freq=%d" % freq, "tcb=%d" % tcb, "tib=%d" % tib,
                        "cal_cb=%d" % cal_cb, "cal_ib=%d" % cal_ib, "fps=%d" % fps, "cal_fps=%d" % cal_fps],
                       check=True)
        got = float(Path(d, "temp.txt").read_text())
    assert np.float32(got) == np.float32(want)
    # +10 degC of Tcb at 12 MHz is about 138 mm (13.78 mm per degC).
    if (freq, tcb, tib) == (12000000, 500, 350):
        assert abs(got * 12491 / 32768 - 137.8) < 0.1
