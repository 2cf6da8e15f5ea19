// What the header's comments promise for NULL, closed handles and bad
// arguments (logging, stream framing, transport front, library state,
// devices, control and capture), one row per claim: the expected value is
// read from the comment, not from the code.
#include "file_ll.h"
#include "replay_rec.h"
#include "zq_fake.h"
#include "zq_ids.h"
#include "zq_test_util.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Claim {
    const char *what;
    std::function<long long()> call;
    long long expected;
};

long long ptr(const void *p) { return p ? 1 : 0; }

void check(const std::vector<Claim> &table) {
    for (const Claim &c : table) EXPECT_EQ(c.call(), c.expected) << c.what;
}

constexpr long long kNull = 0;

} // namespace

TEST(HeaderClaims, LoggingStreamAndTransportFront) {
    zq_log_t log;
    memset(&log, 0, sizeof(log));
    // A record on the stack that never went through zq_log_init: inited 0, every other byte left as it was.
    zq_log_t stale;
    memset(&stale, 0xA5, sizeof(stale));
    stale.inited = 0;
    const auto all_zero = [](const zq_log_t &r) {
        const auto *b = reinterpret_cast<const unsigned char *>(&r);
        return std::all_of(b, b + sizeof(r), [](unsigned char c) { return c == 0; }) ? 1 : 0;
    };
    zq_stream_state_t st;
    memset(&st, 0xA5, sizeof(st));
    const zq_stream_state_t before = st;
    zq_frame_hdr_t fh;
    memset(&fh, 0, sizeof(fh));
    uint8_t hdr[ZQ_STREAM_HDR_SIZE];
    uint8_t buf[64] = {0};
    zq_ostream_t *os = zq_ostream_create();
    zq_ostream_t *os_ck = zq_ostream_create();
    const zq_ostream_cfg_t ck{1};
    zq_ostream_set_cfg(os_ck, &ck);
    zelox_ll_dev_t unopened; // no backend claimed it
    memset(&unopened, 0, sizeof(unopened));
    uint32_t regs[2] = {0, 0};
    zelox_ll_param_item_t item;
    memset(&item, 0, sizeof(item));

    const std::vector<Claim> table = {
        {"zq_log_cfg: another sink number", [&] { return zq_log_cfg(&log, 3, 1, 0); }, 0},
        {"zq_log_cfg: file sink without a file", [&] { return zq_log_cfg(&log, 1, 1, 0); }, 0},
        {"zq_log_cfg: console sink", [&] { return zq_log_cfg(&log, 0, 7, 0); }, 1},
        {"zq_log_uninit: a record whose inited is 0 is only cleared, nothing it points to closed or freed",
         [&] {
             zq_log_uninit(&stale);
             return all_zero(stale);
         },
         1},
        {"zq_stream_feed_input: NULL assembler", [&] { return zq_stream_feed_input(nullptr, buf, 8); }, 0},
        {"zq_stream_fetch_frames: NULL assembler",
         [&] { return zq_stream_fetch_frames(nullptr, buf, 64, 1, nullptr, 0); }, 0},
        {"zq_stream_get_state: NULL assembler gives state",
         [&] { return zq_stream_get_state(nullptr, &st) == &st ? 1 : 0; }, 1},
        {"zq_stream_get_state: state not filled", [&] { return memcmp(&st, &before, sizeof(st)) == 0 ? 1 : 0; }, 1},
        {"zq_stream_hash16: NULL data gives seed", [&] { return zq_stream_hash16(nullptr, 5, 0x1234); }, 0x1234},
        {"zq_stream_hash16: len 0 gives seed", [&] { return zq_stream_hash16(buf, 0, 0x4321); }, 0x4321},
        {"zq_ostream_mkhdr: NULL writer", [&] { return zq_ostream_mkhdr(nullptr, hdr, &fh, buf, 8, 0); }, -1},
        {"zq_ostream_mkhdr: NULL hdr", [&] { return zq_ostream_mkhdr(os, nullptr, &fh, buf, 8, 0); }, -1},
        {"zq_ostream_mkhdr: NULL frame", [&] { return zq_ostream_mkhdr(os, hdr, nullptr, buf, 8, 0); }, -1},
        {"zq_ostream_mkhdr: negative len", [&] { return zq_ostream_mkhdr(os, hdr, &fh, buf, -1, 0); }, -1},
        {"zq_ostream_mkhdr: NULL payload, checksum off", [&] { return zq_ostream_mkhdr(os, hdr, &fh, nullptr, 8, 0); },
         8},
        {"zq_ostream_mkhdr: NULL payload, checksum on, len 4",
         [&] { return zq_ostream_mkhdr(os_ck, hdr, &fh, nullptr, 4, 0); }, -1},
        {"zelox_ll_dev_open: NULL", [&] { return ptr(zelox_ll_dev_open(nullptr)); }, kNull},
        {"zelox_ll_dev_open_by_fd: NULL", [&] { return ptr(zelox_ll_dev_open_by_fd(nullptr, 3)); }, kNull},
        {"zelox_ll_dev_list: NULL list", [&] { return zelox_ll_dev_list(nullptr, 4); }, 0},
        {"zelox_ll_dev_list: capacity 0", [&] { return zelox_ll_dev_list(&unopened, 0); }, 0},
    };
    check(table);

    // Every forwarding call answers a NULL record and a record no backend
    // opened alike.
    for (zelox_ll_dev_t *ll : {static_cast<zelox_ll_dev_t *>(nullptr), &unopened}) {
        const std::vector<Claim> fwd = {
            {"zelox_ll_exe_cmd", [&] { return zelox_ll_exe_cmd(ll, 1, 0xC0, 0, buf, 4, 100); }, 0},
            {"zelox_ll_tx_data", [&] { return zelox_ll_tx_data(ll, buf, 4); }, 0},
            {"zelox_ll_cap_start", [&] { return zelox_ll_cap_start(ll, 0, nullptr, nullptr); }, 0},
            {"zelox_ll_cap_stop", [&] { return zelox_ll_cap_stop(ll); }, 0},
            {"zelox_ll_cap_seek", [&] { return zelox_ll_cap_seek(ll, 0, ZQ_SEEK_SET); }, -1},
            {"zelox_ll_dev_reset", [&] { return zelox_ll_dev_reset(ll, DEV_RST_CAM0); }, 0},
            {"zelox_ll_reg_write", [&] { return zelox_ll_reg_write(ll, DEV_REG_CAM0, 0, regs, 2); }, 0},
            {"zelox_ll_reg_read", [&] { return zelox_ll_reg_read(ll, DEV_REG_CAM0, 0, regs, 2); }, 0},
            {"zelox_ll_param_set", [&] { return zelox_ll_param_set(ll, &item, 1); }, 0},
            {"zelox_ll_param_get", [&] { return zelox_ll_param_get(ll, &item, 1); }, 0},
            {"zelox_ll_firmware_upgrade", [&] { return zelox_ll_firmware_upgrade(ll, 0, 1, nullptr); }, 0},
        };
        check(fwd);
        zelox_ll_cap_abort(ll); // nothing happens
        zelox_ll_cap_wait(ll, 10);
        zelox_ll_dev_close(ll);
    }
    zq_ostream_destroy(os);
    zq_ostream_destroy(os_ck);
}

TEST(HeaderClaims, StreamCreateWithoutConfigKeepsTen) {
    zq_stream_t *s = zq_stream_create(nullptr);
    ASSERT_NE(s, nullptr);
    zq_stream_cfg_t cfg{0};
    zq_stream_get_cfg(s, &cfg);
    EXPECT_EQ(cfg.max_ready, 10u);
    zq_stream_destroy(s);
    zq_stream_destroy(nullptr);
}

// zq_stream_fetch_frames: the header is the first frame's whether the frames
// are taken or peeked at, copied or not, except for a peek without a
// destination, which only counts and leaves the header as it was.
TEST(HeaderClaims, StreamFetchWritesTheHeaderOfTheFirstFrame) {
    zq_stream_t *s = zq_stream_create(nullptr);
    zq_ostream_t *os = zq_ostream_create();
    ASSERT_NE(s, nullptr);
    ASSERT_NE(os, nullptr);
    std::vector<uint8_t> bytes;
    for (uint16_t idx : {41, 42}) {
        zq_frame_hdr_t f;
        memset(&f, 0, sizeof(f));
        f.frame_size = 8;
        f.frame_idx = idx;
        const uint8_t payload[8] = {1, 2, 3, 4, 5, 6, 7, static_cast<uint8_t>(idx)};
        uint8_t seg[ZQ_STREAM_HDR_SIZE];
        ASSERT_EQ(zq_ostream_mkhdr(os, seg, &f, payload, 8, 0), 8);
        bytes.insert(bytes.end(), seg, seg + sizeof(seg));
        bytes.insert(bytes.end(), payload, payload + sizeof(payload));
    }
    ASSERT_TRUE(zq_stream_feed_input(s, bytes.data(), static_cast<int>(bytes.size())));
    uint8_t dst[16];
    zq_frame_hdr_t hdr;
    const auto fetch = [&](void *d, uint32_t max, uint8_t peek) {
        memset(&hdr, 0xA5, sizeof(hdr));
        return zq_stream_fetch_frames(s, d, d ? 16 : 0, max, &hdr, peek);
    };
    const auto untouched = [&] {
        zq_frame_hdr_t a5;
        memset(&a5, 0xA5, sizeof(a5));
        return memcmp(&hdr, &a5, sizeof(hdr)) == 0 ? 1 : 0;
    };
    const std::vector<Claim> table = {
        {"peek, NULL dst: counts", [&] { return fetch(nullptr, 5, 1); }, 2},
        {"peek, NULL dst: hdr not written", [&] { return untouched(); }, 1},
        {"peek, dst: both frames", [&] { return fetch(dst, 5, 1); }, 2},
        {"peek, dst: first frame's hdr", [&] { return hdr.frame_idx; }, 41},
        {"take one, NULL dst", [&] { return fetch(nullptr, 1, 0); }, 1},
        {"take, NULL dst: its hdr", [&] { return hdr.frame_idx; }, 41},
        {"take, dst", [&] { return fetch(dst, 5, 0); }, 1},
        {"take, dst: its hdr", [&] { return hdr.frame_idx; }, 42},
        {"take, dst: its bytes", [&] { return dst[7]; }, 42},
        {"none ready: 0", [&] { return fetch(dst, 5, 0); }, 0},
        {"none ready: hdr not written", [&] { return untouched(); }, 1},
    };
    check(table);
    zq_ostream_destroy(os);
    zq_stream_destroy(s);
}

TEST(HeaderClaims, LibraryStateWithoutADevice) {
    zelox_dev_t listed[2];
    zelox_dev_t two_fields;
    memset(&two_fields, 0, sizeof(two_fields));
    snprintf(two_fields.product, sizeof(two_fields.product), "ZELOX-ZQT41");
    zelox_dev_t no_info; // init_flag 0
    memset(&no_info, 0, sizeof(no_info));
    no_info.if_info.type = DEV_IF_USB;
    zelox_dev_t odd_type;
    memset(&odd_type, 0, sizeof(odd_type));
    odd_type.init_flag = 1;
    odd_type.if_info.type = DEV_IF_NONE;
    zelox_dev_t usb;
    memset(&usb, 0, sizeof(usb));
    usb.init_flag = 1;
    usb.if_info.type = DEV_IF_USB;
    usb.if_info.info.usb.usb_bus_num = 1;
    usb.if_info.info.usb.usb_port_num = 2;
    usb.if_info.info.usb.usb_dev_addr = 3;
    char text[32];

    const std::vector<Claim> table = {
        {"zelox_path_set: NULL", [&] { return zelox_path_set(nullptr); }, -1},
        {"zelox_dev_list: NULL array", [&] { return zelox_dev_list(nullptr, 2); }, 0},
        {"zelox_dev_list: capacity 0", [&] { return zelox_dev_list(listed, 0); }, 0},
        {"zelox_dev_open_by_uri: NULL", [&] { return ptr(zelox_dev_open_by_uri(nullptr)); }, kNull},
        {"zelox_dev_open_by_uri: malformed", [&] { return ptr(zelox_dev_open_by_uri("usb://1")); }, kNull},
        {"zelox_dev_open_by_fd", [&] { return ptr(zelox_dev_open_by_fd(3)); }, kNull},
        {"zelox_drv_find: NULL", [&] { return ptr(zelox_drv_find(nullptr)); }, kNull},
        {"zelox_drv_find: two fields", [&] { return ptr(zelox_drv_find(&two_fields)); }, kNull},
        {"zelox_dev_get_uri: NULL handle", [&] { return ptr(zelox_dev_get_uri(nullptr, text, 32)); }, kNull},
        {"zelox_dev_get_uri: NULL buf", [&] { return ptr(zelox_dev_get_uri(&usb, nullptr, 32)); }, kNull},
        {"zelox_dev_get_uri: len 0", [&] { return ptr(zelox_dev_get_uri(&usb, text, 0)); }, kNull},
        {"zelox_dev_get_uri: init_flag 0", [&] { return ptr(zelox_dev_get_uri(&no_info, text, 32)); }, kNull},
        {"zelox_dev_get_uri: unknown type", [&] { return ptr(zelox_dev_get_uri(&odd_type, text, 32)); }, kNull},
        {"zelox_dev_get_uri: cut to len - 1",
         [&] { return zelox_dev_get_uri(&usb, text, 8) == text ? static_cast<long long>(strlen(text)) : -1; }, 7},
    };
    check(table);
    EXPECT_STREQ(text, "usb://0");
}

// A prefix is a directory path whatever its end; only the last level's
// failure is reported.
TEST(HeaderClaims, PathSetMakesTheLastLevelADirectory) {
    const fs::path d = fs::temp_directory_path() / ("zq_claims_path_" + std::to_string(getpid()));
    fs::remove_all(d);
    fs::create_directories(d);
    EXPECT_EQ(zelox_path_set((d / "cams/cam_").c_str()), 0);
    EXPECT_TRUE(fs::is_directory(d / "cams/cam_"));
    {
        FILE *f = fopen((d / "plain").c_str(), "w");
        ASSERT_NE(f, nullptr);
        fclose(f);
    }
    EXPECT_EQ(zelox_path_set((d / "plain/sub/").c_str()), -1); // "plain" is a file
    EXPECT_EQ(zelox_path_set(""), 0);
    fs::remove_all(d);
}

// Every call on a device answers NULL and a closed handle as its comment
// says; the void ones do nothing.
TEST(HeaderClaims, NullAndClosedHandles) {
    zelox_dev_t closed;
    memset(&closed, 0, sizeof(closed));
    for (zelox_dev_t *dev : {static_cast<zelox_dev_t *>(nullptr), &closed}) {
        uint32_t regs[2] = {0, 0};
        zelox_param_item_t item;
        memset(&item, 0, sizeof(item));
        zelox_len_param_t lens;
        memset(&lens, 0, sizeof(lens));
        zelox_use_case_info_t uc[2];
        zelox_cap_cfg_t cfg;
        memset(&cfg, 0, sizeof(cfg));
        cfg.cache_frames_cnt = 4;
        zelox_dev_info_t info;
        uint8_t raw[64] = {0};
        char text[64];
        zelox_frame_t frame;
        const std::vector<Claim> table = {
            {"zelox_dev_get_info", [&] { return ptr(zelox_dev_get_info(dev, &info)); }, kNull},
            {"zq_priv_get_param_absolute_name", [&] { return ptr(zq_priv_get_param_absolute_name(dev, text, 64)); },
             kNull},
            {"zq_priv_get_fps", [&] { return zq_priv_get_fps(dev); }, 0},
            {"zq_priv_get_param_id", [&] { return zq_priv_get_param_id(dev); }, 0},
            {"zq_priv_get_fmt", [&] { return zq_priv_get_fmt(dev); }, 0},
            {"zq_priv_get_len_calib_handle", [&] { return ptr(zq_priv_get_len_calib_handle(dev)); }, kNull},
            {"zelox_dev_reset", [&] { return zelox_dev_reset(dev, DEV_RST_CAM0); }, 0},
            {"zelox_reg_batch_write", [&] { return zelox_reg_batch_write(dev, DEV_REG_CAM0, 0, regs, 2); }, 0},
            {"zelox_reg_batch_read", [&] { return zelox_reg_batch_read(dev, DEV_REG_CAM0, 0, regs, 2); }, 0},
            {"zelox_param_batch_set", [&] { return zelox_param_batch_set(dev, &item, 1); }, 0},
            {"zelox_param_batch_get", [&] { return zelox_param_batch_get(dev, &item, 1); }, 0},
            {"zelox_lens_param_filename", [&] { return ptr(zelox_lens_param_filename(dev, text, 64, true, true)); },
             kNull},
            {"zelox_lens_param_get", [&] { return zelox_lens_param_get(dev, &lens, 0); }, 0},
            {"zelox_lens_param_set", [&] { return zelox_lens_param_set(dev, &lens); }, 0},
            {"zelox_lens_calib_config_get", [&] { return ptr(zelox_lens_calib_config_get(dev)); }, kNull},
            {"zelox_filter_enable", [&] { return zelox_filter_enable(dev, ZELOX_FILTER_ID_AMP, nullptr, 0); }, -1},
            {"zelox_filter_disable", [&] { return zelox_filter_disable(dev, ZELOX_FILTER_ID_AMP); }, -1},
            {"zelox_use_case_list", [&] { return zelox_use_case_list(dev, uc, 2); }, -1},
            {"zelox_get_cur_use_case", [&] { return zelox_get_cur_use_case(dev, uc); }, -1},
            {"zelox_use_case_set_uid", [&] { return zelox_use_case_set_uid(dev, 0); }, -1},
            {"zelox_cap_config_set", [&] { return zelox_cap_config_set(dev, &cfg); }, 0},
            {"zelox_cap_is_ongoing", [&] { return zelox_cap_is_ongoing(dev); }, 0},
            {"zelox_cap_start", [&] { return zelox_cap_start(dev); }, 0},
            {"zelox_cap_stop", [&] { return zelox_cap_stop(dev); }, 0},
            {"zelox_cap_get_frames", [&] { return zelox_cap_get_frames(dev, 1, raw, 64, &frame); }, -1},
            {"zelox_cap_get_frame", [&] { return zelox_cap_get_frame(dev, raw, 64, &frame); }, -1},
            {"zelox_cap_snapshot", [&] { return zelox_cap_snapshot(dev, raw, 64, &frame); }, 0},
            {"zelox_cap_seek_frame", [&] { return zelox_cap_seek_frame(dev, 0, ZQ_SEEK_SET); }, -1},
            {"zelox_cap_save_frame", [&] { return zelox_cap_save_frame(dev, raw, 64, nullptr); }, -22},
        };
        check(table);
        zelox_lens_calib_config_set(dev, nullptr);
        zelox_lens_calib_cfg_t lc{1, 1, 0};
        zelox_lens_calib_config_set(dev, &lc);
        memset(&cfg, 0x5A, sizeof(cfg));
        const zelox_cap_cfg_t untouched = cfg;
        zelox_cap_config_get(dev, &cfg);
        EXPECT_EQ(memcmp(&cfg, &untouched, sizeof(cfg)), 0);
        zelox_cap_set_callback_on_frame_ready(dev, nullptr);
        zelox_cap_set_callback_on_error(dev, nullptr);
        zelox_dev_close(dev);
    }
}

// Bad arguments on an open device (the fake transport and driver).
TEST(HeaderClaims, BadArgumentsOnAnOpenDevice) {
    fake::Env env;
    zelox_dev_t d;
    memset(&d, 0, sizeof(d));
    d.init_flag = 1;
    d.if_info.type = DEV_IF_USB;
    ASSERT_EQ(zelox_dev_open(&d), &d);
    zelox_dev_t *dev = &d;

    static uint32_t regs[0x10000];
    zelox_param_item_t long_item;
    memset(&long_item, 0, sizeof(long_item));
    long_item.param_id = PARAM_FRAME_RATE;
    long_item.param_val_len = 19;
    zelox_use_case_info_t uc[2];
    char text[64];
    uint8_t raw[64] = {0};
    zelox_frame_info_t fi;
    memset(&fi, 0, sizeof(fi));
    fi.frame_size = 32;

    const std::vector<Claim> table = {
        {"zelox_dev_reset: target below 0", [&] { return zelox_dev_reset(dev, static_cast<zelox_dev_rst_e>(-1)); }, 0},
        {"zelox_dev_reset: target above DEV_RST_MCU", [&] { return zelox_dev_reset(dev, DEV_RST_CNT); }, 0},
        {"zelox_reg_batch_write: 65536 registers",
         [&] { return zelox_reg_batch_write(dev, DEV_REG_CAM0, 0, regs, 0x10000); }, 0},
        {"zelox_reg_batch_read: 65536 registers",
         [&] { return zelox_reg_batch_read(dev, DEV_REG_CAM0, 0, regs, 0x10000); }, 0},
        {"zelox_reg_batch_write: NULL vals", [&] { return zelox_reg_batch_write(dev, DEV_REG_CAM0, 0, nullptr, 1); },
         0},
        {"zelox_param_batch_set: value length 19", [&] { return zelox_param_batch_set(dev, &long_item, 1); }, 0},
        {"zelox_param_batch_get: value length 19", [&] { return zelox_param_batch_get(dev, &long_item, 1); }, 0},
        {"zelox_param_batch_set: NULL items", [&] { return zelox_param_batch_set(dev, nullptr, 1); }, 0},
        {"zelox_param_batch_set: cnt below 0", [&] { return zelox_param_batch_set(dev, &long_item, -1); }, 0},
        {"zelox_param_batch_get: cnt below 0", [&] { return zelox_param_batch_get(dev, &long_item, -1); }, 0},
        {"zelox_lens_param_filename: NULL buf",
         [&] { return ptr(zelox_lens_param_filename(dev, nullptr, 64, true, true)); }, kNull},
        {"zelox_lens_param_filename: len 0", [&] { return ptr(zelox_lens_param_filename(dev, text, 0, true, true)); },
         kNull},
        {"zelox_lens_param_filename: open", [&] { return ptr(zelox_lens_param_filename(dev, text, 64, true, true)); },
         1},
        {"zelox_lens_param_get: NULL lens", [&] { return zelox_lens_param_get(dev, nullptr, 0); }, 0},
        {"zelox_lens_param_set: NULL lens", [&] { return zelox_lens_param_set(dev, nullptr); }, 0},
        {"zelox_use_case_list: NULL list", [&] { return zelox_use_case_list(dev, nullptr, 2); }, -1},
        {"zelox_use_case_list: max 0", [&] { return zelox_use_case_list(dev, uc, 0); }, -1},
        {"zelox_use_case_list: max below 0", [&] { return zelox_use_case_list(dev, uc, -3); }, -1},
        {"zelox_get_cur_use_case: NULL info", [&] { return zelox_get_cur_use_case(dev, nullptr); }, -1},
        {"zelox_cap_config_set: NULL cfg", [&] { return zelox_cap_config_set(dev, nullptr); }, 0},
        {"zelox_cap_get_frames: n 0", [&] { return zelox_cap_get_frames(dev, 0, raw, 64, nullptr); }, -1},
        {"zelox_cap_seek_frame: not a recording", [&] { return zelox_cap_seek_frame(dev, 0, ZQ_SEEK_SET); }, -1},
        {"zq_priv_get_param_absolute_name: NULL buf",
         [&] { return ptr(zq_priv_get_param_absolute_name(dev, nullptr, 64)); }, kNull},
        {"zq_priv_get_param_absolute_name: len 0", [&] { return ptr(zq_priv_get_param_absolute_name(dev, text, 0)); },
         kNull},
        {"zelox_cap_save_frame: NULL data", [&] { return zelox_cap_save_frame(dev, nullptr, 32, nullptr); }, -22},
        {"zelox_cap_save_frame: len 0", [&] { return zelox_cap_save_frame(dev, raw, 0, nullptr); }, -22},
        {"zelox_cap_save_frame: len not the frame size", [&] { return zelox_cap_save_frame(dev, raw, 16, &fi); }, -22},
        {"zelox_cap_save_frame: above 8 MiB",
         [&] { return zelox_cap_save_frame(dev, raw, 8u * 1024u * 1024u + 1u, nullptr); }, -22},
        {"zelox_cap_save_frame: NULL info accepted, no recording",
         [&] { return zelox_cap_save_frame(dev, raw, 32, nullptr); }, -9},
    };
    check(table);
    zelox_dev_close(dev);
}

// zelox_use_case_list() counts 0 for the drivers that have no use cases (TI,
// EPC); those drivers have no use case in force and none can be selected.
TEST(HeaderClaims, DriversWithoutUseCases) {
    const struct {
        const char *product, *driver;
    } cams[] = {{"ZELOX-" ZQ_MODEL_ROW0 "-A", "TI OP8241 chip"}, {"ZELOX-" ZQ_MODEL_ROW1 "-A", "EPC chip driver"}};
    for (const auto &cam : cams) {
        SCOPED_TRACE(cam.product);
        fake::Env env;
        zqtest::TmpDir dir("zq_claims_uc");
        zelox_path_set((dir.path().string() + "/").c_str()); // where a driver looks for calibration files
        fake::set_identity("ZELOX", cam.product, 1, 2, 3, 0x12, 0x0304, 0x0506);
        zq_dev_test_set_drv_lookup(nullptr); // the library's own drivers
        zelox_dev_t d;
        memset(&d, 0, sizeof(d));
        ASSERT_EQ(zelox_dev_open(&d), &d);
        zelox_dev_info_t info;
        ASSERT_EQ(zelox_dev_get_info(&d, &info), &info);
        EXPECT_EQ(strncmp(info.chip.name, cam.driver, strlen(cam.driver)), 0) << info.chip.name;
        const size_t sets = fake::cam().param_sets.size();
        zelox_use_case_info_t uc[4];
        const std::vector<Claim> table = {
            {"zelox_use_case_list: none", [&] { return zelox_use_case_list(&d, uc, 4); }, 0},
            {"zelox_get_cur_use_case: -1", [&] { return zelox_get_cur_use_case(&d, uc); }, -1},
            {"zelox_use_case_set_uid: -1", [&] { return zelox_use_case_set_uid(&d, 0); }, -1},
            {"zelox_use_case_set_uid: nothing sent", [&] { return fake::cam().param_sets.size() - sets; }, 0},
        };
        check(table);
        zelox_dev_close(&d);
        zelox_path_set("");
    }
}

// A capture that ended by itself (here by a failed transfer) is not stopped:
// after its stored error every fetch answers 0 at once (the deadline is a
// minute, so a fetch that waited would hold the test up) until
// zelox_cap_stop(), then -2. A fetch on an open device that delivers no frame
// zeroes the caller's frame record; zelox_cap_get_frame() leaves it as it was.
TEST(HeaderClaims, CaptureEndedByItself) {
    fake::Env env;
    const zq_core_timing_t minute = {2, 10, 0, 60000, 0, 60000};
    zq_core_test_set_timing(&minute);
    zelox_dev_t *dev = zelox_dev_open_by_uri("usb://1:2");
    ASSERT_NE(dev, nullptr);
    zelox_cap_cfg_t cfg;
    memset(&cfg, 0, sizeof(cfg));
    cfg.cache_frames_cnt = 4;
    ASSERT_TRUE(zelox_cap_config_set(dev, &cfg));
    ASSERT_TRUE(zelox_cap_start(dev));
    fake::cam().emit(ZELOX_ERR_CAP_UNKNOWN);
    uint8_t buf[64];
    zelox_frame_t frame;
    const auto marked = [&] {
        memset(&frame, 0xA5, sizeof(frame));
        return &frame;
    };
    const std::vector<Claim> table = {
        {"zelox_cap_is_ongoing: false", [&] { return zelox_cap_is_ongoing(dev); }, 0},
        {"zelox_cap_get_frames: the stored error", [&] { return zelox_cap_get_frames(dev, 1, buf, 64, marked()); },
         ZELOX_ERR_CAP_UNKNOWN},
        {"zelox_cap_get_frames: then 0", [&] { return zelox_cap_get_frames(dev, 1, buf, 64, marked()); }, 0},
        {"zelox_cap_get_frames: record zeroed", [&] { return frame.frame_info.width; }, 0},
        {"zelox_cap_get_frames: frame_data NULL", [&] { return ptr(frame.frame_data); }, kNull},
        {"zelox_cap_get_frames: 0 again", [&] { return zelox_cap_get_frames(dev, 4, buf, 64, nullptr); }, 0},
        {"zelox_cap_get_frame: 0", [&] { return zelox_cap_get_frame(dev, buf, 64, marked()); }, 0},
        {"zelox_cap_get_frame: record as it was", [&] { return frame.frame_info.width; }, 0xA5A5A5A5},
        {"zelox_cap_snapshot: false", [&] { return zelox_cap_snapshot(dev, buf, 64, nullptr); }, 0},
        {"zelox_cap_stop", [&] { return zelox_cap_stop(dev); }, 1},
        {"zelox_cap_get_frames after the stop", [&] { return zelox_cap_get_frames(dev, 1, buf, 64, nullptr); },
         ZELOX_ERR_CAP_WRONG_STATE},
    };
    check(table);
    zelox_dev_close(dev);
}

namespace {

int g_saved_in_callback = 1;

void save_in_callback(zelox_dev_t *dev, zelox_frame_t *f) {
    g_saved_in_callback = zelox_cap_save_frame(dev, static_cast<const uint8_t *>(f->frame_data),
                                               f->frame_info.frame_size, &f->frame_info);
}

// Pushes one frame of `size` bytes as the camera's transfer.
void push_frame(uint16_t idx, uint32_t size) {
    const std::vector<uint8_t> b = fake::frame_bytes(idx, size, 0xC0DE0000u + idx);
    fake::cam().emit(0, b.data(), static_cast<uint32_t>(b.size()));
}

} // namespace

// Manual recording: the raw stream exists once the first fetch of the
// capture has delivered its batch; a save before, from the frame-ready
// callback of that fetch too, answers -9.
TEST(HeaderClaims, ManualSaveAfterTheFirstBatch) {
    fake::Env env;
    zqtest::TmpDir dir("zq_claims_save");
    const std::string path = (dir / "manual.oni").string();
    zelox_dev_t *dev = zelox_dev_open_by_uri("usb://1:2");
    ASSERT_NE(dev, nullptr);
    zelox_cap_cfg_t cfg;
    memset(&cfg, 0, sizeof(cfg));
    cfg.cache_frames_cnt = 4;
    cfg.on_frame_ready = save_in_callback;
    cfg.fname_replay = const_cast<char *>(path.c_str());
    cfg.en_save_replay = 1;
    cfg.en_save_manually = 1;
    ASSERT_TRUE(zelox_cap_config_set(dev, &cfg));
    ASSERT_TRUE(zelox_cap_start(dev));
    constexpr uint32_t kSize = 4096;
    std::vector<uint8_t> buf(kSize);
    zelox_frame_t frame;
    const auto fetch = [&](uint16_t idx) {
        g_saved_in_callback = 1;
        push_frame(idx, kSize);
        return zelox_cap_get_frames(dev, 1, buf.data(), kSize, &frame);
    };
    const std::vector<Claim> table = {
        {"before any fetch", [&] { return zelox_cap_save_frame(dev, buf.data(), kSize, nullptr); }, -9},
        {"the first fetch", [&] { return fetch(1); }, 1},
        {"from the first fetch's frame-ready callback", [&] { return g_saved_in_callback; }, -9},
        {"after the first fetch", [&] { return zelox_cap_save_frame(dev, buf.data(), kSize, &frame.frame_info); }, 0},
        {"the second fetch", [&] { return fetch(2); }, 1},
        {"from the second fetch's frame-ready callback", [&] { return g_saved_in_callback; }, 0},
    };
    check(table);
    zelox_dev_close(dev);
}

// A frame-ready callback that closes its own device ends the fetch:
// zelox_cap_get_frames() answers -2 although its frame was delivered,
// zelox_cap_get_frame() the frame it delivered.
TEST(HeaderClaims, CallbackClosingItsOwnDevice) {
    fake::Env env;
    const auto fetch_closing = [](bool one) -> long long {
        zelox_dev_t *dev = zelox_dev_open_by_uri("usb://1:2"); // the library's handle, freed by the close
        if (!dev) return -100;
        zelox_cap_cfg_t cfg;
        memset(&cfg, 0, sizeof(cfg));
        cfg.cache_frames_cnt = 4;
        cfg.on_frame_ready = [](zelox_dev_t *d, zelox_frame_t *) { zelox_dev_close(d); };
        if (!zelox_cap_config_set(dev, &cfg) || !zelox_cap_start(dev)) return -100;
        push_frame(1, 4096);
        std::vector<uint8_t> buf(4096);
        return one ? zelox_cap_get_frame(dev, buf.data(), 4096, nullptr)
                   : zelox_cap_get_frames(dev, 1, buf.data(), 4096, nullptr);
    };
    const std::vector<Claim> table = {
        {"zelox_cap_get_frames", [&] { return fetch_closing(false); }, ZELOX_ERR_CAP_WRONG_STATE},
        {"zelox_cap_get_frame", [&] { return fetch_closing(true); }, 1},
        {"both devices closed", [&] { return fake::cam().closes.load(); }, 2},
    };
    check(table);
}

namespace {

int g_error_calls = 0;

bool count_error(zelox_dev_t *, int, void *) {
    g_error_calls++;
    return true;
}

} // namespace

// A negative error stored while no fetch runs (a failed transfer between two
// fetches) is the next fetch's result and is cleared without a call of the
// error callback.
TEST(HeaderClaims, ErrorStoredBetweenFetchesIsTheNextResult) {
    fake::Env env;
    const zq_core_timing_t minute = {2, 10, 0, 60000, 0, 60000};
    zq_core_test_set_timing(&minute);
    zelox_dev_t *dev = zelox_dev_open_by_uri("usb://1:2");
    ASSERT_NE(dev, nullptr);
    zelox_cap_cfg_t cfg;
    memset(&cfg, 0, sizeof(cfg));
    cfg.cache_frames_cnt = 4;
    cfg.on_error = count_error;
    ASSERT_TRUE(zelox_cap_config_set(dev, &cfg));
    ASSERT_TRUE(zelox_cap_start(dev));
    g_error_calls = 0;
    fake::cam().emit(ZELOX_ERR_CAP_UNKNOWN);
    uint8_t buf[64];
    const std::vector<Claim> table = {
        {"the stored error is the result", [&] { return zelox_cap_get_frames(dev, 1, buf, 64, nullptr); },
         ZELOX_ERR_CAP_UNKNOWN},
        {"the error callback was not called", [&] { return g_error_calls; }, 0},
        {"cleared: then 0", [&] { return zelox_cap_get_frames(dev, 1, buf, 64, nullptr); }, 0},
        {"still no call", [&] { return g_error_calls; }, 0},
    };
    check(table);
    zelox_dev_close(dev);
}

namespace {

std::atomic<bool> g_in_held_callback{false}, g_callback_go{true};

// A frame-ready callback that holds its fetch until the test lets it go.
void held_callback(zelox_dev_t *, zelox_frame_t *) {
    g_in_held_callback = true;
    while (!g_callback_go) std::this_thread::yield();
}

} // namespace

// zelox_cap_stop(), zelox_cap_start() and zelox_cap_get_frames() across two
// threads. A stop or a restart (a start of the running capture) on another
// thread that overlaps the end of a fetch (here it runs while the fetch's
// frame-ready callback holds the fetch, its frame delivered): the fetch
// answers -2, its frame nonetheless in buf and in its frame record. A fetch
// that begins while a start runs on another thread (the transport's start is
// held until the fetch waits for it) gets the frame of the capture that start
// began.
TEST(HeaderClaims, ThreadedStopOrRestartOnAnotherThreadAndAFetch) {
    fake::Env env;
    const zq_core_timing_t minute = {2, 10, 0, 60000, 0, 60000};
    zq_core_test_set_timing(&minute);
    zelox_dev_t *dev = zelox_dev_open_by_uri("usb://1:2");
    ASSERT_NE(dev, nullptr);
    zelox_cap_cfg_t cfg;
    memset(&cfg, 0, sizeof(cfg));
    cfg.cache_frames_cnt = 4;
    cfg.on_frame_ready = held_callback;
    ASSERT_TRUE(zelox_cap_config_set(dev, &cfg));
    constexpr uint32_t kSize = 4096;
    std::vector<uint8_t> buf(kSize);
    zelox_frame_t frame;
    // Fetches frame idx on another thread and runs `other` while the fetch's
    // callback holds it.
    const auto overlapped = [&](uint16_t idx, const std::function<bool()> &other) -> long long {
        if (!zelox_cap_start(dev)) return -100;
        std::fill(buf.begin(), buf.end(), 0);
        memset(&frame, 0, sizeof(frame));
        g_in_held_callback = false;
        g_callback_go = false;
        push_frame(idx, kSize);
        long long r = -100;
        std::thread t([&] { r = zelox_cap_get_frames(dev, 1, buf.data(), kSize, &frame); });
        while (!g_in_held_callback) std::this_thread::yield();
        const bool ok = other();
        g_callback_go = true;
        t.join();
        return ok ? r : -101;
    };
    const auto kept = [&](uint16_t idx) -> long long {
        return fake::frame_is(buf.data(), kSize, 0xC0DE0000u + idx) && frame.frame_info.frame_idx == idx;
    };
    const auto fetch_during_start = [&]() -> long long {
        std::atomic<bool> in_start{false}, waited{false};
        fake::cam().on_start = [&] {
            in_start = true;
            // Bounded only so that a fetch that does not wait fails the row
            // instead of holding the test.
            for (int i = 0; i < 100000 && zq_cap_test_fetches_settling() == 0; i++)
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            waited = zq_cap_test_fetches_settling() > 0;
        };
        long long r = -100;
        std::thread t([&] {
            while (!in_start) std::this_thread::yield();
            r = zelox_cap_get_frames(dev, 1, buf.data(), kSize, &frame);
        });
        const bool started = zelox_cap_start(dev);
        fake::cam().on_start = nullptr;
        push_frame(9, kSize);
        t.join();
        return started && waited && kept(9) ? r : -101;
    };
    const std::vector<Claim> table = {
        {"a stop overlapping the end of a fetch: -2",
         [&] { return overlapped(1, [&] { return zelox_cap_stop(dev); }); }, ZELOX_ERR_CAP_WRONG_STATE},
        {"its frame in buf and the frame record", [&] { return kept(1); }, 1},
        {"a restart overlapping it: -2", [&] { return overlapped(2, [&] { return zelox_cap_start(dev); }); },
         ZELOX_ERR_CAP_WRONG_STATE},
        {"its frame in buf and the frame record", [&] { return kept(2); }, 1},
        {"a fetch beginning while a start runs waits for it, then gets its frame", fetch_during_start, 1},
    };
    check(table);
    zelox_dev_close(dev);
}

// Recording (zelox_cap_config_set()): a file that cannot be created is
// logged (a warning) and a NULL name with a save switch set is not; the
// configuration, the start and the fetches succeed without a recording. A
// start that fails after it began the recording has replaced the file named.
TEST(HeaderClaims, RecordingThatCannotBeWritten) {
    fake::Env env;
    zqtest::TmpDir dir("zq_claims_rec");
    zqtest::LogCapture log("zq_claims_rec_");
    const std::string missing = (dir / "no/such/dir/rec.oni").string();
    const std::string kept = (dir / "kept.oni").string();
    {
        FILE *f = fopen(kept.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fputs("an earlier recording", f);
        fclose(f);
    }
    zelox_dev_t *dev = zelox_dev_open_by_uri("usb://1:2");
    ASSERT_NE(dev, nullptr);
    const auto configure = [&](const char *name) {
        zelox_cap_cfg_t cfg;
        memset(&cfg, 0, sizeof(cfg));
        cfg.cache_frames_cnt = 4;
        cfg.en_save_replay = 1;
        cfg.fname_replay = const_cast<char *>(name);
        return zelox_cap_config_set(dev, &cfg);
    };
    constexpr uint32_t kSize = 4096;
    std::vector<uint8_t> buf(kSize);
    const auto fetch = [&](uint16_t idx) {
        push_frame(idx, kSize);
        return zelox_cap_get_frames(dev, 1, buf.data(), kSize, nullptr);
    };
    // Log lines about a recording's file, and their number before the NULL name.
    const auto file_lines = [&] {
        const std::string t = log.text();
        long long n = 0;
        for (size_t at = t.find("replay file"); at != std::string::npos; at = t.find("replay file", at + 1)) n++;
        return n;
    };
    long long lines_before = -1;
    const std::vector<Claim> table = {
        {"no such folder: configured", [&] { return configure(missing.c_str()); }, 1},
        {"no such folder: started", [&] { return zelox_cap_start(dev); }, 1},
        {"no such folder: fetched", [&] { return fetch(1); }, 1},
        {"no such folder: a warning", [&] { return log.count("WRN", "open replay file " + missing + " failed\n"); }, 1},
        {"no such folder: no file", [&] { return fs::exists(missing) ? 1 : 0; }, 0},
        {"NULL name: configured",
         [&] {
             lines_before = file_lines();
             return configure(nullptr);
         },
         1},
        {"NULL name: started", [&] { return zelox_cap_start(dev); }, 1},
        {"NULL name: fetched", [&] { return fetch(2); }, 1},
        {"NULL name: no line about a recording", [&] { return file_lines() - lines_before; }, 0},
        {"failing start: configured", [&] { return configure(kept.c_str()); }, 1},
        {"failing start: false",
         [&] {
             fake::cam().fail_cap_start = true;
             return zelox_cap_start(dev);
         },
         0},
        {"failing start: the file was replaced",
         [&] { return zqtest::slurp(kept).find("an earlier recording") == std::string::npos ? 1 : 0; }, 1},
    };
    check(table);
    zelox_dev_close(dev);
}

namespace {

// The replay backend under the library's own drivers, its paced periods
// shrunk 1000-fold (a recorded 30 frames a second comes at once), with a
// calibration folder of its own.
struct ReplayRig {
    zqtest::TmpDir dir{"zq_claims_replay"};
    std::string path = (dir / "rec.oni").string();
    std::string fname = path; // a transport record's file name buffer
    const file_ll_timing_t fast = {1000, 1000, 10};

    ReplayRig() {
        zq_ll_test_set_backends(nullptr, nullptr);
        zq_dev_test_set_drv_lookup(nullptr);
        file_ll_test_set_timing(&fast);
        zelox_path_set((dir.path().string() + "/cal/").c_str());
    }
    ~ReplayRig() {
        file_ll_test_set_timing(nullptr);
        zelox_path_set("");
    }
    ReplayRig(const ReplayRig &) = delete;
    ReplayRig &operator=(const ReplayRig &) = delete;

    // A recording of n frames 1 .. n of `size` bytes, recorded at 30 frames a second.
    bool write(uint32_t n, uint32_t size) {
        rrec::Recipe sp;
        sp.fps = 30;
        for (uint32_t i = 1; i <= n; i++) sp.frames.push_back(rrec::pattern_frame(i, size));
        return rrec::write(path, sp);
    }
};

bool set_frame_rate(zelox_dev_t *dev, uint32_t fps) {
    zelox_param_item_t it;
    memset(&it, 0, sizeof it);
    it.param_id = PARAM_FRAME_RATE;
    it.param_val_len = 4;
    memcpy(it.param_val.raw, &fps, 4);
    return zelox_param_batch_set(dev, &it, 1);
}

long long frame_rate(zelox_dev_t *dev) {
    zelox_param_item_t it;
    memset(&it, 0, sizeof it);
    it.param_id = PARAM_FRAME_RATE;
    it.param_val_len = 4;
    if (!zelox_param_batch_get(dev, &it, 1)) return -1;
    uint32_t v;
    memcpy(&v, it.param_val.raw, 4);
    return v;
}

} // namespace

// zelox_ll_param_set() on the replay backend: 0 sets sync mode, above 999
// paced mode, and a rate from 1 to 999 is taken only in paced mode (read
// back as PARAM_FRAME_RATE); in sync mode it is ignored, and the call still
// answers true.
TEST(HeaderClaimsThreaded, ReplayBackendTakesARateOnlyInPacedMode) {
    ReplayRig rig;
    ASSERT_TRUE(rig.write(2, 256));
    zelox_ll_dev_t ll{};
    ll.if_info.type = DEV_IF_FILE;
    ll.if_info.info.fil.fname = rig.fname.data();
    ASSERT_EQ(zelox_ll_dev_open(&ll), &ll);
    const auto set = [&](uint32_t v) {
        zelox_ll_param_item_t it;
        memset(&it, 0, sizeof it);
        it.id = PARAM_FRAME_RATE;
        it.len = 4;
        memcpy(it.value, &v, 4);
        return zelox_ll_param_set(&ll, &it, 1);
    };
    const auto rate = [&]() -> long long {
        zelox_ll_param_item_t it;
        memset(&it, 0, sizeof it);
        it.id = PARAM_FRAME_RATE;
        it.len = 18;
        if (!zelox_ll_param_get(&ll, &it, 1)) return -1;
        uint32_t v;
        memcpy(&v, it.value, 4);
        return v;
    };
    const std::vector<Claim> table = {
        {"the recorded rate", [&] { return rate(); }, 30},
        {"0: sync mode, true", [&] { return set(0); }, 1},
        {"25 in sync mode: true", [&] { return set(25); }, 1},
        {"25 in sync mode: ignored", [&] { return rate(); }, 30},
        {"1000: paced mode, true", [&] { return set(1000); }, 1},
        {"1000: the rate stays", [&] { return rate(); }, 30},
        {"25 in paced mode: true", [&] { return set(25); }, 1},
        {"25 in paced mode: taken", [&] { return rate(); }, 25},
    };
    check(table);
    zelox_ll_dev_close(&ll);
}

// A replayed recording (README, zelox_cap_seek_frame()): zelox_cap_start()
// rewinds it, so a seek made while capture is stopped is undone by the
// start. In sync mode (PARAM_FRAME_RATE 0) each fetch gets the next frame,
// every frame once, however seldom the caller fetches, and a seek during
// capture makes frame p + 1 the next. Paced at its recorded rate (the
// start's rewind reads it again over a rate set before), the recording
// plays on without the caller: one that fetches only after it ended finds
// the newest frames the cache held, then the end.
TEST(HeaderClaimsThreaded, ReplayedRecordingSeeksAndPacing) {
    ReplayRig rig;
    constexpr uint32_t kN = 12, kSize = 256;
    ASSERT_TRUE(rig.write(kN, kSize));
    std::vector<uint8_t> buf(kSize);
    zelox_dev_t *dev = nullptr;
    const auto open = [&](bool sync) {
        if (dev) zelox_dev_close(dev);
        dev = zelox_dev_open_by_uri(("file://" + rig.path).c_str());
        zelox_cap_cfg_t cfg;
        memset(&cfg, 0, sizeof(cfg));
        cfg.cache_frames_cnt = 4;
        return dev && zelox_cap_config_set(dev, &cfg) && (!sync || set_frame_rate(dev, 0));
    };
    // Fetching one frame at a time: the recorded numbers of the frames, and
    // every other result up to the first negative one (or a second 0).
    const auto fetch_all = [&] {
        std::vector<long long> got;
        int zeros = 0;
        for (uint32_t k = 0; k < 2 * kN; k++) {
            zelox_frame_t fr;
            const int r = zelox_cap_get_frames(dev, 1, buf.data(), kSize, &fr);
            got.push_back(r == 1 ? fr.frame_info.frame_idx : r);
            if (r < 0 || (r == 0 && ++zeros == 2)) break;
        }
        return got;
    };
    const auto next_frame = [&]() -> long long {
        zelox_frame_t fr;
        return zelox_cap_get_frames(dev, 1, buf.data(), kSize, &fr) == 1 ? fr.frame_info.frame_idx : -100;
    };
    const auto ended_unattended = [&] {
        for (int i = 0; i < 60000 && zelox_cap_is_ongoing(dev); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return zelox_cap_is_ongoing(dev) ? 0 : 1;
    };
    const std::vector<long long> sync_all = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0, ZELOX_ERR_CAP_EOF};
    const std::vector<long long> paced_left = {9, 10, 11, 12, ZELOX_ERR_CAP_EOF};
    const std::vector<Claim> table = {
        {"sync: opened", [&] { return open(true); }, 1},
        {"a seek while stopped answers its position", [&] { return zelox_cap_seek_frame(dev, 10, ZQ_SEEK_SET); }, 10},
        {"the start rewinds", [&] { return zelox_cap_start(dev); }, 1},
        {"so the first frame is 1", [&] { return next_frame(); }, 1},
        {"a seek to 5 while capturing", [&] { return zelox_cap_seek_frame(dev, 5, ZQ_SEEK_SET); }, 5},
        {"sync: the next frame is 6", [&] { return next_frame(); }, 6},
        {"sync: restarted", [&] { return zelox_cap_start(dev); }, 1},
        {"sync: every frame, then the end", [&] { return fetch_all() == sync_all ? 1 : 0; }, 1},
        {"paced: opened", [&] { return open(false); }, 1},
        {"paced: a rate of 10 before the start", [&] { return set_frame_rate(dev, 10); }, 1},
        {"paced: taken", [&] { return frame_rate(dev); }, 10},
        {"paced: started", [&] { return zelox_cap_start(dev); }, 1},
        {"paced: the recording ends while nobody fetches", [&] { return ended_unattended(); }, 1},
        {"paced: the start's rewind read the recorded rate again", [&] { return frame_rate(dev); }, 30},
        {"paced: the cache's newest four, then the end", [&] { return fetch_all() == paced_left ? 1 : 0; }, 1},
    };
    check(table);
    if (dev) zelox_dev_close(dev);
}
