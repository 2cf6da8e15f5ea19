// Replay backend: recordings opened as devices. The low-level tests drive
// the backend through the zelox_ll_* front with a record of their own; the
// device tests go through zelox_dev_open_by_uri and the capture engine.
#include "file_ll.h"
#include "replay_rec.h"
#include "restart_run.h"
#include "snapshot_orders.h"
#include "ti_drv.h"
#include "zq_calib_file.h"
#include "zq_calib_origin.h"
#include "zq_drv.h"
#include "zq_fake.h"
#include "zq_ll_backends.h"
#include "zq_priv.h"
#include "zq_stream_internal.h"

#include "zq_test_util.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using rrec::Bytes;

namespace {

constexpr uint32_t kReplayNode = 4; // Device, ZQ_DEPTH, ZQ_IR, ZQ_REPLAY

// ---- shared helpers ---------------------------------------------------------

struct TmpDir : zqtest::TmpDir {
    TmpDir() : zqtest::TmpDir("zq_replay_") {}
};

std::vector<Bytes> pattern_frames(uint32_t n, uint32_t size) {
    std::vector<Bytes> v;
    for (uint32_t i = 1; i <= n; i++) v.push_back(rrec::pattern_frame(i, size));
    return v;
}

uint16_t rd16(const Bytes &b, size_t o) { return static_cast<uint16_t>(b[o] | b[o + 1] << 8); }
uint32_t rd32(const Bytes &b, size_t o) {
    return static_cast<uint32_t>(b[o]) | static_cast<uint32_t>(b[o + 1]) << 8 | static_cast<uint32_t>(b[o + 2]) << 16 |
           static_cast<uint32_t>(b[o + 3]) << 24;
}

std::set<std::string> names_in(const fs::path &d) {
    std::set<std::string> s;
    std::error_code ec;
    for (auto &e : fs::directory_iterator(d, ec)) s.insert(e.path().filename().string());
    return s;
}

// What the capture-event callback received.
struct Events {
    std::mutex m;
    std::condition_variable cv;
    std::vector<Bytes> hdrs, frames;
    std::vector<int> codes;
    bool next_is_hdr = true;
    std::atomic<int> calls{0};
    std::function<void(zelox_ll_dev_t *)> on_hdr;

    static void cb(zelox_ll_dev_t *ll, int e, const uint8_t *d, uint32_t n, void *arg) {
        auto *self = static_cast<Events *>(arg);
        self->calls++;
        bool hdr = false;
        std::function<void(zelox_ll_dev_t *)> hook;
        {
            std::lock_guard<std::mutex> g(self->m);
            if (e == 0) {
                hdr = self->next_is_hdr;
                (hdr ? self->hdrs : self->frames).emplace_back(d, d + n);
                self->next_is_hdr = !self->next_is_hdr;
            } else {
                self->codes.push_back(e);
            }
            if (hdr) hook = self->on_hdr;
            self->cv.notify_all();
        }
        if (hook) hook(ll);
    }
    void set_on_hdr(std::function<void(zelox_ll_dev_t *)> f) {
        std::lock_guard<std::mutex> g(m);
        on_hdr = std::move(f);
    }
    template <typename P>
    bool wait(P pred, int ms = 5000) {
        std::unique_lock<std::mutex> lk(m);
        return cv.wait_for(lk, std::chrono::milliseconds(ms), pred);
    }
    bool wait_frames(size_t n, int ms = 5000) {
        return wait([&] { return frames.size() >= n; }, ms);
    }
    bool wait_codes(size_t n, int ms = 5000) {
        return wait([&] { return codes.size() >= n; }, ms);
    }
    size_t nframes() {
        std::lock_guard<std::mutex> g(m);
        return frames.size();
    }
    std::vector<int> codes_now() {
        std::lock_guard<std::mutex> g(m);
        return codes;
    }
    // Recorded frame numbers of the delivered frames, in order.
    std::vector<uint32_t> numbers() {
        std::lock_guard<std::mutex> g(m);
        std::vector<uint32_t> v;
        for (auto &h : hdrs) v.push_back(rd16(h, 12));
        return v;
    }
    void clear() {
        std::lock_guard<std::mutex> g(m);
        hdrs.clear();
        frames.clear();
        codes.clear();
        next_is_hdr = true;
    }
};

std::mutex g_pace_m;
std::vector<uint32_t> g_periods;
void pace_observer(uint32_t ms) {
    std::lock_guard<std::mutex> g(g_pace_m);
    g_periods.push_back(ms);
}
std::vector<uint32_t> periods() {
    std::lock_guard<std::mutex> g(g_pace_m);
    return g_periods;
}

// Paced periods shrink 1000-fold: one frame per second waits 1 ms.
const file_ll_timing_t kFast = {1000, 1000, 10};

zelox_ll_param_item_t item(uint8_t id, uint32_t v = 0) {
    zelox_ll_param_item_t it;
    memset(&it, 0, sizeof it);
    it.id = id;
    memcpy(it.value, &v, 4);
    return it;
}

// ---- low-level fixture ------------------------------------------------------

class ReplayPumpThreaded : public ::testing::Test {
protected:
    TmpDir dir;
    std::string path;
    std::string fname; // the record's file name buffer
    zelox_ll_dev_t ll{};
    Events ev;
    fs::path cal;

    void SetUp() override {
        zq_ll_test_set_backends(nullptr, nullptr);
        file_ll_test_set_timing(&kFast);
        file_ll_test_set_pace_observer(pace_observer);
        {
            std::lock_guard<std::mutex> g(g_pace_m);
            g_periods.clear();
        }
        zq_log_init(nullptr, (dir / "log.txt").c_str(), "ZQ");
        zq_log_cfg(nullptr, 0, LOG_LEVEL_NONE, 0);
        zq_log_cfg(nullptr, 1, LOG_LEVEL_TRACE, 1);
        cal = dir / "cal";
        fs::create_directories(cal);
        zelox_path_set((cal.string() + "/").c_str());
        path = (dir / "rec.oni").string();
    }
    void TearDown() override {
        close();
        zelox_path_set("");
        zq_log_uninit(nullptr);
        file_ll_test_set_pace_observer(nullptr);
        file_ll_test_set_timing(nullptr);
    }
    std::string log_text() {
        Bytes b = rrec::slurp((dir / "log.txt").string());
        return std::string(b.begin(), b.end());
    }

    bool open(const rrec::Recipe &sp) {
        if (!rrec::write(path, sp)) return false;
        return open_file(path);
    }
    bool open_file(const std::string &p) {
        close();
        fname = p;
        ll = zelox_ll_dev_t{};
        ll.if_info.type = DEV_IF_FILE;
        ll.if_info.info.fil.fname = fname.data();
        return zelox_ll_dev_open(&ll) == &ll;
    }
    void close() {
        if (ll.ops) zelox_ll_dev_close(&ll);
        ll.ops = nullptr;
    }
    bool start(int loop = 0) { return zelox_ll_cap_start(&ll, loop, Events::cb, &ev); }
    void set_rate(uint32_t fps) {
        zelox_ll_param_item_t it = item(PARAM_FRAME_RATE, fps);
        ASSERT_TRUE(zelox_ll_param_set(&ll, &it, 1));
    }
    zelox_ll_param_item_t get(uint8_t id) {
        zelox_ll_param_item_t it = item(id);
        it.len = 18;
        EXPECT_TRUE(zelox_ll_param_get(&ll, &it, 1));
        return it;
    }
    // One sync hand-off; waits for its frame.
    bool release_one() {
        size_t before = ev.nframes();
        zelox_ll_cap_wait(&ll, 1000);
        return ev.wait([&] { return ev.frames.size() > before || ev.codes.size() > 0; });
    }
    void expect_frames_are(const std::vector<uint32_t> &nums, uint32_t size) {
        std::lock_guard<std::mutex> g(ev.m);
        ASSERT_GE(ev.hdrs.size(), nums.size());
        ASSERT_GE(ev.frames.size(), nums.size());
        for (size_t i = 0; i < nums.size(); i++) {
            EXPECT_EQ(rd16(ev.hdrs[i], 12), nums[i]) << i;
            EXPECT_EQ(ev.frames[i], rrec::pattern_frame(nums[i], size)) << i;
        }
    }
};

rrec::Recipe recipe(uint32_t nframes, uint32_t size = 1024, uint32_t fps = 30) {
    rrec::Recipe sp;
    sp.fps = fps;
    sp.frames = pattern_frames(nframes, size);
    return sp;
}

} // namespace

// ---- opening ------------------------------------------------------------------

TEST_F(ReplayPumpThreaded, AnswersParameterQueriesFromTheRecording) {
    rrec::Recipe sp = recipe(2);
    sp.intg = 700;
    sp.intg_hdr = 120;
    sp.fmt = 4;
    sp.info.frame_format = 4;
    Bytes roi(13, 0);
    roi[2] = 7;  // erow
    roi[6] = 15; // ecol
    roi[8] = ZQ_BINNING_2X2;
    sp.roi = roi;
    ASSERT_TRUE(open(sp));
    EXPECT_EQ(ll.ops, &file_ll_ops);

    struct Want {
        uint8_t id;
        uint8_t len;
        Bytes value;
    };
    auto u32 = [](uint32_t a) {
        Bytes b(4);
        memcpy(b.data(), &a, 4);
        return b;
    };
    Bytes dual = u32(sp.freq0), cap = {16, 0, 8, 0, 2, 0, 60, 0, 0xDC, 0x05, 0, 0};
    Bytes f1 = u32(sp.freq1);
    dual.insert(dual.end(), f1.begin(), f1.end());
    Bytes serial = u32(sp.serial);
    serial.resize(12, 0);
    Bytes sensor = {0x12, 0, 0x04, 0x03, 0x56, 0};
    Bytes ver = {1, 0, 2, 0, 3, 0, 4, 0};
    const Want wants[] = {
        {PARAM_MOD_FREQ, 4, u32(sp.freq0)}, {PARAM_INFO_PRODUCT, 13, Bytes(sp.product.begin(), sp.product.end())},
        {PARAM_INFO_CAPABILITY, 12, cap}, // 60 fps and 1500 us when not recorded
        {PARAM_INFO_SERIAL, 12, serial},    {PARAM_INFO_VERSION, 8, ver},
        {PARAM_INFO_SENSOR, 6, sensor},     {PARAM_ROI, 13, roi},
        {PARAM_FRAME_FORMAT, 4, u32(4)},    {PARAM_FRAME_RATE, 4, u32(30)},
        {PARAM_INTG_TIME, 4, u32(700)},     {PARAM_HDR_INTG_TIME, 4, u32(120)},
        {PARAM_DUAL_MOD_FREQ, 8, dual}, // both words, with their true length
        {PARAM_INFO_VENDOR, 18, {}},    // not answered: length kept, value empty
        {PARAM_INFO_CALIB, 18, {}},
    };
    for (const Want &w : wants) {
        zelox_ll_param_item_t it = get(w.id);
        EXPECT_EQ(it.len, w.len) << int(w.id);
        Bytes v(it.value, it.value + 18), exp = w.value;
        exp.resize(18, 0);
        EXPECT_EQ(v, exp) << int(w.id);
    }
}

TEST_F(ReplayPumpThreaded, RecordedDeviceLimitsReachTheCapability) {
    rrec::Recipe sp = recipe(1);
    sp.max_fps = 45;
    sp.max_intg_us = 900;
    ASSERT_TRUE(open(sp));
    zelox_ll_param_item_t it = get(PARAM_INFO_CAPABILITY);
    EXPECT_EQ(rd16(Bytes(it.value, it.value + 18), 6), 45);
    EXPECT_EQ(rd16(Bytes(it.value, it.value + 18), 8), 900);
}

TEST_F(ReplayPumpThreaded, RecordingsThatCannotBeOpened) {
    // Not there, not a recording, and one with every stream but the raw one.
    EXPECT_FALSE(open_file((dir / "missing.oni").string()));
    ASSERT_TRUE(rrec::spit(path, Bytes(4096, 0x4E)));
    EXPECT_FALSE(open_file(path));
    rrec::Recipe sp = recipe(3);
    sp.replay = false;
    sp.calib = true;
    sp.calib_data = rrec::make_calib(5);
    EXPECT_FALSE(open(sp));
    EXPECT_NE(log_text().find("No replay stream found in " + path), std::string::npos);
    EXPECT_EQ(ll.priv, nullptr);
    // The failed open left no calibration file behind, nor a temporary one.
    EXPECT_TRUE(names_in(cal).empty());
}

TEST_F(ReplayPumpThreaded, ARawStreamWithoutPropertiesIsStillFound) {
    rrec::Recipe sp = recipe(2);
    sp.replay_props = false;
    sp.frame_info = false;
    sp.depth_ir = false;
    ASSERT_TRUE(open(sp));
    set_rate(0);
    ASSERT_TRUE(start());
    ASSERT_TRUE(release_one());
    expect_frames_are({1}, 1024);
}

TEST_F(ReplayPumpThreaded, OldFormRegionOfInterest) {
    struct Case {
        uint16_t a, b, c, d;
        uint32_t e, f;
        uint16_t erow, ecol;
        uint8_t binning;
        uint16_t max_w, max_h;
    };
    // The recording's width and height are 16 x 8.
    const Case cases[] = {
        {0, 319, 0, 119, 100, 1600, 239, 319, ZQ_BINNING_4X4, 320, 240},
        {10, 41, 5, 8, 100, 400, 7, 31, ZQ_BINNING_2X2, 32, 8},
        {0, 15, 0, 3, 1, 64, 7, 15, ZQ_BINNING_8X8, 16, 8},
        {0, 15, 0, 3, 2, 16, 7, 15, ZQ_BINNING_2X4, 16, 8},
        {0, 15, 0, 3, 3, 10, 7, 15, ZQ_BINNING_1X1, 16, 8},
        {0, 15, 0, 3, 0, 64, 7, 15, ZQ_BINNING_1X1, 16, 8},    // e = 0: no division
        {100, 20, 50, 10, 4, 16, 0, 0, ZQ_BINNING_2X2, 16, 8}, // b < a, d < c: no wrap
        {0, 65535, 0, 65535, 1, 1, 65535, 65535, ZQ_BINNING_1X1, 65535, 65535},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << "," << c.b << "," << c.c << "," << c.d << "," << c.e << "," << c.f);
        rrec::Recipe sp = recipe(1);
        sp.roi.resize(16);
        uint16_t w[4] = {c.a, c.b, c.c, c.d};
        memcpy(sp.roi.data(), w, 8);
        memcpy(sp.roi.data() + 8, &c.e, 4);
        memcpy(sp.roi.data() + 12, &c.f, 4);
        ASSERT_TRUE(open(sp));
        Bytes roi(13);
        zelox_ll_param_item_t it = get(PARAM_ROI);
        memcpy(roi.data(), it.value, 13);
        EXPECT_EQ(rd16(roi, 0), 0);
        EXPECT_EQ(rd16(roi, 2), c.erow);
        EXPECT_EQ(rd16(roi, 4), 0);
        EXPECT_EQ(rd16(roi, 6), c.ecol);
        EXPECT_EQ(roi[8], c.binning);
        EXPECT_EQ(rd32(roi, 9), c.f);
        it = get(PARAM_INFO_CAPABILITY);
        Bytes capv(it.value, it.value + 12);
        EXPECT_EQ(rd16(capv, 0), c.max_w);
        EXPECT_EQ(rd16(capv, 2), c.max_h);
        close();
    }
}

// ---- pacing -------------------------------------------------------------------

TEST_F(ReplayPumpThreaded, PacingFollowsTheRecordedFrameRate) {
    struct Case {
        uint32_t fps;
        uint32_t period; // ms waited before each frame; fps 0: released by hand
    };
    const Case cases[] = {{0, 0}, {1, 1000}, {30, 33}, {1000, 1}, {5000, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fps);
        {
            std::lock_guard<std::mutex> g(g_pace_m);
            g_periods.clear();
        }
        ev.clear();
        ASSERT_TRUE(open(recipe(4, 256, c.fps)));
        ASSERT_TRUE(start());
        if (c.fps == 0) {
            // Sync: nothing moves until the fetch hands out a frame, and
            // each hand-off releases exactly one.
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            EXPECT_EQ(ev.nframes(), 0u);
            for (size_t i = 1; i <= 4; i++) {
                ASSERT_TRUE(release_one());
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                EXPECT_EQ(ev.nframes(), i);
            }
            EXPECT_TRUE(periods().empty());
        } else {
            ASSERT_TRUE(ev.wait_frames(4));
            ASSERT_TRUE(ev.wait_codes(1));
            std::vector<uint32_t> p = periods();
            ASSERT_GE(p.size(), 4u);
            for (uint32_t x : p) EXPECT_EQ(x, c.period);
            // In paced mode the hand-off does nothing.
        }
        expect_frames_are({1, 2, 3, 4}, 256);
        close();
    }
}

TEST_F(ReplayPumpThreaded, PacedFramesAreSpacedInRealTime) {
    file_ll_timing_t t = kFast;
    t.pace_div = 1;
    file_ll_test_set_timing(&t);
    ASSERT_TRUE(open(recipe(4, 256, 50))); // 20 ms per frame
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(start());
    ASSERT_TRUE(ev.wait_frames(4));
    const auto dt = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(dt, std::chrono::milliseconds(4 * 20));
}

TEST_F(ReplayPumpThreaded, FrameRateParameterSwitchesPacing) {
    ASSERT_TRUE(open(recipe(40, 64, 30)));
    auto rate = [&] {
        zelox_ll_param_item_t it = get(PARAM_FRAME_RATE);
        return rd32(Bytes(it.value, it.value + 4), 0);
    };
    set_rate(500); // sim mode: the new rate
    EXPECT_EQ(rate(), 500u);
    set_rate(0);   // sync
    set_rate(400); // ignored in sync mode
    EXPECT_EQ(rate(), 500u);
    ASSERT_TRUE(start());
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(ev.nframes(), 0u);
    ASSERT_TRUE(release_one());
    // From here on the periods are waited in full: 33 ms at the recorded
    // rate, which the start's rewind met again.
    file_ll_timing_t t = kFast;
    t.pace_div = 1;
    file_ll_test_set_timing(&t);
    set_rate(1000); // sim again, at the rate last met
    EXPECT_EQ(rate(), 30u);
    set_rate(250); // a pump waiting out 33 ms takes the new 4 ms at once
    EXPECT_EQ(rate(), 250u);
    {
        std::lock_guard<std::mutex> g(g_pace_m);
        g_periods.clear();
    }
    // Wait for three periods paced after the switch (a frame already paced
    // before the clear may still arrive and counts for none), as long as a
    // loaded machine may take to run the pump.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (periods().size() < 3 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::vector<uint32_t> p = periods();
    ASSERT_GE(p.size(), 3u);
    for (uint32_t x : p) EXPECT_EQ(x, 4u);
    zelox_ll_param_item_t mf = item(PARAM_MOD_FREQ, 1234);
    EXPECT_TRUE(zelox_ll_param_set(&ll, &mf, 1));
}

// ---- the frames and their headers -----------------------------------------------

TEST_F(ReplayPumpThreaded, SegmentHeaderCarriesTheRecordedFrameInfo) {
    rrec::Recipe sp = recipe(2, 700, 0);
    sp.info.meta_size = 16;
    ASSERT_TRUE(open(sp));
    ASSERT_TRUE(start());
    ASSERT_TRUE(release_one());
    Bytes h;
    {
        std::lock_guard<std::mutex> g(ev.m);
        h = ev.hdrs.at(0);
    }
    ASSERT_EQ(h.size(), 36u);
    EXPECT_EQ(rd16(h, 0), 0x98FB);
    EXPECT_EQ(rd16(h, 2), 1);    // segment index: frame number
    EXPECT_EQ(rd32(h, 4), 700u); // payload
    EXPECT_EQ(rd32(h, 8), 700u); // frame size
    EXPECT_EQ(rd16(h, 12), 1);   // frame index
    EXPECT_EQ(rd16(h, 14), 2);   // format
    EXPECT_EQ(rd16(h, 16), 16);  // width
    EXPECT_EQ(rd16(h, 18), 8);   // height
    EXPECT_EQ(rd16(h, 20), 301); // temperatures
    EXPECT_EQ(rd16(h, 22), 302);
    // 22:13:20 UTC and 123456 us.
    EXPECT_EQ(rd32(h, 24), 22u | 13u << 5 | 20u << 11 | (123456u / 64u) << 17);
    EXPECT_EQ(rd32(h, 28), 16u); // metadata length ...
    EXPECT_EQ(h[32], 1);         // frame bound
    EXPECT_EQ(h[33], 2);         // ... flagged; no payload checksum
    EXPECT_EQ(rd16(h, 34), fake::fletcher16(h.data(), 34));
}

TEST_F(ReplayPumpThreaded, FormatsFrom256OnCarryNoGeometry) {
    rrec::Recipe sp = recipe(1, 300, 0);
    sp.info.frame_format = 300;
    ASSERT_TRUE(open(sp));
    ASSERT_TRUE(start());
    ASSERT_TRUE(release_one());
    std::lock_guard<std::mutex> g(ev.m);
    const Bytes &h = ev.hdrs.at(0);
    EXPECT_EQ(rd16(h, 14), 300);
    for (size_t o = 16; o < 28; o++) EXPECT_EQ(h[o], 0) << o;
    EXPECT_EQ(rd16(h, 34), fake::fletcher16(h.data(), 34));
}

TEST_F(ReplayPumpThreaded, RecordingWithoutFrameInfo) {
    rrec::Recipe sp = recipe(3, 16 * 8 * 4 * 2, 0);
    sp.frame_info = false;
    ASSERT_TRUE(open(sp));
    ASSERT_TRUE(start());
    for (int i = 0; i < 3; i++) ASSERT_TRUE(release_one());
    expect_frames_are({1, 2, 3}, 16 * 8 * 4 * 2);
    std::lock_guard<std::mutex> g(ev.m);
    const Bytes &h = ev.hdrs.at(0);
    EXPECT_EQ(rd16(h, 14), 2);
    EXPECT_EQ(rd16(h, 16), 16);
    EXPECT_EQ(rd16(h, 18), 8);
    EXPECT_EQ(rd16(h, 20), 250); // 25.0 degC when nothing was recorded
    EXPECT_EQ(rd16(h, 22), 250);
}

TEST_F(ReplayPumpThreaded, FrameLargerThanItsRecordedSizeIsDeliveredWhole) {
    rrec::Recipe sp = recipe(0, 0, 0);
    sp.batch = 4; // one frame info (frame size 1000) for all four
    sp.frames = {rrec::pattern_frame(1, 1000), rrec::pattern_frame(2, 300000), rrec::pattern_frame(3, 1000),
                 rrec::pattern_frame(4, 5000)};
    ASSERT_TRUE(open(sp));
    ASSERT_TRUE(start());
    for (int i = 0; i < 4; i++) ASSERT_TRUE(release_one());
    std::lock_guard<std::mutex> g(ev.m);
    ASSERT_EQ(ev.frames.size(), 4u);
    EXPECT_TRUE(ev.codes.empty());
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(ev.frames[i], sp.frames[i]) << i;
        EXPECT_EQ(rd32(ev.hdrs[i], 8), sp.frames[i].size());
        EXPECT_EQ(rd16(ev.hdrs[i], 12), i + 1);
    }
}

TEST_F(ReplayPumpThreaded, RecordedSizesNeverSizeMoreThanTheReaderTakes) {
    // A recorded frame size near 4 GiB, and a geometry whose product is
    // larger still: the buffer stops at the largest frame the reader
    // returns, and the frames still come out whole.
    for (int variant = 0; variant < 2; variant++) {
        SCOPED_TRACE(variant);
        ev.clear();
        rrec::Recipe sp = recipe(0, 0, 0);
        sp.frames = {rrec::pattern_frame(1, 500), rrec::pattern_frame(2, 500)};
        if (variant == 0) {
            sp.batch = 2;
            sp.infos = {sp.info};
            sp.infos[0].frame_size = 0xFFFFFFF0u;
        } else {
            sp.frame_info = false;
            sp.depth_ir = false;
            sp.width = 65535;
            sp.height = 65535;
        }
        ASSERT_TRUE(open(sp));
        ASSERT_TRUE(start());
        ASSERT_TRUE(release_one());
        ASSERT_TRUE(release_one());
        expect_frames_are({1, 2}, 500);
        EXPECT_TRUE(ev.codes_now().empty());
        close();
    }
}

TEST_F(ReplayPumpThreaded, UndecodableFrameIsATransferFailure) {
    // The raw stream marked as 16zT-coded: the first frame decodes, the
    // second names a table entry that does not exist.
    rrec::Recipe sp = recipe(0, 0, 0);
    sp.depth_ir = false;
    sp.frame_info = false;
    sp.frames = {{1, 0, 0x34, 0x12, 0, 0, 0xE1}, {1, 0, 0x34, 0x12, 5, 0}, {1, 0, 0x34, 0x12, 0, 0}};
    ASSERT_TRUE(rrec::write(path, sp));
    Bytes f = rrec::slurp(path);
    bool patched = false;
    for (size_t i = 24; i + 28 + 14 + 8 <= f.size() && !patched; i++) {
        if (memcmp(&f[i], "NIR\0", 4) != 0 || rd32(f, i + 4) != ONI_REC_NODE_ADDED || rd32(f, i + 8) != 2) continue;
        const size_t name_len = rd32(f, i + 28);
        memcpy(&f[i + 28 + 4 + name_len + 4], "16zT", 4);
        patched = true;
    }
    ASSERT_TRUE(patched);
    ASSERT_TRUE(rrec::spit(path, f));
    ASSERT_TRUE(open_file(path));
    ASSERT_TRUE(start(1));
    ASSERT_TRUE(release_one());
    ASSERT_TRUE(release_one());
    std::lock_guard<std::mutex> g(ev.m);
    ASSERT_EQ(ev.frames.size(), 1u);
    EXPECT_EQ(ev.frames[0], (Bytes{0x34, 0x12, 0x34, 0x12, 0x34, 0x12}));
    EXPECT_EQ(ev.codes, std::vector<int>{ZELOX_ERR_CAP_UNKNOWN});
}

// ---- end of file, loop, seek ---------------------------------------------------------

TEST_F(ReplayPumpThreaded, EndOfFileIsReportedOnceAndStartReplaysFromTheBeginning) {
    ASSERT_TRUE(open(recipe(5, 128, 1000)));
    ASSERT_TRUE(start());
    ASSERT_TRUE(ev.wait_codes(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(ev.codes_now(), std::vector<int>{ZELOX_ERR_CAP_EOF});
    expect_frames_are({1, 2, 3, 4, 5}, 128);
    EXPECT_EQ(ev.nframes(), 5u);
    ev.clear();
    ASSERT_TRUE(start());
    ASSERT_TRUE(ev.wait_codes(1));
    expect_frames_are({1, 2, 3, 4, 5}, 128);
}

TEST_F(ReplayPumpThreaded, LoopRewindsAtTheEnd) {
    struct Case {
        uint32_t fps;
        int loop;
    };
    for (const Case c : {Case{1000, 1}, Case{0, 1}}) {
        SCOPED_TRACE(c.fps);
        ev.clear();
        ASSERT_TRUE(open(recipe(3, 64, c.fps)));
        ASSERT_TRUE(start(c.loop));
        if (c.fps == 0) {
            // Each hand-off releases one frame, also across the rewind.
            for (int i = 0; i < 8; i++) ASSERT_TRUE(release_one()) << i;
        } else {
            ASSERT_TRUE(ev.wait_frames(8));
        }
        ASSERT_TRUE(zelox_ll_cap_stop(&ll));
        expect_frames_are({1, 2, 3, 1, 2, 3, 1, 2}, 64);
        EXPECT_TRUE(ev.codes_now().empty());
        close();
    }
    // Only a loop flag of exactly 1 loops.
    ev.clear();
    ASSERT_TRUE(open(recipe(2, 64, 1000)));
    ASSERT_TRUE(start(2));
    ASSERT_TRUE(ev.wait_codes(1));
    EXPECT_EQ(ev.nframes(), 2u);
}

TEST_F(ReplayPumpThreaded, LoopOverAStreamWithoutFramesEnds) {
    ASSERT_TRUE(open(recipe(0, 64, 1000)));
    ASSERT_TRUE(start(1));
    ASSERT_TRUE(ev.wait_codes(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(ev.codes_now(), std::vector<int>{ZELOX_ERR_CAP_EOF});
    EXPECT_LT(file_ll_test_pump_rounds(&ll), 5u);
}

TEST_F(ReplayPumpThreaded, SeekAndRewind) {
    for (bool finished : {true, false}) {
        SCOPED_TRACE(finished);
        ev.clear();
        rrec::Recipe sp = recipe(6, 96, 0);
        sp.finish = finished; // unfinished: no seek table, the slow way
        ASSERT_TRUE(open(sp));
        ASSERT_TRUE(start());
        EXPECT_EQ(zelox_ll_cap_seek(&ll, 3, 0), 3);
        ASSERT_TRUE(release_one()); // frame 4
        EXPECT_EQ(zelox_ll_cap_seek(&ll, -2, 1), 2);
        ASSERT_TRUE(release_one()); // frame 3
        if (finished) {
            EXPECT_EQ(zelox_ll_cap_seek(&ll, -1, 2), 5);
            ASSERT_TRUE(release_one()); // frame 6
        } else {
            EXPECT_EQ(zelox_ll_cap_seek(&ll, 5, 0), 5);
            ASSERT_TRUE(release_one());
        }
        EXPECT_TRUE(zelox_ll_dev_reset(&ll, DEV_RST_DEV));
        ASSERT_TRUE(release_one()); // frame 1
        EXPECT_EQ(zelox_ll_cap_seek(&ll, 0, 0), 0);
        ASSERT_TRUE(release_one()); // frame 1
        expect_frames_are({4, 3, 6, 1, 1}, 96);
        if (finished) {
            EXPECT_EQ(zelox_ll_cap_seek(&ll, 1000, 0), 6); // clamped to the end
            ASSERT_TRUE(release_one());
            EXPECT_EQ(ev.codes_now(), std::vector<int>{ZELOX_ERR_CAP_EOF});
        }
        close();
    }
    // A closed record cannot seek.
    EXPECT_EQ(zelox_ll_cap_seek(&ll, 0, 0), -1);
}

TEST_F(ReplayPumpThreaded, CorruptRecordIsATransferFailureEvenWhenLooping) {
    for (int variant = 0; variant < 4; variant++) {
        SCOPED_TRACE(variant);
        ev.clear();
        ASSERT_TRUE(rrec::write(path, recipe(5, 200, 1000)));
        Bytes f = rrec::slurp(path);
        long at = rrec::frame_record_offset(f, kReplayNode, 2);
        ASSERT_GT(at, 0);
        if (variant < 2) {
            f[static_cast<size_t>(at) + 4] = 0x7F; // record type nobody knows
        } else {
            f.resize(static_cast<size_t>(at) + 60); // cut inside frame 3
        }
        ASSERT_TRUE(rrec::spit(path, f));
        ASSERT_TRUE(open_file(path));
        ASSERT_TRUE(start(variant % 2));
        ASSERT_TRUE(ev.wait_codes(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(ev.codes_now(), std::vector<int>{ZELOX_ERR_CAP_UNKNOWN});
        expect_frames_are({1, 2}, 200);
        EXPECT_EQ(ev.nframes(), 2u);
        close();
    }
}

// ---- the pump's threads ------------------------------------------------------------

TEST_F(ReplayPumpThreaded, IdleDeviceSleeps) {
    ASSERT_TRUE(open(recipe(3, 64, 0)));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_LE(file_ll_test_pump_rounds(&ll), 1u);
    // Capturing in sync mode with no fetch waiting: still asleep.
    ASSERT_TRUE(start());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_LE(file_ll_test_pump_rounds(&ll), 2u);
    ASSERT_TRUE(zelox_ll_cap_stop(&ll));
    const uint64_t r = file_ll_test_pump_rounds(&ll);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_LE(file_ll_test_pump_rounds(&ll), r + 1);
}

TEST_F(ReplayPumpThreaded, NoFrameAfterStopReturns) {
    ASSERT_TRUE(open(recipe(4, 64, 5000)));
    for (int round = 0; round < 20; round++) {
        const size_t before = ev.nframes();
        ASSERT_TRUE(start(1));
        ASSERT_TRUE(ev.wait_frames(before + 2));
        ASSERT_TRUE(zelox_ll_cap_stop(&ll));
        const int calls = ev.calls.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_EQ(ev.calls.load(), calls) << round;
    }
    std::lock_guard<std::mutex> g(ev.m);
    EXPECT_TRUE(ev.codes.empty());
}

TEST_F(ReplayPumpThreaded, CloseWhileThePumpRunsOrWaits) {
    // Running flat out, waiting for a hand-off, stopped, never started.
    for (int mode = 0; mode < 4; mode++) {
        SCOPED_TRACE(mode);
        ev.clear();
        ASSERT_TRUE(open(recipe(4, 4096, mode == 1 ? 0 : 5000)));
        if (mode < 3) {
            ASSERT_TRUE(start(1));
        }
        if (mode == 0) {
            ASSERT_TRUE(ev.wait_frames(3));
        }
        if (mode == 2) {
            ASSERT_TRUE(zelox_ll_cap_stop(&ll));
        }
        close();
        const int calls = ev.calls.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(ev.calls.load(), calls);
        EXPECT_EQ(ll.priv, nullptr);
    }
}

TEST_F(ReplayPumpThreaded, QueriesWhileFramesFlow) {
    rrec::Recipe sp = recipe(6, 256, 5000);
    sp.batch = 1;
    ASSERT_TRUE(open(sp));
    ASSERT_TRUE(start(1));
    std::atomic<bool> done{false};
    std::thread q([&] {
        while (!done) {
            zelox_ll_param_item_t items[3] = {item(PARAM_FRAME_FORMAT), item(PARAM_ROI), item(PARAM_FRAME_RATE)};
            zelox_ll_param_get(&ll, items, 3);
            zelox_ll_cap_wait(&ll, 1);
        }
    });
    ASSERT_TRUE(ev.wait_frames(30));
    EXPECT_GE(zelox_ll_cap_seek(&ll, 2, 0), 0);
    set_rate(0);
    set_rate(2000);
    ASSERT_TRUE(ev.wait_frames(ev.nframes() + 10));
    done = true;
    q.join();
}

TEST_F(ReplayPumpThreaded, CloseFromTheCaptureCallback) {
    // The pump's own call closes the device: it finishes its round alone.
    // The close waits until the start has returned: a transport record may
    // not be closed while another thread is still inside a call on it.
    ASSERT_TRUE(open(recipe(4, 64, 5000)));
    bool closed = false;
    std::promise<void> started;
    std::shared_future<void> start_returned = started.get_future().share();
    ev.set_on_hdr([&, start_returned](zelox_ll_dev_t *l) {
        start_returned.wait();
        zelox_ll_dev_close(l);
        std::lock_guard<std::mutex> g(ev.m);
        closed = true;
        ev.cv.notify_all();
    });
    const bool ok = start(1);
    started.set_value();
    ASSERT_TRUE(ok);
    ASSERT_TRUE(ev.wait([&] { return closed; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(ev.calls.load(), 1);
    EXPECT_EQ(ll.priv, nullptr);
    ll.ops = nullptr;
}

TEST_F(ReplayPumpThreaded, StopFromTheCaptureCallback) {
    ASSERT_TRUE(open(recipe(4, 64, 5000)));
    std::atomic<int> stops{0};
    ev.set_on_hdr([&](zelox_ll_dev_t *l) {
        if (stops++ == 0) zelox_ll_cap_stop(l);
    });
    ASSERT_TRUE(start(1));
    ASSERT_TRUE(ev.wait([&] { return ev.hdrs.size() >= 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(ev.calls.load(), 1); // the frame after the stopped header never came
    ev.set_on_hdr(nullptr);
    ASSERT_TRUE(start(1));
    ASSERT_TRUE(ev.wait_frames(2));
}

// ---- calibration file ------------------------------------------------------------------

namespace {

struct CalibCase {
    const char *name;
    int existing; // 0 none, 1 identical, 2 another camera's
};

} // namespace

TEST_F(ReplayPumpThreaded, CalibrationFileNeverReplacesAnother) {
    for (const CalibCase &c : {CalibCase{"absent", 0}, CalibCase{"identical", 1}, CalibCase{"different", 2}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(cal);
        fs::create_directories(cal);
        rrec::Recipe sp = recipe(2);
        sp.calib = true;
        sp.calib_data = rrec::make_calib(7, 5, 1500);
        sp.calib_piece = 3000; // several pieces
        const fs::path std_name = cal / ("zelox_param_" + std::to_string(sp.param_id()) + ".bin");
        const Bytes other = rrec::make_calib(99);
        if (c.existing == 1) {
            ASSERT_TRUE(rrec::spit(std_name, sp.calib_data));
        }
        if (c.existing == 2) {
            ASSERT_TRUE(rrec::spit(std_name, other));
        }
        struct stat before {};
        stat(std_name.c_str(), &before);

        ASSERT_TRUE(open(sp));
        const char *own = file_ll_calib_private_path(&ll);
        if (c.existing == 2) {
            ASSERT_NE(own, nullptr);
            EXPECT_EQ(rrec::slurp(own), sp.calib_data);
            EXPECT_EQ(rrec::slurp(std_name), other);
            struct stat after {};
            stat(std_name.c_str(), &after);
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        } else {
            EXPECT_EQ(own, nullptr);
            EXPECT_EQ(rrec::slurp(std_name), sp.calib_data);
        }
        EXPECT_NE(log_text().find("Extracted calib file"), std::string::npos);
        const std::string keep = own ? own : "";
        close();
        // Only the usual file remains (the private copy went with the device),
        // marked as the recording's when this replay published it.
        std::set<std::string> want{std_name.filename().string()};
        if (c.existing == 0) want.insert(std_name.filename().string() + ".replayed");
        EXPECT_EQ(names_in(cal), want);
        EXPECT_EQ(zq::calib::is_replayed(std_name.c_str()), c.existing == 0);
        if (!keep.empty()) {
            EXPECT_FALSE(fs::exists(keep));
        }
        EXPECT_EQ(rrec::slurp(std_name), c.existing == 2 ? other : sp.calib_data);
    }
}

TEST_F(ReplayPumpThreaded, InvalidCalibrationFileIsNotExtracted) {
    rrec::Recipe sp = recipe(1);
    sp.calib = true;
    sp.calib_data = rrec::make_calib(3);
    sp.calib_data[600] ^= 1; // header checksum no longer matches
    ASSERT_TRUE(open(sp));
    EXPECT_EQ(file_ll_calib_private_path(&ll), nullptr);
    EXPECT_TRUE(names_in(cal).empty());
    EXPECT_NE(log_text().find("not a valid calib file"), std::string::npos);
}

TEST_F(ReplayPumpThreaded, CalibrationWithoutTheFolderStaysPrivate) {
    // The prefix names a folder that does not exist: the copy goes to the
    // temporary folder and leaves with the device.
    const fs::path tmp = dir / "tmp";
    fs::create_directories(tmp);
    const char *old = getenv("TMPDIR");
    std::string saved = old ? old : "";
    setenv("TMPDIR", tmp.c_str(), 1);
    // A prefix whose folder was never made.
    snprintf(zq_path_buf(), ZQ_PATH_BUF_LEN, "%s", (dir / "none/").c_str());
    rrec::Recipe sp = recipe(1);
    sp.calib = true;
    sp.calib_data = rrec::make_calib(11);
    bool ok = open(sp);
    if (old) {
        setenv("TMPDIR", saved.c_str(), 1);
    } else {
        unsetenv("TMPDIR");
    }
    ASSERT_TRUE(ok);
    const char *own = file_ll_calib_private_path(&ll);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(rrec::slurp(own), sp.calib_data);
    EXPECT_EQ(names_in(tmp).size(), 1u);
    close();
    EXPECT_TRUE(names_in(tmp).empty());
    EXPECT_FALSE(fs::exists(dir / "none"));
}

// The mark of a replayed calibration file speaks only for the bytes it was
// made for: a file put in its place later, or a damaged mark, is not taken
// for the recording's.
TEST(ReplayCalibMark, SpeaksOnlyForTheBytesItWasMadeFor) {
    TmpDir d;
    const std::string file = (d / "zelox_param_1.bin").string(), copy = (d / "copy").string();
    const std::string mark = file + zq::calib::ZQ_REPLAYED_SUFFIX;
    const Bytes a = rrec::make_calib(1), b = rrec::make_calib(2);
    ASSERT_TRUE(rrec::spit(copy, a));
    EXPECT_FALSE(zq::calib::mark_replayed(file.c_str(), (d / "missing").c_str()));
    EXPECT_FALSE(fs::exists(mark));
    ASSERT_TRUE(zq::calib::mark_replayed(file.c_str(), copy.c_str()));
    EXPECT_FALSE(zq::calib::is_replayed(file.c_str())); // no file yet
    ASSERT_TRUE(rrec::spit(file, a));
    EXPECT_TRUE(zq::calib::is_replayed(file.c_str()));
    EXPECT_EQ(names_in(d.path()), (std::set<std::string>{"copy", "zelox_param_1.bin", "zelox_param_1.bin.replayed"}));
    auto grow = [](const std::string &p) { fs::resize_file(p, fs::file_size(p) + 1); };
    struct Case {
        const char *what;
        std::function<void()> change;
    } cases[] = {
        {"another file in its place", [&] { ASSERT_TRUE(rrec::spit(file, b)); }},
        {"one byte more", [&] { grow(file); }},
        {"a mark cut short", [&] { fs::resize_file(mark, zq::calib::ZQ_REPLAYED_MARK_SIZE - 1); }},
        {"a mark one byte longer", [&] { grow(mark); }},
        {"a FIFO for a mark",
         [&] {
             fs::remove(mark);
             ASSERT_EQ(mkfifo(mark.c_str(), 0600), 0);
         }},
        {"the mark removed", [&] { zq::calib::unmark_replayed(file.c_str()); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(rrec::spit(file, a));
        fs::remove(mark);
        ASSERT_TRUE(zq::calib::mark_replayed(file.c_str(), copy.c_str()));
        ASSERT_TRUE(zq::calib::is_replayed(file.c_str()));
        c.change();
        EXPECT_FALSE(zq::calib::is_replayed(file.c_str()));
    }
}

// The drivers decide on the file they read: the mark is checked on an open
// parameter file, whatever happens to the name after it was opened. A file
// the name no longer leads to is not taken for a camera with a package of
// its own either: its mark may have gone with it (a pull replaces the file,
// then removes the mark). A replay device, which reports no package, takes
// what it opened.
TEST(ReplayCalibMark, DecidedOnTheOpenFile) {
    TmpDir d;
    const std::string file = (d / "zelox_param_1.bin").string(), copy = (d / "copy").string();
    const Bytes a = rrec::make_calib(1), b = rrec::make_calib(2);
    // Moves `bytes` to the name, as a pull or a replay does.
    auto replace = [&](const Bytes &bytes) {
        ASSERT_TRUE(rrec::spit(copy, bytes));
        ASSERT_EQ(rename(copy.c_str(), file.c_str()), 0);
    };
    zelox_param_val_u_cinfo own{}, none{};
    own.valid = 1;
    own.timestamp = 100;
    struct Case {
        const char *what;
        bool marked; // the file was a replay's when it was opened
        std::function<void()> after_open;
        bool own; // the camera reports a package of its own
        bool refused;
    } cases[] = {
        {"a replay's file", true, [] {}, true, true},
        {"the user's file", false, [] {}, true, false},
        {"a replay's file on a replay device", true, [] {}, false, false},
        {"a replay's file, then a pull replaces it and removes the mark", true,
         [&] {
             replace(b);
             zq::calib::unmark_replayed(file.c_str());
         },
         true, true},
        {"the user's file, then another in its place", false, [&] { replace(b); }, true, true},
        {"the user's file, then removed", false, [&] { ASSERT_EQ(remove(file.c_str()), 0); }, true, true},
        {"a replay's file, then its mark removed", true, [&] { zq::calib::unmark_replayed(file.c_str()); }, true,
         false},
        {"the user's file, then marked where it stands", false,
         [&] { ASSERT_TRUE(zq::calib::mark_replayed(file.c_str(), file.c_str())); }, true, true},
        {"another file in its place on a replay device", true, [&] { replace(b); }, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        zq::calib::unmark_replayed(file.c_str());
        ASSERT_TRUE(rrec::spit(copy, a));
        if (c.marked) {
            ASSERT_TRUE(zq::calib::mark_replayed(file.c_str(), copy.c_str()));
        }
        ASSERT_EQ(rename(copy.c_str(), file.c_str()), 0);
        zelox_param_file_t pf;
        ASSERT_EQ(zq::calib::open_file(&pf, file.c_str()), zq::calib::Reason::ok);
        c.after_open();
        EXPECT_EQ(zq::calib::replayed_not_own("test", file.c_str(), pf, c.own ? own : none), c.refused);
        zelox_param_close(&pf);
    }
    // A mount's open leaves the file open only when it may be read.
    zq::calib::unmark_replayed(file.c_str());
    replace(a);
    zelox_param_file_t pf;
    zq::calib::open_for_camera(&pf, "test", file.c_str(), own);
    EXPECT_EQ(pf.opened, 1);
    zelox_param_close(&pf);
    ASSERT_TRUE(zq::calib::mark_replayed(file.c_str(), file.c_str()));
    zq::calib::open_for_camera(&pf, "test", file.c_str(), own);
    EXPECT_EQ(pf.opened, 0);
    zq::calib::open_for_camera(&pf, "test", file.c_str(), none);
    EXPECT_EQ(pf.opened, 1);
    zelox_param_close(&pf);
    zq::calib::open_for_camera(&pf, "test", "", none);
    EXPECT_EQ(pf.opened, 0);
}

TEST(ReplayCalibCheck, FollowsTheParameterFileRules) {
    TmpDir d;
    const std::string p = (d / "c.bin").string();
    auto valid = [&](const Bytes &b) { return rrec::spit(p, b) && file_ll_calib_file_valid(p.c_str()); };
    auto refresh_hdr = [](Bytes &b) {
        uint32_t lo = 0, hi = 0;
        uint16_t ck = rrec::fletcher(&b[20], 1168, &lo, &hi);
        memcpy(&b[18], &ck, 2);
    };
    const Bytes good = rrec::make_calib(1, 3, 100);
    EXPECT_TRUE(valid(good));
    EXPECT_TRUE(valid(rrec::make_calib(2, 0, 0))); // no blocks, size and checksum 0
    EXPECT_FALSE(file_ll_calib_file_valid((d / "missing").c_str()));

    Bytes b = good;
    memcpy(&b[5], "ZQP2", 4);
    EXPECT_FALSE(valid(b)); // magic
    b = good;
    b[100] ^= 1;
    EXPECT_FALSE(valid(b)); // header checksum
    b = good;
    b[20] = 'L'; // a lens name: its centre must be in range
    double cx = 15.9, cy = 1024;
    memcpy(&b[84], &cx, 8);
    memcpy(&b[92], &cy, 8);
    refresh_hdr(b);
    EXPECT_FALSE(valid(b));
    cx = 16;
    memcpy(&b[84], &cx, 8);
    refresh_hdr(b);
    EXPECT_TRUE(valid(b));
    b = good;
    uint32_t v = 100;
    memcpy(&b[1192], &v, 4);
    EXPECT_FALSE(valid(b)); // more than 99 blocks
    b = good;
    v = 4;
    memcpy(&b[1196], &v, 4);
    EXPECT_FALSE(valid(b)); // total below 5 per block
    b = good;
    v = 0;
    memcpy(&b[1196], &v, 4);
    EXPECT_TRUE(valid(b)); // no total given: only the checksum counts
    b = good;
    b[1202 + 5 + 10] ^= 1;
    EXPECT_FALSE(valid(b)); // block checksum
    b = good;
    v = 0xFFFFFFF0u;
    memcpy(&b[1202 + 1], &v, 4);
    EXPECT_FALSE(valid(b)); // a block size past the end of the file
    b = good;
    b.resize(b.size() - 1);
    EXPECT_FALSE(valid(b)); // cut short

    // Old form: magic 1000, 42-byte unit headers of type 1, no totals.
    Bytes old(1202, 0);
    old[0] = 139;
    v = 1000;
    memcpy(&old[5], &v, 4);
    refresh_hdr(old);
    v = 1;
    memcpy(&old[1192], &v, 4);
    Bytes unit(42, 0);
    unit[0] = 1;
    v = 20;
    memcpy(&unit[22], &v, 4);
    old.insert(old.end(), unit.begin(), unit.end());
    old.resize(old.size() + 20, 9);
    EXPECT_TRUE(valid(old));
    b = old;
    b[1202] = 2;
    EXPECT_FALSE(valid(b)); // unit type
    b = old;
    memcpy(&b[5], "ZQP1", 4);
    refresh_hdr(b);
    EXPECT_FALSE(valid(b)); // version 139 with the current magic
}

// ---- through the device and capture calls ----------------------------------------

namespace {

// A driver that decodes like the TI stub and records the settings it is told.
struct TDrv {
    std::mutex m;
    std::vector<int> fps;
    std::vector<std::pair<uint32_t, uint32_t>> freqs;
    std::vector<zelox_param_roi_t> rois;
    std::vector<std::vector<int>> filters; // {id, intg_3d, intg_3dhdr} or {-id}
} *g_tdrv = nullptr;

zelox_drv_ops_t g_tops;
zelox_drv_t g_trow;

void t_fps(zelox_drv_t *, int fps) {
    std::lock_guard<std::mutex> g(g_tdrv->m);
    g_tdrv->fps.push_back(fps);
}
void t_freq(zelox_drv_t *, uint32_t f0, uint32_t f1, int) {
    std::lock_guard<std::mutex> g(g_tdrv->m);
    g_tdrv->freqs.push_back({f0, f1});
}
void t_roi(zelox_drv_t *, const zelox_param_roi_t *roi) {
    std::lock_guard<std::mutex> g(g_tdrv->m);
    g_tdrv->rois.push_back(*roi);
}
bool t_fen(zelox_drv_t *, zelox_filter_id_e id, zelox_filter_args_u *a) {
    std::lock_guard<std::mutex> g(g_tdrv->m);
    g_tdrv->filters.push_back({static_cast<int>(id), a ? a->intg.intg_3d : -1, a ? a->intg.intg_3dhdr : -1});
    return true;
}
bool t_fdis(zelox_drv_t *, zelox_filter_id_e id) {
    std::lock_guard<std::mutex> g(g_tdrv->m);
    g_tdrv->filters.push_back({-static_cast<int>(id)});
    return true;
}

zelox_drv_t *t_lookup(zelox_dev_t *) {
    g_tops = ti_drv_ops;
    g_tops.on_update_fps = t_fps;
    g_tops.on_update_mod_freq = t_freq;
    g_tops.on_update_roi = t_roi;
    g_tops.filter_enable = t_fen;
    g_tops.filter_disable = t_fdis;
    g_trow = {"replay test driver", "ZQT41", &g_tops, nullptr, nullptr};
    return &g_trow;
}

struct Got {
    std::mutex m;
    std::vector<int> errs;
    std::vector<uint32_t> idx;
} *g_got = nullptr;

bool on_err(zelox_dev_t *, int code, void *) {
    std::lock_guard<std::mutex> g(g_got->m);
    g_got->errs.push_back(code);
    return true;
}

// Records the recorded frame number of every frame handed to the callback,
// or 0 when its bytes are not that frame's.
void on_frame(zelox_dev_t *, zelox_frame_t *f) {
    const uint32_t n = f->frame_info.frame_idx, size = f->frame_info.frame_size;
    const Bytes want = rrec::pattern_frame(n, size);
    const bool intact = memcmp(f->frame_data, want.data(), size) == 0;
    std::lock_guard<std::mutex> g(g_got->m);
    g_got->idx.push_back(intact ? n : 0);
}

class ReplayDevThreaded : public ::testing::Test {
protected:
    TmpDir dir;
    fs::path cal;
    std::string path;
    zelox_dev_t *dev = nullptr;
    TDrv drv;
    Got got;

    void SetUp() override {
        g_tdrv = &drv;
        g_got = &got;
        zelox_init((dir / "log.txt").c_str());
        zelox_log_cfg(LOG_LEVEL_NONE, LOG_LEVEL_TRACE, LOG_LEVEL_NONE);
        zq_ll_test_set_backends(nullptr, nullptr);
        zq_dev_test_set_drv_lookup(t_lookup);
        file_ll_test_set_timing(&kFast);
        cal = dir / "cal";
        zelox_path_set((cal.string() + "/").c_str());
        path = (dir / "rec.oni").string();
    }
    void TearDown() override {
        if (dev) zelox_dev_close(dev);
        zq_dev_test_set_drv_lookup(nullptr);
        file_ll_test_set_timing(nullptr);
        zelox_uninit();
        g_tdrv = nullptr;
        g_got = nullptr;
    }
    bool open(const rrec::Recipe &sp, const std::string &uri_prefix = "file://") {
        if (!rrec::write(path, sp)) return false;
        dev = zelox_dev_open_by_uri((uri_prefix + path).c_str());
        return dev != nullptr;
    }
    void config(uint8_t rewind = 0) {
        zelox_cap_cfg_t c;
        memset(&c, 0, sizeof c);
        c.cache_frames_cnt = 10;
        c.on_error = on_err;
        c.en_fdev_rewind = rewind;
        ASSERT_TRUE(zelox_cap_config_set(dev, &c));
    }
    // Fetches one frame at a time; the recorded frame numbers in order.
    std::vector<uint32_t> fetch(size_t n, uint32_t size) {
        std::vector<uint32_t> nums;
        Bytes buf(size);
        for (size_t i = 0; i < n; i++) {
            zelox_frame_t fr;
            memset(&fr, 0, sizeof fr);
            int r = zelox_cap_get_frames(dev, 1, buf.data(), size, &fr);
            if (r != 1) break;
            nums.push_back(fr.frame_info.frame_idx);
            EXPECT_EQ(fr.frame_info.frame_size, size);
            EXPECT_EQ(buf, rrec::pattern_frame(fr.frame_info.frame_idx, size)) << fr.frame_info.frame_idx;
        }
        return nums;
    }
    std::vector<int> errs() {
        std::lock_guard<std::mutex> g(got.m);
        return got.errs;
    }
    bool set_rate(uint32_t fps) {
        zelox_param_item_t it;
        memset(&it, 0, sizeof it);
        it.param_id = PARAM_FRAME_RATE;
        it.param_val_len = 4;
        memcpy(it.param_val.raw, &fps, 4);
        return zelox_param_batch_set(dev, &it, 1);
    }
};

} // namespace

TEST_F(ReplayDevThreaded, OpensByFileUriAndByPlainName) {
    rrec::Recipe sp = recipe(2);
    sp.max_fps = 25;
    sp.max_intg_us = 800;
    for (const char *prefix : {"file://", ""}) {
        SCOPED_TRACE(prefix);
        ASSERT_TRUE(open(sp, prefix));
        EXPECT_STREQ(dev->product, "ZELOX-ZQT41-A");
        EXPECT_STREQ(dev->serial, "0A0B0C0D0000000000000000");
        EXPECT_EQ(dev->dev_id, sp.dev_id());
        EXPECT_EQ(zq_priv_get_param_id(dev), sp.param_id());
        EXPECT_EQ(dev->version.ver.hw_ver, 1);
        EXPECT_EQ(dev->version.ver.hw2_ver, 4);
        zelox_dev_info_t info;
        ASSERT_NE(zelox_dev_get_info(dev, &info), nullptr);
        EXPECT_EQ(info.cap.max_fps, 25);
        EXPECT_EQ(info.cap.max_intg_us, 800);
        EXPECT_EQ(info.cap.max_frame_width, 16);
        char uri[600];
        ASSERT_NE(zelox_dev_get_uri(dev, uri, sizeof uri), nullptr);
        EXPECT_EQ(std::string(uri), "file://" + path);
        zelox_dev_close(dev);
        dev = nullptr;
    }
    EXPECT_EQ(zelox_dev_open_by_uri(("file://" + (dir / "none.oni").string()).c_str()), nullptr);
}

TEST_F(ReplayDevThreaded, CaptureDeliversTheRecordedFramesThenEndOfFile) {
    // Sync pacing: the end is met inside a fetch, which hands it to the
    // error callback (an error met between fetches is the next one's result).
    ASSERT_TRUE(open(recipe(6, 1024, 0)));
    config();
    for (int run = 0; run < 2; run++) {
        SCOPED_TRACE(run);
        ASSERT_TRUE(zelox_cap_start(dev));
        EXPECT_EQ(fetch(6, 1024), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6}));
        Bytes buf(1024);
        EXPECT_LE(zelox_cap_get_frames(dev, 1, buf.data(), 1024, nullptr), 0);
        EXPECT_EQ(errs(), std::vector<int>{ZELOX_ERR_CAP_EOF});
        EXPECT_FALSE(zelox_cap_is_ongoing(dev));
        ASSERT_TRUE(zelox_cap_stop(dev));
        std::lock_guard<std::mutex> g(got.m);
        got.errs.clear();
    }
}

namespace {
std::atomic<int> g_place_nodes{0}; // frame nodes whose bytes are in a fetch's buffer
void *count_place_nodes(size_t n) {
    if (n <= 64) g_place_nodes++;
    return malloc(n);
}
} // namespace

// A sync replay reads each frame when a fetch waits for it, straight into
// that fetch's buffer: every frame arrives intact and none is assembled
// anywhere else.
TEST_F(ReplayDevThreaded, SyncFetchGetsEachFrameReadStraightIntoItsBuffer) {
    ASSERT_TRUE(open(recipe(5, 1024, 30)));
    config();
    ASSERT_TRUE(set_rate(0)); // sync mode
    ASSERT_TRUE(zelox_cap_start(dev));
    g_place_nodes = 0;
    zq_stream_test_set_alloc(count_place_nodes);
    EXPECT_EQ(fetch(5, 1024), (std::vector<uint32_t>{1, 2, 3, 4, 5}));
    zq_stream_test_set_alloc(nullptr);
    EXPECT_EQ(g_place_nodes.load(), 5);
}

// A recording cut short while it plays (its payload ends inside a frame the
// pump finds): the frames before come out intact, then the transfer-failure
// error ends the capture.
TEST_F(ReplayDevThreaded, RecordingCutWhilePlayingEndsWithATransferFailure) {
    ASSERT_TRUE(open(recipe(3, 1024, 30)));
    config();
    zelox_cap_set_callback_on_error(dev, nullptr); // errors are results
    ASSERT_TRUE(set_rate(0));
    std::string bytes;
    {
        std::ifstream f(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    const Bytes second = rrec::pattern_frame(2, 1024);
    const size_t at = bytes.find(std::string(second.begin(), second.end()));
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(at + 100)), 0);
    ASSERT_TRUE(zelox_cap_start(dev));
    Bytes buf(1024);
    ASSERT_EQ(zelox_cap_get_frames(dev, 1, buf.data(), 1024, nullptr), 1);
    EXPECT_EQ(buf, rrec::pattern_frame(1, 1024));
    int r = 0;
    for (int i = 0; i < 50 && r == 0; i++) r = zelox_cap_get_frames(dev, 1, buf.data(), 1024, nullptr);
    EXPECT_EQ(r, ZELOX_ERR_CAP_UNKNOWN);
}

// Polling (zelox_cap_get_frame, which never waits) a replay in sync mode
// hands the pump a turn whenever nothing is ready: the recording advances
// one frame at a time, each frame once, to its end.
TEST_F(ReplayDevThreaded, PollingASyncReplayAdvancesFrameByFrame) {
    ASSERT_TRUE(open(recipe(5, 256, 30)));
    config();
    zelox_cap_set_callback_on_error(dev, nullptr); // the end is a result
    ASSERT_TRUE(set_rate(0));                      // sync mode
    ASSERT_TRUE(zelox_cap_start(dev));
    std::vector<uint32_t> nums;
    Bytes buf(256);
    int r = 0;
    for (int i = 0; i < 4000 && r >= 0; i++) {
        zelox_frame_t fr;
        memset(&fr, 0, sizeof fr);
        r = zelox_cap_get_frame(dev, buf.data(), 256, &fr);
        ASSERT_LE(r, 1);
        if (r == 1) {
            nums.push_back(fr.frame_info.frame_idx);
            EXPECT_EQ(buf, rrec::pattern_frame(fr.frame_info.frame_idx, 256));
        } else if (r == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    EXPECT_EQ(nums, (std::vector<uint32_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(r, ZELOX_ERR_CAP_EOF);
}

// A recording replayed without looping to its last frame: whatever the pace
// (the recording's rate, or far faster than the application fetches) and
// however many frames each fetch asks for, every frame reaches the caller
// once, in order and intact, and only then does a fetch answer the end of
// the file, once. No frame is copied under that answer.
TEST_F(ReplayDevThreaded, EveryFrameArrivesBeforeTheEndOfTheRecording) {
    constexpr uint32_t kN = 7, kSize = 512;
    struct Case {
        uint32_t fps; // recorded rate: the pace
        uint32_t n;   // frames per fetch
        bool frdy;    // with a frame-ready callback
        int pause_ms; // between fetches
    };
    const Case cases[] = {
        {30, 1, false, 0},   {30, 2, true, 0},     {1000, 1, false, 10}, {1000, 2, false, 10},
        {1000, 3, true, 10}, {1000, 10, false, 0}, {1000, 4, true, 0},   {30, 10, true, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "fps " << c.fps << " n " << c.n << " frdy " << c.frdy << " pause "
                                        << c.pause_ms);
        {
            std::lock_guard<std::mutex> g(got.m);
            got.idx.clear();
            got.errs.clear();
        }
        ASSERT_TRUE(open(recipe(kN, kSize, c.fps)));
        zelox_cap_cfg_t cfg;
        memset(&cfg, 0, sizeof cfg);
        cfg.cache_frames_cnt = 16;
        cfg.on_frame_ready = c.frdy ? on_frame : nullptr;
        ASSERT_TRUE(zelox_cap_config_set(dev, &cfg));
        ASSERT_TRUE(zelox_cap_start(dev));
        std::vector<uint32_t> nums; // from the caller's buffer
        Bytes buf(c.n * kSize);
        int r = 0;
        for (int k = 0; k < 100; k++) {
            std::fill(buf.begin(), buf.end(), 0xEE);
            zelox_frame_t fr;
            memset(&fr, 0, sizeof fr);
            r = zelox_cap_get_frames(dev, c.n, buf.data(), static_cast<uint32_t>(buf.size()), &fr);
            if (r < 0) break;
            ASSERT_LE(r, static_cast<int>(c.n));
            for (int i = 0; i < r; i++) {
                const uint32_t num = fr.frame_info.frame_idx + static_cast<uint32_t>(i);
                const Bytes part(buf.begin() + i * kSize, buf.begin() + (i + 1) * kSize);
                nums.push_back(part == rrec::pattern_frame(num, kSize) ? num : 0);
            }
            if (c.pause_ms) std::this_thread::sleep_for(std::chrono::milliseconds(c.pause_ms));
        }
        EXPECT_EQ(r, ZELOX_ERR_CAP_EOF);
        EXPECT_EQ(std::count(buf.begin(), buf.end(), 0xEE), static_cast<long>(buf.size()));
        const std::vector<uint32_t> all{1, 2, 3, 4, 5, 6, 7};
        EXPECT_EQ(nums, all);
        if (c.frdy) {
            std::lock_guard<std::mutex> g(got.m);
            EXPECT_EQ(got.idx, all);
        }
        // The end was answered once.
        EXPECT_EQ(zelox_cap_get_frames(dev, c.n, buf.data(), static_cast<uint32_t>(buf.size()), nullptr), 0);
        zelox_dev_close(dev);
        dev = nullptr;
    }
}

TEST_F(ReplayDevThreaded, RewindFlagLoopsTheRecording) {
    ASSERT_TRUE(open(recipe(3, 512, 0))); // sync: each fetch releases its frame
    config(1);
    ASSERT_TRUE(zelox_cap_start(dev));
    EXPECT_EQ(fetch(7, 512), (std::vector<uint32_t>{1, 2, 3, 1, 2, 3, 1}));
    EXPECT_TRUE(errs().empty());
}

TEST_F(ReplayDevThreaded, CorruptRecordingIsATransferFailure) {
    ASSERT_TRUE(rrec::write(path, recipe(4, 256, 0)));
    Bytes f = rrec::slurp(path);
    long at = rrec::frame_record_offset(f, kReplayNode, 1);
    ASSERT_GT(at, 0);
    f[static_cast<size_t>(at) + 4] = 0x7F;
    ASSERT_TRUE(rrec::spit(path, f));
    dev = zelox_dev_open_by_uri(path.c_str());
    ASSERT_NE(dev, nullptr);
    config(1);
    ASSERT_TRUE(zelox_cap_start(dev));
    EXPECT_EQ(fetch(3, 256), std::vector<uint32_t>{1});
    EXPECT_EQ(errs(), std::vector<int>{ZELOX_ERR_CAP_UNKNOWN});
}

TEST_F(ReplayDevThreaded, SeekFrameMovesTheReplay) {
    ASSERT_TRUE(open(recipe(8, 128, 30)));
    config();
    ASSERT_TRUE(set_rate(0)); // sync mode
    ASSERT_TRUE(zelox_cap_start(dev));
    EXPECT_EQ(fetch(1, 128), std::vector<uint32_t>{1});
    EXPECT_EQ(zelox_cap_seek_frame(dev, 4, ZQ_SEEK_SET), 4);
    EXPECT_EQ(fetch(2, 128), (std::vector<uint32_t>{5, 6}));
    EXPECT_EQ(zelox_cap_seek_frame(dev, -1, ZQ_SEEK_END), 7);
    EXPECT_EQ(fetch(1, 128), std::vector<uint32_t>{8});
    EXPECT_EQ(zelox_cap_seek_frame(dev, -8, ZQ_SEEK_CUR), 0);
    EXPECT_EQ(fetch(1, 128), std::vector<uint32_t>{1});
    EXPECT_EQ(zelox_cap_seek_frame(nullptr, 0, ZQ_SEEK_SET), -1);
}

TEST_F(ReplayDevThreaded, RecordedSettingsReachTheDriverAfterTheOpen) {
    rrec::Recipe sp = recipe(3, 128, 25);
    sp.intg = 640;
    sp.intg_hdr = 160;
    sp.roi = Bytes(13, 0);
    sp.roi[2] = 7;
    sp.roi[6] = 15;
    sp.roi[8] = ZQ_BINNING_2X2;
    ASSERT_TRUE(open(sp));
    {
        // During the open the recording only describes the device.
        std::lock_guard<std::mutex> g(drv.m);
        EXPECT_TRUE(drv.fps.empty());
        EXPECT_TRUE(drv.rois.empty());
        EXPECT_TRUE(drv.filters.empty());
    }
    config(1); // looping: no end of file can beat the fetch
    ASSERT_TRUE(zelox_cap_start(dev));
    EXPECT_EQ(fetch(1, 128).size(), 1u);
    // Every pass over the recording applies them again.
    std::lock_guard<std::mutex> g(drv.m);
    ASSERT_FALSE(drv.fps.empty());
    for (int f : drv.fps) EXPECT_EQ(f, 25);
    ASSERT_FALSE(drv.rois.empty());
    for (auto &r : drv.rois) EXPECT_EQ(memcmp(&r, sp.roi.data(), 13), 0);
    ASSERT_FALSE(drv.filters.empty());
    for (auto &f : drv.filters) EXPECT_EQ(f, (std::vector<int>{ZELOX_FILTER_ID_HDR, 640, 160}));
    bool dual = false;
    for (auto &f : drv.freqs) dual = dual || (f.first == sp.freq0 && f.second == sp.freq1);
    EXPECT_TRUE(dual);
}

TEST_F(ReplayDevThreaded, ZeroSecondIntegrationTimeSwitchesHdrOff) {
    ASSERT_TRUE(open(recipe(2, 128, 1000)));
    config(1);
    ASSERT_TRUE(zelox_cap_start(dev));
    EXPECT_EQ(fetch(1, 128).size(), 1u);
    std::lock_guard<std::mutex> g(drv.m);
    ASSERT_FALSE(drv.filters.empty());
    for (auto &f : drv.filters) EXPECT_EQ(f, std::vector<int>{-ZELOX_FILTER_ID_HDR});
}

TEST_F(ReplayDevThreaded, SecondCamerasCalibrationFileIsUntouched) {
    rrec::Recipe sp = recipe(2);
    sp.calib = true;
    sp.calib_data = rrec::make_calib(21, 3, 800);
    fs::create_directories(cal);
    const fs::path other_file = cal / ("zelox_param_" + std::to_string(sp.param_id()) + ".bin");
    const Bytes other = rrec::make_calib(77, 2, 50);
    ASSERT_TRUE(rrec::spit(other_file, other));
    ASSERT_TRUE(open(sp));
    char name[512];
    ASSERT_NE(zq_priv_get_param_absolute_name(dev, name, sizeof name), nullptr);
    EXPECT_NE(fs::path(name), other_file);
    EXPECT_EQ(rrec::slurp(name), sp.calib_data);
    EXPECT_EQ(rrec::slurp(other_file), other);
    // A buffer too small for the private name gets nothing, not a cut name.
    char small[8];
    EXPECT_EQ(zq_priv_get_param_absolute_name(dev, small, sizeof small), nullptr);
    const std::string priv_name = name;
    zelox_dev_close(dev);
    dev = nullptr;
    EXPECT_FALSE(fs::exists(priv_name));
    EXPECT_EQ(rrec::slurp(other_file), other);
    EXPECT_EQ(names_in(cal), std::set<std::string>{other_file.filename().string()});

    // Without another file the recording's calibration takes the usual name.
    fs::remove(other_file);
    ASSERT_TRUE(open(sp));
    ASSERT_NE(zq_priv_get_param_absolute_name(dev, name, sizeof name), nullptr);
    EXPECT_EQ(fs::path(name), other_file);
    EXPECT_EQ(rrec::slurp(other_file), sp.calib_data);
}

TEST_F(ReplayDevThreaded, CloseWhileAFetchRuns) {
    for (int mode = 0; mode < 3; mode++) {
        SCOPED_TRACE(mode);
        ASSERT_TRUE(open(recipe(4, 2048, mode == 1 ? 0 : 5000)));
        config(1);
        ASSERT_TRUE(zelox_cap_start(dev));
        if (mode == 2) {
            ASSERT_TRUE(zelox_cap_stop(dev));
        }
        std::atomic<int> fetched{0};
        std::atomic<bool> quit{false};
        zelox_dev_t *d = dev;
        std::thread t([&] {
            Bytes buf(2048);
            while (!quit) {
                int r = zelox_cap_get_frames(d, 1, buf.data(), 2048, nullptr);
                if (r == 1) fetched++;
                if (r == -1) break; // closed
            }
        });
        if (mode == 0) {
            while (fetched < 5) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // The device under the handle is closed while the fetching thread
        // keeps calling, and the handle kept, as a reopen does: this thread
        // opens it again afterwards and closes it for good.
        zq_dev_close_internal(dev, true);
        quit = true;
        t.join();
        EXPECT_EQ(dev->handler, nullptr);
        ASSERT_EQ(zelox_dev_open(dev), dev);
        zelox_dev_close(dev);
        dev = nullptr;
    }
}

// A recording replayed in a loop, fetched one frame at a time on one thread
// while another restarts the capture as soon as a frame came through since
// its last restart: with a start of the running capture, or with a stop and
// then a start 0 to 2 ms later. No fetch waits out its time-out or answers 0
// at all, every frame is intact, and a restart by a start ends at most one
// fetch with -2 (the one its stop ended; a fetch that meets the restart under
// way waits for it). Fetches that begin between a stop and its start answer
// -2 at once. In sync mode, where each frame is read when a fetch asks for
// it, and paced at the recorded rate.
TEST_F(ReplayDevThreaded, RestartsFromAnotherThreadNeverLeaveAFetchWaitingOutItsTimeOut) {
    constexpr int kRestarts = 30;
    constexpr uint32_t kSize = 512;
    for (const zqfix::Restart how : {zqfix::Restart::start, zqfix::Restart::stop_then_start}) {
        for (uint32_t fps : {0u, 30u}) {
            SCOPED_TRACE(std::string(fps == 0 ? "sync, " : "paced, ") +
                         (how == zqfix::Restart::start ? "restarts" : "stops then starts"));
            ASSERT_TRUE(open(recipe(4, kSize, fps)));
            config(1);
            ASSERT_TRUE(zelox_cap_start(dev));
            const zqfix::RestartRun run = zqfix::run_restarts(
                dev, kSize, kRestarts,
                [](const uint8_t *b, const zelox_frame_info_t &fi) {
                    return Bytes(b, b + kSize) == rrec::pattern_frame(fi.frame_idx, kSize);
                },
                how);
            zqfix::expect_sound(run, kRestarts, how);
            EXPECT_GE(run.frames, kRestarts);
            zelox_dev_close(dev);
            dev = nullptr;
        }
    }
}

// What zelox_cap_config_set() says of a recording: a write that fails (every
// write to /dev/full does) is only logged, and the fetches deliver their
// frames all the same; a recording whose capture delivered no frame holds no
// stream, and opening it as a replay fails.
TEST_F(ReplayDevThreaded, RecordingThatCannotBeWrittenOrHoldsNoFrame) {
    constexpr uint32_t kSize = 512;
    ASSERT_TRUE(open(recipe(4, kSize, 0)));
    const std::string empty = (dir / "empty.oni").string();
    for (const std::string &target : {std::string("/dev/full"), empty}) {
        SCOPED_TRACE(target);
        zelox_cap_cfg_t c;
        memset(&c, 0, sizeof c);
        c.cache_frames_cnt = 10;
        c.en_fdev_rewind = 1;
        c.en_save_replay = 1;
        c.fname_replay = const_cast<char *>(target.c_str());
        ASSERT_TRUE(zelox_cap_config_set(dev, &c));
        ASSERT_TRUE(zelox_cap_start(dev));
        const int fetches = target == empty ? 0 : 6;
        std::vector<uint8_t> buf(kSize);
        for (int i = 0; i < fetches; i++) {
            zelox_frame_t fr;
            ASSERT_EQ(zelox_cap_get_frames(dev, 1, buf.data(), kSize, &fr), 1);
            EXPECT_EQ(Bytes(buf.begin(), buf.end()), rrec::pattern_frame(fr.frame_info.frame_idx, kSize));
        }
        ASSERT_TRUE(zelox_cap_stop(dev));
    }
    zelox_dev_t *rec = zelox_dev_open_by_uri(("file://" + empty).c_str());
    EXPECT_EQ(rec, nullptr);
    if (rec) zelox_dev_close(rec);
    const Bytes log = rrec::slurp((dir / "log.txt").string());
    EXPECT_NE(std::string(log.begin(), log.end()).find("No replay stream found in " + empty), std::string::npos);
}

// A snapshot on a stopped replay meets another thread's start, or a second
// snapshot, at each of its steps (snapshot_orders.h), in sync mode and paced.
TEST_F(ReplayDevThreaded, SnapshotMeetsAStartOnAnotherThreadOrASecondSnapshot) {
    constexpr uint32_t kSize = 512;
    for (uint32_t fps : {0u, 30u}) {
        SCOPED_TRACE(fps == 0 ? "sync" : "paced");
        ASSERT_TRUE(open(recipe(4, kSize, fps)));
        config(1);
        for (const auto &[order, name] : zqfix::kSnapOrders) {
            SCOPED_TRACE(name);
            zqfix::check_snapshot_order(dev, kSize, order, [](const uint8_t *b, const zelox_frame_info_t &fi) {
                return Bytes(b, b + kSize) == rrec::pattern_frame(fi.frame_idx, kSize);
            });
        }
        zelox_dev_close(dev);
        dev = nullptr;
    }
}
