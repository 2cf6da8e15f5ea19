"""Record classes around a real open device: the simulated camera (its C
API loaded with ctypes, under umockdev-wrapper) is opened by the library
through a handle that Python made, and the handle and the device
information the library fills are read through the record classes.
The library is called through ctypes: the same libzelox the module uses."""
import os
import pathlib
import shutil
import subprocess
import sys
import textwrap

import pytest

HERE = pathlib.Path(__file__).resolve().parent
SRC = pathlib.Path(os.environ.get("ZELOX_SRC_DIR", HERE.parents[1]))
LIB = os.environ.get("ZELOX_LIB", "")
SIM = pathlib.Path(LIB).parents[1] / "tests" / "sim" / "libzelox_sim_c.so" if LIB else None
WRAP = SRC / "tests" / "sim" / "sim_wrap.sh"

pytestmark = pytest.mark.skipif(
    not (LIB and SIM and SIM.exists() and shutil.which("umockdev-wrapper")),
    reason="simulated camera library or umockdev-wrapper not available")

PRELUDE = """
import ctypes, re, struct, warnings
import _zelox as z
sim = ctypes.CDLL(%(sim)r)
sim.zsim_bed_create.restype = ctypes.c_void_p
sim.zsim_bed_create.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_int]
sim.zsim_bed_destroy.argtypes = [ctypes.c_void_p]
bed = sim.zsim_bed_create(None, 0, 0, 0, -1)
lib = ctypes.CDLL(%(lib)r)
P = ctypes.c_void_p
lib.zelox_init.argtypes = [ctypes.c_char_p]
lib.zelox_dev_list.argtypes = [P, ctypes.c_int]
lib.zelox_dev_open.argtypes = [P]
lib.zelox_dev_open.restype = P
lib.zelox_dev_close.argtypes = [P]
lib.zelox_dev_get_info.argtypes = [P, P]
lib.zelox_dev_get_info.restype = P
lib.zelox_init(b"")

def bare(o):
    return o.this if hasattr(o, "this") else o

def open_handle():
    dev = z.new_dev_t()
    assert lib.zelox_dev_list(int(dev), 1) == 1
    assert lib.zelox_dev_open(int(dev)) == int(dev)
    return dev
"""

EPILOGUE = """
lib.zelox_uninit()
sim.zsim_bed_destroy(bed)
print("done")
"""


def run_with_camera(code, tmp_path):
    script = PRELUDE % {"sim": str(SIM), "lib": LIB} + textwrap.dedent(code) + EPILOGUE
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in [env.get("PYTHONPATH"), str(HERE)] if p)
    p = subprocess.run([str(WRAP), sys.executable, "-c", script], cwd=tmp_path, env=env,
                       capture_output=True, text=True, timeout=120)
    assert p.returncode == 0 and p.stdout.splitlines()[-1:] == ["done"], p.stdout + p.stderr
    return p


def test_open_handle_members_and_device_information(tmp_path):
    run_with_camera("""
        dev = open_handle()
        assert z.dev_t_handler_get(dev) is not None and z.dev_t_lock_get(dev) is not None
        serial = z.dev_t_serial_get(dev)
        assert re.fullmatch(rb"[0-9A-F]{24}", serial), serial
        assert z.dev_t_alloc_flag_get(dev) == 0 and z.dev_t_init_flag_get(dev) == 1
        # the members the library owns while the device is open
        for name, value in (("handler", None), ("lock", None), ("api_flag", 0)):
            try:
                getattr(z, "dev_t_%s_set" % name)(dev, value)
                raise AssertionError(name)
            except ValueError as e:
                assert "the device is open" in str(e)

        info = z.new_dev_info_t()
        assert lib.zelox_dev_get_info(int(dev), int(info)) == int(info)
        desc, ident = z.dev_info_t_desc_get(info), z.dev_info_t_id_get(info)
        ver, calib = z.dev_info_t_ver_get(info), z.dev_info_t_calib_get(info)
        # the names point into the handle itself
        assert z.dev_info_t_desc_serial_get(desc) == serial
        assert z.dev_info_t_desc_vendor_get(desc) == z.dev_t_vendor_get(dev)
        assert z.dev_info_t_desc_product_get(desc) == z.dev_t_product_get(dev)
        vendor_ptr = struct.unpack("<Q", ctypes.string_at(int(info), 8))[0]
        assert vendor_ptr == int(dev) + 88
        # identity: the serial text is the three serial words, the id and versions the handle's
        words = z.dev_info_t_id_serial_get(ident)
        assert b"%08X%08X%08X" % tuple(words) == serial
        assert z.dev_info_t_id_dev_id_get(ident) == z.dev_t_dev_id_get(dev) != 0
        assert z.dev_info_t_id_uri_get(ident).startswith(b"usb://")
        hv = z.dev_ver_u_ver_get(z.dev_t_version_get(dev))
        for n in ("hw_ver", "sw_ver", "sw2_ver", "hw2_ver"):
            assert getattr(z, "dev_info_t_ver_%s_get" % n)(ver) == getattr(z, "dev_ver_u_ver_%s_get" % n)(hv)
        assert z.dev_info_t_chip_name_get(z.dev_info_t_chip_get(info)) != b""
        cap = z.dev_info_t_cap_get(info)
        assert z.dev_info_t_cap_max_frame_width_get(cap) > 0 and z.dev_info_t_cap_max_frame_depth_get(cap) == 0
        for g in ("desc", "id", "ver", "cap", "chip", "calib"):
            assert getattr(z, "dev_info_t_%s_reserved_get" % g)(getattr(z, "dev_info_t_%s_get" % g)(info)) == b""
        n = z.dev_info_t_calib_n_freq_get(calib)
        freqs = z.dev_info_t_calib_freq_list_get(calib)
        if n:
            arr = z.zq_u32_p_frompointer(freqs)
            assert all(z.zq_u32_p___getitem__(arr, i) != 0 for i in range(n))
        # parameter items laid out by the record class, filled by the library
        lib.zelox_param_batch_get.argtypes = [P, P, ctypes.c_int]
        lib.zelox_param_batch_get.restype = ctypes.c_bool
        ids = (z.PARAM_INFO_CAPABILITY, z.PARAM_INFO_SERIAL, z.PARAM_INFO_VERSION)
        block = (ctypes.c_uint8 * (24 * len(ids)))()
        for i, pid in enumerate(ids):
            item = z.new_param_item_t()
            z.param_item_t_param_id_set(item, pid)
            z.param_item_t_param_val_len_set(item, 18)
            ctypes.memmove(ctypes.addressof(block) + 24 * i, int(item), 24)
            z.delete_param_item_t(item)
        assert lib.zelox_param_batch_get(int(dev), ctypes.addressof(block), len(ids))
        items = []
        for i in range(len(ids)):
            item = z.new_param_item_t()
            ctypes.memmove(int(item), ctypes.addressof(block) + 24 * i, 24)
            items.append(item)
        vals = [z.param_item_t_param_val_get(it) for it in items]
        pcap = z.param_val_u_info_capability_get(vals[0])
        assert z.cap_max_frame_width_get(pcap) == z.dev_info_t_cap_max_frame_width_get(cap)
        assert z.cap_max_fps_get(pcap) == z.dev_info_t_cap_max_fps_get(cap)
        assert z.param_val_u_info_serial_serial_get(z.param_val_u_info_serial_get(vals[1])) == words
        pver = z.param_val_u_info_version_get(vals[2])
        assert z.param_val_u_info_version_sw_ver_get(pver) == z.dev_info_t_ver_sw_ver_get(ver)
        del vals, pcap, pver
        for it in items:
            z.delete_param_item_t(it)
        # a text set on the filled record is a new copy: the handle keeps its own
        z.dev_info_t_desc_vendor_set(desc, b"elsewhere")
        assert z.dev_info_t_desc_vendor_get(desc) == b"elsewhere" and z.dev_t_vendor_get(dev) != b"elsewhere"
        z.delete_dev_info_t(info)

        # an open device's handle is kept, not freed under the library
        with warnings.catch_warnings(record=True) as w:
            warnings.simplefilter("always")
            z.delete_dev_t(dev)
        assert [x.category for x in w] == [ResourceWarning]
        assert z.dev_t_serial_get(dev) == serial
        lib.zelox_dev_close(int(dev))
        assert z.dev_t_handler_get(dev) is None and z.dev_t_lock_get(dev) is None
        z.dev_t_api_flag_set(dev, 0)                      # closed: writable again
        dev.acquire()
        z.delete_dev_t(dev)                               # and now freed
    """, tmp_path)


def test_proxy_instance_of_an_open_handle_dies_without_freeing_it(tmp_path):
    p = run_with_camera("""
        import gc, zxproxy
        cls = zxproxy.register_all()["dev_t"]
        d = cls()
        assert lib.zelox_dev_list(int(d.this), 1) == 1
        assert lib.zelox_dev_open(int(d.this)) == int(d.this)
        addr = int(d.this)
        warnings.simplefilter("always")
        del d
        gc.collect()
        # the library still works on the handle it holds: its memory was kept
        raw = ctypes.string_at(addr, 208)
        assert struct.unpack("<Q", raw[:8])[0] != 0
        lib.zelox_dev_close(addr)
        assert ctypes.string_at(addr, 8) == bytes(8)
    """, tmp_path)
    assert "ResourceWarning" in p.stderr
