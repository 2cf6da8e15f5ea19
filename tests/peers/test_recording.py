"""A recording made through the capture path plays in OpenNI2.

rec_sim_tool captures from the simulated camera (under umockdev-wrapper)
with raw, distance and gray recording on, decodes every fetched frame as the
frame getters do, and writes what it handed to the recording. OpenNI2's file
player must then give the same "ZQ_DEPTH" and "ZQ_IR" frames byte for byte,
with the same count, size and format; the raw stream "ZQ_REPLAY" (read with
our reader, OpenNI2 exposes one depth stream only) must hold the camera's
frames, checked against the simulator's frame pattern computed here.
"""
import os
import pathlib
import shutil
import subprocess

import numpy as np
import pytest

from test_oni import OTOOL, ZTOOL, ints, openni_dump, zelox_dump

BUILD = pathlib.Path(os.environ.get("ZELOX_BUILD_DIR", "build"))
SRC = pathlib.Path(os.environ.get("ZELOX_SRC_DIR", pathlib.Path(__file__).resolve().parents[2]))
RTOOL = BUILD / "tests" / "peers" / "rec_sim_tool"
WRAP = SRC / "tests" / "sim" / "sim_wrap.sh"

pytestmark = pytest.mark.skipif(
    not (RTOOL.exists() and ZTOOL.exists() and OTOOL.exists() and shutil.which("umockdev-wrapper")),
    reason="simulated camera or OpenNI2 helper programs not available")

W, H = 320, 240  # the stub sensor's frame geometry


def record(outdir, frame_bytes, batches, calib=0):
    p = subprocess.run([str(WRAP), str(RTOOL), str(outdir), str(frame_bytes), batches, str(calib)],
                       capture_output=True, text=True, timeout=120)
    assert p.returncode == 0, p.stderr
    d = dict(kv.split("=", 1) for kv in p.stdout.split())
    return int(d["frames"]), ints(d["idx"])


def pattern(n, size):
    return ((n * 7 + np.arange(size, dtype=np.uint64)) & 0xFF).astype(np.uint8)


def test_capture_recording_plays_in_openni(tmp_path):
    frame_bytes = W * H * 4  # one 32-bit sample per pixel
    n, idx = record(tmp_path, frame_bytes, "1,2,1", calib=1000)
    assert n == 4 and idx == [0, 1, 2, 3]
    rec = tmp_path / "rec.oni"
    depth = np.fromfile(tmp_path / "depth.bin", dtype=np.uint16)
    ir = np.fromfile(tmp_path / "ir.bin", dtype=np.uint16)

    info, frames = openni_dump(rec, tmp_path / "openni")
    for sensor, fmt, want in (("depth", 100, depth), ("ir", 203, ir)):
        d = info[sensor]
        assert int(d["nframes"]) == n and int(d["read"]) == n
        assert (int(d["fmt"]), int(d["w"]), int(d["h"])) == (fmt, W, H)
        assert ints(d["sizes"]) == [W * H * 2] * n
        np.testing.assert_array_equal(frames[sensor], want)

    zinfo, zframes = zelox_dump(rec, tmp_path / "zelox")
    assert list(zinfo) == ["Device", "ZQ_DEPTH", "ZQ_IR", "ZQ_REPLAY"]
    raw = zinfo["ZQ_REPLAY"]
    assert (int(raw["fmt"]), int(raw["w"]), int(raw["h"])) == (101, W, H)
    assert ints(raw["sizes"]) == [frame_bytes] * n
    want_raw = np.concatenate([pattern(i, frame_bytes) for i in idx])
    np.testing.assert_array_equal(zframes["ZQ_REPLAY"], want_raw)
    assert zframes["ZQ_REPLAY"].tobytes() == (tmp_path / "raw.bin").read_bytes()
    assert zframes["ZQ_DEPTH"].tobytes() == depth.tobytes()
    assert zframes["ZQ_IR"].tobytes() == ir.tobytes()
