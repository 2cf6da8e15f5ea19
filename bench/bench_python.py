#!/usr/bin/env python3
"""Nanoseconds per call of _zelox accessors beside len(b"") in the same run.

    PYTHONPATH=build/python /usr/bin/python3 bench/bench_python.py

Each row: the best of several timeit repeats, divided by the number of
calls; the ratio column divides by the len(b"") baseline. Every accessor
releases and retakes the interpreter lock around its one access.
"""
import sys
import timeit

import _zelox as z

NUMBER = int(sys.argv[1]) if len(sys.argv) > 1 else 500_000
REPEAT = 7

rec = z.new_frame_info_t()
arr = z.new_zq_f32_p(4)
empty = b""
ns = {"z": z, "rec": rec, "arr": arr, "empty": empty, "len": len}

CASES = [
    ('len(b"") (baseline)', "len(empty)"),
    ("no-argument function (cmap_palette_get)", "z.cmap_palette_get()"),
    ("member getter (frame_info_t_width_get)", "z.frame_info_t_width_get(rec)"),
    ("member setter (frame_info_t_width_set)", "z.frame_info_t_width_set(rec, 5)"),
    ("typed-array __getitem__ (zq_f32_p)", "z.zq_f32_p___getitem__(arr, 1)"),
    ("typed-array __setitem__ (zq_f32_p)", "z.zq_f32_p___setitem__(arr, 1, 2.5)"),
]


def per_call(stmt):
    best = min(timeit.repeat(stmt, globals=ns, number=NUMBER, repeat=REPEAT))
    return best / NUMBER * 1e9


def main():
    base = None
    print("%-44s %10s %8s" % ("call", "ns/call", "x len"))
    for name, stmt in CASES:
        t = per_call(stmt)
        base = base or t
        print("%-44s %10.1f %8.2f" % (name, t, t / base))
    z.delete_frame_info_t(rec)
    z.delete_zq_f32_p(arr)


if __name__ == "__main__":
    main()
