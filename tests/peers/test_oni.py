"""Recordings cross-checked with OpenNI2.

- Recordings written by our container open in OpenNI2's file player, and its
  depth ("ZQ_DEPTH") and IR ("ZQ_IR") frames equal ours byte for byte.
- Files written by OpenNI2's own Recorder (depth stored as 16zT) open in our
  reader, and our decoded frames equal OpenNI2's playback of the same file
  (not the recorder's input: its encoder is lossy at and above the maximum
  depth, and it leaves zero bytes after its end record).
- Hand-made 16zT code streams that use every kind of code byte decode the same
  in OpenNI2 and in our reader.

The helper programs are built in tests/peers: oni_zelox_tool (our writer and
reader) and oni_openni_tool (OpenNI2, loaded with only its file driver).
"""
import os
import pathlib
import struct
import subprocess

import numpy as np
import pytest

BUILD = pathlib.Path(os.environ.get("ZELOX_BUILD_DIR", "build"))
TOOLS = BUILD / "tests" / "peers"
ZTOOL = TOOLS / "oni_zelox_tool"
OTOOL = TOOLS / "oni_openni_tool"

pytestmark = pytest.mark.skipif(
    not (ZTOOL.exists() and OTOOL.exists()),
    reason="OpenNI2 helper programs not built (libopenni2-dev missing)")


def run(tool, *args):
    env = dict(os.environ)
    if tool == OTOOL:
        # OpenNI2 itself is not built with the sanitizers; its own
        # allocations are not ours to account for.
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    p = subprocess.run([str(tool), *map(str, args)], capture_output=True, text=True,
                       timeout=60, env=env)
    assert p.returncode == 0, f"{tool.name} {args}: {p.stderr}"
    return p.stdout


def lines(out, kind):
    """Parses 'kind key=value ...' lines into dicts keyed by name/sensor."""
    res = {}
    for ln in out.splitlines():
        parts = ln.split()
        if not parts or parts[0] != kind or len(parts) < 3:
            continue
        d = dict(p.split("=", 1) for p in parts[1:] if "=" in p)
        key = d.get("name") or parts[1]
        res[key] = d
    return res


def ints(s):
    return [int(x) for x in s.split(",")] if s else []


def openni_dump(path, outdir, sensors="depth,ir"):
    outdir.mkdir(exist_ok=True)
    info = lines(run(OTOOL, "dump", path, outdir, sensors), "sensor")
    frames = {}
    for name, d in info.items():
        frames[name] = np.fromfile(outdir / f"{name}.bin", dtype=np.uint16)
    return info, frames


def zelox_dump(path, outdir):
    outdir.mkdir(exist_ok=True)
    info = lines(run(ZTOOL, "dump", path, outdir), "stream")
    frames = {}
    for name, d in info.items():
        frames[name] = np.fromfile(outdir / f"{d['node']}.bin", dtype=np.uint8)
    return info, frames


def write_ours(tmp, w, h, depth, ir, raw):
    n = depth.shape[0]
    depth.astype("<u2").tofile(tmp / "depth.in")
    ir.astype("<u2").tofile(tmp / "ir.in")
    raw.tofile(tmp / "raw.in")
    path = tmp / "ours.oni"
    run(ZTOOL, "write", path, w, h, n, 30, tmp / "depth.in", tmp / "ir.in", tmp / "raw.in",
        raw.shape[1])
    return path


@pytest.mark.parametrize("w,h,n", [(8, 6, 5), (320, 240, 4)])
def test_our_recording_plays_in_openni(tmp_path, w, h, n):
    rng = np.random.default_rng(w * h + n)
    depth = rng.integers(0, 65536, (n, h, w), dtype=np.uint16)
    ir = rng.integers(0, 65536, (n, h, w), dtype=np.uint16)
    raw = rng.integers(0, 256, (n, w * h * 8), dtype=np.uint8)  # four 16-bit planes
    path = write_ours(tmp_path, w, h, depth, ir, raw)

    info, frames = openni_dump(path, tmp_path / "openni")
    for sensor, fmt, want in (("depth", 100, depth), ("ir", 203, ir)):
        d = info[sensor]
        assert int(d["nframes"]) == n and int(d["read"]) == n
        assert (int(d["fmt"]), int(d["w"]), int(d["h"])) == (fmt, w, h)
        assert ints(d["sizes"]) == [w * h * 2] * n
        assert ints(d["indexes"]) == list(range(1, n + 1))
        np.testing.assert_array_equal(frames[sensor], want.ravel())

    zinfo, zframes = zelox_dump(path, tmp_path / "zelox")
    assert int(zinfo["ZQ_DEPTH"]["read"]) == n and int(zinfo["ZQ_IR"]["read"]) == n
    assert zframes["ZQ_DEPTH"].tobytes() == depth.astype("<u2").tobytes()
    assert zframes["ZQ_IR"].tobytes() == ir.astype("<u2").tobytes()
    assert zframes["ZQ_REPLAY"].tobytes() == raw.tobytes()


def test_openni_recording_reads_in_ours(tmp_path):
    w, h = 64, 48
    rng = np.random.default_rng(7)
    yy, xx = np.mgrid[0:h, 0:w]
    depth = np.stack([
        rng.integers(0, 5000, (h, w)),            # wide jumps (escapes), some above max depth
        (1000 + 3 * xx + 5 * yy),                 # smooth (nibble codes)
        np.zeros((h, w), int),                    # one value (runs)
        np.where(rng.random((h, w)) < 0.1, rng.integers(0, 4096, (h, w)), 1234),
        (4000 + 2 * xx + yy),                     # crosses the maximum depth
    ]).astype(np.uint16)
    n = depth.shape[0]
    ir = rng.integers(0, 65536, (n, h, w), dtype=np.uint16)
    raw = rng.integers(0, 256, (n, 100), dtype=np.uint8)
    ours = write_ours(tmp_path, w, h, depth, ir, raw)
    theirs = tmp_path / "theirs.oni"
    # OpenNI2's recorder runs on its own threads and, on a busy machine, may
    # miss frames; a file in which it kept none of a stream is made again.
    for _ in range(5):
        run(OTOOL, "rerecord", ours, theirs)
        zinfo, zframes = zelox_dump(theirs, tmp_path / "zelox")
        zdepth = next(d for d in zinfo.values() if d["type"] == "2")
        zir = next(d for d in zinfo.values() if d["type"] == "5")
        if int(zdepth["nframes"]) and int(zir["nframes"]):
            break
    oinfo, oframes = openni_dump(theirs, tmp_path / "openni")
    assert zdepth["codec"] == "16zT"  # the decoder is really exercised
    # What counts is that both readers agree on what the recorder wrote.
    for o, z in ((oinfo["depth"], zdepth), (oinfo["ir"], zir)):
        k = int(z["nframes"])
        assert 1 <= k <= n
        assert int(o["read"]) == int(z["read"]) == k
        assert ints(z["sizes"]) == ints(o["sizes"]) == [w * h * 2] * k
        assert ints(z["numbers"]) == list(range(1, k + 1))
    got_depth = zframes[zdepth["name"]].view("<u2")
    np.testing.assert_array_equal(got_depth, oframes["depth"])
    np.testing.assert_array_equal(zframes[zir["name"]].view("<u2"), oframes["ir"])
    # The encoder keeps every value below the maximum depth (4096): each
    # recorded frame is one of the inputs there.
    inputs = depth.reshape(n, -1)
    for frame in got_depth.reshape(-1, w * h):
        assert any(np.array_equal(frame[x < 4096], x[x < 4096]) for x in inputs)


# ---- hand-made 16zT files ------------------------------------------------

def _s(text):
    b = text.encode() + b"\0"
    return struct.pack("<I", len(b)) + b


def _rec(rtype, node, fields=b"", payload=b"", undo=0):
    return b"NIR\0" + struct.pack("<IIIIQ", rtype, node, 28 + len(fields), len(payload),
                                  undo) + fields + payload


def _int_prop(node, name, v):
    return _rec(3, node, _s(name) + struct.pack("<IQ", 8, v))


def _gen_prop(node, name, data):
    return _rec(6, node, _s(name) + struct.pack("<I", len(data)) + data)


def oni_16zt_file(frames, w, h, max_depth=65535):
    """A one-stream depth recording whose frames are given 16zT payloads."""
    def node_added(nframes, max_ts, seek_pos):
        return _rec(13, 1, _s("Depth") + struct.pack("<I4sIQQQ", 2, b"16zT", nframes, 0,
                                                     max_ts, seek_pos))
    mode = struct.pack("<III", w, h, 30)
    body = (_int_prop(1, "oniRequiredFrameSize", w * h * 2) + _int_prop(1, "xnIsGenerating", 1)
            + _int_prop(1, "xnDeviceMaxDepth", max_depth)
            + _int_prop(1, "xnSupportedMapOutputModesCount", 1)
            + _gen_prop(1, "xnSupportedMapOutputModes", mode) + _gen_prop(1, "xnMapOutputMode", mode)
            + _gen_prop(1, "xnSupportedPixelFormats", struct.pack("<I", 8))
            + _int_prop(1, "xnPixelFormat", 4) + _int_prop(1, "oniPixelFormat", 100)
            + _gen_prop(1, "xnCropping", bytes(12)) + _rec(9, 1))
    start = 24 + len(node_added(0, 0, 0))
    entries = []
    for i, f in enumerate(frames):
        pos = start + len(body)
        if i == 0:
            body += _rec(8, 1, struct.pack("<IQ", 2**32 - 1, 2**64 - 1))
        ts = 33333 * (i + 1)
        entries.append((ts, pos))
        body += _rec(10, 1, struct.pack("<QI", ts, i + 1), f)
    body += _rec(7, 1, undo=24)
    seek_pos = start + len(body)
    table = bytes(20) + b"".join(struct.pack("<QIQ", t, 0, p) for t, p in entries)
    body += _rec(14, 1, payload=table) + _rec(11, 0)
    header = b"NI10" + struct.pack("<BBHIQI", 1, 0, 1, 0, 2**64 - 1, 1)
    return header + node_added(len(frames), 33333 * len(frames), seek_pos) + body


def random_16zt(rng, n_samples, n_table):
    """Random valid 16zT code for n_samples samples, using every code form:
    two-nibble bytes (all nibble values, 0xD padding, 0xF escapes), 0xFF
    escapes (relative and absolute) and runs 0xE0..0xFE. Returns the payload
    and the expected table indexes."""
    table = np.sort(rng.choice(65536, n_table, replace=False)).astype(np.uint16)
    ok = lambda i: 0 <= i < n_table
    p = int(rng.integers(n_table))
    idx = [p]
    code = bytearray()

    def escape():
        nonlocal p
        if rng.random() < 0.5:
            choices = [d for d in range(-64, 64) if ok(p - d)]
            d = int(rng.choice(choices))
            code.append(d + 192)
            p -= d
        else:
            p = int(rng.integers(n_table))
            code.extend((p >> 8, p & 0xFF))
        idx.append(p)

    while len(idx) < n_samples:
        rem = n_samples - len(idx)
        op = rng.integers(4)
        if op == 0:
            highs = [x for x in range(14) if ok(p - x + 6)]
            if not highs:
                continue
            hi = int(rng.choice(highs))
            p = p - hi + 6
            idx.append(p)
            lows = [0xD]
            if rem >= 2:
                lows += [0xF] + [x for x in range(15) if x != 0xD and ok(p - x + 6)]
            lo = int(rng.choice(lows))
            code.append(hi << 4 | lo)
            if lo == 0xF:
                escape()
            elif lo != 0xD:
                p = p - lo + 6
                idx.append(p)
        elif op == 1:
            k = int(rng.integers(0, min(30, rem // 2) + 1))
            code.append(0xE0 + k)
            idx.extend([p] * (2 * k))
        else:
            code.append(0xFF)
            escape()
    payload = struct.pack("<H", n_table) + table.tobytes() + struct.pack("<H", idx[0]) + bytes(code)
    return payload, table[np.array(idx)]


def test_16zt_codes_decode_as_openni_decodes_them(tmp_path):
    w, h = 40, 24
    rng = np.random.default_rng(12)
    frames, expect = [], []
    for n_table in (40, 300, 900, 2000):
        payload, values = random_16zt(rng, w * h, n_table)
        frames.append(payload)
        expect.append(values)
    # Every run byte 0xE0..0xFE once, in one frame (1 + 930 samples), then
    # two-sample and one-sample nibble bytes that keep the index.
    tbl = np.arange(100, 104, dtype=np.uint16)
    rest = w * h - 1 - sum(2 * (b - 0xE0) for b in range(0xE0, 0xFF))
    code = bytes(range(0xE0, 0xFF)) + b"\x66" * (rest // 2) + b"\x6D" * (rest % 2)
    frames.append(struct.pack("<H", 4) + tbl.tobytes() + struct.pack("<H", 1) + code)
    expect.append(np.full(w * h, 101, dtype=np.uint16))

    path = tmp_path / "crafted.oni"
    path.write_bytes(oni_16zt_file(frames, w, h))
    oinfo, oframes = openni_dump(path, tmp_path / "openni", "depth")
    zinfo, zframes = zelox_dump(path, tmp_path / "zelox")
    assert int(oinfo["depth"]["read"]) == len(frames)
    assert int(zinfo["Depth"]["read"]) == len(frames)
    want = np.concatenate(expect)
    np.testing.assert_array_equal(oframes["depth"], want)
    np.testing.assert_array_equal(zframes["Depth"].view("<u2"), want)
