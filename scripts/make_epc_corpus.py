"""Writes the seed corpora of fuzz/fuzz_epc_calib.cpp, fuzz/fuzz_epc_decode.cpp and
fuzz/fuzz_epc_calc.cpp (fuzz/corpus/epc_calib/, fuzz/corpus/epc_decode/,
fuzz/corpus/epc_calc/).

epc_calib seeds: a selector byte (wanted frequency), nine bytes of region,
then a parameter file made with tests/fixtures/calib_writer.py.
epc_decode seeds: 16 bytes of settings, then little-endian u16 samples.
epc_calc seeds: 56 bytes of settings (range, offsets, gains, temperature
correction, model, table values), then little-endian u16 samples.
Run: /usr/bin/python3 scripts/make_epc_corpus.py
"""
import math
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "fixtures"))
import calib_writer as cw  # noqa: E402
from corpus_out import write_seeds  # noqa: E402


def roi(srow, erow, scol, ecol, binning):
    return struct.pack("<HHHHB", srow, erow, scol, ecol, binning)


def calib_seeds():
    hdr = dict(version=150, sub_version=230, ts=1, blk_ts=2)
    w, h = 8, 4
    table = cw.drnu_block(dict(type=3, freq=12000000, fps=15, width=w, height=h), hdr,
                          cw.drnu_table_payload({"offset_mm": 37}, [1.0] * (w * h), [5.0] * (w * h)))
    temps = [cw.temp_coef_block(dict(freq=24000000), [3.0, 1.0, 2.5, 0.6, 0.2]),
             cw.temp_vec_block(dict(freq=12000000, fps=10, intg=500),
                               [dict(intg=500, fps=5 + i, tcb=300 + 10 * i, tib=310 + 7 * (i % 3),
                                     phase=1000 + 7 * i) for i in range(6)])]
    old = dict(version=141, sub_version=141)
    refs = [dict(dist_um=1000000, nc=k, samples=[(400 * k + 30 * i) % 32768 for i in range(36)]) for k in range(3)]
    fit = cw.drnu_block(dict(type=1, freq=20000000, nref=3, box_len=100.0, width=6, height=6), hdr,
                        cw.drnu_refs_payload(refs))
    lens = cw.lens_record(dict(cx=4.0, cy=2.0, fx=10.0, fy=10.0, width=8, height=4, grad=[1.0] * 32))
    return {
        "table": b"\5" + roi(0, 3, 0, 7, 1) + cw.param_file(hdr, [table] + temps + [lens]),
        "fit": b"\6" + roi(0, 5, 0, 5, 0) + cw.param_file(hdr, [fit, table]),
        "old_fit": b"\4" + roi(0, 5, 0, 5, 4) + cw.param_file(old, [cw.drnu_block(
            dict(type=1, freq=12000000, nref=3, box_len=50.0, width=6, height=6), old, cw.drnu_refs_payload(refs))]),
    }


def settings(w, h, mode_i, flags, fmt_i, freq_khz_over_3mhz=9000):
    return bytes([w - 1, h - 1, mode_i, flags]) + struct.pack("<Hh", freq_khz_over_3mhz, 25) + \
        bytes([4, fmt_i]) + struct.pack("<HI", 7, 0xFFFFFFFF)


def frame(w, h, planes, d_mm=1500.0, dmax=12491.0, a=700.0):
    b = 2 * math.pi * (d_mm / dmax - 0.5)
    pl = [2048 - a * math.cos(b), 2048 - a * math.sin(b), 2048 + a * math.cos(b), 2048 + a * math.sin(b)]
    out = []
    for k in range(planes):
        out += [int(round(pl[k]))] * (w * h)
    return struct.pack("<%dH" % len(out), *out)


def decode_seeds():
    return {
        "four": settings(16, 8, 0, 0x40, 1) + frame(16, 8, 4),
        "four_filters": settings(16, 8, 0, 0x70, 1) + frame(16, 8, 4),
        "sport": settings(16, 8, 2, 0x44, 1) + frame(16, 8, 4),
        "two_planes": settings(16, 8, 3, 0x48, 0) + frame(16, 8, 2),
        "one_plane_small": settings(16, 8, 7, 0x02, 2) + frame(16, 8, 1),
        "short": settings(16, 8, 0, 0x00, 1) + frame(16, 8, 2),
    }


def calc_settings(w, h, mode_i, flags, t=0.0, scale_um=1000, offset_mm=0, model=(2.0, 0.002, 0.0, 0.0),
                  gain=1.0, offs=0.0, sys_gain=32768):
    return bytes([w - 1, h - 1, mode_i, flags]) + struct.pack("<Iiiif", 12491, 25, sys_gain, 3, t) + \
        struct.pack("<ii4f", scale_um, offset_mm, *model) + struct.pack("<ff", gain, offs)


def calc_seeds():
    inf = float("inf")
    return {
        "sane_four": calc_settings(16, 8, 0, 0, t=12.5, offset_mm=37, gain=1.01, offs=5.0) + frame(16, 8, 4),
        "sane_rows": calc_settings(16, 8, 3, 1, t=-7.0, scale_um=998) + frame(16, 8, 2),
        "huge_gain": calc_settings(16, 8, 0, 2, gain=1e30, offs=-1e30) + frame(16, 8, 4),
        "inf_temp": calc_settings(16, 8, 6, 0, t=inf, model=(1e30, 1.0, 0.0, -1e30)) + frame(16, 8, 1),
        "nan_model": calc_settings(16, 8, 2, 0, t=float("nan"), scale_um=-2**31, offset_mm=2**31 - 1,
                                   model=(float("nan"), inf, 0.0, 0.0)) + frame(16, 8, 4),
    }


def main():
    for sub, seeds in (("epc_calib", calib_seeds()), ("epc_decode", decode_seeds()), ("epc_calc", calc_seeds())):
        write_seeds(sub, seeds)


if __name__ == "__main__":
    main()
