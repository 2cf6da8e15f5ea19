// Device lifecycle and control end to end: the library through the real
// libusb against the simulated camera.
#include "sim_test_util.h"
#include "zsim.h"

#include "common/zq_ids.h"
#include "zelox.h"
#include "zq_priv.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

zsim::Config ti_config(uint8_t port = 3, uint8_t address = 5) {
    zsim::Config c;
    c.product = "ZELOX-" ZQ_MODEL_ROW0 "-A";
    c.bus = 1;
    c.port = port;
    c.address = address;
    return c;
}

class SimLife : public ::testing::Test {
protected:
    zsim::Bed bed;
    zsim::Device *cam = nullptr;
    void SetUp() override {
        zelox_init("");
        zelox_log_cfg(LOG_LEVEL_NONE, LOG_LEVEL_NONE, LOG_LEVEL_NONE);
        cam = &bed.add(ti_config());
    }
    void TearDown() override { zelox_uninit(); }
};

zelox_param_item_t item(zelox_dev_param_e id, uint32_t v = 0) {
    zelox_param_item_t it;
    memset(&it, 0, sizeof(it));
    it.param_id = id;
    it.param_val_len = 4;
    memcpy(it.param_val.raw, &v, 4);
    return it;
}

} // namespace

TEST_F(SimLife, ListShowsTheCamera) {
    zelox_dev_t list[4];
    ASSERT_EQ(zelox_dev_list(list, 4), 1);
    const auto &u = list[0].if_info.info.usb;
    EXPECT_EQ(list[0].if_info.type, DEV_IF_USB);
    EXPECT_EQ(list[0].init_flag, 1);
    EXPECT_EQ(list[0].handler, nullptr);
    EXPECT_EQ(u.usb_bus_num, 1);
    EXPECT_EQ(u.usb_port_num, 3);
    EXPECT_EQ(u.usb_dev_addr, 5);
    EXPECT_EQ(u.usb_speed, zsim::SPEED_HIGH);
    EXPECT_STREQ(u.product, "ZELOX-" ZQ_MODEL_ROW0 "-A");
    EXPECT_STREQ(u.vendor, "ZELOX");
}

TEST_F(SimLife, OpenListedHandleReadsIdentityAndCloseStopsCapture) {
    zelox_dev_t list[2];
    ASSERT_EQ(zelox_dev_list(list, 2), 1);
    ASSERT_EQ(zelox_dev_open(&list[0]), &list[0]);
    zelox_dev_t &d = list[0];
    EXPECT_STREQ(d.product, "ZELOX-" ZQ_MODEL_ROW0 "-A");
    // The serial text is the three serial words the camera reports.
    std::vector<uint8_t> s = cam->camera().param(PARAM_INFO_SERIAL);
    ASSERT_GE(s.size(), 12u);
    uint32_t w[3];
    memcpy(w, s.data(), 12);
    char want[32];
    snprintf(want, sizeof(want), "%08X%08X%08X", w[0], w[1], w[2]);
    EXPECT_STREQ(d.serial, want);
    EXPECT_EQ(static_cast<uint32_t>(d.dev_id >> 32), w[0] ^ w[1] ^ w[2]);
    zelox_dev_info_t info;
    ASSERT_NE(zelox_dev_get_info(&d, &info), nullptr);
    EXPECT_STREQ(info.id.uri, "usb://001:003:005");
    EXPECT_STREQ(info.chip.name, "TI OP8241 chip ");
    const uint32_t stops = cam->camera().stop_count();
    zelox_dev_close(&d);
    EXPECT_EQ(cam->camera().stop_count(), stops + 1); // never started: stopped at close
    EXPECT_EQ(d.handler, nullptr);
}

TEST_F(SimLife, OpenByUriAndDefaultHandle) {
    for (const char *uri : {"usb://1:3", "usb://001:003:005", "USB://1:3:255"}) {
        zelox_dev_t *d = zelox_dev_open_by_uri(uri);
        ASSERT_NE(d, nullptr) << uri;
        EXPECT_EQ(d->alloc_flag, 1);
        zelox_dev_close(d);
    }
    EXPECT_EQ(zelox_dev_open_by_uri("usb://1:4"), nullptr); // nothing at that port
    EXPECT_EQ(zelox_dev_open_by_uri("eth://7@10.0.0.1"), nullptr);
    EXPECT_EQ(zelox_dev_open_by_uri("file:///nonexistent/rec.oni"), nullptr);
    zelox_dev_t *a = zelox_dev_open(nullptr);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(zelox_dev_open(nullptr), nullptr);
    zelox_dev_close(a);
}

TEST_F(SimLife, ParametersAndRegistersRoundTrip) {
    zelox_dev_t *d = zelox_dev_open_by_uri("usb://1:3");
    ASSERT_NE(d, nullptr);
    zelox_param_item_t set[] = {item(PARAM_FRAME_RATE, 15), item(PARAM_MOD_FREQ, 75000000u)};
    ASSERT_TRUE(zelox_param_batch_set(d, set, 2));
    EXPECT_EQ(cam->camera().param_u32(PARAM_FRAME_RATE), 15u);
    EXPECT_EQ(zq_priv_get_fps(d), 15);
    zelox_param_item_t get[] = {item(PARAM_FRAME_RATE), item(PARAM_MOD_FREQ)};
    ASSERT_TRUE(zelox_param_batch_get(d, get, 2));
    uint32_t v;
    memcpy(&v, get[0].param_val.raw, 4);
    EXPECT_EQ(v, 15u);
    memcpy(&v, get[1].param_val.raw, 4);
    EXPECT_EQ(v, 75000000u);

    uint32_t regs[3] = {0x11, 0x22, 0x33};
    ASSERT_TRUE(zelox_reg_batch_write(d, DEV_REG_CAM0, 0x40, regs, 3));
    EXPECT_EQ(cam->camera().reg(DEV_REG_CAM0, 0x41), 0x22u);
    uint32_t back[3] = {0};
    ASSERT_TRUE(zelox_reg_batch_read(d, DEV_REG_CAM0, 0x40, back, 3));
    EXPECT_EQ(back[2], 0x33u);
    EXPECT_FALSE(zelox_reg_batch_read(d, DEV_REG_CAM0, 0, back, 0x10000));

    EXPECT_TRUE(zelox_dev_reset(d, DEV_RST_CAM0));
    EXPECT_EQ(cam->camera().reset_count(DEV_RST_CAM0), 1u);
    EXPECT_FALSE(zelox_dev_reset(d, static_cast<zelox_dev_rst_e>(9)));
    zelox_dev_close(d);
}

// A batch travels two items per exchange. When the camera refuses a later
// exchange, the items of the earlier ones are already applied on the camera,
// yet the call answers false and the library's own copies (frame rate,
// format) stay as they were. A refused read leaves the caller's items as
// they were.
TEST_F(SimLife, BatchRefusedHalfWay) {
    zelox_dev_t *d = zelox_dev_open_by_uri("usb://1:3");
    ASSERT_NE(d, nullptr);
    zsim::Camera &c = cam->camera();
    const int32_t fps = zq_priv_get_fps(d);
    const uint32_t fmt = zq_priv_get_fmt(d), cam_fmt = c.param_u32(PARAM_FRAME_FORMAT);
    const uint32_t cam_freq = c.param_u32(PARAM_MOD_FREQ);
    ASSERT_NE(fps, 17);
    ASSERT_NE(cam_fmt, 9u);
    c.faults()->param_refused_id = PARAM_MOD_FREQ;
    zelox_param_item_t set[] = {item(PARAM_FRAME_RATE, 17), item(PARAM_INTG_TIME, 321), item(PARAM_FRAME_FORMAT, 9),
                                item(PARAM_MOD_FREQ, 61000000u)};
    EXPECT_FALSE(zelox_param_batch_set(d, set, 4));
    EXPECT_EQ(c.param_u32(PARAM_FRAME_RATE), 17u); // the first exchange took effect
    EXPECT_EQ(c.param_u32(PARAM_INTG_TIME) & 0xFFFFu, 321u);
    EXPECT_EQ(c.param_u32(PARAM_FRAME_FORMAT), cam_fmt); // the refused one did not
    EXPECT_EQ(c.param_u32(PARAM_MOD_FREQ), cam_freq);
    EXPECT_EQ(zq_priv_get_fps(d), fps); // nothing mirrored
    EXPECT_EQ(zq_priv_get_fmt(d), fmt);

    zelox_param_item_t get[] = {item(PARAM_FRAME_RATE), item(PARAM_INTG_TIME), item(PARAM_MOD_FREQ)};
    for (auto &it : get) memset(it.param_val.raw, 0xA5, sizeof(it.param_val.raw));
    zelox_param_item_t before[3];
    memcpy(before, get, sizeof(get));
    EXPECT_FALSE(zelox_param_batch_get(d, get, 3));
    EXPECT_EQ(memcmp(get, before, sizeof(get)), 0);
    c.faults()->param_refused_id = 0;
    EXPECT_TRUE(zelox_param_batch_get(d, get, 3));
    EXPECT_EQ(get[0].param_val.raw[0], 17);
    zelox_dev_close(d);
}

TEST_F(SimLife, FailedOpensLeaveHandlesClosed) {
    {
        auto f = cam->camera().faults();
        f->status_error = 1000; // every command fails: no identity
    }
    zelox_dev_t d;
    memset(&d, 0, sizeof(d));
    EXPECT_EQ(zelox_dev_open(&d), nullptr);
    EXPECT_EQ(d.handler, nullptr);
    EXPECT_EQ(zelox_dev_open_by_uri("usb://1:3"), nullptr);
    {
        auto f = cam->camera().faults();
        f->status_error = 0;
    }
    // A camera whose model has no driver.
    zsim::Config c = ti_config(4, 6);
    c.product = "ZELOX-QQQQQ-A";
    bed.add(c);
    EXPECT_EQ(zelox_dev_open_by_uri("usb://1:4"), nullptr);
}

TEST_F(SimLife, TwoCamerasOfOneModelSideBySide) {
    zsim::Device &second = bed.add(ti_config(4, 6));
    zelox_dev_t *a = zelox_dev_open_by_uri("usb://1:3");
    zelox_dev_t *b = zelox_dev_open_by_uri("usb://1:4");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    zelox_param_item_t fa = item(PARAM_FRAME_RATE, 11), fb = item(PARAM_FRAME_RATE, 22);
    ASSERT_TRUE(zelox_param_batch_set(a, &fa, 1));
    ASSERT_TRUE(zelox_param_batch_set(b, &fb, 1));
    EXPECT_EQ(cam->camera().param_u32(PARAM_FRAME_RATE), 11u);
    EXPECT_EQ(second.camera().param_u32(PARAM_FRAME_RATE), 22u);
    zelox_dev_close(a);
    zelox_param_item_t g = item(PARAM_FRAME_RATE);
    EXPECT_TRUE(zelox_param_batch_get(b, &g, 1));
    zelox_dev_close(b);
}

TEST_F(SimLife, SlowLinkIsResetAndTheOpenFails) {
    zsim::Config c = ti_config(4, 6);
    c.speed = zsim::SPEED_FULL;
    zsim::Device &slow = bed.add(c);
    EXPECT_EQ(zelox_dev_open_by_uri("usb://1:4"), nullptr);
    EXPECT_GE(slow.camera().reset_count(DEV_RST_USB), 1u);
}

// Two threads opening one listed handle at once: one opens the camera, or
// both do one after the other; either way the handle works, and once it is
// closed the camera is free to be opened again (nothing kept it claimed).
TEST_F(SimLife, ThreadedTwoOpensOfOneHandle) {
    zelox_dev_t list[2];
    ASSERT_EQ(zelox_dev_list(list, 2), 1);
    for (int round = 0; round < 20; round++) {
        zelox_dev_t d = list[0];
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
        zelox_param_item_t fps = item(PARAM_FRAME_RATE);
        EXPECT_TRUE(zelox_param_batch_get(&d, &fps, 1)) << round;
        zelox_dev_close(&d);
        EXPECT_EQ(d.handler, nullptr) << round;
    }
    zelox_dev_t *again = zelox_dev_open_by_uri("usb://1:3");
    ASSERT_NE(again, nullptr);
    zelox_dev_close(again);
}

// Threads doing random opens, closes and calls (parameters, capture, fetches,
// a package pull) on two cameras through two shared handles: a listed one of
// the caller's, and one the library allocates, which a thread closes (the
// library takes it back) and replaces by another open. Each call runs on an
// open record or is refused; nothing reads freed memory (the sanitizer
// builds); and in the end nothing is left open: the cameras open again.
TEST_F(SimLife, ThreadedOpensClosesAndCallsOnSharedHandles) {
    zsim::Device &second = bed.add(ti_config(4, 6));
    cam->camera().set_ti_scene();
    second.camera().set_ti_scene();
    zelox_dev_t list[2];
    ASSERT_EQ(zelox_dev_list(list, 2), 2);
    zelox_dev_t mine = list[0].if_info.info.usb.usb_port_num == 3 ? list[0] : list[1];
    std::atomic<zelox_dev_t *> lib{zelox_dev_open_by_uri("usb://1:4")};
    ASSERT_NE(lib.load(), nullptr);
    // Fetches that find no frame give up soon.
    zq_core_timing_t tm = *zq_core_timing();
    tm.fetch_base_ms = 100;
    tm.fetch_per_frame_ms = 20;
    zq_core_test_set_timing(&tm);
    constexpr int kThreads = 4, kSteps = 200;
    auto worker = [&](unsigned seed) {
        std::vector<uint8_t> buf(1u << 20);
        for (int k = 0; k < kSteps; k++) {
            seed = seed * 1103515245u + 12345u;
            const unsigned r = seed >> 8;
            // Paced, so that the calls spread over the opens and closes.
            std::this_thread::sleep_for(std::chrono::microseconds(r % 4000));
            zelox_dev_t *h = r & 1 ? &mine : lib.load();
            zelox_param_item_t it = item(PARAM_FRAME_RATE, 60);
            zelox_cap_cfg_t cfg;
            memset(&cfg, 0, sizeof(cfg));
            cfg.cache_frames_cnt = 4;
            char uri[64];
            zelox_dev_info_t info;
            switch ((r >> 1) % 24) {
            case 0:
                if (h == &mine) {
                    zelox_dev_open(&mine);
                } else {
                    zelox_dev_close(lib.exchange(nullptr));
                    zelox_dev_close(lib.exchange(zelox_dev_open_by_uri("usb://1:4")));
                }
                break;
            case 1: zelox_dev_close(h); break;
            case 2:
            case 3: zelox_dev_get_uri(h, uri, sizeof(uri)); break;
            case 4:
            case 5: zelox_dev_get_info(h, &info); break;
            case 6:
            case 7: zelox_param_batch_get(h, &it, 1); break;
            case 8: zelox_param_batch_set(h, &it, 1); break;
            case 9:
            case 10:
                zelox_cap_config_set(h, &cfg);
                zelox_cap_start(h);
                break;
            case 11: zelox_cap_stop(h); break;
            case 12:
            case 13:
            case 14:
            case 15: zelox_cap_get_frames(h, 1, buf.data(), uint32_t(buf.size()), nullptr); break;
            case 16: zelox_param_load_from_dev(h); break;
            default: zelox_cap_get_frame(h, buf.data(), uint32_t(buf.size()), nullptr); break;
            }
        }
    };
    std::vector<std::thread> ts;
    for (int i = 0; i < kThreads; i++) ts.emplace_back(worker, 7919u * unsigned(i + 1));
    for (auto &t : ts) t.join();
    zelox_dev_close(&mine);
    zelox_dev_close(lib.exchange(nullptr));
    EXPECT_EQ(mine.handler, nullptr);
    zq_core_test_set_timing(nullptr);
    for (zsim::Device *d : {cam, &second}) EXPECT_FALSE(d->camera().capturing());
    for (const char *uri : {"usb://1:3", "usb://1:4"}) {
        zelox_dev_t *again = zelox_dev_open_by_uri(uri);
        ASSERT_NE(again, nullptr) << uri;
        zelox_dev_close(again);
    }
}

namespace {

// A frame callback that closes its own device and then stays inside the
// callback until the test lets it return.
struct LeftInCallback {
    std::atomic<bool> closed{false}, may_return{false};
} g_left;

void close_and_stay(zelox_dev_t *dev, zelox_frame_t *) {
    if (g_left.closed.load()) return;
    zelox_dev_close(dev);
    g_left.closed = true;
    while (!g_left.may_return.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void start_with(zelox_dev_t *dev, zelox_cap_frdy_f cb) {
    zelox_cap_cfg_t c;
    memset(&c, 0, sizeof(c));
    c.cache_frames_cnt = 4;
    c.on_frame_ready = cb;
    ASSERT_TRUE(zelox_cap_config_set(dev, &c));
    ASSERT_TRUE(zelox_cap_start(dev));
}

} // namespace

// A library handle whose record is left running inside its own frame
// callback stays that record's until the callback returns: an open of the
// handle meanwhile is refused (with the camera still claimed, or unplugged
// and plugged back), an open by URI of another camera gets another handle,
// and the callback's return wipes nothing another owner holds.
TEST_F(SimLife, ThreadedLibraryHandleLeftToItsCallbackHasOneOwner) {
    zsim::Device &second = bed.add(ti_config(4, 6));
    bed.add(ti_config(5, 7));
    for (zsim::Device *d : bed.devices()) d->camera().set_ti_scene();
    for (bool replug : {false, true}) {
        SCOPED_TRACE(replug ? "camera plugged back" : "camera still claimed");
        g_left.closed = false;
        g_left.may_return = false;
        zelox_dev_t *h = zelox_dev_open_by_uri("usb://1:3");
        ASSERT_NE(h, nullptr);
        start_with(h, close_and_stay);
        std::thread fetcher([h] {
            for (int k = 0; k < 200 && !g_left.closed.load(); k++) zelox_cap_get_frames(h, 1, nullptr, 0, nullptr);
        });
        while (!g_left.closed.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (replug) {
            cam->unplug();
            cam->replug();
            ASSERT_TRUE(cam->wait_connected(true, 10000));
        }
        EXPECT_EQ(zelox_dev_open(h), nullptr);
        zelox_dev_t *other = zelox_dev_open_by_uri("usb://1:4");
        ASSERT_NE(other, nullptr);
        EXPECT_NE(other, h);
        g_left.may_return = true;
        fetcher.join();
        EXPECT_NE(other->handler, nullptr);
        EXPECT_STREQ(other->product, "ZELOX-" ZQ_MODEL_ROW0 "-A");
        zelox_dev_t *third = zelox_dev_open_by_uri("usb://1:5");
        ASSERT_NE(third, nullptr);
        EXPECT_NE(third, other);
        zelox_param_item_t fps = item(PARAM_FRAME_RATE);
        EXPECT_TRUE(zelox_param_batch_get(other, &fps, 1));
        char uri[64];
        ASSERT_NE(zelox_dev_get_uri(other, uri, sizeof(uri)), nullptr);
        EXPECT_EQ(std::string(uri).rfind("usb://001:004:", 0), 0u) << uri;
        zelox_dev_close(third);
        zelox_dev_close(other);
        EXPECT_FALSE(second.camera().capturing());
        zelox_dev_t *again = zelox_dev_open_by_uri("usb://1:3");
        ASSERT_NE(again, nullptr);
        zelox_dev_close(again);
    }
}

// Frame callbacks nested through a chain of cameras, each fetching on the
// next, past the 32 calls a thread's binding once held: the last camera's
// callback closes its device, which does not wait for the fetch that runs
// it (no "api wait timeout") and goes when that fetch returns.
TEST_F(SimLife, CallbacksNestedThroughAChainOfCameras) {
    static std::vector<zelox_dev_t *> chain;
    static std::vector<int> inner;
    constexpr int kChain = 17;
    for (int i = 1; i < kChain; i++) bed.add(ti_config(uint8_t(10 + i), uint8_t(20 + i)));
    // Seventeen cameras stream at once: slowly, and with commands that may
    // wait for a loaded machine.
    for (zsim::Device *d : bed.devices()) {
        d->camera().set_ti_scene();
        auto o = d->camera().stream_options();
        o.fps = 10;
        d->camera().set_stream_options(o);
    }
    const usb_ll_timing_t patient = simtest::patient_timing();
    usb_ll_test_set_timing(&patient);
    const std::string log = "/tmp/zq_sim_chain_" + std::to_string(getpid()) + ".log";
    zelox_uninit();
    zelox_init(log.c_str());
    zelox_log_cfg(LOG_LEVEL_NONE, LOG_LEVEL_TRACE, LOG_LEVEL_NONE);
    zelox_dev_t list[kChain];
    ASSERT_EQ(zelox_dev_list(list, kChain), kChain);
    chain.assign(kChain, nullptr);
    inner.assign(kChain, 99);
    auto on_frame = [](zelox_dev_t *dev, zelox_frame_t *) {
        const size_t i = size_t(std::find(chain.begin(), chain.end(), dev) - chain.begin());
        if (i + 1 < chain.size()) {
            for (int k = 0; k < 100 && inner[i + 1] == 99; k++) {
                const int r = zelox_cap_get_frames(chain[i + 1], 1, nullptr, 0, nullptr);
                if (r != 0) inner[i + 1] = r;
            }
        } else if (i + 1 == chain.size()) {
            zelox_dev_close(dev);
        }
    };
    for (int i = 0; i < kChain; i++) {
        chain[size_t(i)] = &list[i];
        ASSERT_EQ(zelox_dev_open(&list[i]), &list[i]);
        start_with(&list[i], on_frame);
    }
    for (int k = 0; k < 100 && inner[0] == 99; k++) {
        const int r = zelox_cap_get_frames(chain[0], 1, nullptr, 0, nullptr);
        if (r != 0) inner[0] = r;
    }
    for (int i = 0; i + 1 < kChain; i++) {
        EXPECT_EQ(inner[size_t(i)], 1) << i;
        EXPECT_NE(list[i].handler, nullptr) << i;
        zelox_dev_close(&list[i]);
    }
    EXPECT_EQ(list[kChain - 1].handler, nullptr);
    zelox_uninit();
    std::ifstream f(log);
    std::stringstream text;
    text << f.rdbuf();
    EXPECT_EQ(text.str().find("api wait timeout"), std::string::npos);
    EXPECT_NE(text.str().find("close zelox device"), std::string::npos);
    std::remove(log.c_str());
    zelox_init("");
    usb_ll_test_set_timing(nullptr);
    for (zsim::Device *d : bed.devices()) EXPECT_FALSE(d->camera().capturing());
}
