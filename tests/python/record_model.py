"""The record classes of _zelox as the module's documentation lists them:
every class with its type text and its members in record order, each with
the C type text its setter names. A ctypes model is built from the same
table (natural alignment, or one-byte packing for the parameter records), so
the tests take offsets and sizes from here and not from the module or the
library's header.

Member C type texts:
  "uint8_t" "uint16_t" "uint32_t" "int16_t" "int" "uint64_t" "bool" "float"
  "zelox_..._e"                  an enumeration (4 bytes)
  "char [N]" "char *" "char const *" "void *" "uint32_t *"
  "zelox_cap_frdy_f" "zelox_cap_err_f"   callbacks
  "uint8_t [N]" "uint32_t [N]" "uint16_t [N]" "float [N]"
  ("rec", cls, text)             a named record held by value (view / copy)
  ("nested", cls)                a nested part (view, get-only)
  ("ro", text)                   a get-only member
  ("anon", [members])            an unnamed struct whose members belong to the union
"""
import ctypes as C
import re

PACKED = {"cap", "param_roi_t"}  # and every param_val_u record (below)

CLASSES = [
    # device handle and interface records
    ("dev_if_info_usb", "struct zelox_dev_if_info_usb *", "struct", [
        ("usb_bus_num", "uint8_t"), ("usb_port_num", "uint8_t"), ("usb_dev_addr", "uint8_t"),
        ("usb_speed", "uint8_t"), ("product", "char [16]"), ("vendor", "char [16]")]),
    ("dev_if_info_eth", "struct zelox_dev_if_info_eth *", "struct", [
        ("addr", "uint8_t [16]"), ("reserved", "uint8_t [16]"), ("token", "uint32_t"), ("cid", "uint32_t")]),
    ("dev_if_info_fil", "struct zelox_dev_if_info_fil *", "struct", [
        ("fd", "void *"), ("fname", "char *")]),
    ("dev_if_info_t_info", "zelox_dev_if_info_t_info *", "union", [
        ("usb", ("rec", "dev_if_info_usb", "struct zelox_dev_if_info_usb *")),
        ("eth", ("rec", "dev_if_info_eth", "struct zelox_dev_if_info_eth *")),
        ("fil", ("rec", "dev_if_info_fil", "struct zelox_dev_if_info_fil *"))]),
    ("dev_if_info_t", "zelox_dev_if_info_t *", "struct", [
        ("type", "zelox_dev_if_e"), ("info", ("nested", "dev_if_info_t_info"))]),
    ("dev_ver_u_ver", "zelox_dev_ver_u_ver *", "struct", [
        ("hw_ver", "uint16_t"), ("sw_ver", "uint16_t"), ("sw2_ver", "uint16_t"), ("hw2_ver", "uint16_t")]),
    ("dev_ver_u", "zelox_dev_ver_u *", "union", [
        ("version", "uint16_t [4]"), ("ver", ("nested", "dev_ver_u_ver"))]),
    ("dev_t", "zelox_dev_t *", "struct", [
        ("handler", "void *"), ("if_info", ("rec", "dev_if_info_t", "zelox_dev_if_info_t *")),
        ("product", "char [32]"), ("vendor", "char [32]"), ("serial", "char [32]"),
        ("dev_id", "uint64_t"), ("version", ("rec", "dev_ver_u", "zelox_dev_ver_u *")),
        ("expath", "char *"), ("lock", "void *"), ("user_data0", "void *"), ("user_data1", "void *"),
        ("init_flag", "uint8_t"), ("alloc_flag", "uint8_t"), ("api_flag", "uint8_t")]),
    # lens parameters and device information
    ("len_param_t", "zelox_len_param_t *", "struct", [
        ("cx", "float"), ("cy", "float"), ("fx", "float"), ("fy", "float"), ("dcoef", "float [16]"),
        ("n_dcoef", "uint8_t")]),
    ("dev_info_t_desc", "zelox_dev_info_t_desc *", "struct", [
        ("vendor", "char const *"), ("product", "char const *"), ("serial", "char const *"),
        ("reserved", "uint8_t [128]")]),
    ("dev_info_t_id", "zelox_dev_info_t_id *", "struct", [
        ("dev_id", "uint64_t"), ("uri", "char const *"), ("serial", "uint32_t [3]"),
        ("reserved", "uint8_t [128]")]),
    ("dev_info_t_ver", "zelox_dev_info_t_ver *", "struct", [
        ("hw_ver", "uint16_t"), ("sw_ver", "uint16_t"), ("sw2_ver", "uint16_t"), ("hw2_ver", "uint16_t"),
        ("reserved", "uint8_t [64]")]),
    ("dev_info_t_cap", "zelox_dev_info_t_cap *", "struct", [
        ("max_frame_width", "uint16_t"), ("max_frame_height", "uint16_t"), ("max_frame_depth", "uint16_t"),
        ("max_fps", "uint16_t"), ("max_intg_us", "uint16_t"), ("reserved", "uint8_t [128]")]),
    ("dev_info_t_chip", "zelox_dev_info_t_chip *", "struct", [
        ("name", ("ro", "char [16]")), ("type_id", "uint32_t"), ("uniq_id", "uint32_t"),
        ("reserved", "uint8_t [64]")]),
    ("dev_info_t_calib", "zelox_dev_info_t_calib *", "struct", [
        ("data_fpath", "char const *"), ("freq_list", "uint32_t *"), ("n_freq", "uint32_t"),
        ("flag", "uint8_t"), ("timestamp", "uint32_t"), ("fsize", "uint32_t"), ("datasize", "uint32_t"),
        ("reserved", "uint8_t [256]")]),
    ("dev_info_t", "zelox_dev_info_t *", "struct", [
        ("desc", ("nested", "dev_info_t_desc")), ("id", ("nested", "dev_info_t_id")),
        ("ver", ("nested", "dev_info_t_ver")), ("cap", ("nested", "dev_info_t_cap")),
        ("chip", ("nested", "dev_info_t_chip")), ("calib", ("nested", "dev_info_t_calib")),
        ("lens", ("rec", "len_param_t", "zelox_len_param_t *"))]),
    # capability, region of interest, parameter values and items
    ("cap", "struct zelox_cap *", "struct", [
        ("max_frame_width", "uint16_t"), ("max_frame_height", "uint16_t"), ("max_frame_depth", "uint16_t"),
        ("max_fps", "uint16_t"), ("max_intg_us", "uint16_t"), ("illum_board_type", "uint8_t"),
        ("sensor_board_type", "uint8_t")]),
    ("param_roi_t", "zelox_param_roi_t *", "struct", [
        ("srow", "uint16_t"), ("erow", "uint16_t"), ("scol", "uint16_t"), ("ecol", "uint16_t"),
        ("binning", "uint8_t"), ("max_fsize", "uint32_t")]),
    ("param_val_u_info_serial", None, "struct", [("serial", "uint32_t [3]")]),
    ("param_val_u_info_version", None, "struct", [
        ("hw_ver", "uint16_t"), ("sw_ver", "uint16_t"), ("sw2_ver", "uint16_t"), ("hw2_ver", "uint16_t")]),
    ("param_val_u_chip_info", None, "struct", [
        ("part_ver", "uint16_t"), ("chip_id", "uint16_t"), ("wafer_id", "uint16_t")]),
    ("param_val_u_cinfo", None, "struct", [
        ("valid", "uint8_t"), ("flag", "uint8_t"), ("ID", "uint32_t"), ("timestamp", "uint32_t"),
        ("fsize", "uint32_t"), ("datasize", "uint32_t")]),
    ("param_val_u_lens_param", None, "struct", [
        ("cx", "float"), ("cy", "float"), ("fx", "float"), ("fy", "float")]),
    ("param_val_u_calib_freq", None, "struct", [
        ("total_cnt", "uint8_t"), ("remain_cnt", "uint8_t"), ("freq", "uint8_t [4]")]),
    ("param_val_u_frame_format", None, "struct", [("format", "uint32_t")]),
    ("param_val_u_frame_rate", None, "struct", [("fps", "uint32_t")]),
    ("param_val_u_sync_delay", None, "struct", [("random_delay_en", "uint8_t"), ("delay", "uint16_t")]),
    ("param_val_u_illum_power", None, "struct", [("percent", "uint8_t"), ("ch", "uint8_t")]),
    ("param_val_u_intg", None, "struct", [("intg_us", "uint16_t"), ("intg_us_param", "uint16_t")]),
    ("param_val_u_intg_hdr", None, "struct", [("intg_3dhdr", "uint16_t")]),
    ("param_val_u_phase_corr", None, "struct", [("corr1", "uint16_t"), ("corr2", "uint16_t")]),
    ("param_val_u_temp", None, "struct", [
        ("tl_cal", "int16_t"), ("tr_cal", "int16_t"), ("bl_cal", "int16_t"), ("br_cal", "int16_t"),
        ("ib_cal", "int16_t")]),
    ("param_val_u_sys_calib_coeff", None, "struct", [
        ("mod_freq", "uint32_t"), ("offset", "float"), ("coeff", "float"), ("random_freq", "uint32_t"),
        ("valid", "uint8_t"), ("frm_format", "uint8_t")]),
    ("param_val_u_sync_time", None, "struct", [("sec", "uint32_t"), ("us", "uint32_t")]),
    ("param_val_u_dual_freq", None, "struct", [("mod_freq0", "uint32_t"), ("mod_freq1", "uint32_t")]),
    ("param_val_u_cap_cfg", None, "struct", [("mode", "uint32_t"), ("frames_per_trig", "uint32_t")]),
    ("param_val_u", "zelox_param_val_u *", "union", [
        ("raw", "uint8_t [18]"), ("dev_mode", "uint32_t"), ("mod_freq", "uint32_t"),
        ("info_vendor", "char [18]"), ("info_product", "char [18]"),
        ("info_capability", ("rec", "cap", "zelox_param_cap_t *")),
        ("info_serial", ("nested", "param_val_u_info_serial")),
        ("info_version", ("nested", "param_val_u_info_version")),
        ("chip_info", ("nested", "param_val_u_chip_info")), ("cinfo", ("nested", "param_val_u_cinfo")),
        ("lens_param", ("nested", "param_val_u_lens_param")),
        ("calib_freq", ("nested", "param_val_u_calib_freq")),
        ("frame_format", ("nested", "param_val_u_frame_format")),
        ("frame_rate", ("nested", "param_val_u_frame_rate")),
        ("sync_delay", ("nested", "param_val_u_sync_delay")),
        ("roi", ("rec", "param_roi_t", "zelox_param_roi_t *")),
        ("illum_power", ("nested", "param_val_u_illum_power")), ("intg", ("nested", "param_val_u_intg")),
        ("intg_hdr", ("nested", "param_val_u_intg_hdr")), ("phase_corr", ("nested", "param_val_u_phase_corr")),
        ("temp", ("nested", "param_val_u_temp")),
        ("sys_calib_coeff", ("nested", "param_val_u_sys_calib_coeff")),
        ("sync_time", ("nested", "param_val_u_sync_time")), ("dual_freq", ("nested", "param_val_u_dual_freq")),
        ("cap_cfg", ("nested", "param_val_u_cap_cfg")), ("calib_data_type", "uint32_t"),
        ("ambient_light_coeff", "uint16_t")]),
    ("param_item_t", "zelox_param_item_t *", "struct", [
        ("param_id", "zelox_dev_param_e"), ("param_val_len", "uint8_t"),
        ("param_val", ("rec", "param_val_u", "zelox_param_val_u *"))]),
    # frames and capture configuration
    ("frame_info_t", "zelox_frame_info_t *", "struct", [
        ("frame_size", "uint32_t"), ("frame_format", "uint16_t"), ("frame_idx", "uint16_t"),
        ("width", "uint32_t"), ("height", "uint32_t"), ("depth", "uint8_t"), ("pixel_format", "uint8_t"),
        ("priv_code", "uint16_t"), ("temp0", "int16_t"), ("temp1", "int16_t"), ("rx_ts", "uint32_t"),
        ("rx_us", "uint32_t"), ("dist_is_z", "uint8_t"), ("reserved", "uint8_t [3]"),
        ("meta_size", "uint32_t"), ("meta_intg", "uint32_t"), ("reserved2", "uint32_t [14]")]),
    ("frame_t", "zelox_frame_t *", "struct", [
        ("frame_info", ("rec", "frame_info_t", "zelox_frame_info_t *")), ("frame_data", "void *")]),
    ("cap_cfg_t", "zelox_cap_cfg_t *", "struct", [
        ("cache_frames_cnt", "uint32_t"), ("on_frame_ready", "zelox_cap_frdy_f"),
        ("on_error", "zelox_cap_err_f"), ("en_save_manually", "uint8_t"), ("en_save_replay", "uint8_t"),
        ("en_save_dist_u16", "uint8_t"), ("en_save_gray_u16", "uint8_t"), ("fname_replay", "char *"),
        ("en_fdev_rewind", "uint8_t")]),
    # use cases, lens switches, colour maps, filter arguments
    ("use_case_info_t", "zelox_use_case_info_t *", "struct", [
        ("is_calibrated", "bool"), ("fps", "uint8_t"), ("freq_cnt", "uint8_t"), ("uid", "int"),
        ("unambiguous_range", "float"), ("mod_freqs", "uint32_t [4]"), ("name", "char const *")]),
    ("lens_calib_cfg", "struct zelox_lens_calib_cfg *", "struct", [
        ("en_2d_calib", "uint8_t"), ("en_3d_calib", "uint8_t"), ("en_dist_direct_z", "uint8_t")]),
    ("cmap_cfg", "struct zelox_cmap_cfg *", "struct", [
        ("color_palette", "zelox_cmap_palette_e"), ("histeq_en", "uint8_t")]),
    ("filter_args_u_intg", "zelox_filter_args_u_intg *", "struct", [
        ("intg_3d", "uint16_t"), ("intg_3dhdr", "uint16_t")]),
    ("filter_args_u_binning_info", "zelox_filter_args_u_binning_info *", "struct", [
        ("col_reduction", "uint8_t"), ("row_reduction", "uint8_t")]),
    ("filter_args_u", "zelox_filter_args_u *", "union", [
        ("raw", "uint32_t"), ("case_idx", "uint8_t"), ("lens_id", "uint32_t"), ("min_amp", "uint16_t"),
        ("sat_ratio", "uint16_t"), ("sync_delay", "uint16_t"), ("temp_threshold", "int16_t"),
        ("intg", ("nested", "filter_args_u_intg")), ("median_ksize", "uint8_t"),
        ("", ("anon", [("offset_mm", "int16_t"), ("scale_x1000", "int16_t")])),
        ("sport_mode", "uint8_t"), ("k_ambient_light", "uint16_t"),
        ("binning_info", ("nested", "filter_args_u_binning_info")),
        ("", ("anon", [("depth_filter_mode", "uint8_t"), ("depth_filter_strength", "uint8_t")])),
        ("fly_noise_threshold", "uint8_t")]),
]


def type_text(cls, text):
    return text or "zelox_%s *" % cls


def is_packed(cls):
    return cls in PACKED or cls.startswith("param_val_u")


SCALARS = {"uint8_t": C.c_uint8, "uint16_t": C.c_uint16, "uint32_t": C.c_uint32, "int16_t": C.c_int16,
           "int": C.c_int32, "uint64_t": C.c_uint64, "bool": C.c_bool, "float": C.c_float}
POINTERS = {"char *", "char const *", "void *", "uint32_t *", "zelox_cap_frdy_f", "zelox_cap_err_f"}


class Member:
    """One accessor pair: name, kind, setter's C type text, offset and size."""

    def __init__(self, cls, name, decl, offset, size):
        self.cls, self.name, self.offset, self.size = cls, name, offset, size
        self.get = "%s_%s_get" % (cls, name)
        self.set = "%s_%s_set" % (cls, name)
        self.settable = True
        self.sub = None
        if isinstance(decl, tuple) and decl[0] == "ro":
            self.settable = False
            decl = decl[1]
        if isinstance(decl, tuple):
            self.kind, self.sub = decl[0], decl[1]
            self.ctext = decl[2] if decl[0] == "rec" else None
            self.settable = self.settable and decl[0] == "rec"
            return
        self.ctext = decl
        m = re.fullmatch(r"(\w+) \[(\d+)\]", decl)
        if m:
            elem, self.n = m.group(1), int(m.group(2))
            self.kind = {"char": "chars", "uint8_t": "u8arr", "uint32_t": "u32arr"}.get(elem, "earr")
            self.elem = elem
        elif decl in POINTERS:
            self.kind = {"char *": "cstr", "char const *": "cstr", "void *": "voidp",
                         "uint32_t *": "tptr"}.get(decl, "callback")
        elif decl.endswith("_e"):
            self.kind = "enum"
        else:
            self.kind = decl

    def __repr__(self):
        return "%s.%s" % (self.cls, self.name)


def _ctype(decl, models):
    if isinstance(decl, tuple):
        if decl[0] == "ro":
            return _ctype(decl[1], models)
        return models[decl[1]]
    m = re.fullmatch(r"(\w+) \[(\d+)\]", decl)
    if m:
        elem = {"char": C.c_char, "uint8_t": C.c_uint8, "uint32_t": C.c_uint32, "uint16_t": C.c_uint16,
                "float": C.c_float}[m.group(1)]
        return elem * int(m.group(2))
    if decl in POINTERS:
        return C.c_void_p
    if decl.endswith("_e"):
        return C.c_int32
    return SCALARS[decl]


def build():
    """{class: (type text, ctypes model, [Member])} in table order."""
    models, out = {}, {}
    for cls, text, kind, members in CLASSES:
        base = C.Union if kind == "union" else C.Structure
        fields, anon, flat = [], [], []
        for i, (name, decl) in enumerate(members):
            if isinstance(decl, tuple) and decl[0] == "anon":
                sub = type("anon_%s_%d" % (cls, i), (C.Structure,),
                           {"_fields_": [(n, _ctype(s, models)) for n, s in decl[1]]})
                fname = "_anon%d" % i
                fields.append((fname, sub))
                anon.append(fname)
                flat.extend(decl[1])
            else:
                fields.append((name, _ctype(decl, models)))
                flat.append((name, decl))
        ns = {"_fields_": fields}
        if anon:
            ns["_anonymous_"] = anon
        if is_packed(cls):
            ns["_pack_"] = 1
        model = type("model_" + cls, (base,), ns)
        models[cls] = model
        out[cls] = (type_text(cls, text), model,
                    [Member(cls, n, s, getattr(model, n).offset, getattr(model, n).size) for n, s in flat])
    return out


RECORDS = build()
ALL_MEMBERS = [m for _, _, ms in RECORDS.values() for m in ms]
