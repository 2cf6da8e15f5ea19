"""The module's rows and constants, written down by hand from the module's
documentation (not from its tables), for test_golden.py.

Record classes: members in record order; a trailing '*' marks a member with
a getter only. Each class has new_<cls> (no arguments), delete_<cls> and
<cls>_swigregister (one argument), <cls>_swiginit (tuple), one getter per
member (one argument) and one setter per settable member (tuple).
"""

CLASSES = [
    # device handle and interface records
    ("dev_t", "handler if_info product vendor serial dev_id version expath lock user_data0 "
              "user_data1 init_flag alloc_flag api_flag"),
    ("dev_ver_u", "version ver*"),
    ("dev_ver_u_ver", "hw_ver sw_ver sw2_ver hw2_ver"),
    ("dev_if_info_t", "type info*"),
    ("dev_if_info_t_info", "usb eth fil"),
    ("dev_if_info_usb", "usb_bus_num usb_port_num usb_dev_addr usb_speed product vendor"),
    ("dev_if_info_eth", "addr reserved token cid"),
    ("dev_if_info_fil", "fd fname"),
    # device information
    ("dev_info_t", "desc* id* ver* cap* chip* calib* lens"),
    ("dev_info_t_desc", "vendor product serial reserved"),
    ("dev_info_t_id", "dev_id uri serial reserved"),
    ("dev_info_t_ver", "hw_ver sw_ver sw2_ver hw2_ver reserved"),
    ("dev_info_t_cap", "max_frame_width max_frame_height max_frame_depth max_fps max_intg_us reserved"),
    ("dev_info_t_chip", "name* type_id uniq_id reserved"),
    ("dev_info_t_calib", "data_fpath freq_list n_freq flag timestamp fsize datasize reserved"),
    # capture configuration and frames
    ("cap_cfg_t", "cache_frames_cnt on_frame_ready on_error en_save_manually en_save_replay "
                  "en_save_dist_u16 en_save_gray_u16 fname_replay en_fdev_rewind"),
    ("frame_t", "frame_info frame_data"),
    ("frame_info_t", "frame_size frame_format frame_idx width height depth pixel_format priv_code "
                     "temp0 temp1 rx_ts rx_us dist_is_z reserved meta_size meta_intg reserved2"),
    # use cases, lens switches, colour maps
    ("use_case_info_t", "is_calibrated fps freq_cnt uid unambiguous_range mod_freqs name"),
    ("lens_calib_cfg", "en_2d_calib en_3d_calib en_dist_direct_z"),
    ("cmap_cfg", "color_palette histeq_en"),
    # filter arguments
    ("filter_args_u", "raw case_idx lens_id min_amp sat_ratio sync_delay temp_threshold intg* "
                      "median_ksize offset_mm scale_x1000 sport_mode k_ambient_light binning_info* "
                      "depth_filter_mode depth_filter_strength fly_noise_threshold"),
    ("filter_args_u_intg", "intg_3d intg_3dhdr"),
    ("filter_args_u_binning_info", "col_reduction row_reduction"),
    # parameter items and values
    ("param_item_t", "param_id param_val_len param_val"),
    ("param_val_u", "raw dev_mode mod_freq info_vendor info_product info_capability info_serial* "
                    "info_version* chip_info* cinfo* lens_param* calib_freq* frame_format* "
                    "frame_rate* sync_delay* roi illum_power* intg* intg_hdr* phase_corr* temp* "
                    "sys_calib_coeff* sync_time* dual_freq* cap_cfg* calib_data_type ambient_light_coeff"),
    ("param_val_u_info_serial", "serial"),
    ("param_val_u_info_version", "hw_ver sw_ver sw2_ver hw2_ver"),
    ("param_val_u_chip_info", "part_ver chip_id wafer_id"),
    ("param_val_u_cinfo", "valid flag ID timestamp fsize datasize"),
    ("param_val_u_lens_param", "cx cy fx fy"),
    ("param_val_u_calib_freq", "total_cnt remain_cnt freq"),
    ("param_val_u_frame_format", "format"),
    ("param_val_u_frame_rate", "fps"),
    ("param_val_u_sync_delay", "random_delay_en delay"),
    ("param_val_u_illum_power", "percent ch"),
    ("param_val_u_intg", "intg_us intg_us_param"),
    ("param_val_u_intg_hdr", "intg_3dhdr"),
    ("param_val_u_phase_corr", "corr1 corr2"),
    ("param_val_u_temp", "tl_cal tr_cal bl_cal br_cal ib_cal"),
    ("param_val_u_sys_calib_coeff", "mod_freq offset coeff random_freq valid frm_format"),
    ("param_val_u_sync_time", "sec us"),
    ("param_val_u_dual_freq", "mod_freq0 mod_freq1"),
    ("param_val_u_cap_cfg", "mode frames_per_trig"),
    # capability, region of interest, lens parameters
    ("cap", "max_frame_width max_frame_height max_frame_depth max_fps max_intg_us "
            "illum_board_type sensor_board_type"),
    ("param_roi_t", "srow erow scol ecol binning max_fsize"),
    ("len_param_t", "cx cy fx fy dcoef n_dcoef"),
]

ARRAYS = ["zq_u8_p", "zq_u16_p", "zq_u32_p", "zq_u64_p", "zq_i8_p",
          "zq_i16_p", "zq_i32_p", "zq_i64_p", "zq_f32_p", "zq_f64_p"]
# the eight rows of each array family, in table order, with their kinds
ARRAY_ROWS = [("new_%s", "O"), ("delete_%s", "O"), ("%s___getitem__", "V"), ("%s___setitem__", "V"),
              ("%s_cast", "O"), ("%s_frompointer", "O"), ("%s_swigregister", "O"), ("%s_swiginit", "V")]

# Module functions: N no arguments, O one object, V argument tuple.
FUNCTIONS = {
    # library state, devices, registers, parameters
    "init": "O", "uninit": "N", "log_cfg": "V", "path_set": "O", "path_get": "N",
    "error_name": "O", "dev_list": "N", "dev_open": "O", "dev_open_by_uri": "O",
    "dev_open_by_fd": "O", "dev_close": "O", "dev_get_uri": "V", "dev_get_info": "V",
    "dev_reset": "V", "reg_batch_read": "V", "reg_batch_write": "V", "param_batch_get": "V",
    "param_batch_set": "V",
    # capture
    "cap_config_get": "V", "cap_config_set": "V", "cap_start": "O", "cap_stop": "O",
    "cap_is_ongoing": "O", "cap_get_frames": "V", "cap_get_frame": "V", "cap_snapshot": "V",
    "cap_save_frame": "V", "cap_seek_frame": "V", "cap_set_callback_on_frame_ready": "V",
    "cap_set_callback_on_error": "V",
    # frames, point clouds, lens, colour maps, smoothing
    "frame_get_distance": "V", "frame_get_dist_f32": "V", "frame_get_dist_u16": "V",
    "frame_get_dist_raw": "V", "frame_get_gray": "V", "frame_get_gray_f32": "V",
    "frame_get_gray_u16": "V", "get_raw_frames_ex": "V", "frame_get_pcl": "V",
    "frame_get_pcl_xyzd": "V", "frame_get_pcl_xyzi": "V", "lens_calib_apply_dist_f32": "V",
    "lens_calib_apply_dist_u16": "V", "lens_calib_apply_gray_f32": "V",
    "lens_calib_apply_gray_u16": "V", "lens_param_filename": "V", "lens_param_get": "V",
    "lens_calib_config_get": "O", "lens_calib_config_set": "V", "cmap_palette_set": "O",
    "cmap_palette_get": "N", "cmap_dist_f32_to_RGB": "V", "cmap_dist_u16_to_RGB": "V",
    "cmap_gray_f32_to_IR": "V", "cmap_gray_u16_to_IR": "V", "zqalgo_gauss2d_iir_f32": "V",
    "zqalgo_gauss2d_iir_u16": "V",
    # frame files, transfers, filters, use cases
    "file_open": "V", "file_close": "O", "frame_save_distance": "V", "frame_save_gray": "V",
    "frame_save_raw": "V", "frame_save_ply": "V", "frame_load_distance": "V",
    "frame_load_gray": "V", "frame_load_raw": "V", "data_upload": "V", "data_download": "V",
    "firmware_upgrade": "V", "filter_enable": "V", "filter_disable": "V", "use_case_list": "O",
    "get_cur_use_case": "V", "use_case_set_uid": "V",
}

SWIG_ROWS = {"SWIG_PyInstanceMethod_New": "O", "SWIG_PyStaticMethod_New": "O"}

# Groups (record classes and module functions) whose rows are not written
# yet. A pending group may be partly present; every other group must be
# complete. Remove a group here when its rows land.
PENDING = set()


def class_rows(cls, members):
    """(name, kind) rows of one record class, in table order."""
    rows = []
    for m in members.split():
        if m.endswith("*"):
            rows.append(("%s_%s_get" % (cls, m[:-1]), "O"))
        else:
            rows.append(("%s_%s_set" % (cls, m), "V"))
            rows.append(("%s_%s_get" % (cls, m), "O"))
    rows += [("new_" + cls, "N"), ("delete_" + cls, "O"),
             (cls + "_swigregister", "O"), (cls + "_swiginit", "V")]
    return rows


def groups():
    """{group name: [(row name, kind), ...]} for every group of the table."""
    g = {"SWIG": list(SWIG_ROWS.items())}
    for a in ARRAYS:
        g[a] = [(pat % a, k) for pat, k in ARRAY_ROWS]
    for cls, members in CLASSES:
        g[cls] = class_rows(cls, members)
    for f, k in FUNCTIONS.items():
        g[f] = [(f, k)]
    return g


CONSTANTS = [
    ("ZQ_NAME", b"ZELOX"), ("ZQ_VERSION_MAJOR", 1), ("ZQ_VERSION_MINOR", 82), ("ZQ_VERSION_REV", 7),
    ("ZQ_VERSION_STR", b"v1.82.7--"),
    ("ZELOX_ERR_CAP_FRAME_DISCARD", 3), ("ZELOX_ERR_CAP_WRONG_STATE", -2), ("ZELOX_ERR_CAP_CANCEL", -3),
    ("ZELOX_ERR_CAP_TIMEOUT", -5), ("ZELOX_ERR_CAP_STALL", -7), ("ZELOX_ERR_CAP_ERROR", -8),
    ("ZELOX_ERR_CAP_EOF", -9), ("ZELOX_ERR_CAP_UNKNOWN", -10),
    ("ZQ_SEEK_SET", 0), ("ZQ_SEEK_CUR", 1), ("ZQ_SEEK_END", 2),
    ("DEV_IF_USB", 0), ("DEV_IF_ETH", 1), ("DEV_IF_FILE", 2), ("DEV_IF_NONE", 99),
    ("LOG_LEVEL_TRACE", 0), ("LOG_LEVEL_DEBUG", 1), ("LOG_LEVEL_NOTICE1", 2), ("LOG_LEVEL_NOTICE2", 3),
    ("LOG_LEVEL_INFO", 4), ("LOG_LEVEL_WARN", 5), ("LOG_LEVEL_ERROR", 6), ("LOG_LEVEL_NONE", 7),
    ("DEV_RST_DEV", 0), ("DEV_RST_CAM0", 1), ("DEV_RST_CAM1", 2), ("DEV_RST_USB", 3), ("DEV_RST_IR1", 4),
    ("DEV_RST_IR2", 5), ("DEV_RST_MCU", 8), ("DEV_RST_CNT", 9),
    ("DEV_MODE_NORMAL", 0), ("DEV_MODE_DFU", 1), ("DEV_MODE_TEST", 8), ("DEV_MODE_DATA_UP", 9),
    ("DEV_REG_RESERVED", 0), ("DEV_REG_CAM0", 1), ("DEV_REG_CAM1", 2), ("DEV_REG_IR_0", 4),
    ("DEV_REG_IR_1", 5), ("DEV_REG_IR_2", 6), ("DEV_REG_IR_3", 7),
    ("FRAME_FMT_DCSx1", 0), ("FRAME_FMT_DUAL_MGX_SINE_PIDELAY_DCSx2", 1),
    ("FRAME_FMT_SINGLE_MGX_SINE_PIDELAY_DCSx4", 2), ("FRAME_FMT_DUAL_MGX_PN_NOPIDELAY_DCSx1", 3),
    ("FRAME_FMT_DUAL_MGX_SINE_NOPIDELAY_DCSx1", 4), ("FRAME_FMT_SINGLE_MGX_PN_PIDELAY_DCSx4", 5),
    ("FRAME_FMT_DUAL_MGX_PN_PIDELAY_DCSx2", 6), ("FRAME_FMT_SINGLE_MGX_PN_NOPIDELAY_DCSx2", 7),
    ("FRAME_FMT_SINGLE_MGX_SINE_NOPIDELAY_DCSx2", 8), ("FRAME_FMT_PHASE", 10), ("FRAME_FMT_GRAY", 11),
    ("FRAME_FMT_LOSSY", 12), ("FRAME_FMT_QI", 13), ("FRAME_FMT_QI_DUAL_FREQ", 14),
    ("FRAME_FMT_HDR_8DCS", 15), ("FRAME_FMT_QI_SHIFT_LOSSLESS", 16),
    ("FRAME_FMT_QI_SHIFT_LOSSLESS_DUAL_FREQ", 17), ("FRAME_FMT_AB_DCSx4_RAW", 37), ("FRAME_FMT_CNT", 38),
] + [(n, i) for i, n in enumerate(
    "PARAM_DEV_MODE PARAM_MOD_FREQ PARAM_INFO_VENDOR PARAM_INFO_PRODUCT PARAM_INFO_CAPABILITY "
    "PARAM_INFO_SERIAL PARAM_INFO_VERSION PARAM_INFO_SENSOR PARAM_INFO_CALIB PARAM_ROI "
    "PARAM_FRAME_FORMAT PARAM_ILLUM_POWER PARAM_FRAME_RATE PARAM_INTG_TIME PARAM_PHASE_CORR "
    "PARAM_TEMP PARAM_HDR_INTG_TIME PARAM_SYNC_DELAY PARAM_SYS_CALIB_COEFF PARAM_SYNC_SYS_TIME "
    "PARAM_AMBIENT_LIGHT_COEFF PARAM_DUAL_MOD_FREQ PARAM_INFO_LENS PARAM_FLIP PARAM_RESERVED "
    "PARAM_INFO_CALIB_FREQ PARAM_DEL_CALIB_DATA PARAM_DEV_CAPTURE_CFG PARAM_ILLUM1_POWER "
    "PARAM_ILLUM2_POWER PARAM_ILLUM3_POWER PARAM_ENUM_COUNT".split())] + [
    ("BIN_DATA_TYPE_MCU", 0), ("BIN_DATA_TYPE_TFC", 1), ("BIN_DATA_TYPE_CALIB", 2),
    ("ZQ_BINNING_1X1", 0), ("ZQ_BINNING_2X2", 1), ("ZQ_BINNING_4X4", 2), ("ZQ_BINNING_8X8", 3),
    ("ZQ_BINNING_2X4", 4), ("ZQ_BINNING_CNT", 5),
    ("ZQ_FRAME_FMT_RAW_DIST", 0), ("ZQ_FRAME_FMT_DISTANCE", 1), ("ZQ_FRAME_FMT_GRAY", 2),
    ("ZQ_FRAME_FMT_PCLOUD", 3), ("ZQ_FRAME_FMT_RGB", 4),
] + [("ZELOX_FILTER_ID_" + n, i) for i, n in enumerate(
    "LEN_CALIB PIXEL_CALIB DEPTH_FILTER RESERVED AMP AUTO_INTG SYNC_DELAY TEMP_MONITOR HDR OFFSET "
    "SPORT_MODE SYS_CALIB AMBIENT_LIGHT_CALIB FLYNOISE TEMP_CALIB".split())] + [
    ("ZELOX_FILTER_ID_MEDIAN", 2), ("ZELOX_FILTER_CNT", 3),
] + [("ZELOX_CMAP_" + n, i) for i, n in enumerate(
    "EPC HSV BWR JET GIST_RAINBOW RAINBOW SPECTRAL VIRIDIS INFERNO PLASMA MAGMA BLUES BUGN BUPU GNBU "
    "GREENS GREYS ORANGES ORRD PUBU PUBUGN PURD PURPLES RDPU REDS YLGN YLGNBU YLORBR YLORRD AFMHOT "
    "AUTUMN BONE COOL COPPER GIST_HEAT GRAY HOT PINK SPRING SUMMER WINTER BRBG COOLWARM PIYG PRGN PUOR "
    "RDBU RDGY RDYLBU RDYLGN SEISMIC GIST_EARTH TERRAIN OCEAN GIST_STERN BRG CMRMAP CUBEHELIX GNUPLOT "
    "GNUPLOT2 GIST_NCAR NIPY_SPECTRAL FLAG PRISM COUNT".split())] + [
    ("ZELOX_CMAP_OUTFMT_" + n, i) for i, n in enumerate(
        "RGB RGBA BGR BGRA RGB32 BGR32 ARGB ABGR COUNT".split())] + [
    ("ZELOX_FRAME_SAVE_FLOAT32", 0), ("ZELOX_FRAME_SAVE_UINT32", 1), ("ZELOX_FRAME_SAVE_UINT16", 2),
    ("ZELOX_FRAME_SAVE_UINT8", 3),
    ("ZELOX_PCL_FORMAT_XYZ", 0), ("ZELOX_PCL_FORMAT_XYZD", 1), ("ZELOX_PCL_FORMAT_XYZI", 2),
    ("ZELOX_PCL_CNT", 3),
]
