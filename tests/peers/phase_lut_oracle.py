"""Checks the library's built-in phase tables against Python's math module
and against the text the table printers produced. Run by the unit test
PhaseLut.TablesMatchMathAndPrinters with a directory holding:
  atan.bin   g_atan2_LUT as little-endian u16
  atan32.bin g_atan2_LUT_u32 as little-endian u32
  sin.bin    g_sin_LUT as little-endian f32
  atan.txt   output of zq_math_lut_print_arctan2(4096)
  sin.txt    output of zq_math_lut_print_sinf(8192)
Exits 0 when everything matches.
"""
import math
import re
import struct
import sys
from pathlib import Path


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def main(d):
    d = Path(d)
    atan = struct.unpack("<4096H", (d / "atan.bin").read_bytes())
    atan32 = struct.unpack("<4096I", (d / "atan32.bin").read_bytes())
    sin = struct.unpack("<8192f", (d / "sin.bin").read_bytes())
    bad = []
    for i in range(4096):
        x = math.atan2(i, 4095) * 32768 / (2 * math.pi)
        want = math.floor(x) + (1 if x - math.floor(x) >= 0.5 else 0)
        if atan[i] != want or atan32[i] != want:
            bad.append("atan[%d]=%d/%d want %d" % (i, atan[i], atan32[i], want))
    for i in range(8192):
        want = f32(float("%f" % f32(math.sin(2 * math.pi * i / 8192))))
        if sin[i] != want:
            bad.append("sin[%d]=%r want %r" % (i, sin[i], want))
        if sin[i] != f32(float("%f" % sin[i])):
            bad.append("sin[%d] not a six-decimal value" % i)

    def entries(name):
        text = (d / name).read_text()
        body = text.split("{\n", 1)[1].rsplit("};", 1)[0]
        return [t for t in re.split(r",\s*", body.strip()) if t]

    if [int(t) for t in entries("atan.txt")] != list(atan):
        bad.append("arctan printer output differs from g_atan2_LUT")
    if [f32(float(t)) for t in entries("sin.txt")] != list(sin):
        bad.append("sine printer output differs from g_sin_LUT")
    for b in bad[:20]:
        print(b)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
