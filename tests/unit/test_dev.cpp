// Library state, URIs, device list, open and close against a fake transport.
#include "zq_fake.h"

#include "zq_test_util.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace {

using zqtest::slurp;

size_t count_of(const std::string &s, const std::string &needle) {
    size_t n = 0;
    for (size_t pos = s.find(needle); pos != std::string::npos; pos = s.find(needle, pos + 1)) n++;
    return n;
}

fs::path tmpdir(const char *name) {
    fs::path d = fs::temp_directory_path() / (std::string("zq_dev_") + name + "_" + std::to_string(getpid()));
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
}

// Routes the default logger into a file for the lifetime of the object.
struct LogToFile {
    fs::path path;
    explicit LogToFile(const char *name) : path(tmpdir(name) / "log.txt") {
        zelox_init(path.c_str());
        zelox_log_cfg(LOG_LEVEL_NONE, LOG_LEVEL_TRACE, LOG_LEVEL_NONE);
    }
    ~LogToFile() { zelox_uninit(); }
    std::string text() const { return slurp(path); }
};

class DevTest : public ::testing::Test {
protected:
    fake::Env env;
};

} // namespace

TEST(LibState, ErrorNames) {
    const std::pair<int, const char *> table[] = {
        {0, "OK"},
        {3, "ZELOX_ERR_CAP_FRAME_DISCARD"},
        {-2, "ZELOX_ERR_CAP_WRONG_STATE"},
        {-3, "ZELOX_ERR_CAP_CANCEL"},
        {-5, "ZELOX_ERR_CAP_TIMEOUT"},
        {-7, "ZELOX_ERR_CAP_STALL"},
        {-8, "ZELOX_ERR_CAP_ERROR"},
        {-9, "ZELOX_ERR_CAP_EOF"},
        {-10, "ZELOX_ERR_CAP_UNKNOWN"},
        {-4, "**UNKNOWN**"},
        {1, "**UNKNOWN**"},
    };
    for (auto &e : table) EXPECT_STREQ(zelox_error_name(e.first), e.second) << e.first;
}

TEST(LibState, PathSetCreatesEveryLevel) {
    fs::path d = tmpdir("path");
    std::string prefix = (d / "a/b/c/").string();
    EXPECT_EQ(zelox_path_set(prefix.c_str()), 0);
    EXPECT_TRUE(fs::is_directory(d / "a"));
    EXPECT_TRUE(fs::is_directory(d / "a/b"));
    EXPECT_TRUE(fs::is_directory(d / "a/b/c"));
    EXPECT_EQ(std::string(zelox_path_get()), prefix);
    // Windows-style separators are walked the same way.
    std::string win = d.string() + "\\x\\y\\";
    EXPECT_EQ(zelox_path_set(win.c_str()), 0);
    EXPECT_TRUE(fs::is_directory(d / "x/y"));
    // A prefix longer than 255 characters is refused, never cut into another
    // name: the one before it stays, and nothing is made.
    const std::string kept = zelox_path_get();
    for (size_t len : {256u, 4096u}) {
        const std::string longp = (d / "long").string() + "/" + std::string(len, 'q');
        EXPECT_EQ(zelox_path_set(longp.substr(0, len).c_str()), -1) << len;
        EXPECT_EQ(std::string(zelox_path_get()), kept);
        EXPECT_FALSE(fs::exists(d / "long"));
    }
    const std::string just = (d / "j").string() + "/" + std::string(255 - (d / "j/").string().size(), 'q');
    ASSERT_EQ(just.size(), 255u);
    EXPECT_EQ(zelox_path_set(just.c_str()), 0);
    EXPECT_EQ(std::string(zelox_path_get()), just);
    EXPECT_TRUE(fs::is_directory(just));
    EXPECT_EQ(zelox_path_set(""), 0);
    EXPECT_STREQ(zelox_path_get(), "");
}

TEST(LibState, InitOnceBannerAndEnd) {
    fs::path d = tmpdir("init");
    fs::path log = d / "zq.log";
    zelox_init(log.c_str());
    zelox_init(log.c_str());
    zelox_uninit();
    std::string t = slurp(log);
    EXPECT_EQ(count_of(t, "log start -----"), 1u);
    EXPECT_EQ(count_of(t, "---- ZELOX ZELOX v1.82.7--(compile at"), 0u);
    EXPECT_EQ(count_of(t, "\n---- ZELOX v1.82.7--(compile at "), 1u);
    EXPECT_EQ(count_of(t, "---- ZELOX log END ----\n\n"), 1u);
    zelox_uninit(); // nothing to undo
}

TEST(LibState, FailedLoggerInitCanBeRetried) {
    fs::path d = tmpdir("initfail");
    zelox_init((d / "missing-dir/zq.log").c_str());
    zelox_uninit();
    fs::path log = d / "zq.log";
    zelox_init(log.c_str());
    zelox_uninit();
    EXPECT_EQ(count_of(slurp(log), "log start -----"), 1u);
}

// Each URI is parsed into the handle the transport is asked to open; the
// fake transport refuses to open, so the library-allocated handle is freed.
TEST_F(DevTest, UriTable) {
    zelox_eth_token_key_set(0x5A3C96E1u);
    fake::cam().fail_open = true;
    struct Case {
        const char *uri;
        bool parsed;
        zelox_dev_if_e type;
        uint32_t a, b, c; // usb: bus, port, addr; eth: cid, token
        const char *text; // eth addr or file name
    };
    const Case cases[] = {
        {"usb://1:2:3", true, DEV_IF_USB, 1, 2, 3, nullptr},
        {"usb://1:2", true, DEV_IF_USB, 1, 2, 255, nullptr},
        {"USB://9:8:7", true, DEV_IF_USB, 9, 8, 7, nullptr},
        {"uSb://255:0", true, DEV_IF_USB, 255, 0, 255, nullptr},
        {"usb://1:300", false, DEV_IF_USB, 0, 0, 0, nullptr},
        {"usb://256:1", false, DEV_IF_USB, 0, 0, 0, nullptr},
        {"usb://1", false, DEV_IF_USB, 0, 0, 0, nullptr},
        {"usb:1:2", false, DEV_IF_USB, 0, 0, 0, nullptr},
        // The form zelox_dev_get_uri() writes, and 255 given as "any".
        {"usb://001:022:003", true, DEV_IF_USB, 1, 22, 3, nullptr},
        {"usb://1:2:255", true, DEV_IF_USB, 1, 2, 255, nullptr},
        // A URI that names no camera opens none: a bad address or anything
        // after the numbers is never read as "any address".
        {"usb://1:3:300", false, DEV_IF_USB, 0, 0, 0, nullptr},
        {"usb://1:2:256", false, DEV_IF_USB, 0, 0, 0, nullptr},
        {"usb://1:2:abc", false, DEV_IF_USB, 0, 0, 0, nullptr},
        {"usb://1:2:", false, DEV_IF_USB, 0, 0, 0, nullptr},
        {"usb://1:2junk", false, DEV_IF_USB, 0, 0, 0, nullptr},
        {"usb://1:2:3x", false, DEV_IF_USB, 0, 0, 0, nullptr},
        {"usb://1:2:3:4", false, DEV_IF_USB, 0, 0, 0, nullptr},
        {"usb://1:2 ", false, DEV_IF_USB, 0, 0, 0, nullptr},
        {"usb://1:-2", false, DEV_IF_USB, 0, 0, 0, nullptr},
        {"eth://7@10.0.0.1", true, DEV_IF_ETH, 7, 7u ^ 0x5A3C96E1u, 0, "10.0.0.1"},
        {"ETH://7:99@cam.local", true, DEV_IF_ETH, 7, 99, 0, "cam.local"},
        {"eth://7@0123456789abcdef", false, DEV_IF_ETH, 0, 0, 0, nullptr},
        {"eth://7@012345678901234", true, DEV_IF_ETH, 7, 7u ^ 0x5A3C96E1u, 0, "012345678901234"},
        {"eth://x@1.2.3.4", false, DEV_IF_ETH, 0, 0, 0, nullptr},
        {"file:///tmp/a b/rec.oni", true, DEV_IF_FILE, 0, 0, 0, "/tmp/a b/rec.oni"},
        {"FILE://rec.oni", true, DEV_IF_FILE, 0, 0, 0, "rec.oni"},
        {"rec.oni", true, DEV_IF_FILE, 0, 0, 0, "rec.oni"},
        {"C:\\data\\rec 1.oni", true, DEV_IF_FILE, 0, 0, 0, "C:\\data\\rec 1.oni"},
        {"recordings_of_today.oni", true, DEV_IF_FILE, 0, 0, 0, "recordings_of_today.oni"},
        {":rec.oni", false, DEV_IF_FILE, 0, 0, 0, nullptr},
        {"", false, DEV_IF_FILE, 0, 0, 0, nullptr},
        {"file://", false, DEV_IF_FILE, 0, 0, 0, nullptr},
    };
    for (const Case &c : cases) {
        fake::cam().open_requests.clear();
        fake::cam().open_names.clear();
        EXPECT_EQ(zelox_dev_open_by_uri(c.uri), nullptr) << c.uri;
        if (!c.parsed) {
            EXPECT_TRUE(fake::cam().open_requests.empty()) << c.uri;
            continue;
        }
        ASSERT_EQ(fake::cam().open_requests.size(), 1u) << c.uri;
        const zelox_dev_if_info_t &i = fake::cam().open_requests[0];
        ASSERT_EQ(i.type, c.type) << c.uri;
        if (c.type == DEV_IF_USB) {
            EXPECT_EQ(i.info.usb.usb_bus_num, c.a) << c.uri;
            EXPECT_EQ(i.info.usb.usb_port_num, c.b) << c.uri;
            EXPECT_EQ(i.info.usb.usb_dev_addr, c.c) << c.uri;
        } else if (c.type == DEV_IF_ETH) {
            EXPECT_EQ(i.info.eth.cid, c.a) << c.uri;
            EXPECT_EQ(i.info.eth.token, c.b) << c.uri;
            EXPECT_STREQ(reinterpret_cast<const char *>(i.info.eth.addr), c.text) << c.uri;
        } else {
            EXPECT_EQ(fake::cam().open_names[0], c.text) << c.uri;
        }
    }
    // A 256-character path fits; one more would name another file.
    std::string p256 = "file://" + std::string(256, 'p');
    fake::cam().open_requests.clear();
    fake::cam().open_names.clear();
    zelox_dev_open_by_uri(p256.c_str());
    ASSERT_EQ(fake::cam().open_names.size(), 1u);
    EXPECT_EQ(fake::cam().open_names[0], std::string(256, 'p'));
    std::string p257 = "file://" + std::string(257, 'p');
    fake::cam().open_requests.clear();
    EXPECT_EQ(zelox_dev_open_by_uri(p257.c_str()), nullptr);
    EXPECT_TRUE(fake::cam().open_requests.empty());
}

TEST_F(DevTest, EthTokenKeyIsASetting) {
    fake::cam().fail_open = true;
    zelox_eth_token_key_set(0x12345678u);
    EXPECT_EQ(zelox_eth_token_key_get(), 0x12345678u);
    fake::cam().open_requests.clear();
    zelox_dev_open_by_uri("eth://5@h");
    ASSERT_EQ(fake::cam().open_requests.size(), 1u);
    EXPECT_EQ(fake::cam().open_requests[0].info.eth.token, 5u ^ 0x12345678u);
    zelox_eth_token_key_set(0x5A3C96E1u);
}

TEST_F(DevTest, GetUriPrintsBack) {
    zelox_dev_t d;
    memset(&d, 0, sizeof(d));
    char buf[64];
    EXPECT_EQ(zelox_dev_get_uri(&d, buf, sizeof(buf)), nullptr); // not inited
    d.init_flag = 1;
    d.if_info.type = DEV_IF_ETH;
    d.if_info.info.eth.cid = 7;
    d.if_info.info.eth.token = 99;
    memcpy(d.if_info.info.eth.addr, "0123456789abcde", 15);
    ASSERT_NE(zelox_dev_get_uri(&d, buf, sizeof(buf)), nullptr);
    EXPECT_STREQ(buf, "eth://7:99@0123456789abcde");
    d.if_info.type = DEV_IF_USB;
    d.if_info.info.usb = {};
    d.if_info.info.usb.usb_bus_num = 1;
    d.if_info.info.usb.usb_port_num = 22;
    d.if_info.info.usb.usb_dev_addr = 255;
    ASSERT_NE(zelox_dev_get_uri(&d, buf, 12), nullptr);
    EXPECT_STREQ(buf, "usb://001:0"); // cut to the length given
    ASSERT_NE(zelox_dev_get_uri(&d, buf, sizeof(buf)), nullptr);
    EXPECT_STREQ(buf, "usb://001:022:255");
    d.if_info.type = DEV_IF_NONE;
    EXPECT_EQ(zelox_dev_get_uri(&d, buf, sizeof(buf)), nullptr);
}

TEST_F(DevTest, EthTokenNeverReachesTheLog) {
    LogToFile log("redact");
    fake::cam().fail_open = true;
    zelox_dev_open_by_uri("eth://7:31337999@cam.local");
    zelox_dev_open_by_uri("eth://7:31337999");                           // wrong URI (no address)
    zelox_dev_open_by_uri("eth://7:31337999@aaaaaaaaaaaaaaaaaaaaaaaaa"); // wrong URI
    std::string t = log.text();
    EXPECT_EQ(t.find("31337999"), std::string::npos) << t;
    EXPECT_NE(t.find("open URI = eth://7:***@cam.local"), std::string::npos) << t;
    EXPECT_NE(t.find("wrong URI: eth://7:***"), std::string::npos) << t;
}

TEST_F(DevTest, ListCopiesInterfaceInfo) {
    zelox_ll_dev_t e;
    memset(&e, 0, sizeof(e));
    e.init_flag = 1;
    e.if_info.type = DEV_IF_USB;
    e.if_info.info.usb.usb_bus_num = 3;
    e.if_info.info.usb.usb_speed = 4;
    memcpy(e.if_info.info.usb.product, "ZELOX-ZQT41-A", 13);
    fake::cam().listed = {e, e};
    fake::cam().listed[1].if_info.info.usb.usb_bus_num = 4;
    zelox_dev_t list[4];
    memset(list, 0x5A, sizeof(list));
    EXPECT_EQ(zelox_dev_list(list, 4), 2);
    EXPECT_EQ(list[0].if_info.info.usb.usb_bus_num, 3);
    EXPECT_EQ(list[1].if_info.info.usb.usb_bus_num, 4);
    EXPECT_EQ(list[0].init_flag, 1);
    EXPECT_EQ(list[0].handler, nullptr);
    EXPECT_EQ(list[2].init_flag, 0); // the rest is zeroed
    EXPECT_EQ(list[3].handler, nullptr);
    EXPECT_EQ(zelox_dev_list(nullptr, 4), 0);
    EXPECT_EQ(zelox_dev_list(list, 0), 0);
}

TEST_F(DevTest, OpenFillsIdentityAndCloseUndoesIt) {
    fake::set_identity("VENDOR-NAME-123456789", "ZELOX-ZQT41-LONGPRODUCTNAME", 0x0A0B0C0Du, 0x00000001u, 0xF0000000u,
                       0x80, 0x0304, 0x0506, 640, 480);
    zelox_dev_t d;
    memset(&d, 0, sizeof(d));
    d.init_flag = 1;
    d.if_info.type = DEV_IF_USB;
    ASSERT_EQ(zelox_dev_open(&d), &d);
    EXPECT_STREQ(d.vendor, "VENDOR-NAME-123456"); // 18 characters
    EXPECT_STREQ(d.product, "ZELOX-ZQT41-LONGPR");
    EXPECT_STREQ(d.serial, "0A0B0C0D00000001F0000000");
    const uint32_t hi = 0x0A0B0C0Du ^ 0x00000001u ^ 0xF0000000u;
    const uint32_t lo = (0x80u << 24) | (0x0506u << 16) | 0x0304u;
    EXPECT_EQ(d.dev_id, (static_cast<uint64_t>(hi) << 32) | lo);
    EXPECT_EQ(d.version.ver.hw_ver, 0x0102);
    EXPECT_EQ(d.version.ver.hw2_ver, 0x0708);
    EXPECT_EQ(d.expath, zelox_path_get());
    EXPECT_NE(d.lock, nullptr);
    EXPECT_EQ(zq_priv_get_param_id(&d), 0x0A0B0C0Du ^ (0x0304u | (0x0506u << 16)));

    zelox_dev_info_t info;
    ASSERT_EQ(zelox_dev_get_info(&d, &info), &info);
    EXPECT_EQ(info.desc.serial, d.serial);
    EXPECT_EQ(info.id.dev_id, d.dev_id);
    EXPECT_STREQ(info.id.uri, "usb://001:002:003");
    EXPECT_EQ(info.cap.max_frame_width, 640);
    EXPECT_EQ(info.cap.max_frame_height, 480);
    EXPECT_EQ(info.cap.max_fps, 30);
    EXPECT_EQ(info.cap.max_intg_us, 1000);
    EXPECT_EQ(info.calib.flag, 7);
    EXPECT_EQ(info.calib.timestamp, 0x22u);
    EXPECT_EQ(info.calib.fsize, 0x33u);
    EXPECT_EQ(info.calib.datasize, 0x44u);
    EXPECT_STREQ(info.chip.name, "FAKE test senso"); // cut to the field
    EXPECT_EQ(info.chip.uniq_id, zq_priv_get_param_id(&d));
    // The lens record was read at open for the capability size.
    EXPECT_FLOAT_EQ(info.lens.cx, 320.0f);
    EXPECT_EQ(info.lens.n_dcoef, 5);
    EXPECT_EQ(fake::drv().inits.load(), 1);
    EXPECT_EQ(fake::drv().calib_loads.load(), 1);
    ASSERT_EQ(fake::drv().init_devs.size(), 1u);
    EXPECT_EQ(fake::drv().init_devs[0], &d);
    // The identity batch asked for the seven items in order.
    ASSERT_FALSE(fake::cam().param_gets.empty());
    const auto &g = fake::cam().param_gets[0];
    ASSERT_EQ(g.size(), 7u);
    const uint8_t want[7] = {2, 3, 5, 6, 7, 4, 8};
    for (int i = 0; i < 7; i++) EXPECT_EQ(g[i].id, want[i]);

    char name[64];
    EXPECT_STREQ(zq_priv_get_param_absolute_name(&d, name, sizeof(name)),
                 ("zelox_param_" + std::to_string(zq_priv_get_param_id(&d)) + ".bin").c_str());

    // Never started: close stops the capture first.
    zelox_dev_close(&d);
    EXPECT_EQ(fake::cam().cap_stops.load(), 1);
    EXPECT_EQ(fake::cam().closes.load(), 1);
    EXPECT_EQ(fake::drv().uninits.load(), 1);
    EXPECT_EQ(d.handler, nullptr);
    EXPECT_EQ(d.lock, nullptr);
    EXPECT_EQ(zelox_dev_get_info(&d, &info), nullptr);
    zelox_dev_close(&d); // closing twice does nothing
    EXPECT_EQ(fake::cam().closes.load(), 1);
}

TEST_F(DevTest, OpenWithNullUsesTheDefaultHandleOnce) {
    zelox_dev_t *a = zelox_dev_open(nullptr);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->alloc_flag, 0);
    EXPECT_EQ(zelox_dev_open(nullptr), nullptr);
    zelox_dev_close(a);
    zelox_dev_t *b = zelox_dev_open(nullptr);
    EXPECT_EQ(b, a);
    zelox_dev_close(b);
}

TEST_F(DevTest, ReopenOfAnOpenHandleClosesItFirst) {
    zelox_dev_t d;
    memset(&d, 0, sizeof(d));
    d.if_info.type = DEV_IF_NONE;
    ASSERT_EQ(zelox_dev_open(&d), &d);
    void *first = d.handler;
    ASSERT_EQ(zelox_dev_open(&d), &d);
    EXPECT_NE(d.handler, nullptr);
    EXPECT_EQ(fake::cam().closes.load(), 1);
    EXPECT_EQ(fake::drv().uninits.load(), 1);
    (void)first;
    zelox_dev_close(&d);
    EXPECT_EQ(fake::drv().uninits.load(), 2);
}

// Each way an open can fail leaves the handle closed, and a handle the
// library allocated is freed (the sanitizer build checks for leaks).
TEST_F(DevTest, FailedOpensLeaveHandleClosed) {
    enum Fault { kIdentity, kNoDriver, kDriverInit, kTransport };
    for (Fault f : {kIdentity, kNoDriver, kDriverInit, kTransport}) {
        fake::reset_cam();
        fake::reset_drv();
        fake::set_identity("ZELOX", "ZELOX-ZQT41-A", 1, 2, 3, 4, 5, 6);
        zq_dev_test_set_drv_lookup(f == kNoDriver ? fake::lookup_none : fake::lookup);
        fake::cam().fail_param_get = f == kIdentity;
        fake::drv().fail_init = f == kDriverInit;
        fake::cam().fail_open = f == kTransport;

        zelox_dev_t d;
        memset(&d, 0, sizeof(d));
        d.if_info.type = DEV_IF_USB;
        EXPECT_EQ(zelox_dev_open(&d), nullptr) << f;
        EXPECT_EQ(d.handler, nullptr) << f;
        EXPECT_EQ(d.lock, nullptr) << f;
        EXPECT_EQ(zelox_dev_open_by_uri("usb://1:2"), nullptr) << f;
        // The transport opened by the failed attempts was closed again.
        EXPECT_EQ(fake::cam().opens.load(), fake::cam().closes.load()) << f;
        EXPECT_EQ(fake::drv().inits.load() > 0, f == kDriverInit) << f;
        EXPECT_EQ(fake::drv().uninits.load(), 0) << f;
    }
}

TEST_F(DevTest, SlowUsbLinkIsResetThenOpenedAgain) {
    fake::cam().slow_opens = 1;
    zelox_dev_t d;
    memset(&d, 0, sizeof(d));
    d.if_info.type = DEV_IF_USB;
    ASSERT_EQ(zelox_dev_open(&d), &d);
    ASSERT_EQ(fake::cam().resets.size(), 1u);
    EXPECT_EQ(fake::cam().resets[0], DEV_RST_USB);
    EXPECT_EQ(fake::cam().opens.load(), 2);
    zelox_dev_close(&d);

    // A reset reported as failed fails the open.
    fake::reset_cam();
    fake::set_identity("ZELOX", "ZELOX-ZQT41-A", 1, 2, 3, 4, 5, 6);
    fake::cam().slow_opens = 1;
    fake::cam().reset_result = false;
    EXPECT_EQ(zelox_dev_open(&d), nullptr);
    EXPECT_EQ(fake::cam().opens.load(), fake::cam().closes.load());

    // A device that stays slow is given up after a few resets.
    fake::reset_cam();
    fake::set_identity("ZELOX", "ZELOX-ZQT41-A", 1, 2, 3, 4, 5, 6);
    fake::cam().usb_speed = 2;
    EXPECT_EQ(zelox_dev_open(&d), nullptr);
    EXPECT_LE(fake::cam().resets.size(), 4u);
    EXPECT_EQ(fake::cam().opens.load(), fake::cam().closes.load());
}

TEST_F(DevTest, TwoDevicesOfOneModelHaveTheirOwnDriver) {
    zelox_dev_t a, b;
    memset(&a, 0, sizeof(a));
    memset(&b, 0, sizeof(b));
    ASSERT_EQ(zelox_dev_open(&a), &a);
    ASSERT_EQ(zelox_dev_open(&b), &b);
    zelox_drv_t *da = fake::priv(&a)->drv;
    zelox_drv_t *db = fake::priv(&b)->drv;
    EXPECT_NE(da, db);
    EXPECT_EQ(da->dev, &a);
    EXPECT_EQ(db->dev, &b);
    EXPECT_NE(db->priv, nullptr);
    zelox_dev_close(&a);
    // b keeps working after a is gone.
    EXPECT_NE(db->priv, nullptr);
    zelox_param_item_t it;
    memset(&it, 0, sizeof(it));
    it.param_id = PARAM_FRAME_RATE;
    EXPECT_TRUE(zelox_param_batch_get(&b, &it, 1));
    zelox_dev_close(&b);
}

TEST_F(DevTest, OpenByFdIsRefused) { EXPECT_EQ(zelox_dev_open_by_fd(3), nullptr); }

// A call blocked in the transport keeps the record alive: close returns
// after its bounded wait, and the record is released when the call ends.
TEST_F(DevTest, ThreadedCloseWaitsForCallInFlight) {
    zelox_dev_t *d = zelox_dev_open_by_uri("usb://1:2");
    ASSERT_NE(d, nullptr);
    fake::cam().block_param_get = true;
    std::atomic<int> result{-1};
    std::thread t([&] {
        zelox_param_item_t it;
        memset(&it, 0, sizeof(it));
        it.param_id = PARAM_FRAME_RATE;
        result = zelox_param_batch_get(d, &it, 1) ? 1 : 0;
    });
    while (!fake::cam().in_param_get) std::this_thread::yield();
    zelox_dev_close(d);                      // returns after the (shortened) wait
    EXPECT_EQ(fake::cam().closes.load(), 0); // the call still runs on it
    EXPECT_EQ(fake::drv().uninits.load(), 0);
    fake::cam().release_blocked();
    t.join();
    EXPECT_EQ(result.load(), 1);
    EXPECT_EQ(fake::cam().closes.load(), 1); // torn down by the last call
    EXPECT_EQ(fake::drv().uninits.load(), 1);
}

// Many threads calling while the device closes: every call either runs on
// the open device or is refused.
TEST_F(DevTest, ThreadedCloseRacesCalls) {
    for (int round = 0; round < 20; round++) {
        zelox_dev_t d;
        memset(&d, 0, sizeof(d));
        ASSERT_EQ(zelox_dev_open(&d), &d);
        std::atomic<bool> go{false};
        std::vector<std::thread> ts;
        for (int i = 0; i < 4; i++) {
            ts.emplace_back([&] {
                while (!go) std::this_thread::yield();
                for (int k = 0; k < 50; k++) {
                    zelox_param_item_t it;
                    memset(&it, 0, sizeof(it));
                    it.param_id = PARAM_FRAME_RATE;
                    zelox_param_batch_get(&d, &it, 1);
                    zelox_cap_is_ongoing(&d);
                    zelox_dev_info_t info;
                    zelox_dev_get_info(&d, &info);
                }
            });
        }
        go = true;
        zelox_dev_close(&d);
        for (auto &t : ts) t.join();
        EXPECT_EQ(d.handler, nullptr);
    }
    EXPECT_EQ(fake::cam().opens.load(), fake::cam().closes.load());
}

// Another thread that closes or calls on a handle whose open is still
// running is refused: nothing is freed under the open, which completes, and
// a later close works.
TEST_F(DevTest, ThreadedCloseAndCallsWhileTheOpenRunsAreRefused) {
    static std::atomic<int> stage;
    stage = 0;
    zq_dev_test_set_drv_lookup([](zelox_dev_t *dev) -> zelox_drv_t * {
        stage = 1;
        while (stage != 2) std::this_thread::yield();
        return fake::lookup(dev);
    });
    zelox_dev_t d;
    memset(&d, 0, sizeof(d));
    zelox_dev_t *opened = nullptr;
    std::thread t([&] { opened = zelox_dev_open(&d); });
    while (stage != 1) std::this_thread::yield();
    zelox_param_item_t it;
    memset(&it, 0, sizeof(it));
    it.param_id = PARAM_FRAME_RATE;
    zelox_dev_close(&d);
    EXPECT_FALSE(zelox_param_batch_get(&d, &it, 1));
    EXPECT_FALSE(zelox_cap_is_ongoing(&d));
    stage = 2;
    t.join();
    zq_dev_test_set_drv_lookup(fake::lookup);
    ASSERT_EQ(opened, &d);
    EXPECT_NE(d.handler, nullptr);
    EXPECT_TRUE(zelox_param_batch_get(&d, &it, 1));
    zelox_dev_close(&d);
    EXPECT_EQ(d.handler, nullptr);
    EXPECT_EQ(fake::cam().opens.load(), fake::cam().closes.load());
    EXPECT_EQ(fake::drv().uninits.load(), 1);
}

// The registry picks the driver by the model code in the product string.
TEST_F(DevTest, RegistryDriverByModelCode) {
    zq_dev_test_set_drv_lookup(nullptr);
    zelox_dev_t d;
    memset(&d, 0, sizeof(d));
    ASSERT_EQ(zelox_dev_open(&d), &d);
    zelox_dev_info_t info;
    ASSERT_NE(zelox_dev_get_info(&d, &info), nullptr);
    EXPECT_STREQ(info.chip.name, "TI OP8241 chip ");
    zelox_dev_close(&d);
    fake::set_identity("ZELOX", "ZELOX-QQQQQ-A", 1, 2, 3, 4, 5, 6);
    EXPECT_EQ(zelox_dev_open(&d), nullptr);
    EXPECT_EQ(d.handler, nullptr);
    EXPECT_EQ(fake::cam().opens.load(), fake::cam().closes.load());
}

TEST(LibState, InitSetsUpTheColourMap) {
    zelox_init("");
    EXPECT_EQ(zq_priv_cmap()->count, 30000u);
    EXPECT_NE(zq_priv_cmap()->lut, nullptr);
    zelox_uninit();
    EXPECT_EQ(zq_priv_cmap()->lut, nullptr);
}

TEST_F(DevTest, EachDeviceHasItsLensMap) {
    zelox_dev_t a, b;
    memset(&a, 0, sizeof(a));
    memset(&b, 0, sizeof(b));
    ASSERT_EQ(zelox_dev_open(&a), &a);
    ASSERT_EQ(zelox_dev_open(&b), &b);
    zq_calib_len_map_t *ma = zq_priv_get_len_calib_handle(&a);
    ASSERT_NE(ma, nullptr);
    EXPECT_NE(ma, zq_priv_get_len_calib_handle(&b));
    EXPECT_EQ(ma->valid, 0);
    EXPECT_EQ(zq_priv_get_len_calib_handle(nullptr), nullptr);
    zelox_dev_close(&a);
    zelox_dev_close(&b);
    EXPECT_EQ(zq_priv_get_len_calib_handle(&a), nullptr);
}

// A handle shared by threads while one of them closes or opens it. Each row
// failed before the library kept its handles in a table of its own (under
// the sanitizers: a read of freed memory, a record or transport left open,
// the steps of a pull landing on the next record).
TEST_F(DevTest, ThreadedCloseOrOpenOfAHandleInUse) {
    zq_ll_test_set_backends(&fake::ops, &fake::ops);
    fake::cam().open_files = true;

    // The URI of a caller's file handle read in a loop while it closes: the
    // open name, nothing (being closed) or the closed handle's empty name.
    for (int round = 0; round < 100; round++) {
        zelox_dev_t d;
        memset(&d, 0, sizeof(d));
        d.init_flag = 1;
        d.if_info.type = DEV_IF_FILE;
        d.if_info.info.fil.fname = strdup("rec.oni");
        ASSERT_EQ(zelox_dev_open(&d), &d);
        std::atomic<bool> closed{false};
        std::thread reader([&] {
            while (!closed) {
                char buf[64];
                if (const char *u = zelox_dev_get_uri(&d, buf, sizeof(buf))) {
                    EXPECT_TRUE(strcmp(u, "file://rec.oni") == 0 || strcmp(u, "file://") == 0) << u;
                }
            }
        });
        std::this_thread::sleep_for(std::chrono::microseconds(50 * (round % 4)));
        zelox_dev_close(&d);
        closed = true;
        reader.join();
    }

    // Two opens of one handle at once: one opens it, or both do one after
    // the other (the second closes the first's device); the handle works, and
    // nothing stays open once it is closed.
    for (int round = 0; round < 100; round++) {
        zelox_dev_t d;
        memset(&d, 0, sizeof(d));
        std::atomic<int> ready{0};
        zelox_dev_t *got[2] = {nullptr, nullptr};
        auto opener = [&](int i) {
            ready++;
            while (ready < 2) std::this_thread::yield();
            got[i] = zelox_dev_open(&d);
        };
        std::thread a(opener, 0), b(opener, 1);
        a.join();
        b.join();
        ASSERT_TRUE(got[0] == &d || got[1] == &d) << round;
        zelox_param_item_t it;
        memset(&it, 0, sizeof(it));
        it.param_id = PARAM_FRAME_RATE;
        EXPECT_TRUE(zelox_param_batch_get(&d, &it, 1)) << round;
        zelox_dev_close(&d);
        EXPECT_EQ(d.handler, nullptr);
        EXPECT_EQ(fake::cam().opens.load(), fake::cam().closes.load()) << round;
        EXPECT_EQ(fake::drv().inits.load(), fake::drv().uninits.load()) << round;
    }

    // A pull that a close gave up waiting for (held in its first read of the
    // camera): its remaining steps are refused, whether the caller frees the
    // handle or opens it again and captures meanwhile.
    for (bool reopen : {false, true}) {
        auto *d = new zelox_dev_t;
        memset(d, 0, sizeof(*d));
        ASSERT_EQ(zelox_dev_open(d), d);
        fake::reset_cam();
        fake::set_identity("ZELOX", "ZELOX-ZQT41-A", 1, 2, 3, 4, 5, 6);
        fake::cam().block_param_get = true;
        std::atomic<int> pulled{-1};
        std::thread puller([&] { pulled = zelox_param_load_from_dev(d) ? 1 : 0; });
        while (!fake::cam().in_param_get) std::this_thread::yield();
        fake::cam().block_param_get = false;
        zelox_dev_close(d); // gives up after its (shortened) wait
        EXPECT_EQ(d->handler, nullptr) << reopen;
        zelox_cap_cfg_t cfg;
        memset(&cfg, 0, sizeof(cfg));
        cfg.cache_frames_cnt = 7;
        cfg.on_frame_ready = [](zelox_dev_t *, zelox_frame_t *) {};
        size_t sets = 0;
        int stops = 0;
        if (reopen) {
            ASSERT_EQ(zelox_dev_open(d), d);
            ASSERT_TRUE(zelox_cap_config_set(d, &cfg));
            ASSERT_TRUE(zelox_cap_start(d));
            std::lock_guard<std::mutex> g(fake::cam().m);
            sets = fake::cam().param_sets.size();
            stops = fake::cam().cap_stops.load();
        } else {
            memset(d, 0xA5, sizeof(*d));
            delete d;
        }
        fake::cam().release_blocked();
        puller.join();
        EXPECT_EQ(pulled.load(), 0) << reopen;
        if (reopen) {
            EXPECT_TRUE(zelox_cap_is_ongoing(d));
            zelox_cap_cfg_t now;
            zelox_cap_config_get(d, &now);
            EXPECT_EQ(now.cache_frames_cnt, 7u);
            EXPECT_EQ(now.on_frame_ready, cfg.on_frame_ready);
            {
                std::lock_guard<std::mutex> g(fake::cam().m);
                EXPECT_EQ(fake::cam().param_sets.size(), sets); // no PARAM_DEV_MODE or other step
            }
            EXPECT_EQ(fake::cam().cap_stops.load(), stops);
            zelox_dev_close(d);
            delete d;
        }
    }
    zq_ll_test_set_backends(&fake::ops, &fake::ops_none);
}

// Threads doing random opens, closes and calls on two shared handles: one of
// the caller's, and one the library allocates, which a thread closes (the
// library takes it back) and replaces by another open. Every call runs on an
// open record or is refused, nothing reads freed memory (the sanitizer
// builds) and every transport opened is closed in the end.
TEST_F(DevTest, ThreadedOpensClosesAndCallsOnSharedHandles) {
    zelox_dev_t mine;
    memset(&mine, 0, sizeof(mine));
    std::atomic<zelox_dev_t *> lib{zelox_dev_open_by_uri("usb://1:2")};
    ASSERT_NE(lib.load(), nullptr);
    constexpr int kThreads = 6, kSteps = 2000;
    auto worker = [&](unsigned seed) {
        std::vector<uint8_t> buf(4096);
        for (int k = 0; k < kSteps; k++) {
            seed = seed * 1103515245u + 12345u;
            const unsigned r = seed >> 8;
            zelox_dev_t *h = r & 1 ? &mine : lib.load();
            zelox_param_item_t it;
            memset(&it, 0, sizeof(it));
            it.param_id = PARAM_FRAME_RATE;
            zelox_cap_cfg_t cfg;
            memset(&cfg, 0, sizeof(cfg));
            cfg.cache_frames_cnt = 3;
            char uri[64];
            zelox_dev_info_t info;
            switch ((r >> 1) % 12) {
            case 0:
                if (h == &mine) {
                    zelox_dev_open(&mine);
                } else {
                    zelox_dev_close(lib.exchange(zelox_dev_open_by_uri("usb://1:2")));
                }
                break;
            case 1: zelox_dev_close(h); break;
            case 2: zelox_dev_get_uri(h, uri, sizeof(uri)); break;
            case 3: zelox_dev_get_info(h, &info); break;
            case 4: zelox_param_batch_get(h, &it, 1); break;
            case 5:
                it.param_val_len = 4;
                it.param_val.raw[0] = 30;
                zelox_param_batch_set(h, &it, 1);
                break;
            case 6:
                zelox_cap_config_set(h, &cfg);
                zelox_cap_start(h);
                break;
            case 7: zelox_cap_stop(h); break;
            case 8: zelox_cap_get_frame(h, buf.data(), uint32_t(buf.size()), nullptr); break;
            case 9: zelox_cap_is_ongoing(h); break;
            case 10: zelox_param_load_from_dev(h); break;
            default: zelox_dev_get_uri(h, uri, sizeof(uri)); break;
            }
        }
    };
    std::vector<std::thread> ts;
    for (int i = 0; i < kThreads; i++) ts.emplace_back(worker, 7919u * unsigned(i + 1));
    for (auto &t : ts) t.join();
    zelox_dev_close(&mine);
    zelox_dev_close(lib.exchange(nullptr));
    EXPECT_EQ(mine.handler, nullptr);
    EXPECT_EQ(fake::cam().opens.load(), fake::cam().closes.load());
    EXPECT_EQ(fake::drv().inits.load(), fake::drv().uninits.load());
}
