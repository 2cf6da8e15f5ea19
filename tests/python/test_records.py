"""Record classes as an application uses them: packed layouts read back with
ctypes.string_at, unions whose members alias one another, views that write
through to their record (and keep it alive), embedded records that copy,
pointer members and ownership, and the device handle's safe forms."""
import ctypes
import gc
import struct
import warnings

import pytest


def bare(o):
    return o.this if hasattr(o, "this") else o


def raw(obj, n, off=0):
    return ctypes.string_at(int(bare(obj)) + off, n)


def poke(obj, data, off=0):
    ctypes.memmove(int(bare(obj)) + off, data, len(data))


def u32_source(z, values):
    """A zq_u32_p holding `values` (written as raw bytes) and its element pointer."""
    arr = z.new_zq_u32_p(len(values))
    poke(arr, struct.pack("<%dI" % len(values), *values))
    return arr, z.zq_u32_p_cast(arr)


# ---- capability and region of interest ------------------------------------


def test_capability_and_region_bytes(z):
    cap = z.new_cap()
    for name, v in (("max_frame_width", 320), ("max_frame_height", 240), ("max_frame_depth", 2),
                    ("max_fps", 60), ("max_intg_us", 1500), ("illum_board_type", 1),
                    ("sensor_board_type", 2)):
        getattr(z, "cap_%s_set" % name)(cap, v)
    assert raw(cap, 12) == bytes.fromhex("4001F00002003C00DC050102")
    z.cap_max_fps_set(cap, 70000)
    assert z.cap_max_fps_get(cap) == 4464

    roi = z.new_param_roi_t()
    for name, v in (("srow", 1), ("erow", 2), ("scol", 3), ("ecol", 4), ("binning", 1),
                    ("max_fsize", 0x01020304)):
        getattr(z, "param_roi_t_%s_set" % name)(roi, v)
    assert raw(roi, 13) == bytes.fromhex("01000200030004000104030201")
    z.param_roi_t_max_fsize_set(roi, -1)
    assert z.param_roi_t_max_fsize_get(roi) == -1 and raw(roi, 4, 9) == b"\xff" * 4
    with pytest.raises(OverflowError):
        z.param_roi_t_max_fsize_set(roi, 2 ** 31)
    assert z.param_roi_t_max_fsize_get(roi) == -1
    z.param_roi_t_binning_set(roi, 256)
    assert z.param_roi_t_binning_get(roi) == 0

    # copied into a union: their own 12 and 13 bytes, the rest of the 18 kept
    v = z.new_param_val_u()
    z.param_val_u_raw_set(v, bytes(range(100, 118)))
    z.param_val_u_roi_set(v, roi)
    assert raw(v, 18) == raw(roi, 13) + bytes(range(113, 118))
    z.param_val_u_info_capability_set(v, cap)
    assert raw(v, 18) == raw(cap, 12) + raw(roi, 1, 12) + bytes(range(113, 118))
    # a capability view of the union writes the union's bytes 6..7
    view = z.param_val_u_info_capability_get(v)
    z.cap_max_fps_set(view, 30)
    assert raw(v, 2, 6) == b"\x1e\x00"
    with pytest.raises(TypeError, match=r"^in method 'param_val_u_roi_set', argument 2 of type 'zelox_param_roi_t \*'$"):
        z.param_val_u_roi_set(v, cap)
    for rec, d in ((cap, z.delete_cap), (roi, z.delete_param_roi_t), (v, z.delete_param_val_u)):
        d(rec)


def test_lens_parameters(z):
    lens = z.new_len_param_t()
    z.len_param_t_cx_set(lens, 0.1)
    assert z.len_param_t_cx_get(lens) == 0.10000000149011612
    with pytest.raises(OverflowError, match=r"^in method 'len_param_t_cx_set', argument 2 of type 'float'$"):
        z.len_param_t_cx_set(lens, 1e39)
    z.len_param_t_n_dcoef_set(lens, 300)
    assert z.len_param_t_n_dcoef_get(lens) == 44
    src = z.new_zq_f32_p(16)
    for i in range(16):
        z.zq_f32_p___setitem__(src, i, float(i))
    z.len_param_t_dcoef_set(lens, src)
    coef = z.zq_f32_p_frompointer(z.len_param_t_dcoef_get(lens))
    assert [z.zq_f32_p___getitem__(coef, i) for i in range(16)] == [float(i) for i in range(16)]
    with pytest.raises(ValueError, match=r"^invalid null reference in variable 'dcoef' of type 'float \[16\]'$"):
        z.len_param_t_dcoef_set(lens, None)
    with pytest.raises(TypeError, match=r"^in method 'len_param_t_dcoef_set', argument 2 of type 'float \[16\]'$"):
        z.len_param_t_dcoef_set(lens, z.new_zq_u8_p(16))
    assert z.zq_f32_p___getitem__(coef, 15) == 15.0
    z.delete_zq_f32_p(src)
    z.delete_len_param_t(lens)


# ---- parameter values ------------------------------------------------------


def test_value_union_members_alias(z):
    v = z.new_param_val_u()
    assert raw(v, 18) == bytes(18)
    z.param_val_u_dev_mode_set(v, 65537)
    assert z.param_val_u_mod_freq_get(v) == z.param_val_u_calib_data_type_get(v) == 65537
    assert z.param_val_u_ambient_light_coeff_get(v) == 1
    assert z.param_val_u_raw_get(v) == b"\x01"               # byte 1 is zero
    # text members: at most 17 bytes, always all 18 written
    z.param_val_u_info_vendor_set(v, b"V" * 17)
    assert raw(v, 18) == b"V" * 17 + b"\0"
    with pytest.raises(TypeError, match=r"^in method 'param_val_u_info_vendor_set', argument 2 of type 'char \[18\]'$"):
        z.param_val_u_info_vendor_set(v, b"W" * 18)
    assert raw(v, 18) == b"V" * 17 + b"\0"
    z.param_val_u_info_product_set(v, None)
    assert raw(v, 18) == bytes(18) and z.param_val_u_dev_mode_get(v) == 0
    # 18 non-zero bytes read back whole, and nothing past the union
    z.param_val_u_raw_set(v, bytes(range(1, 19)))
    assert z.param_val_u_raw_get(v) == z.param_val_u_info_vendor_get(v) == bytes(range(1, 19))
    z.param_val_u_raw_set(v, bytes(18))
    # the views of two accesses share the union's bytes
    first = z.param_val_u_dual_freq_get(v)
    z.param_val_u_dual_freq_mod_freq1_set(first, 240000000)
    assert raw(v, 4, 4) == struct.pack("<I", 240000000)
    assert z.param_val_u_dual_freq_mod_freq1_get(z.param_val_u_dual_freq_get(v)) == 240000000
    z.delete_param_val_u(v)


def test_packed_value_records(z):
    v = z.new_param_val_u()
    sync = z.param_val_u_sync_delay_get(v)
    z.param_val_u_sync_delay_delay_set(sync, 4660)               # at the odd offset 1
    assert raw(v, 18) == b"\x00\x34\x12" + bytes(15)
    poke(v, b"\x01")
    assert z.param_val_u_sync_delay_random_delay_en_get(sync) == 1
    assert z.param_val_u_sync_delay_delay_get(sync) == 4660
    z.param_val_u_raw_set(v, bytes(18))

    cinfo = z.param_val_u_cinfo_get(v)
    z.param_val_u_cinfo_ID_set(cinfo, 258)                      # bytes 2..5
    assert raw(v, 18) == b"\0\0\x02\x01\0\0" + bytes(12)
    poke(v, b"\xff" * 4, 6)
    assert z.param_val_u_cinfo_timestamp_get(cinfo) == -1       # scalar u32: signed view
    poke(v, struct.pack("<I", 0xDEADBEEF), 14)
    assert z.param_val_u_cinfo_datasize_get(cinfo) == struct.unpack("<i", b"\xef\xbe\xad\xde")[0]
    z.param_val_u_raw_set(v, bytes(18))

    serial = z.param_val_u_info_serial_get(v)
    arr, elem = u32_source(z, [0xFFFFFFFF, 0x80000000, 7])
    z.param_val_u_info_serial_serial_set(serial, elem)
    assert z.param_val_u_info_serial_serial_get(serial) == [0xFFFFFFFF, 0x80000000, 7]  # array: unsigned
    with pytest.raises(ValueError, match=r"^invalid null reference in variable 'serial' of type 'uint32_t \[3\]'$"):
        z.param_val_u_info_serial_serial_set(serial, None)
    assert z.param_val_u_info_serial_serial_get(serial) == [0xFFFFFFFF, 0x80000000, 7]
    z.delete_zq_u32_p(arr)
    z.param_val_u_raw_set(v, bytes(18))

    freq = z.param_val_u_calib_freq_get(v)
    z.param_val_u_calib_freq_total_cnt_set(freq, 9)
    z.param_val_u_calib_freq_remain_cnt_set(freq, 8)
    z.param_val_u_calib_freq_freq_set(freq, bytes([10, 11, 12, 13, 14]))
    assert raw(v, 7) == bytes([9, 8, 10, 11, 12, 13, 0])
    for entries, read in (([1, 2, 0, 4], b"\x01\x02"), ([1, 2, 3, 4], b"\x01\x02\x03\x04"), ([0, 2, 3, 4], b"")):
        z.param_val_u_calib_freq_freq_set(freq, bytes(entries))
        assert z.param_val_u_calib_freq_freq_get(freq) == read
    with pytest.raises(TypeError, match=r"argument 2 of type 'uint8_t \[4\]'"):
        z.param_val_u_calib_freq_freq_set(freq, b"\x01\x02\x03")  # shorter than the member: refused
    z.param_val_u_raw_set(v, bytes(18))

    temp = z.param_val_u_temp_get(v)
    z.param_val_u_temp_tl_cal_set(temp, -5)
    assert raw(v, 2) == b"\xfb\xff"
    for bad, err in ((40000, OverflowError), (1.5, TypeError)):
        with pytest.raises(err, match=r"^in method 'param_val_u_temp_tl_cal_set', argument 2 of type 'int16_t'$"):
            z.param_val_u_temp_tl_cal_set(temp, bad)
    z.param_val_u_temp_ib_cal_set(temp, -2)
    assert raw(v, 10) == b"\xfb\xff" + bytes(6) + b"\xfe\xff"

    coeff = z.param_val_u_sys_calib_coeff_get(v)
    z.param_val_u_raw_set(v, bytes(18))
    z.param_val_u_sys_calib_coeff_frm_format_set(coeff, 0x11)
    z.param_val_u_sys_calib_coeff_valid_set(coeff, 1)
    z.param_val_u_sys_calib_coeff_offset_set(coeff, 0.1)
    assert raw(v, 18) == bytes(4) + struct.pack("<f", 0.1) + bytes(8) + b"\x01\x11"

    lp = z.param_val_u_lens_param_get(v)
    z.param_val_u_lens_param_cx_set(lp, 2)
    assert z.param_val_u_lens_param_cx_get(lp) == 2.0
    with pytest.raises(OverflowError, match=r"^in method 'param_val_u_lens_param_cx_set', argument 2 of type 'float'$"):
        z.param_val_u_lens_param_cx_set(lp, 1e39)

    st = z.param_val_u_sync_time_get(v)
    poke(v, struct.pack("<I", 2 ** 31 + 5))
    assert z.param_val_u_sync_time_sec_get(st) == 2 ** 31 + 5 - 2 ** 32
    z.delete_param_val_u(v)


@pytest.mark.parametrize("cls,size", [
    ("param_val_u_info_serial", 12), ("param_val_u_info_version", 8), ("param_val_u_chip_info", 6),
    ("param_val_u_cinfo", 18), ("param_val_u_lens_param", 16), ("param_val_u_calib_freq", 6),
    ("param_val_u_frame_format", 4), ("param_val_u_frame_rate", 4), ("param_val_u_sync_delay", 3),
    ("param_val_u_illum_power", 2), ("param_val_u_intg", 4), ("param_val_u_intg_hdr", 2),
    ("param_val_u_phase_corr", 4), ("param_val_u_temp", 10), ("param_val_u_sys_calib_coeff", 18),
    ("param_val_u_sync_time", 8), ("param_val_u_dual_freq", 8), ("param_val_u_cap_cfg", 8)])
def test_standalone_value_records_have_their_packed_size(z, cls, size):
    rec = getattr(z, "new_" + cls)()
    assert raw(rec, size) == bytes(size)   # under ASan, reading past the allocation aborts
    # the last member's bytes end exactly at the record's size
    poke(rec, b"\xa5" * size)
    assert raw(rec, size) == b"\xa5" * size
    getattr(z, "delete_" + cls)(rec)


def test_parameter_item(z):
    item = z.new_param_item_t()
    assert raw(item, 24) == bytes(24)
    assert z.param_item_t_param_id_get(item) == 0 and z.param_item_t_param_val_len_get(item) == 0
    z.param_item_t_param_id_set(item, 8)
    z.param_item_t_param_val_len_set(item, 18 + 256)
    for bad, err in ((2 ** 40, OverflowError), (1.5, TypeError)):
        with pytest.raises(err, match=r"^in method 'param_item_t_param_id_set', argument 2 of type 'zelox_dev_param_e'$"):
            z.param_item_t_param_id_set(item, bad)
    assert raw(item, 5) == b"\x08\0\0\0\x12"
    # the value view sits at the unaligned offset 5 and writes through
    val = z.param_item_t_param_val_get(item)
    assert int(bare(val)) == int(item) + 5
    z.param_val_u_cinfo_timestamp_set(z.param_val_u_cinfo_get(val), 0x01020304)
    assert raw(item, 4, 5 + 6) == b"\x04\x03\x02\x01"
    # the setter copies: a later change to the source does not reach the item
    src = z.new_param_val_u()
    z.param_val_u_mod_freq_set(src, 12000000)
    z.param_item_t_param_val_set(item, src)
    z.param_val_u_mod_freq_set(src, 1)
    assert raw(item, 18, 5) == struct.pack("<I", 12000000) + bytes(14)
    assert z.param_item_t_param_val_get(None) is None
    with pytest.raises(TypeError, match=r"^in method 'param_item_t_param_val_set', argument 2 of type 'zelox_param_val_u \*'$"):
        z.param_item_t_param_val_set(item, None)
    # an array of items in ctypes memory, as the batch functions lay them out
    block = (ctypes.c_uint8 * 48)()
    ctypes.memmove(ctypes.addressof(block) + 24, int(item), 24)
    assert bytes(block)[24 + 5:24 + 9] == struct.pack("<I", 12000000)
    z.delete_param_val_u(src)
    z.delete_param_item_t(item)


# ---- filter arguments ------------------------------------------------------


def test_filter_argument_union(z):
    f = z.new_filter_args_u()
    z.filter_args_u_offset_mm_set(f, -5)
    assert (z.filter_args_u_raw_get(f), z.filter_args_u_min_amp_get(f),
            z.filter_args_u_temp_threshold_get(f), z.filter_args_u_scale_x1000_get(f)) == (65531, 65531, -5, 0)
    z.filter_args_u_raw_set(f, 0)
    z.filter_args_u_scale_x1000_set(f, 1500)
    intg = z.filter_args_u_intg_get(f)
    assert z.filter_args_u_raw_get(f) == 1500 * 65536
    assert z.filter_args_u_intg_intg_3dhdr_get(intg) == 1500 and z.filter_args_u_offset_mm_get(f) == 0
    z.filter_args_u_raw_set(f, 0)
    z.filter_args_u_depth_filter_mode_set(f, 240)
    z.filter_args_u_depth_filter_strength_set(f, 100)
    assert z.filter_args_u_raw_get(f) == 25840
    assert {z.filter_args_u_median_ksize_get(f), z.filter_args_u_sport_mode_get(f),
            z.filter_args_u_fly_noise_threshold_get(f)} == {240}
    assert z.filter_args_u_binning_info_row_reduction_get(z.filter_args_u_binning_info_get(f)) == 100
    # through the intg view: the union's own bytes
    z.filter_args_u_intg_intg_3d_set(intg, 1234)
    assert z.filter_args_u_min_amp_get(f) == z.filter_args_u_sat_ratio_get(f) == 1234
    assert raw(f, 4) == struct.pack("<HH", 1234, 0)
    with pytest.raises(OverflowError, match=r"^in method 'filter_args_u_temp_threshold_set', argument 2 of type 'int16_t'$"):
        z.filter_args_u_temp_threshold_set(f, 32768)
    z.filter_args_u_temp_threshold_set(f, -32768)
    assert raw(f, 2) == b"\x00\x80"
    assert z.filter_args_u_intg_get(None) is None and z.filter_args_u_binning_info_get(None) is None
    # a standalone nested record belongs to no union
    alone = z.new_filter_args_u_intg()
    assert raw(alone, 4) == bytes(4)
    z.filter_args_u_intg_intg_3d_set(alone, 7)
    assert raw(f, 2) == b"\x00\x80"
    z.delete_filter_args_u_intg(alone)
    z.delete_filter_args_u(f)


# ---- device information ----------------------------------------------------


def test_device_information_record(z, proxy):
    info = z.new_dev_info_t()
    base = int(info)
    offsets = {"desc": 0, "id": 152, "ver": 312, "cap": 384, "chip": 524, "calib": 616, "lens": 912}
    for name, off in offsets.items():
        view = getattr(z, "dev_info_t_%s_get" % name)(info)
        assert int(bare(view)) == base + off
    assert z.dev_info_t_desc_get(None) is None
    # a group accessor takes only its own class, although desc shares the address
    with pytest.raises(TypeError, match=r"^in method 'dev_info_t_desc_vendor_get', argument 1 of type 'zelox_dev_info_t_desc \*'$"):
        z.dev_info_t_desc_vendor_get(info)
    desc, ident = z.dev_info_t_desc_get(info), z.dev_info_t_id_get(info)
    chip, calib = z.dev_info_t_chip_get(info), z.dev_info_t_calib_get(info)
    assert z.dev_info_t_desc_vendor_get(desc) is None and z.dev_info_t_calib_freq_list_get(calib) is None
    assert z.dev_info_t_chip_name_get(chip) == b"" and z.dev_info_t_id_serial_get(ident) == [0, 0, 0]
    assert not hasattr(z, "dev_info_t_chip_name_set") and not hasattr(z, "dev_info_t_desc_set")

    z.dev_info_t_desc_vendor_set(desc, b"ab\0cd")
    assert z.dev_info_t_desc_vendor_get(desc) == b"ab"
    z.dev_info_t_desc_vendor_set(desc, None)
    assert z.dev_info_t_desc_vendor_get(desc) is None
    z.dev_info_t_desc_reserved_set(desc, b"\0" + b"\x07" * 127)
    assert z.dev_info_t_desc_reserved_get(desc) == b"" and raw(info, 127, 25) == b"\x07" * 127

    z.dev_info_t_id_dev_id_set(ident, 2 ** 64 - 1)
    with pytest.raises(OverflowError, match=r"^in method 'dev_info_t_id_dev_id_set', argument 2 of type 'uint64_t'$"):
        z.dev_info_t_id_dev_id_set(ident, -1)
    assert z.dev_info_t_id_dev_id_get(ident) == 2 ** 64 - 1

    # name: 16 non-zero bytes, no terminator, next to a non-zero member
    poke(info, b"N" * 16, 524)
    z.dev_info_t_chip_uniq_id_set(chip, -2 ** 31)
    z.dev_info_t_chip_type_id_set(chip, 0x41414141)
    assert z.dev_info_t_chip_name_get(chip) == b"N" * 16
    assert z.dev_info_t_chip_uniq_id_get(chip) == -2 ** 31

    # freq_list: the pointer itself, and the source gives up ownership
    arr, elem = u32_source(z, [60000000, 80000000])
    bare(elem).acquire()
    z.dev_info_t_calib_freq_list_set(calib, elem)
    assert bare(elem).own() is False
    got = z.dev_info_t_calib_freq_list_get(calib)
    assert int(bare(got)) == int(arr)
    with pytest.raises(TypeError, match=r"^in method 'dev_info_t_calib_freq_list_set', argument 2 of type 'uint32_t \*'$"):
        z.dev_info_t_calib_freq_list_set(calib, arr)   # the array object is not an element pointer

    # ver: a second view sees a write through the first
    z.dev_info_t_ver_sw_ver_set(z.dev_info_t_ver_get(info), 133)
    assert z.dev_info_t_ver_sw_ver_get(z.dev_info_t_ver_get(info)) == 133

    # lens: copied in, later changes of the source stay out
    lens = z.new_len_param_t()
    z.len_param_t_fx_set(lens, 500.0)
    z.dev_info_t_lens_set(info, lens)
    z.len_param_t_fx_set(lens, 1.0)
    assert z.len_param_t_fx_get(z.dev_info_t_lens_get(info)) == 500.0
    with pytest.raises(TypeError, match=r"^in method 'dev_info_t_lens_set', argument 2 of type 'zelox_len_param_t \*'$"):
        z.dev_info_t_lens_set(info, z.new_cap())
    z.delete_len_param_t(lens)
    z.delete_zq_u32_p(arr)
    z.delete_dev_info_t(info)


# ---- device handle and interface records -----------------------------------


def test_handle_and_interface_records(z, proxy):
    dev = z.new_dev_t()
    ver = z.dev_ver_u_ver_get(z.dev_t_version_get(dev))
    z.dev_ver_u_ver_hw_ver_set(ver, 70000)
    assert z.dev_ver_u_ver_hw_ver_get(ver) == 4464 and raw(dev, 2, 160) == struct.pack("<H", 4464)
    src = z.new_zq_u16_p(4)
    for i in range(4):
        z.zq_u16_p___setitem__(src, i, i + 1)
    z.dev_ver_u_version_set(z.dev_t_version_get(dev), z.zq_u16_p_cast(src))
    assert [getattr(z, "dev_ver_u_ver_%s_get" % n)(ver) for n in ("hw_ver", "sw_ver", "sw2_ver", "hw2_ver")] == [1, 2, 3, 4]
    z.delete_zq_u16_p(src)

    # the interface union: one view chain reaches the handle's own bytes
    info = z.dev_if_info_t_info_get(z.dev_t_if_info_get(dev))
    usb = z.dev_if_info_t_info_usb_get(info)
    z.dev_if_info_usb_usb_bus_num_set(usb, 3)
    z.dev_if_info_usb_usb_speed_set(usb, 4)
    assert raw(dev, 4, 16) == b"\x03\0\0\x04"
    fil = z.new_dev_if_info_fil()
    z.dev_if_info_fil_fname_set(fil, b"rec.oni")
    z.dev_if_info_t_info_fil_set(info, fil)                     # overwrites the USB location
    assert z.dev_if_info_usb_usb_bus_num_get(usb) != 3 or z.dev_if_info_usb_usb_speed_get(usb) != 4
    assert z.dev_if_info_fil_fname_get(z.dev_if_info_t_info_fil_get(info)) == b"rec.oni"
    z.delete_dev_if_info_fil(fil)
    eth = z.dev_if_info_t_info_eth_get(info)
    z.dev_if_info_eth_addr_set(eth, b"A" * 16)
    z.dev_if_info_eth_reserved_set(eth, b"B" * 16)
    assert z.dev_if_info_eth_addr_get(eth) == b"A" * 16
    z.dev_if_info_t_type_set(z.dev_t_if_info_get(dev), 99)
    assert z.dev_if_info_t_type_get(z.dev_t_if_info_get(dev)) == 99
    z.delete_dev_t(dev)


def test_views_keep_their_record_alive(z, proxy):
    # a three-level view chain outlives every Python reference to the handle
    dev = proxy["dev_t"]()
    usb = z.dev_if_info_t_info_usb_get(z.dev_if_info_t_info_get(z.dev_t_if_info_get(dev)))
    del dev
    gc.collect()
    z.dev_if_info_usb_product_set(usb, b"P" * 15)
    assert z.dev_if_info_usb_product_get(usb) == b"P" * 15
    # a value view of an item
    item = z.new_param_item_t()
    temp = z.param_val_u_temp_get(z.param_item_t_param_val_get(item))
    del item
    gc.collect()
    z.param_val_u_temp_br_cal_set(temp, -1)
    assert z.param_val_u_temp_br_cal_get(temp) == -1


def test_delete_of_a_view_frees_nothing(z, proxy):
    info = z.new_dev_info_t()
    for view, delete in ((z.dev_info_t_lens_get(info), z.delete_len_param_t),
                         (z.dev_info_t_calib_get(info), z.delete_dev_info_t_calib)):
        assert bare(view).own() is False
        assert delete(view) is None
    z.dev_info_t_calib_n_freq_set(z.dev_info_t_calib_get(info), 2)   # the record is intact
    assert z.dev_info_t_calib_n_freq_get(z.dev_info_t_calib_get(info)) == 2
    z.delete_dev_info_t(info)


# ---- capture configuration and frames --------------------------------------


def test_capture_configuration_and_frame(z, proxy):
    cfg = z.new_cap_cfg_t()
    for cb in (lambda *a: None, print, z.cap_start):
        with pytest.raises(TypeError, match=r"^in method 'cap_cfg_t_on_error_set', argument 2 of type 'zelox_cap_err_f'$"):
            z.cap_cfg_t_on_error_set(cfg, cb)
    assert z.cap_cfg_t_on_error_get(cfg) is None
    z.cap_cfg_t_fname_replay_set(cfg, b"out.oni")
    assert z.cap_cfg_t_fname_replay_get(cfg) == b"out.oni"

    frame = z.new_frame_t()
    a, b = z.frame_t_frame_info_get(frame), z.frame_t_frame_info_get(frame)
    z.frame_info_t_width_set(a, 320)
    assert z.frame_info_t_width_get(b) == 320 and raw(frame, 4, 8) == struct.pack("<I", 320)
    data = z.new_zq_u8_p(16)
    z.frame_t_frame_data_set(frame, data)
    assert data.own() is False and int(bare(z.frame_t_frame_data_get(frame))) == int(data)
    data.acquire()
    z.delete_zq_u8_p(data)
    z.frame_t_frame_data_set(frame, None)
    assert z.frame_t_frame_data_get(frame) is None
    z.delete_frame_t(frame)
    z.delete_cap_cfg_t(cfg)


# ---- device handle safe forms ----------------------------------------------


def test_device_handle_members_the_library_owns_while_open(z):
    dev = z.new_dev_t()
    lock = z.new_zq_u8_p(1)
    z.dev_t_lock_set(dev, lock)                         # closed: any value is taken
    z.dev_t_api_flag_set(dev, 1)
    poke(dev, struct.pack("<Q", 0x1000))                # a handler: the device counts as open
    for name, value in (("handler", None), ("lock", None), ("api_flag", 0)):
        with pytest.raises(ValueError, match=r"^in method 'dev_t_%s_set', the device is open: close it first$" % name):
            getattr(z, "dev_t_%s_set" % name)(dev, value)
    assert z.dev_t_api_flag_get(dev) == 1
    z.dev_t_serial_set(dev, b"other members stay writable")
    # still open: delete_ keeps the memory (and calls nothing with the handler)
    with warnings.catch_warnings(record=True) as w:
        warnings.simplefilter("always")
        assert z.delete_dev_t(dev) is None
    assert [x.category for x in w] == [ResourceWarning] and "open device" in str(w[0].message)
    assert dev.own() is False and z.dev_t_serial_get(dev) == b"other members stay writable"
    # once closed, an owner's delete_ frees it
    poke(dev, bytes(8))
    dev.acquire()
    z.dev_t_api_flag_set(dev, 0)
    z.delete_dev_t(dev)
    with pytest.raises(TypeError):
        z.dev_t_serial_get(dev)                         # freed: refused, not read
    lock.acquire()
    z.delete_zq_u8_p(lock)
