"""The NumPy array forms: output arrays from a count, 1-D and 2-D input
arrays, 2-D in-place arrays. Results are compared with what NumPy and the
library give for plain, native arrays."""
import re

import numpy as np
import pytest

RGB = 0          # ZELOX_CMAP_OUTFMT_RGB: 3 bytes per pixel


def rgb(z, count, src, fmt=RGB):
    return z.cmap_dist_f32_to_RGB(count, src, fmt, 0.0, 1.0, None)


COUNTS = [
    # count, result
    (6, ("ok", 6)),
    (True, ("ok", 1)),
    (0, ("ok", 0)),
    (1.5, (TypeError, "Int dimension expected.  'float' given.")),
    (None, (TypeError, "Int dimension expected.  'Python None' given.")),
    ("6", (TypeError, "Int dimension expected.  'unknown type' given.")),
    (np.int64(6), (TypeError, "Int dimension expected.  'unknown type' given.")),
    ([6], (TypeError, "Int dimension expected.  'list' given.")),
    (-1, (ValueError, "negative dimensions are not allowed")),
    (2 ** 31, (ValueError, "negative dimensions are not allowed")),   # outside 32 bits reads -1
]


@pytest.mark.parametrize("count,want", COUNTS, ids=[repr(c[0]) for c in COUNTS])
def test_output_array_counts(z, count, want):
    src = np.linspace(0, 1, 4, dtype=np.float32)
    if want[0] == "ok":
        n, arr = rgb(z, count, src)
        assert arr.dtype == np.uint8 and arr.shape == (want[1],) and arr.flags.c_contiguous
        assert n == min(4, want[1] // 3)
        assert arr.base is None and arr.flags.owndata
    else:
        with pytest.raises(want[0], match="^%s$" % re.escape(want[1])):
            rgb(z, count, src)


def test_output_array_is_made_before_later_arguments_and_dropped_on_their_failure(z):
    # a later failure raises; the array made for the count is not returned
    with pytest.raises(TypeError, match=r"argument 5 of type 'zelox_cmap_outfmt_e'"):
        z.cmap_dist_f32_to_RGB(6, [0.5], "x", 0.0, 1.0, None)
    with pytest.raises(TypeError, match=r"argument 8 of type 'zelox_cmap_cfg_t const \*'"):
        z.cmap_dist_f32_to_RGB(6, [0.5], 0, 0.0, 1.0, z.new_dev_t())


def test_failed_call_returns_zeroed_output(z):
    n, arr = rgb(z, 30, np.ones(10, np.float32), fmt=9)      # format above 7: -22
    assert n == -22 and not arr.any()


INPUTS = [
    # value given for a float32 1-D input, expected outcome
    ("list", [0.0, 0.5, 1.0], "ok"),
    ("uint16 array", np.array([0, 1, 1], np.uint16), "ok"),
    ("float32 strided", np.linspace(0, 1, 6, dtype=np.float32)[::2], "ok"),
    ("float32 big-endian", np.array([0.0, 0.5, 1.0], ">f4"), "ok"),
    ("float32 read-only", np.frombuffer(np.array([0.0, 0.5, 1.0], np.float32).tobytes(), np.float32), "ok"),
    ("float64 array", np.array([0.0, 0.5, 1.0]), (TypeError, "Cannot cast array data from dtype('float64') "
                                                 "to dtype('float32') according to the rule 'safe'")),
    ("int64 array", np.array([0, 1, 1]), (TypeError, "Cannot cast array data")),
    ("2-D", np.zeros((2, 3), np.float32), (TypeError, "Array must have 1 dimensions.  Given array has 2 dimensions")),
    ("scalar", 0.5, (TypeError, "Array must have 1 dimensions.  Given array has 0 dimensions")),
    ("str", "abc", (ValueError, "could not convert string to float")),
]


@pytest.mark.parametrize("name,value,want", INPUTS, ids=[i[0] for i in INPUTS])
def test_input_array_forms(z, name, value, want):
    if want == "ok":
        n, out = rgb(z, 9, value)
        ref_n, ref = rgb(z, 9, np.ascontiguousarray(np.asarray(value, dtype=np.float32)))
        assert n == ref_n == 3 and np.array_equal(out, ref)
    else:
        with pytest.raises(want[0], match=re.escape(want[1])):
            rgb(z, 9, value)


def test_misaligned_input_is_copied(z):
    raw = np.zeros(4 * 8 + 1, np.uint8)
    mis = raw[1:].view(np.float32)               # float32 data at an odd address
    assert not mis.flags.aligned
    mis[:] = np.linspace(0, 1, 8, dtype=np.float32)
    assert np.array_equal(rgb(z, 24, mis)[1], rgb(z, 24, np.array(mis))[1])


def gauss(z, dst, src, sigma=2.0):
    return z.zqalgo_gauss2d_iir_f32(dst, src, sigma)


def test_inplace_and_2d_input(z):
    src = np.random.default_rng(1).random((24, 31)).astype(np.float32)
    dst = np.zeros_like(src)
    assert gauss(z, dst, src) is None
    assert dst.std() < src.std() and abs(dst.mean() - src.mean()) < 0.05
    # a list, a strided and a big-endian source give the same result
    for other in (src.tolist(), np.asfortranarray(src), src.astype(">f4")):
        d2 = np.zeros_like(src)
        gauss(z, d2, other)
        assert np.array_equal(d2, dst)
    # another shape: the library leaves the destination as it was
    keep = dst.copy()
    assert gauss(z, dst, src[:, :30]) is None and np.array_equal(dst, keep)


INPLACE = [
    ("float64", lambda: np.zeros((4, 4)), "Array of type 'float' required.  Array of type 'double' given"),
    ("int64", lambda: np.zeros((4, 4), np.int64), "Array of type 'float' required.  Array of type 'long' given"),
    ("list", lambda: [[0.0] * 4] * 4, "Array of type 'float' required.  A 'list' was given"),
    ("None", lambda: None, "Array of type 'float' required.  A 'Python None' was given"),
    ("1-D", lambda: np.zeros(16, np.float32), "Array must have 2 dimensions.  Given array has 1 dimensions"),
    ("transpose", lambda: np.zeros((4, 5), np.float32).T, "Array must be contiguous.  A non-contiguous array was given"),
    ("big-endian", lambda: np.zeros((4, 4), ">f4"), "Array must have native byteorder.  A byte-swapped array was given"),
    ("read-only", lambda: np.frombuffer(bytes(64), np.float32).reshape(4, 4),
     "Array must be writeable.  A read-only array was given"),
    ("misaligned", lambda: np.zeros(65, np.uint8)[1:].view(np.float32).reshape(4, 4),
     "Array must be aligned.  A misaligned array was given"),
]


@pytest.mark.parametrize("name,make,text", INPLACE, ids=[i[0] for i in INPLACE])
def test_inplace_refusals(z, name, make, text):
    with pytest.raises(TypeError) as e:
        gauss(z, make(), np.zeros((4, 4), np.float32))
    assert str(e.value) == text


def test_uint16_forms(z):
    src = (np.arange(64, dtype=np.uint16) * 100).reshape(8, 8)
    dst = np.zeros_like(src)
    z.zqalgo_gauss2d_iir_u16(dst, src, 1.0)
    assert dst.any()
    with pytest.raises(TypeError, match=r"Cannot cast array data from dtype\('float32'\) to dtype\('uint16'\)"):
        z.zqalgo_gauss2d_iir_u16(dst, src.astype(np.float32), 1.0)
    # NumPy's equivalent type numbers are accepted in place ('H' is uint16)
    z.zqalgo_gauss2d_iir_u16(np.zeros((8, 8), "H"), src, 1.0)


def test_input_used_as_is_is_not_copied(z):
    # the library reads the caller's array: a destination that is also the
    # source is smoothed in place (the library allows dst == src for f32)
    a = np.random.default_rng(2).random((16, 16)).astype(np.float32)
    b = a.copy()
    gauss(z, a, a)
    ref = np.zeros_like(b)
    gauss(z, ref, b)
    assert np.array_equal(a, ref)


def test_arrays_above_int_max_elements_are_refused_before_the_call(z):
    # Arrays that claim 2**31 elements over a few bytes (C-contiguous to NumPy):
    # the library takes int lengths, so they are refused before it is called
    # and nothing is read or written behind the small buffer.
    from numpy.lib.stride_tricks import as_strided
    base = np.zeros(4, np.float32)
    tall = as_strided(base, shape=(2 ** 31, 1), strides=(4, 4), writeable=True)
    wide = as_strided(base, shape=(1, 2 ** 31), strides=(4, 4), writeable=True)
    small = np.zeros((4, 4), np.float32)
    calls = [
        lambda: gauss(z, tall, small),                       # in place
        lambda: gauss(z, wide, small),
        lambda: gauss(z, small, tall),                       # 2-D input, used as is
        lambda: rgb(z, 3, tall.reshape(-1)),                 # 1-D input, used as is
    ]
    for call in calls:
        with pytest.raises(ValueError, match=r"^Array of 2147483648 elements is too large"):
            call()
    assert tall.flags.c_contiguous
    assert not small.any() and not base.any()


def test_too_large_inputs_that_need_a_copy_are_refused_before_copying(z):
    # Broadcast views of one byte that claim 2**31 elements: matching element
    # type, another one that converts, and one of the wrong number of
    # dimensions. Each is refused from its shape, before a 2 GB copy is made.
    import tracemalloc
    info = z.new_frame_info_t()
    one = np.ones(1, np.uint8)
    cases = [
        (np.broadcast_to(one, (2 ** 31,)), ValueError, r"^Array of 2147483648 elements is too large"),
        (np.broadcast_to(one.astype(bool), (2 ** 31,)), ValueError, r"^Array of 2147483648 elements"),
        (np.broadcast_to(one, (2 ** 16, 2 ** 15)), TypeError,
         r"^Array must have 1 dimensions\.  Given array has 2 dimensions$"),
    ]
    tracemalloc.start()
    try:
        for src, exc, text in cases:
            with pytest.raises(exc, match=text):
                z.get_raw_frames_ex(None, 4, src, info)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
        z.delete_frame_info_t(info)
    assert peak < 1 << 20
