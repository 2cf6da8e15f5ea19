"""Independent check of what the simulated-camera getter test wrote: frame
files read with numpy.fromfile after their header line, PLY files read by a
strict parser written from the PLY format, colours compared with
matplotlib's colour maps, distances computed from the raw words here.

usage: getters_check.py DIR cx cy fx fy cmin cmax balance
Exit status 0 when everything matches, 1 on a mismatch, 77 when NumPy or
matplotlib is missing."""
import os
import sys

try:
    import numpy as np
    import matplotlib
except ImportError:
    sys.exit(77)

W, H = 320, 240
RANGE_MM = 3122.838020324707  # one unambiguous range of the stub sensor


def frame_file(path, header):
    data = open(path, "rb").read()
    nl = data.index(b"\n")
    line = data[:nl].decode("ascii")
    assert line == header, (path, line, header)
    return nl + 1


def parse_ply(path):
    data = open(path, "rb").read()
    end = data.index(b"end_header\n") + len(b"end_header\n")
    lines = data[:end].decode("ascii").split("\n")[:-1]
    assert lines[0] == "ply"
    kind = lines[1].split()
    assert kind[0] == "format" and kind[2] == "1.0"
    el = lines[2].split()
    assert el[:2] == ["element", "vertex"]
    n = int(el[2])
    props = []
    for ln in lines[3:-1]:
        parts = ln.split()
        assert parts[0] == "property" and len(parts) == 3, ln
        props.append((parts[1], parts[2]))
    assert lines[-1] == "end_header"
    types = {"float32": "<f4", "uint8": "u1"}
    dtype = np.dtype([(name, types[t]) for t, name in props])
    body = data[end:]
    if kind[1] == "binary_little_endian":
        assert len(body) == n * dtype.itemsize
        rows = np.frombuffer(body, dtype=dtype)
    else:
        assert kind[1] == "ascii"
        text = body.decode("ascii").split("\n")
        assert text[-1] == "" and len(text) == n + 1
        rows = np.zeros(n, dtype=dtype)
        for i, ln in enumerate(text[:-1]):
            vals = ln.split(" ")
            assert len(vals) == len(props)
            rows[i] = tuple(vals)
    return [p[1] for p in props], rows


def main():
    d = sys.argv[1]
    cx, cy, fx, fy, cmin, cmax = map(float, sys.argv[2:8])
    balance = int(sys.argv[8])

    # The raw frame: two u16 per pixel, gray in the low half, phase in the high.
    ofs = frame_file(os.path.join(d, "raw.bin"), "ZQ_RAW,U16,%d,%d,2,ti" % (W, H))
    words = np.fromfile(os.path.join(d, "raw.bin"), dtype="<u2", offset=ofs).astype(np.uint32)
    assert words.size == 2 * W * H
    px = words[0::2] | (words[1::2] << 16)
    phase = (px >> 16) & 0xFFF
    amp = (px & 0xFFF).astype(np.int64)
    mm = np.floor(phase * (RANGE_MM / 4096.0) + 0.5)
    metres = mm / 1000.0

    ofs = frame_file(os.path.join(d, "dist.bin"), "ZQ_DIST,F32,%d,%d" % (W, H))
    dist = np.fromfile(os.path.join(d, "dist.bin"), dtype="<f4", offset=ofs)
    assert np.abs(dist - metres).max() <= 1e-6, "distance file"
    ofs = frame_file(os.path.join(d, "gray.bin"), "ZQ_GRAY,U16,%d,%d" % (W, H))
    gray = np.fromfile(os.path.join(d, "gray.bin"), dtype="<u2", offset=ofs)
    assert (gray == amp).all(), "gray file"

    # Back-projection of every pixel (distance along the ray).
    v, u = np.mgrid[0:H, 0:W]
    u, v = u.ravel(), v.ravel()
    x = (u - cx) * metres / fx
    y = (v - cy) * metres / fy
    z = np.sqrt(metres ** 2 - x ** 2 - y ** 2)
    # matplotlib's jet sampled at 256 levels, interpolated linearly between
    # levels at the position of each distance on the range; the library's
    # colour maps keep level 254 from there up to the top of the range.
    lut = np.asarray(matplotlib.colormaps["jet"](np.arange(256) / 255.0))[:, :3]
    t = np.clip((metres - cmin) / (cmax - cmin), 0, 1) * 255.0
    k = np.minimum(np.floor(t).astype(int), 254)
    f = (t - k)[:, None]
    f[(k == 254)[:, None] & (f < 1)] = 0.0
    jet_rgb = np.floor((lut[k] * (1 - f) + lut[k + 1] * f) * 255 + 0.5)
    jet_rgb[metres <= cmin] = 0  # at or below the minimum: no colour
    rgb_pic = np.fromfile(os.path.join(d, "rgb.bin"), dtype=np.uint8).reshape(-1, 3)
    levels = np.clip(amp / float(2088 - 2 * balance), 0, 1) * 255

    for form in ("a", "b"):
        names, rows = parse_ply(os.path.join(d, "xyz_%s.ply" % form))
        assert names == ["x", "y", "z"], names
        tol = 1e-5 if form == "b" else 1e-5 + 5e-7
        for k, want in (("x", x), ("y", y), ("z", z)):
            err = np.abs(rows[k].astype(np.float64) - want).max()
            assert err <= tol, ("xyz", form, k, err)

        names, rows = parse_ply(os.path.join(d, "xyzd_%s.ply" % form))
        assert names == ["x", "y", "z", "red", "green", "blue"], names
        got = np.stack([rows["red"], rows["green"], rows["blue"]], axis=1).astype(np.int64)
        # The channels of the colour picture, and matplotlib's jet.
        assert (got == rgb_pic).all(), ("xyzd colour vs picture", form)
        err = np.abs(got - jet_rgb).max()
        assert err <= 2, ("xyzd colour vs jet", form, err)
        assert np.abs(rows["z"].astype(np.float64) - z).max() <= 1e-5

        names, rows = parse_ply(os.path.join(d, "xyzi_%s.ply" % form))
        assert names == ["x", "y", "z", "red", "green", "blue"], names
        assert (rows["red"] == rows["green"]).all() and (rows["red"] == rows["blue"]).all()
        err = np.abs(rows["red"].astype(np.float64) - levels).max()
        assert err <= 1.0, ("xyzi level", form, err)
    print("getters_check: all files match")


if __name__ == "__main__":
    try:
        main()
    except AssertionError as e:
        print("getters_check: mismatch:", e)
        sys.exit(1)
