/*
 * The record layouts the module's accessors rely on. Every member row takes
 * its offset and size from the public header; these checks pin the header
 * to the documented layouts (sizes of the records that new_<record>
 * allocates, and the packed and unaligned offsets), so a change to the
 * header cannot silently move what Python reads and writes.
 */
#include <cstddef>

#include "zelox.h"

namespace {

#define ZX_SIZE(T, v) static_assert(sizeof(T) == (v), "size of " #T)
#define ZX_OFS(T, m, v) static_assert(offsetof(T, m) == (v), "offset of " #T "." #m)

/* device handle and interface records */
ZX_SIZE(zelox_dev_t, 208);
ZX_OFS(zelox_dev_t, if_info, 8);
ZX_OFS(zelox_dev_t, dev_id, 152);
ZX_OFS(zelox_dev_t, version, 160);
ZX_OFS(zelox_dev_t, expath, 168);
ZX_OFS(zelox_dev_t, user_data1, 192);
ZX_OFS(zelox_dev_t, api_flag, 202);
ZX_SIZE(zelox_dev_if_info_t, 48);
ZX_OFS(zelox_dev_if_info_t, info, 8);
ZX_SIZE(zelox_dev_if_info_t_info, 40);
ZX_SIZE(struct zelox_dev_if_info_usb, 36);
ZX_SIZE(struct zelox_dev_if_info_eth, 40);
ZX_OFS(struct zelox_dev_if_info_eth, token, 32);
ZX_SIZE(struct zelox_dev_if_info_fil, 16);
ZX_SIZE(zelox_dev_ver_u, 8);
ZX_SIZE(zelox_dev_ver_u_ver, 8);

/* device information: six groups and the lens */
ZX_SIZE(zelox_dev_info_t, 1000);
ZX_OFS(zelox_dev_info_t, id, 152);
ZX_OFS(zelox_dev_info_t, ver, 312);
ZX_OFS(zelox_dev_info_t, cap, 384);
ZX_OFS(zelox_dev_info_t, chip, 524);
ZX_OFS(zelox_dev_info_t, calib, 616);
ZX_OFS(zelox_dev_info_t, lens, 912);
ZX_SIZE(zelox_dev_info_t_desc, 152);
ZX_SIZE(zelox_dev_info_t_id, 160);
ZX_OFS(zelox_dev_info_t_id, serial, 16);
ZX_SIZE(zelox_dev_info_t_ver, 72);
ZX_SIZE(zelox_dev_info_t_cap, 138);
ZX_SIZE(zelox_dev_info_t_chip, 88);
ZX_OFS(zelox_dev_info_t_chip, type_id, 16);
ZX_SIZE(zelox_dev_info_t_calib, 296);
ZX_OFS(zelox_dev_info_t_calib, flag, 20);
ZX_OFS(zelox_dev_info_t_calib, timestamp, 24);
ZX_OFS(zelox_dev_info_t_calib, reserved, 36);
ZX_SIZE(zelox_len_param_t, 84);
ZX_OFS(zelox_len_param_t, dcoef, 16);
ZX_OFS(zelox_len_param_t, n_dcoef, 80);

/* frames and capture configuration */
ZX_SIZE(zelox_frame_info_t, 100);
ZX_OFS(zelox_frame_info_t, temp0, 20);
ZX_OFS(zelox_frame_info_t, reserved, 33);
ZX_OFS(zelox_frame_info_t, reserved2, 44);
ZX_SIZE(zelox_frame_t, 112);
ZX_OFS(zelox_frame_t, frame_data, 104);
ZX_SIZE(zelox_cap_cfg_t, 48);
ZX_OFS(zelox_cap_cfg_t, fname_replay, 32);
ZX_OFS(zelox_cap_cfg_t, en_fdev_rewind, 40);

/* use cases, lens switches, colour maps, filter arguments */
ZX_SIZE(zelox_use_case_info_t, 40);
ZX_OFS(zelox_use_case_info_t, mod_freqs, 12);
ZX_OFS(zelox_use_case_info_t, name, 32);
ZX_SIZE(zelox_lens_calib_cfg_t, 3);
ZX_SIZE(zelox_cmap_cfg_t, 8);
ZX_SIZE(zelox_filter_args_u, 4);
ZX_OFS(zelox_filter_args_u, offset_mm, 0);
ZX_OFS(zelox_filter_args_u, scale_x1000, 2);
ZX_OFS(zelox_filter_args_u, depth_filter_mode, 0);
ZX_OFS(zelox_filter_args_u, depth_filter_strength, 1);
ZX_SIZE(zelox_filter_args_u_intg, 4);
ZX_SIZE(zelox_filter_args_u_binning_info, 2);

/* parameter items and the packed value union with its member records */
ZX_SIZE(zelox_param_item_t, 24);
ZX_OFS(zelox_param_item_t, param_val_len, 4);
ZX_OFS(zelox_param_item_t, param_val, 5);
ZX_SIZE(zelox_param_val_u, 18);
static_assert(alignof(zelox_param_val_u) == 1, "the value union is byte aligned");
ZX_SIZE(zelox_param_cap_t, 12);
ZX_OFS(zelox_param_cap_t, max_intg_us, 8);
ZX_OFS(zelox_param_cap_t, illum_board_type, 10);
ZX_OFS(zelox_param_cap_t, sensor_board_type, 11);
ZX_SIZE(zelox_param_roi_t, 13);
ZX_OFS(zelox_param_roi_t, binning, 8);
ZX_OFS(zelox_param_roi_t, max_fsize, 9);
ZX_SIZE(zelox_param_val_u_info_serial, 12);
ZX_SIZE(zelox_param_val_u_info_version, 8);
ZX_SIZE(zelox_param_val_u_chip_info, 6);
ZX_SIZE(zelox_param_val_u_cinfo, 18);
ZX_OFS(zelox_param_val_u_cinfo, ID, 2);
ZX_OFS(zelox_param_val_u_cinfo, timestamp, 6);
ZX_OFS(zelox_param_val_u_cinfo, fsize, 10);
ZX_OFS(zelox_param_val_u_cinfo, datasize, 14);
ZX_SIZE(zelox_param_val_u_lens_param, 16);
ZX_SIZE(zelox_param_val_u_calib_freq, 6);
ZX_OFS(zelox_param_val_u_calib_freq, freq, 2);
ZX_SIZE(zelox_param_val_u_frame_format, 4);
ZX_SIZE(zelox_param_val_u_frame_rate, 4);
ZX_SIZE(zelox_param_val_u_sync_delay, 3);
ZX_OFS(zelox_param_val_u_sync_delay, delay, 1);
ZX_SIZE(zelox_param_val_u_illum_power, 2);
ZX_SIZE(zelox_param_val_u_intg, 4);
ZX_SIZE(zelox_param_val_u_intg_hdr, 2);
ZX_SIZE(zelox_param_val_u_phase_corr, 4);
ZX_SIZE(zelox_param_val_u_temp, 10);
ZX_OFS(zelox_param_val_u_temp, ib_cal, 8);
ZX_SIZE(zelox_param_val_u_sys_calib_coeff, 18);
ZX_OFS(zelox_param_val_u_sys_calib_coeff, offset, 4);
ZX_OFS(zelox_param_val_u_sys_calib_coeff, random_freq, 12);
ZX_OFS(zelox_param_val_u_sys_calib_coeff, valid, 16);
ZX_OFS(zelox_param_val_u_sys_calib_coeff, frm_format, 17);
ZX_SIZE(zelox_param_val_u_sync_time, 8);
ZX_SIZE(zelox_param_val_u_dual_freq, 8);
ZX_SIZE(zelox_param_val_u_cap_cfg, 8);
ZX_OFS(zelox_param_val_u_cap_cfg, frames_per_trig, 4);
/* dev_mode and mod_freq are 32-bit words at byte 0 of the union */
ZX_OFS(zelox_param_val_u, dev_mode.dev_mode, 0);
ZX_OFS(zelox_param_val_u, mod_freq.mod_freq, 0);
static_assert(sizeof(zelox_param_val_u::dev_mode) == 4 && sizeof(zelox_param_val_u::mod_freq) == 4,
              "dev_mode and mod_freq are 32 bits");

#undef ZX_SIZE
#undef ZX_OFS

} // namespace
