"""The transport front and the driver lookup, called through ctypes as a
foreign caller sees them in the shared library."""
import ctypes
import os

import pytest

LIB = os.environ.get("ZELOX_LIB")
SRC = os.environ.get("ZELOX_SRC_DIR", "")

pytestmark = pytest.mark.skipif(not LIB, reason="ZELOX_LIB not set")

PRODUCT_OFFSET = 8 + 48  # zelox_dev_t: handler pointer, interface information
DEV_SIZE = 208


def lib():
    z = ctypes.CDLL(LIB)
    z.zelox_ll_exe_cmd.restype = ctypes.c_bool
    z.zelox_ll_exe_cmd.argtypes = [ctypes.c_void_p, ctypes.c_uint8, ctypes.c_uint8, ctypes.c_uint16,
                                   ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
    z.zelox_ll_cap_seek.restype = ctypes.c_int
    z.zelox_ll_cap_seek.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
    z.zelox_ll_tx_data.restype = ctypes.c_int
    z.zelox_ll_tx_data.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int]
    z.zelox_ll_dev_list.restype = ctypes.c_int
    z.zelox_ll_dev_list.argtypes = [ctypes.c_void_p, ctypes.c_int]
    z.zelox_ll_dev_open.restype = ctypes.c_void_p
    z.zelox_ll_dev_open.argtypes = [ctypes.c_void_p]
    z.zelox_drv_find.restype = ctypes.c_void_p
    z.zelox_drv_find.argtypes = [ctypes.c_void_p]
    return z


def model_codes():
    codes = {}
    with open(os.path.join(SRC, "src/common/zq_ids.h")) as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 3 and parts[0] == "#define" and parts[1].startswith("ZQ_MODEL_ROW"):
                codes[int(parts[1][len("ZQ_MODEL_ROW"):])] = parts[2].strip('"')
    return codes


def test_null_records_fail_quietly():
    z = lib()
    assert z.zelox_ll_exe_cmd(None, 1, 0x10, 0, None, 0, 100) is False
    assert z.zelox_ll_cap_seek(None, 0, 0) == -1
    assert z.zelox_ll_tx_data(None, None, 8) == 0
    assert z.zelox_ll_dev_list(None, 4) == 0
    assert z.zelox_ll_dev_open(None) is None


def find(z, product):
    dev = ctypes.create_string_buffer(DEV_SIZE)
    ctypes.memmove(ctypes.addressof(dev) + PRODUCT_OFFSET, product, min(len(product), 32))
    row = z.zelox_drv_find(dev)
    if not row:
        return None
    name = ctypes.cast(row, ctypes.POINTER(ctypes.c_char_p))[0]
    return name.decode()


def test_lookup_by_model_code():
    z = lib()
    codes = model_codes()
    assert sorted(codes) == list(range(10))
    names = ["TI OP8241 chip driver"] + ["EPC chip driver"] * 3 + ["SONY chip driver"] * 3 + \
        ["SONY IMX570 driver"] + ["EPC chip driver"] * 2
    for row, code in codes.items():
        assert find(z, b"ZELOX-%s-A" % code.encode()) == names[row]
    assert find(z, b"ZELOX-%s" % codes[0].encode()) is None
    assert find(z, b"ZELOX--A") is None
    # 32 bytes with no terminator inside the product field.
    assert find(z, (b"ZELOX-%s-" % codes[7].encode()).ljust(32, b"R")) == "SONY IMX570 driver"
