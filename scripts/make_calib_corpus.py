"""Writes the seed corpus of fuzz/fuzz_calib_file.cpp (fuzz/corpus/calib_file/).

Each seed is one selector byte (0 parameter file, 1 binary lens file, 2 lens
record as a stream, 3 lens text file) followed by the file, made with the
fixture writer tests/fixtures/calib_writer.py.
Run: /usr/bin/python3 scripts/make_calib_corpus.py
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "fixtures"))
import calib_writer as cw  # noqa: E402
from corpus_out import write_seeds  # noqa: E402


def lens(w, h):
    return dict(cx=w / 2.0, cy=h / 2.0, fx=200.0, fy=201.0, dcoef=(-0.3, 0.1, 0.0, 0.0, 0.01),
                n_dcoef=5, width=w, height=h, grad=[1.0 + i / 64.0 for i in range(w * h)],
                reflect=[0.5, 0.25])


def current_file():
    hdr = dict(version=150, sub_version=230, lens_name=b"tiny", cx=320.0, cy=240.0, fx=500.0,
               fy=500.0, width=640, height=480, ts=1, blk_ts=2)
    gain = [1.0] * 8
    off = [float(i) for i in range(8)]
    blocks = [
        cw.drnu_block(dict(type=3, freq=100000000, nref=2, fps=10, width=4, height=2), hdr,
                      cw.drnu_table_payload({}, gain, off)),
        cw.temp_vec_block(dict(freq=100000000, fps=10, intg=500),
                          [dict(intg=500, fps=10, tcb=300 + 10 * i, tib=310 + 10 * i,
                                phase=1000 + 7 * i) for i in range(3)]),
        cw.temp_coef_block(dict(freq=100000000), [3.0, 0.0, 2.5, 0.6, 0.2]),
        cw.lens_record(lens(4, 2)),
    ]
    return cw.param_file(hdr, blocks)


def short_drnu_file():
    hdr = dict(version=150, sub_version=141)
    refs = [dict(dist_um=1000000, nc=k, samples=[100 * k + i for i in range(4)]) for k in range(2)]
    return cw.param_file(hdr, [cw.drnu_block(dict(type=1, freq=20000000, width=2, height=2), hdr,
                                             cw.drnu_refs_payload(refs))])


def old_file():
    hdr = dict(version=139)
    refs = [dict(dist_um=500000, samples=[1, 2, 3, 4])]
    return cw.param_file(hdr, [cw.drnu_block(dict(type=1, freq=12000000, width=2, height=2), hdr,
                                             cw.drnu_refs_payload(refs))])


def main():
    seeds = {
        "param_current": b"\0" + current_file(),
        "param_drnu_141": b"\0" + short_drnu_file(),
        "param_old": b"\0" + old_file(),
        "param_empty": b"\0" + cw.param_file(dict(version=150), []),
        "lens_bin": b"\1" + cw.lens_record(lens(3, 2)),
        "lens_stream": b"\2" + cw.lens_record(lens(2, 2)),
        "lens_txt": b"\3" + b"160.5 120.25 210.7 204.8 -0.37 0.14 -0.0009 6e-05 -0.013 320 240\r\n",
        "lens_txt_short": b"\3" + b"160 120 210 204 320 240",
    }
    write_seeds("calib_file", seeds)


if __name__ == "__main__":
    main()
