"""Writes the seed corpora of fuzz/fuzz_imx_calib.cpp and fuzz/fuzz_imx_decode.cpp
(fuzz/corpus/imx_calib/, fuzz/corpus/imx_decode/).

imx_calib seeds: a selector byte, five bytes of window, then a parameter
file made with tests/fixtures/calib_writer.py.
imx_decode seeds: 16 bytes of settings, then a raw frame.
Run: /usr/bin/python3 scripts/make_imx_corpus.py
"""
import math
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "fixtures"))
import calib_writer as cw  # noqa: E402
from corpus_out import write_seeds  # noqa: E402


def calib_seeds():
    hdr = dict(version=150, sub_version=230, ts=1, blk_ts=2)
    w, h = 16, 8
    table = cw.drnu_block(dict(type=3, freq=120000000, fps=30, nref=2, width=w, height=h), hdr,
                          cw.drnu_table_payload({"offset_mm": -20},
                                                [1.0] * (w * h), [float(i % w) for i in range(w * h)]))
    low = cw.drnu_block(dict(type=3, freq=40000000, fps=30, nref=0, width=w, height=h), hdr,
                        cw.drnu_table_payload({}, [1.0] * (w * h), [75.0] * (w * h)))
    temps = [cw.temp_coef_block(dict(freq=120000000), [20.0, 5.0, 16.0, 4.0, 2.0, 0.0, 1.0]),
             cw.temp_vec_block(dict(freq=40000000, fps=30, intg=500),
                               [dict(intg=500, fps=30, tcb=300 + 10 * i, tib=310 + 7 * (i % 3),
                                     phase=1000 + 7 * i) for i in range(6)])]
    refs = [dict(dist_um=500000, samples=[(2000 + 1300 * k + 30 * (i % 8)) % 32768 for i in range(64)])
            for k in range(4)]
    fit = cw.drnu_block(dict(type=1, freq=120000000, nref=4, fps=30, width=8, height=8), hdr,
                        cw.drnu_refs_payload(refs))
    old = dict(version=141, sub_version=141)
    lens = cw.lens_record(dict(cx=8.0, cy=4.0, fx=20.0, fy=20.0, width=16, height=8, grad=[1.0] * 128))
    mirrored = dict(version=150, sub_version=219, ts=1, blk_ts=2)
    window = bytes([2, 2, 0, 0, 0])
    return {
        "table": b"\x05" + window + bytes([0]) + cw.param_file(hdr, [table, low] + temps + [lens]),
        "dual": b"\x12" + window + bytes([1]) + cw.param_file(hdr, [table, low] + temps),
        "fit": b"\x01" + bytes([3, 3, 1, 1, 0]) + cw.param_file(hdr, [fit, table]),
        "old_fit": b"\x00" + bytes([3, 3, 0, 0, 0]) + cw.param_file(old, [cw.drnu_block(
            dict(type=1, freq=120000000, nref=4, box_len=50.0, width=8, height=8), old, cw.drnu_refs_payload(refs))]),
        "mirrored": b"\x0d" + window + bytes([1]) + cw.param_file(mirrored, [table, lens]),
    }


def settings(w, h, m, layout, grade, pair=0, scale=0, offset=0, amp100=250, sys_on=0, seed=7):
    return bytes([w - 1, h - 1, m, layout, grade]) + struct.pack("<hhB", scale, offset, pair) + \
        struct.pack("<HB", amp100, sys_on) + struct.pack("<HB", seed & 0xFFFF, seed >> 16)


def comps(n, d_mm, dmax, a=900):
    t = 2 * math.pi * d_mm / dmax
    return [(int(round(-a * math.cos(t + 0.01 * i))), int(round(-a * math.sin(t + 0.01 * i)))) for i in range(n)]


def packed(planes, m):
    out = b""
    for vals in planes:
        out += b"\xa5" * m
        for i in range(0, len(vals), 2):
            v0, v1 = vals[i] & 0xFFF, vals[i + 1] & 0xFFF
            out += bytes([v0 & 0xFF, (v0 >> 8) | ((v1 & 0xF) << 4), v1 >> 4])
    return out


def four_phase(xy, m):
    planes = [[], [], [], []]
    for x, y in xy:
        v0, v1 = -(x // 2), -(y // 2)
        for k, v in enumerate((v0, v1, v0 + x, v1 + y)):
            planes[k].append(((v & 0x7FF) << 4))
    out = b""
    for p in planes:
        out += b"\x5a" * m + struct.pack(">%dH" % len(p), *p)
    return out


def decode_seeds():
    w, h = 32, 8
    n = w * h
    hi = comps(n, 700, 1249)
    lo = comps(n, 2400, 3747)
    two = packed([[c[0] for c in hi], [c[1] for c in hi]], 4)
    four = packed([[c[0] for c in lo], [c[1] for c in lo], [c[0] for c in hi], [c[1] for c in hi]], 4)
    return {
        "four_phase": settings(w, h, 4, 0, 1) + four_phase(hi, 4),
        "packed_drnu": settings(w, h, 4, 1, 2, scale=300, offset=-120) + two,
        "hdr": settings(w, h, 4, 2, 0) + four,
        "dual8_drnu": settings(w, h, 4, 4, 2) + four,
        "dual7_sys": settings(w, h, 4, 3, 2, pair=2, sys_on=1) + four,
        "short": settings(w, h, 4, 4, 2) + four[:len(four) // 2],
    }


def main():
    for sub, seeds in (("imx_calib", calib_seeds()), ("imx_decode", decode_seeds())):
        write_seeds(sub, seeds)


if __name__ == "__main__":
    main()
