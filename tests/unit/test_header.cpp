// Layout of the public records: sizes and offsets the wire formats, the
// recordings and the Python module depend on.
#include "zelox.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

// Each use turns a layout drift into a build failure, and the stringized message names the struct
// and member whose offset moved.
#define OFS(T, m, v) static_assert(offsetof(T, m) == (v), #T "." #m)

static_assert(sizeof(zelox_dev_t) == 208);
OFS(zelox_dev_t, if_info, 8);
OFS(zelox_dev_t, product, 56);
OFS(zelox_dev_t, vendor, 88);
OFS(zelox_dev_t, serial, 120);
OFS(zelox_dev_t, dev_id, 152);
OFS(zelox_dev_t, version, 160);
OFS(zelox_dev_t, expath, 168);
OFS(zelox_dev_t, lock, 176);
OFS(zelox_dev_t, user_data0, 184);
OFS(zelox_dev_t, user_data1, 192);
OFS(zelox_dev_t, init_flag, 200);
OFS(zelox_dev_t, alloc_flag, 201);
OFS(zelox_dev_t, api_flag, 202);
static_assert(sizeof(zelox_dev_if_info_t) == 48);
OFS(zelox_dev_if_info_t, info, 8);
static_assert(sizeof(zelox_dev_ver_u) == 8);
static_assert(sizeof(zelox_dev_info_t) == 1000);
OFS(zelox_dev_info_t, id, 152);
OFS(zelox_dev_info_t, ver, 312);
OFS(zelox_dev_info_t, cap, 384);
OFS(zelox_dev_info_t, chip, 524);
OFS(zelox_dev_info_t, calib, 616);
OFS(zelox_dev_info_t, lens, 912);
static_assert(sizeof(zelox_len_param_t) == 84);
OFS(zelox_len_param_t, n_dcoef, 80);

// Parameter records are byte packed: the value union starts at offset 5, right after a one-byte
// length, with no alignment gap.
static_assert(sizeof(zelox_param_item_t) == 24);
OFS(zelox_param_item_t, param_val_len, 4);
OFS(zelox_param_item_t, param_val, 5);
static_assert(sizeof(zelox_param_val_u) == 18);
// Alignment 1 is what lets the union sit at the odd offset 5 inside zelox_param_item_t.
static_assert(alignof(zelox_param_val_u) == 1);
static_assert(sizeof(zelox_param_cap_t) == 12);
OFS(zelox_param_cap_t, illum_board_type, 10);
OFS(zelox_param_cap_t, sensor_board_type, 11);
static_assert(sizeof(zelox_param_roi_t) == 13);
OFS(zelox_param_roi_t, binning, 8);
OFS(zelox_param_roi_t, max_fsize, 9);
// The four cinfo fields start 4 bytes apart, at 2, 6, 10 and 14, so the last one ends at byte 18,
// the full union size.
OFS(zelox_param_val_u_cinfo, ID, 2);
OFS(zelox_param_val_u_cinfo, timestamp, 6);
OFS(zelox_param_val_u_cinfo, fsize, 10);
OFS(zelox_param_val_u_cinfo, datasize, 14);
OFS(zelox_param_val_u_sync_delay, delay, 1);
OFS(zelox_param_val_u_sys_calib_coeff, valid, 16);
OFS(zelox_param_val_u_sys_calib_coeff, frm_format, 17);
OFS(zelox_param_val_u_calib_freq, freq, 2);
OFS(zelox_param_val_u_temp, ib_cal, 8);
static_assert(sizeof(zelox_ll_param_item_t) == 20);
OFS(zelox_ll_param_item_t, value, 2);

static_assert(sizeof(zelox_cap_cfg_t) == 48);
OFS(zelox_cap_cfg_t, on_frame_ready, 8);
OFS(zelox_cap_cfg_t, on_error, 16);
OFS(zelox_cap_cfg_t, en_save_manually, 24);
OFS(zelox_cap_cfg_t, en_save_gray_u16, 27);
OFS(zelox_cap_cfg_t, fname_replay, 32);
OFS(zelox_cap_cfg_t, en_fdev_rewind, 40);

static_assert(sizeof(zelox_frame_info_t) == 100);
OFS(zelox_frame_info_t, frame_format, 4);
OFS(zelox_frame_info_t, frame_idx, 6);
OFS(zelox_frame_info_t, width, 8);
OFS(zelox_frame_info_t, height, 12);
OFS(zelox_frame_info_t, depth, 16);
OFS(zelox_frame_info_t, pixel_format, 17);
OFS(zelox_frame_info_t, priv_code, 18);
OFS(zelox_frame_info_t, temp0, 20);
OFS(zelox_frame_info_t, temp1, 22);
OFS(zelox_frame_info_t, rx_ts, 24);
OFS(zelox_frame_info_t, rx_us, 28);
OFS(zelox_frame_info_t, dist_is_z, 32);
OFS(zelox_frame_info_t, reserved, 33);
OFS(zelox_frame_info_t, meta_size, 36);
OFS(zelox_frame_info_t, meta_intg, 40);
OFS(zelox_frame_info_t, reserved2, 44);
static_assert(sizeof(zelox_frame_t) == 112);
OFS(zelox_frame_t, frame_data, 104);

static_assert(sizeof(zelox_use_case_info_t) == 40);
OFS(zelox_use_case_info_t, uid, 4);
OFS(zelox_use_case_info_t, unambiguous_range, 8);
OFS(zelox_use_case_info_t, mod_freqs, 12);
OFS(zelox_use_case_info_t, name, 32);
static_assert(sizeof(zelox_filter_args_u) == 4);
static_assert(sizeof(zelox_lens_calib_cfg_t) == 3);

// Enum counts and chosen values are pinned because stored data refers to them by number.
static_assert(ZELOX_FILTER_CNT == 3);
static_assert(ZELOX_FILTER_ID_MEDIAN == ZELOX_FILTER_ID_DEPTH_FILTER);
static_assert(ZELOX_CMAP_PRISM == 63 && ZELOX_CMAP_COUNT == 64);
static_assert(ZELOX_CMAP_GRAY == 35 && ZELOX_CMAP_VIRIDIS == 7);
static_assert(FRAME_FMT_AB_DCSx4_RAW == 37 && FRAME_FMT_CNT == 38);
// Both enums must be 4 bytes wide so they fill 4-byte fields in the packed records.
static_assert(sizeof(zelox_dev_param_e) == 4 && sizeof(zelox_cmap_palette_e) == 4);

TEST(Header, CinfoBytesMatchWireOrder) {
    // The 18 value bytes equal the camera's reply one to one.
    const uint8_t wire[18] = {1,    2,    0x11, 0x22, 0x33, 0x44, 0xA1, 0xA2, 0xA3,
                              0xA4, 0x10, 0,    0,    0,    0xEF, 0xBE, 0xAD, 0xDE};
    zelox_param_val_u v;
    // The union is filled by a raw copy, as a reply would be, so any padding would shift the
    // fields away from the expected bytes.
    memcpy(&v, wire, sizeof(wire));
    EXPECT_EQ(v.cinfo.valid, 1);
    EXPECT_EQ(v.cinfo.flag, 2);
    // Bytes 2 to 5 read 11 22 33 44, so 0x44332211 is the expected value only on a little-endian
    // host.
    EXPECT_EQ(v.cinfo.ID, 0x44332211u);
    EXPECT_EQ(v.cinfo.timestamp, 0xA4A3A2A1u);
    // Bytes 10 to 13 are 10 00 00 00, giving 0x10.
    EXPECT_EQ(v.cinfo.fsize, 0x10u);
    EXPECT_EQ(v.cinfo.datasize, 0xDEADBEEFu);
}

TEST(Header, FrameInfoRoundTripsAsBytes) {
    zelox_frame_info_t a;
    // Zeroing first makes any padding bytes equal, so the memcmp below compares only the set
    // values.
    memset(&a, 0, sizeof(a));
    a.frame_size = 614400;
    a.frame_format = 171;
    // 65535 fills the two bytes at offsets 6 and 7 (frame_idx starts at 6 and width at 8), so both
    // bytes become 0xFF.
    a.frame_idx = 65535;
    a.width = 640;
    a.height = 480;
    a.temp0 = -123;
    a.meta_intg = 777;
    // 100 matches the size asserted above, so the buffer holds the whole record.
    uint8_t bytes[100];
    memcpy(bytes, &a, sizeof(bytes));
    // On a little-endian host the low byte of frame_format lands at offset 4.
    EXPECT_EQ(bytes[4], 171);
    EXPECT_EQ(bytes[6], 0xFF);
    EXPECT_EQ(bytes[7], 0xFF);
    zelox_frame_info_t b;
    memcpy(&b, bytes, sizeof(b));
    // Copying to bytes and back must leave every byte unchanged, including the signed temp0 and
    // meta_intg.
    EXPECT_EQ(0, memcmp(&a, &b, sizeof(a)));
}
