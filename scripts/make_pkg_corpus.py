"""Writes the seed corpus of fuzz/fuzz_pkg_plan.cpp (fuzz/corpus/pkg_plan/).

Each seed: an 18-byte package header, the u32 captured size, a byte of small
bounds, then central-directory entries (u8 host system, u32 external
attributes, u32 size, u16 name length, name).
Run: /usr/bin/python3 scripts/make_pkg_corpus.py
"""
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from corpus_out import write_seeds  # noqa: E402

FRAME = 153600


def header(valid=1, compressed=1, version=0x1230007, ts=0x5151, dsize=4000, fsize=FRAME, captured=FRAME):
    return struct.pack("<BBIIII", valid, compressed, version, ts, fsize, dsize) + struct.pack("<I", captured)


def entry(name, size=0, opsys=3, mode=0o100644, dos=0):
    n = name.encode()
    return struct.pack("<BIIH", opsys, (mode << 16) | dos, size, len(n)) + n


def main():
    seeds = {
        "one_file": header() + b"\x8f" + entry("zelox_param_5.bin", 4000),
        "folders": header() + b"\x8f" + entry("a/", mode=0o040755, dos=0x10) + entry("a/b/", mode=0o040755) +
        entry("a/b/zelox_param_5.bin", 4000),
        "two_files": header() + b"\x8f" + entry("p.bin", 10) + entry("q.bin", 10),
        "link": header() + b"\x8f" + entry("p.bin", 11, mode=0o120777),
        "deep": header() + b"\x8f" + entry("a/" * 20 + "p.bin", 10),
        "climb": header() + b"\x8f" + entry("../p.bin", 10, opsys=0, mode=0),
        "bad_header": header(fsize=FRAME * 2) + b"\x00" + entry("p.bin", 10),
    }
    write_seeds("pkg_plan", seeds)


if __name__ == "__main__":
    main()
