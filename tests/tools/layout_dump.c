/* Prints the compiled size and member offsets of the public records, one
 * "record.member offset size" line each, for the independent layout check. */
#include "zelox.h"

#include <stddef.h>
#include <stdio.h>

/* Prints one record line, "name 0 size". The offset field is always 0, and the name is the
   argument exactly as written, so a struct tag prints with its space, as in "struct
   zelox_dev_if_info_usb 0 N". */
#define REC(T) printf("%s %d %d\n", #T, 0, (int)sizeof(T))
/* Prints "T.m offset size". The member size comes from sizeof on a null pointer cast, and sizeof
   leaves that operand unevaluated, so no object of T is ever built. A four-byte member at byte 8
   of T prints "T.m 8 4". */
#define MEM(T, m) printf("%s.%s %d %d\n", #T, #m, (int)offsetof(T, m), (int)sizeof(((T *)0)->m))

/* Lines come out in the order of the calls below, the same on every run, with each REC line ahead
   of the member lines of that record. */
int main(void) {
    REC(zelox_dev_t);
    /* Members are listed in the order of the MEM calls, several per source line. That is the
       printed order, whatever order the members have in the record. */
    MEM(zelox_dev_t, handler); MEM(zelox_dev_t, if_info); MEM(zelox_dev_t, product);
    MEM(zelox_dev_t, vendor); MEM(zelox_dev_t, serial); MEM(zelox_dev_t, dev_id);
    MEM(zelox_dev_t, version); MEM(zelox_dev_t, expath); MEM(zelox_dev_t, lock);
    MEM(zelox_dev_t, user_data0); MEM(zelox_dev_t, user_data1); MEM(zelox_dev_t, init_flag);
    MEM(zelox_dev_t, alloc_flag); MEM(zelox_dev_t, api_flag);
    REC(zelox_dev_if_info_t);
    MEM(zelox_dev_if_info_t, type); MEM(zelox_dev_if_info_t, info);
    /* The interface-info variants are named by struct tag rather than typedef, so their lines
       start with "struct " and the member names follow the tag. */
    REC(struct zelox_dev_if_info_usb);
    MEM(struct zelox_dev_if_info_usb, usb_speed); MEM(struct zelox_dev_if_info_usb, product);
    MEM(struct zelox_dev_if_info_usb, vendor);
    REC(struct zelox_dev_if_info_eth);
    MEM(struct zelox_dev_if_info_eth, reserved); MEM(struct zelox_dev_if_info_eth, token);
    MEM(struct zelox_dev_if_info_eth, cid);
    REC(struct zelox_dev_if_info_fil);
    MEM(struct zelox_dev_if_info_fil, fname);
    REC(zelox_dev_info_t);
    MEM(zelox_dev_info_t, desc); MEM(zelox_dev_info_t, id); MEM(zelox_dev_info_t, ver);
    MEM(zelox_dev_info_t, cap); MEM(zelox_dev_info_t, chip); MEM(zelox_dev_info_t, calib);
    MEM(zelox_dev_info_t, lens);
    /* zelox_dev_info_t_calib gets member lines only, with no REC line of its own. The
       zelox_param_val_u_* names further down are printed the same way. */
    MEM(zelox_dev_info_t_calib, n_freq); MEM(zelox_dev_info_t_calib, flag);
    MEM(zelox_dev_info_t_calib, timestamp); MEM(zelox_dev_info_t_calib, reserved);
    REC(zelox_len_param_t);
    MEM(zelox_len_param_t, dcoef); MEM(zelox_len_param_t, n_dcoef);
    REC(zelox_param_item_t);
    MEM(zelox_param_item_t, param_id); MEM(zelox_param_item_t, param_val_len);
    MEM(zelox_param_item_t, param_val);
    /* The union gets only a size line. Its members are measured through the separate
       zelox_param_val_u_* names printed after zelox_param_roi_t. */
    REC(zelox_param_val_u);
    REC(zelox_param_cap_t);
    MEM(zelox_param_cap_t, max_intg_us); MEM(zelox_param_cap_t, illum_board_type);
    REC(zelox_param_roi_t);
    MEM(zelox_param_roi_t, ecol); MEM(zelox_param_roi_t, binning); MEM(zelox_param_roi_t, max_fsize);
    MEM(zelox_param_val_u_cinfo, ID); MEM(zelox_param_val_u_cinfo, timestamp);
    MEM(zelox_param_val_u_cinfo, fsize); MEM(zelox_param_val_u_cinfo, datasize);
    MEM(zelox_param_val_u_sync_delay, delay);
    MEM(zelox_param_val_u_sys_calib_coeff, offset); MEM(zelox_param_val_u_sys_calib_coeff, coeff);
    MEM(zelox_param_val_u_sys_calib_coeff, random_freq); MEM(zelox_param_val_u_sys_calib_coeff, valid);
    MEM(zelox_param_val_u_sys_calib_coeff, frm_format);
    MEM(zelox_param_val_u_calib_freq, freq);
    MEM(zelox_param_val_u_temp, ib_cal);
    MEM(zelox_param_val_u_cap_cfg, frames_per_trig);
    REC(zelox_ll_param_item_t);
    MEM(zelox_ll_param_item_t, len); MEM(zelox_ll_param_item_t, value);
    REC(zelox_cap_cfg_t);
    MEM(zelox_cap_cfg_t, on_frame_ready); MEM(zelox_cap_cfg_t, on_error);
    MEM(zelox_cap_cfg_t, en_save_manually); MEM(zelox_cap_cfg_t, en_save_replay);
    MEM(zelox_cap_cfg_t, en_save_dist_u16); MEM(zelox_cap_cfg_t, en_save_gray_u16);
    MEM(zelox_cap_cfg_t, fname_replay); MEM(zelox_cap_cfg_t, en_fdev_rewind);
    REC(zelox_frame_info_t);
    MEM(zelox_frame_info_t, frame_format); MEM(zelox_frame_info_t, frame_idx);
    MEM(zelox_frame_info_t, width); MEM(zelox_frame_info_t, height); MEM(zelox_frame_info_t, depth);
    MEM(zelox_frame_info_t, pixel_format); MEM(zelox_frame_info_t, priv_code);
    MEM(zelox_frame_info_t, temp0); MEM(zelox_frame_info_t, temp1); MEM(zelox_frame_info_t, rx_ts);
    MEM(zelox_frame_info_t, rx_us); MEM(zelox_frame_info_t, dist_is_z);
    MEM(zelox_frame_info_t, reserved); MEM(zelox_frame_info_t, meta_size);
    MEM(zelox_frame_info_t, meta_intg); MEM(zelox_frame_info_t, reserved2);
    REC(zelox_frame_t);
    MEM(zelox_frame_t, frame_data);
    REC(zelox_use_case_info_t);
    MEM(zelox_use_case_info_t, fps); MEM(zelox_use_case_info_t, freq_cnt);
    MEM(zelox_use_case_info_t, uid); MEM(zelox_use_case_info_t, unambiguous_range);
    MEM(zelox_use_case_info_t, mod_freqs); MEM(zelox_use_case_info_t, name);
    /* These three records get only their sizes; except for histeq_en, no member offsets are
       printed for them. */
    REC(zelox_filter_args_u);
    REC(zelox_lens_calib_cfg_t);
    REC(zelox_cmap_cfg_t);
    MEM(zelox_cmap_cfg_t, histeq_en);
    REC(zelox_param_t);
    MEM(zelox_param_t, ts); MEM(zelox_param_t, magic); MEM(zelox_param_t, sub_version);
    MEM(zelox_param_t, cksum); MEM(zelox_param_t, lens_name); MEM(zelox_param_t, cx);
    MEM(zelox_param_t, fy); MEM(zelox_param_t, dcoef); MEM(zelox_param_t, width);
    MEM(zelox_param_t, height); MEM(zelox_param_t, blk_ts); MEM(zelox_param_t, blk_cnt);
    MEM(zelox_param_t, blk_size); MEM(zelox_param_t, blk_cksum);
    REC(zelox_param_blk_hdr_t);
    MEM(zelox_param_blk_hdr_t, size);
    REC(zelox_param_blk_unit_hdr_t);
    MEM(zelox_param_blk_unit_hdr_t, freq); MEM(zelox_param_blk_unit_hdr_t, box_len);
    MEM(zelox_param_blk_unit_hdr_t, t_cal_ib); MEM(zelox_param_blk_unit_hdr_t, nref);
    MEM(zelox_param_blk_unit_hdr_t, size); MEM(zelox_param_blk_unit_hdr_t, width);
    MEM(zelox_param_blk_unit_hdr_t, scale);
    REC(zelox_param_file_t);
    MEM(zelox_param_file_t, hdr); MEM(zelox_param_file_t, blks); MEM(zelox_param_file_t, blk_ofs);
    MEM(zelox_param_file_t, opened);
    REC(zelox_param_len_bin_t);
    MEM(zelox_param_len_bin_t, blk_size); MEM(zelox_param_len_bin_t, cx);
    MEM(zelox_param_len_bin_t, dcoef); MEM(zelox_param_len_bin_t, width);
    MEM(zelox_param_len_bin_t, n_dcoef); MEM(zelox_param_len_bin_t, n_grad);
    MEM(zelox_param_len_bin_t, n_reflect);
    /* data does not go through MEM. Its size is written as the constant 0, and only its offset is
       measured by the compiler. */
    printf("zelox_param_len_bin_t.data %d 0\n", (int)offsetof(zelox_param_len_bin_t, data));
    REC(zelox_calib_pk_hdr_t);
    MEM(zelox_calib_pk_hdr_t, compressed); MEM(zelox_calib_pk_hdr_t, version);
    MEM(zelox_calib_pk_hdr_t, ts); MEM(zelox_calib_pk_hdr_t, fsize); MEM(zelox_calib_pk_hdr_t, dsize);
    /* main returns 0 on every path. The values are only printed here, never compared. */
    return 0;
}
