"""Colour palettes against matplotlib, read from the generated table file and
through the library's converters."""
import ctypes as C
import os
import re

import numpy as np
import pytest

import zq_algo_ctypes as Z

matplotlib = pytest.importorskip("matplotlib")

SRC = os.environ.get("ZELOX_SRC_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))


def enum_names():
    text = open(os.path.join(SRC, "include", "zelox.h"), encoding="utf-8").read()
    body = re.search(r"typedef enum zelox_cmap_palette_e \{(.*?)\} zelox_cmap_palette_e;", text, re.S).group(1)
    names = re.findall(r"ZELOX_CMAP_([A-Z0-9_]+)", body)
    assert names[-1] == "COUNT"
    return names[:-1]


def expected_tables():
    """matplotlib colour maps by enumerator suffix (case-insensitive), at i/255."""
    x = np.arange(256) / 255.0
    out = []
    for name in enum_names()[1:]:
        hits = [n for n in matplotlib.colormaps if n.lower() == name.lower()]
        assert len(hits) == 1, (name, hits)
        rgb = np.clip(np.asarray(matplotlib.colormaps[hits[0]](x))[:, :3], 0, 1)
        out.append(rgb.astype(np.float32))
    jet = out[enum_names().index("JET") - 1]
    return [jet[::-1]] + out


def generated_tables():
    text = open(os.path.join(SRC, "src", "algo", "cmap", "zq_palettes.cpp"), encoding="utf-8").read()
    version = re.search(r'zq_cmap_palette_source\[\] = "matplotlib ([^"]+)"', text).group(1)
    body = text[text.index("zq_cmap_palettes[ZQ_CMAP_PALETTES][256][3] = {"):]
    nums = re.findall(r"\{([-0-9.e]+)f, ([-0-9.e]+)f, ([-0-9.e]+)f\}", body)
    arr = np.array(nums, dtype=np.float64).astype(np.float32).reshape(64, 256, 3)
    return version, arr


def test_generated_tables_equal_matplotlib():
    version, ours = generated_tables()
    want = np.array(expected_tables())
    same_version = version == matplotlib.__version__
    if same_version:
        bad = np.argwhere(ours != want)
        assert bad.size == 0, f"tables differ from matplotlib {version} at {bad[:5].tolist()}"
    else:  # another matplotlib: the maps are expected to be unchanged
        np.testing.assert_allclose(ours, want, atol=1e-6,
                                   err_msg=f"tables from matplotlib {version}, installed {matplotlib.__version__}")


@pytest.fixture()
def lib_cmap():
    lib = Z.load()
    cm = Z.CmapT()
    lib.zq_cmap_init(C.byref(cm), 30000)
    yield lib, cm
    lib.zq_cmap_uninit(C.byref(cm))


def test_converters_use_the_matplotlib_colours(lib_cmap):
    """Samples 0..255 on the range 0..255 land exactly on palette entries: the
    bytes are the matplotlib colour times 255 (single precision), rounded
    half up; sample 0 (not above the range minimum) is black."""
    lib, cm = lib_cmap
    tables = expected_tables()
    f = np.arange(256, dtype=np.float32)
    u = np.arange(256, dtype=np.uint16)
    for p in range(64):
        assert lib.zq_cmap_set_palette(C.byref(cm), p) == 1
        want = np.floor((tables[p] * np.float32(255)).astype(np.float64) + 0.5).astype(np.uint8)
        want[0] = 0
        px = np.zeros(256 * 4, dtype=np.uint8)
        assert lib.zq_cmap_f32_to_rgb(C.byref(cm), f, 256, Z.byte_ptr(px, 0), Z.byte_ptr(px, 1), Z.byte_ptr(px, 2),
                                      4, 0.0, 255.0, 0) == 0
        np.testing.assert_array_equal(px.reshape(256, 4)[:, :3], want, err_msg=f"palette {p}")
        px3 = np.zeros(256 * 3, dtype=np.uint8)
        assert lib.zq_cmap_u16_to_rgb(C.byref(cm), u, 256, Z.byte_ptr(px3, 2), Z.byte_ptr(px3, 1),
                                      Z.byte_ptr(px3, 0), 3, 0, 255, 0) == 0
        np.testing.assert_array_equal(px3.reshape(256, 3)[:, ::-1], want, err_msg=f"palette {p} (u16, BGR)")
        # Single values: nearest integer, ties to even.
        lib.zq_cmap_set_range(C.byref(cm), 0.0, 255.0)
        if p != 0:
            even = np.rint((tables[p] * np.float32(255)).astype(np.float64)).astype(np.uint32)
            for v in (1, 77, 128, 254, 255):
                c = lib.zq_cmap_get_color(C.byref(cm), v)
                assert (c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF) == tuple(even[v]), (p, v)
