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


# ---- equalisation and the range's ends --------------------------------------------------

def histeq(lib, src, lo, hi, exclude, bins=256):
    out = np.full_like(src, 7)
    fn = lib.zq_cmap_histeq_u16 if src.dtype == np.uint16 else lib.zq_cmap_histeq_f32
    assert fn(out, src, src.size, lo, hi, bins, exclude) == 0
    return out


def histeq_u16_model(src, lo, hi, bins, exclude):
    """Equalisation over bins of ceil(diff / bins) values: each sample's level
    is lo + diff x (samples counted up to the end of its bin) / (samples
    counted), interpolated toward the next bin's level. Samples equal to lo
    or hi always count; with exclude those below lo or above hi do not and
    come out as 0, without they count as lo or hi."""
    s = src.astype(np.int64)
    diff = hi - lo
    w = -(-diff // bins)
    nb = -(-diff // w)
    inside = (s >= lo) & (s <= hi)
    counted = inside if exclude else np.ones(s.shape, bool)
    c = np.clip(s, lo, hi) - lo
    b = np.where(c == diff, nb - 1, c // w)
    n_in = int(counted.sum())
    cum = np.cumsum(np.bincount(b[counted], minlength=nb))
    level = lo + diff * cum // n_in if n_in else np.zeros(nb, np.int64)
    step = level[np.minimum(b + 1, nb - 1)] - level[b]
    out = level[b] + (c - w * b) * step // w
    return np.where(exclude & ~inside, 0, out).astype(np.uint16)


def end_samples(lo, hi, dtype, rng, n=203):
    """The bounds, their neighbours on both sides, far outside, and for floats
    NaN and the infinities; then values inside and repeats, n in all (an odd
    count past the vector widths)."""
    if dtype == np.uint16:
        special = [0, 65535, lo, hi, max(lo - 1, 0), lo + 1, hi - 1, min(hi + 1, 65535)]
        inside = rng.integers(min(lo, hi), max(lo, hi) + 1, n)
    else:
        f = np.float32
        special = [lo, hi, np.nextafter(f(lo), f(np.inf)), np.nextafter(f(hi), f(-np.inf)),
                   np.nextafter(f(lo), f(-np.inf)), np.nextafter(f(hi), f(np.inf)), f(lo) - 10, f(hi) + 10,
                   np.nan, np.inf, -np.inf, 0.0]
        a, b = (lo, hi) if np.isfinite(lo) and np.isfinite(hi) else (-100.0, 100.0)
        inside = rng.uniform(min(a, b), max(a, b), n)
    src = np.array(special + list(inside[:n - len(special)]), dtype)
    repeats = rng.integers(0, n, n // 5)
    src[repeats] = src[rng.integers(0, len(special), repeats.size)]
    return src


U16_RANGES = [(500, 4000), (0, 65535), (100, 5000), (0, 1), (7, 7), (4000, 10), (65534, 65535)]
F32_RANGES = [(500, 4000), (-5, 5), (-1, 5), (-np.inf, np.inf), (0, np.inf), (-np.inf, 0), (0.25, 7.75), (3, 3),
              (5, -5), (-3e38, 3e38)]


@pytest.mark.parametrize("lo,hi", U16_RANGES)
def test_histeq_u16_matches_model_at_the_range_ends(lo, hi):
    lib = Z.load()
    rng = np.random.default_rng(lo + 7 * hi)
    for n in (203, 70000):
        src = end_samples(lo, hi, np.uint16, rng, n)
        for exclude in (0, 1):
            got = histeq(lib, src, lo, hi, exclude)
            if hi > lo:
                np.testing.assert_array_equal(got, histeq_u16_model(src, lo, hi, 256, exclude))
            else:  # nothing to equalise: lo, and with exclude 0 outside lo .. hi
                inside = (src >= lo) & (src <= hi)
                np.testing.assert_array_equal(got, np.where(inside | (exclude == 0), lo, 0))


@pytest.mark.parametrize("lo,hi", F32_RANGES)
def test_histeq_f32_at_the_range_ends(lo, hi):
    """Left out means as if absent: with exclude, the samples in lo .. hi
    (bounds included) come out as the same samples alone without exclude,
    the others as 0; without exclude, samples outside count as the bound
    they pass. NaN is never counted and comes out as NaN."""
    lib = Z.load()
    rng = np.random.default_rng(list(repr((lo, hi)).encode()))
    src = end_samples(lo, hi, np.float32, rng)
    nan = np.isnan(src)
    inside = (src >= np.float32(lo)) & (src <= np.float32(hi))
    for exclude in (0, 1):
        got = histeq(lib, src, lo, hi, exclude)
        assert np.isnan(got[nan]).all()
        if exclude:
            np.testing.assert_array_equal(got[~inside & ~nan], 0)
            np.testing.assert_array_equal(got[inside], histeq(lib, np.ascontiguousarray(src[inside]), lo, hi, 0))
        elif hi > lo:
            clipped = np.ascontiguousarray(np.clip(src[~nan], np.float32(lo), np.float32(hi)))
            np.testing.assert_array_equal(got[~nan], histeq(lib, clipped, lo, hi, 0))
        if 0 < hi - lo < np.inf:
            assert np.all((got[~nan & (inside | (exclude == 0))] >= lo) & (got[~nan & (inside | (exclude == 0))] <= hi))


def colours(lib, cm, src, lo, hi, histeq_on, path):
    """Colours (n x 3) through one of the four colour paths, palette JET."""
    n = src.size
    out = np.full(4 * n, 0x5A, np.uint8)
    if path == "zq":
        fn = lib.zq_cmap_u16_to_rgb if src.dtype == np.uint16 else lib.zq_cmap_f32_to_rgb
        assert fn(C.byref(cm), src, n, Z.byte_ptr(out, 0), Z.byte_ptr(out, 1), Z.byte_ptr(out, 2), 4, lo, hi,
                  histeq_on) == 0
    else:
        fn = lib.zelox_cmap_dist_u16_to_RGB if src.dtype == np.uint16 else lib.zelox_cmap_dist_f32_to_RGB
        cfg = Z.CmapCfgT(enum_names().index("JET"), histeq_on)
        assert fn(Z.byte_ptr(out), out.size, src, n, 4, lo, hi, C.byref(cfg)) == n  # RGB32
    return out.reshape(n, 4)[:, :3].astype(int)


@pytest.mark.parametrize("path", ["zq", "zelox"])
@pytest.mark.parametrize("dtype,lo,hi", [(np.uint16, lo, hi) for lo, hi in U16_RANGES] +
                         [(np.float32, lo, hi) for lo, hi in F32_RANGES])
def test_colours_at_the_range_ends_with_and_without_equalisation(lib_cmap, path, dtype, lo, hi):
    """At or below min and NaN black, at or above max JET's last colour (from
    matplotlib), with equalisation as without; inside, with equalisation, the
    colour of the equalised value's place (the first or last colour at or past
    a bound)."""
    lib, cm = lib_cmap
    assert lib.zq_cmap_set_palette(C.byref(cm), enum_names().index("JET")) == 1
    jet = expected_tables()[enum_names().index("JET")]
    first, last = (np.floor((jet[k] * np.float32(255)).astype(np.float64) + 0.5).astype(int) for k in (0, 255))
    rng = np.random.default_rng(list(repr((lo, hi)).encode()))
    src = end_samples(lo, hi, dtype, rng)
    below = ~(src > dtype(lo))  # NaN too
    above = ~below & (src >= dtype(hi))
    inside = ~below & ~above
    eq = histeq(lib, src, lo, hi, 1)
    eq_in = np.ascontiguousarray(eq[inside])
    for on in (0, 1):
        got = colours(lib, cm, src, lo, hi, on, path)
        np.testing.assert_array_equal(got[below], 0, err_msg="histeq %d" % on)
        np.testing.assert_array_equal(got[above], np.broadcast_to(last, got[above].shape), err_msg="histeq %d" % on)
        if on and inside.any():
            want = colours(lib, cm, eq_in, lo, hi, 0, path)
            want[~(eq_in > dtype(lo))] = first
            want[eq_in >= dtype(hi)] = last
            np.testing.assert_array_equal(got[inside], want)
