"""Record layouts of the public header, checked against a ctypes model that is
written from the documented member tables (not from our header) and
compared with the offsets the C compiler produced (layout_dump)."""
import ctypes as C
import os
import subprocess

import pytest

u8, u16, u32, u64 = C.c_uint8, C.c_uint16, C.c_uint32, C.c_uint64
i16, i32, f32, ptr = C.c_int16, C.c_int32, C.c_float, C.c_void_p
enum = C.c_int32  # enumerations are 4-byte integers


class Usb(C.Structure):
    _fields_ = [("usb_bus_num", u8), ("usb_port_num", u8), ("usb_dev_addr", u8),
                ("usb_speed", u8), ("product", C.c_char * 16), ("vendor", C.c_char * 16)]


class Eth(C.Structure):
    _fields_ = [("addr", u8 * 16), ("reserved", u8 * 16), ("token", u32), ("cid", u32)]


class Fil(C.Structure):
    _fields_ = [("fd", ptr), ("fname", ptr)]


class IfInfoU(C.Union):
    _fields_ = [("usb", Usb), ("eth", Eth), ("fil", Fil)]


class IfInfo(C.Structure):
    _fields_ = [("type", enum), ("info", IfInfoU)]


class Dev(C.Structure):
    _fields_ = [("handler", ptr), ("if_info", IfInfo), ("product", C.c_char * 32),
                ("vendor", C.c_char * 32), ("serial", C.c_char * 32), ("dev_id", u64),
                ("version", u16 * 4), ("expath", ptr), ("lock", ptr), ("user_data0", ptr),
                ("user_data1", ptr), ("init_flag", u8), ("alloc_flag", u8), ("api_flag", u8)]


class Lens(C.Structure):
    _fields_ = [("cx", f32), ("cy", f32), ("fx", f32), ("fy", f32), ("dcoef", f32 * 16),
                ("n_dcoef", u8)]


class Desc(C.Structure):
    _fields_ = [("vendor", ptr), ("product", ptr), ("serial", ptr), ("reserved", u8 * 128)]


class Id(C.Structure):
    _fields_ = [("dev_id", u64), ("uri", ptr), ("serial", u32 * 3), ("reserved", u8 * 128)]


class Ver(C.Structure):
    _fields_ = [("hw_ver", u16), ("sw_ver", u16), ("sw2_ver", u16), ("hw2_ver", u16),
                ("reserved", u8 * 64)]


class Cap(C.Structure):
    _fields_ = [("max_frame_width", u16), ("max_frame_height", u16), ("max_frame_depth", u16),
                ("max_fps", u16), ("max_intg_us", u16), ("reserved", u8 * 128)]


class Chip(C.Structure):
    _fields_ = [("name", C.c_char * 16), ("type_id", u32), ("uniq_id", u32), ("reserved", u8 * 64)]


class Calib(C.Structure):
    _fields_ = [("data_fpath", ptr), ("freq_list", ptr), ("n_freq", u32), ("flag", u8),
                ("timestamp", u32), ("fsize", u32), ("datasize", u32), ("reserved", u8 * 256)]


class DevInfo(C.Structure):
    _fields_ = [("desc", Desc), ("id", Id), ("ver", Ver), ("cap", Cap), ("chip", Chip),
                ("calib", Calib), ("lens", Lens)]


class ParamCap(C.Structure):
    _pack_ = 1
    _fields_ = [("max_frame_width", u16), ("max_frame_height", u16), ("max_frame_depth", u16),
                ("max_fps", u16), ("max_intg_us", u16), ("illum_board_type", u8),
                ("sensor_board_type", u8)]


class Roi(C.Structure):
    _pack_ = 1
    _fields_ = [("srow", u16), ("erow", u16), ("scol", u16), ("ecol", u16), ("binning", u8),
                ("max_fsize", u32)]


class Cinfo(C.Structure):
    _pack_ = 1
    _fields_ = [("valid", u8), ("flag", u8), ("ID", u32), ("timestamp", u32), ("fsize", u32),
                ("datasize", u32)]


class SyncDelay(C.Structure):
    _pack_ = 1
    _fields_ = [("random_delay_en", u8), ("delay", u16)]


class SysCalib(C.Structure):
    _pack_ = 1
    _fields_ = [("mod_freq", u32), ("offset", f32), ("coeff", f32), ("random_freq", u32),
                ("valid", u8), ("frm_format", u8)]


class CalibFreq(C.Structure):
    _pack_ = 1
    _fields_ = [("total_cnt", u8), ("remain_cnt", u8), ("freq", u8 * 4)]


class Temp(C.Structure):
    _pack_ = 1
    _fields_ = [("tl_cal", i16), ("tr_cal", i16), ("bl_cal", i16), ("br_cal", i16),
                ("ib_cal", i16)]


class CapCfgVal(C.Structure):
    _pack_ = 1
    _fields_ = [("mode", u32), ("frames_per_trig", u32)]


class ParamVal(C.Union):
    _pack_ = 1
    _fields_ = [("raw", u8 * 18), ("cinfo", Cinfo), ("roi", Roi), ("info_capability", ParamCap),
                ("sync_delay", SyncDelay), ("sys_calib_coeff", SysCalib),
                ("calib_freq", CalibFreq), ("temp", Temp), ("cap_cfg", CapCfgVal)]


class ParamItem(C.Structure):
    _fields_ = [("param_id", enum), ("param_val_len", u8), ("param_val", ParamVal)]


class LlParamItem(C.Structure):
    _pack_ = 1
    _fields_ = [("id", u8), ("len", u8), ("value", u8 * 18)]


class CapCfg(C.Structure):
    _fields_ = [("cache_frames_cnt", u32), ("on_frame_ready", ptr), ("on_error", ptr),
                ("en_save_manually", u8), ("en_save_replay", u8), ("en_save_dist_u16", u8),
                ("en_save_gray_u16", u8), ("fname_replay", ptr), ("en_fdev_rewind", u8)]


class FrameInfo(C.Structure):
    _fields_ = [("frame_size", u32), ("frame_format", u16), ("frame_idx", u16), ("width", u32),
                ("height", u32), ("depth", u8), ("pixel_format", u8), ("priv_code", u16),
                ("temp0", i16), ("temp1", i16), ("rx_ts", u32), ("rx_us", u32),
                ("dist_is_z", u8), ("reserved", u8 * 3), ("meta_size", u32), ("meta_intg", u32),
                ("reserved2", u32 * 14)]


class Frame(C.Structure):
    _fields_ = [("frame_info", FrameInfo), ("frame_data", ptr)]


class UseCase(C.Structure):
    _fields_ = [("is_calibrated", C.c_bool), ("fps", u8), ("freq_cnt", u8), ("uid", C.c_int),
                ("unambiguous_range", f32), ("mod_freqs", u32 * 4), ("name", ptr)]


class FilterArgs(C.Union):
    _fields_ = [("raw", u32), ("case_idx", u8), ("min_amp", u16), ("intg", u16 * 2)]


class LensCalibCfg(C.Structure):
    _fields_ = [("en_2d_calib", u8), ("en_3d_calib", u8), ("en_dist_direct_z", u8)]


class CmapCfg(C.Structure):
    _fields_ = [("color_palette", enum), ("histeq_en", u8)]


# Calibration parameter file records (packed, as they lie in the file).
class ParamHdr(C.Structure):
    _pack_ = 1
    _fields_ = [("version", u8), ("ts", u32), ("magic", u32), ("reserved0", u8 * 4),
                ("sub_version", u8), ("reserved1", u8 * 4), ("cksum", u16),
                ("lens_name", C.c_char * 64), ("cx", C.c_double), ("cy", C.c_double),
                ("fx", C.c_double), ("fy", C.c_double), ("dcoef", C.c_double * 5),
                ("width", u32), ("height", u32), ("reserved2", u8 * 1024), ("blk_ts", u32),
                ("blk_cnt", u32), ("blk_size", u32), ("blk_cksum", u16)]


class BlkHdr(C.Structure):
    _pack_ = 1
    _fields_ = [("type", u8), ("size", u32)]


class BlkUnitHdr(C.Structure):
    _pack_ = 1
    _fields_ = [("type", u8), ("freq", u32), ("reserved0", u8 * 4), ("box_len", f32),
                ("intg", u32), ("t_cal_cb", i16), ("t_cal_ib", i16), ("nref", C.c_int8),
                ("size", u32), ("width", u32), ("height", u32), ("scale", u32),
                ("reserved1", u8 * 4)]


class ParamFile(C.Structure):
    _fields_ = [("fp", ptr), ("hdr", ParamHdr), ("blks", BlkHdr * 99), ("blk_ofs", u32 * 99),
                ("opened", u8)]


class PkHdr(C.Structure):
    _pack_ = 1
    _fields_ = [("valid", u8), ("compressed", u8), ("version", u32), ("ts", u32), ("fsize", u32),
                ("dsize", u32)]


class LenBin(C.Structure):
    _pack_ = 1
    _fields_ = [("blk_type", u8), ("blk_size", u32), ("reserved0", u8 * 64), ("cx", f32),
                ("cy", f32), ("fx", f32), ("fy", f32), ("dcoef", f32 * 16), ("width", u32),
                ("height", u32), ("n_dcoef", u8), ("reserved1", u8 * 11), ("n_grad", u32),
                ("n_reflect", u32), ("reserved2", u8 * 48), ("data", f32 * 0)]


MODEL = {
    "zelox_dev_t": Dev,
    "zelox_dev_if_info_t": IfInfo,
    "struct zelox_dev_if_info_usb": Usb,
    "struct zelox_dev_if_info_eth": Eth,
    "struct zelox_dev_if_info_fil": Fil,
    "zelox_dev_info_t": DevInfo,
    "zelox_dev_info_t_calib": Calib,
    "zelox_len_param_t": Lens,
    "zelox_param_item_t": ParamItem,
    "zelox_param_val_u": ParamVal,
    "zelox_param_cap_t": ParamCap,
    "zelox_param_roi_t": Roi,
    "zelox_param_val_u_cinfo": Cinfo,
    "zelox_param_val_u_sync_delay": SyncDelay,
    "zelox_param_val_u_sys_calib_coeff": SysCalib,
    "zelox_param_val_u_calib_freq": CalibFreq,
    "zelox_param_val_u_temp": Temp,
    "zelox_param_val_u_cap_cfg": CapCfgVal,
    "zelox_ll_param_item_t": LlParamItem,
    "zelox_cap_cfg_t": CapCfg,
    "zelox_frame_info_t": FrameInfo,
    "zelox_frame_t": Frame,
    "zelox_use_case_info_t": UseCase,
    "zelox_filter_args_u": FilterArgs,
    "zelox_lens_calib_cfg_t": LensCalibCfg,
    "zelox_cmap_cfg_t": CmapCfg,
    "zelox_param_t": ParamHdr,
    "zelox_param_blk_hdr_t": BlkHdr,
    "zelox_param_blk_unit_hdr_t": BlkUnitHdr,
    "zelox_param_file_t": ParamFile,
    "zelox_param_len_bin_t": LenBin,
    "zelox_calib_pk_hdr_t": PkHdr,
}

# Sizes stated outright by the documentation.
DOCUMENTED_SIZES = {
    Dev: 208, IfInfo: 48, DevInfo: 1000, ParamItem: 24, ParamVal: 18, ParamCap: 12, Roi: 13,
    LlParamItem: 20, CapCfg: 48, FrameInfo: 100, Frame: 112, Lens: 84, UseCase: 40,
    FilterArgs: 4, ParamHdr: 1202, BlkHdr: 5, BlkUnitHdr: 42, LenBin: 225, PkHdr: 18,
}


def compiled_layout():
    exe = os.path.join(os.environ.get("ZELOX_BUILD_DIR", "build"), "tests", "layout_dump")
    if not os.path.exists(exe):
        pytest.skip("layout_dump not built")
    out = subprocess.run([exe], check=True, capture_output=True, text=True).stdout
    rows = []
    for line in out.splitlines():
        name, ofs, size = line.rsplit(" ", 2)
        rows.append((name, int(ofs), int(size)))
    return rows


def test_documented_sizes():
    for cls, size in DOCUMENTED_SIZES.items():
        assert C.sizeof(cls) == size, cls.__name__
    assert ParamItem.param_val.offset == 5
    assert Cinfo.ID.offset == 2 and Cinfo.datasize.offset == 14
    assert SyncDelay.delay.offset == 1 and SysCalib.valid.offset == 16
    assert ParamHdr.cksum.offset == 18 and ParamHdr.width.offset == 156
    assert ParamHdr.blk_ts.offset == 1188 and ParamHdr.blk_cksum.offset == 1200
    assert BlkUnitHdr.size.offset == 22 and BlkUnitHdr.scale.offset == 34
    assert LenBin.cx.offset == 69 and LenBin.n_dcoef.offset == 157
    assert LenBin.n_grad.offset == 169 and LenBin.data.offset == 225
    # The camera reports its package header as the calibration information.
    assert [getattr(PkHdr, f[0]).offset for f in PkHdr._fields_] == \
        [getattr(Cinfo, f[0]).offset for f in Cinfo._fields_]


def test_compiled_layout_matches_model():
    rows = compiled_layout()
    assert rows
    for name, ofs, size in rows:
        if "." not in name:
            cls = MODEL[name]
            assert C.sizeof(cls) == size, name
            continue
        rec, member = name.rsplit(".", 1)
        cls = MODEL[rec]
        field = getattr(cls, member)
        assert field.offset == ofs, name
        assert field.size == size, name
