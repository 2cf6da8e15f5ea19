// Closing an EPC or IMX camera while a call on it still runs, as an
// application does it: from inside the frame callback of a fetch (the fetch
// is then the last call and frees the record when it returns), and from
// another thread that stops waiting for a callback that takes too long.
// Both drivers build a lens map for the record at open; it goes with that
// record and no other. (A map left behind shows in the sanitizer build,
// which checks for leaks at exit.)
#include "sim_test_util.h"
#include "zsim_persona.h"

#include "common/zq_ids.h"
#include "zelox.h"
#include "zq_priv.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Cam {
    const char *name;
    zsim::Family family;
    const char *model;
};

const Cam kCams[] = {{"EPC", zsim::Family::Epc, "ZQE60"}, {"IMX", zsim::Family::Imx, ZQ_MODEL_ROW4}};

// What the frame callback does; one test at a time.
struct CbPlan {
    bool close = false;               // close its device
    std::atomic<bool> entered{false}; // a frame reached it
    std::atomic<bool> may_go{true};   // it returns once this is set
    std::atomic<int> frames{0};
} g_plan;

void on_frame(zelox_dev_t *dev, zelox_frame_t *) {
    g_plan.frames++;
    g_plan.entered = true;
    while (!g_plan.may_go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (g_plan.close) zelox_dev_close(dev);
}

class SimCloseInFlight : public ::testing::TestWithParam<Cam> {
protected:
    zsim::Bed bed;
    std::unique_ptr<zsim::Persona> persona;

    void SetUp() override {
        const usb_ll_timing_t tm = simtest::patient_timing();
        usb_ll_test_set_timing(&tm);
        zelox_init("");
        zelox_log_cfg(LOG_LEVEL_NONE, LOG_LEVEL_NONE, LOG_LEVEL_NONE);
        g_plan.close = false;
        g_plan.entered = false;
        g_plan.may_go = true;
        g_plan.frames = 0;
        zsim::PersonaOptions po;
        po.family = GetParam().family;
        po.model = GetParam().model;
        if (po.family == zsim::Family::Imx) po.mod_freq = 120000000;
        zsim::Device &d = bed.add(zsim::persona_config(po));
        persona = std::make_unique<zsim::Persona>(d.camera(), po);
        auto o = d.camera().stream_options();
        o.fps = 100;
        d.camera().set_stream_options(o);
    }
    void TearDown() override {
        zq_core_test_set_timing(nullptr);
        zelox_uninit();
        usb_ll_test_set_timing(nullptr);
    }
    static void start(zelox_dev_t *dev) {
        zelox_cap_cfg_t c;
        memset(&c, 0, sizeof c);
        c.cache_frames_cnt = 4;
        c.on_frame_ready = on_frame;
        ASSERT_TRUE(zelox_cap_config_set(dev, &c));
        ASSERT_TRUE(zelox_cap_start(dev));
    }
};

// The callback closes the camera; the fetch around it frees the record.
TEST_P(SimCloseInFlight, CloseFromTheFrameCallback) {
    zelox_dev_t *dev = zelox_dev_open_by_uri("usb://1:3");
    ASSERT_NE(dev, nullptr);
    start(dev);
    g_plan.close = true;
    for (int k = 0; k < 200 && g_plan.frames.load() == 0; k++) zelox_cap_get_frames(dev, 1, nullptr, 0, nullptr);
    EXPECT_EQ(g_plan.frames.load(), 1);
    EXPECT_FALSE(bed.devices().back()->camera().capturing());
}

// A handle opened again while a call on its old record still runs (the
// callback keeps a fetch busy past close's wait): the old record is freed by
// that call when it returns, and what it frees is its own - the record now
// open on the handle keeps its lens map. Replays of a recording, so that
// the same camera can be open twice.
TEST_P(SimCloseInFlight, ThreadedReopenWhileACallRunsKeepsTheNewRecordWhole) {
    char t[] = "/tmp/zq_closeinflight_XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    const fs::path dir = t;
    const std::string path = (dir / "rec.oni").string();
    {
        zelox_dev_t *live = zelox_dev_open_by_uri("usb://1:3");
        ASSERT_NE(live, nullptr);
        zelox_cap_cfg_t c;
        memset(&c, 0, sizeof c);
        c.cache_frames_cnt = 4;
        c.fname_replay = const_cast<char *>(path.c_str());
        c.en_save_replay = 1;
        ASSERT_TRUE(zelox_cap_config_set(live, &c));
        ASSERT_TRUE(zelox_cap_start(live));
        std::vector<uint8_t> buf(4u << 20);
        int got = 0;
        for (int k = 0; k < 50 && got < 3; k++)
            got += zelox_cap_get_frames(live, 1, buf.data(), uint32_t(buf.size()), nullptr) == 1;
        ASSERT_EQ(got, 3);
        zelox_dev_close(live);
    }
    zq_core_timing_t tm = *zq_core_timing();
    tm.close_wait_step_ms = 5;
    tm.close_wait_steps = 1;
    zq_core_test_set_timing(&tm);
    zelox_dev_t *rep = zelox_dev_open_by_uri(("file://" + path).c_str());
    ASSERT_NE(rep, nullptr);
    start(rep);
    g_plan.may_go = false;
    std::thread fetcher([rep] {
        for (int k = 0; k < 200 && g_plan.frames.load() == 0; k++) zelox_cap_get_frames(rep, 1, nullptr, 0, nullptr);
    });
    while (!g_plan.entered.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(zelox_dev_open(rep), rep); // closes the old record, which the fetch keeps
    g_plan.may_go = true;
    fetcher.join();
    EXPECT_EQ(g_plan.frames.load(), 1);
    // The new record's lens map is whole: the gray image undistorts.
    zelox_dev_info_t info;
    ASSERT_NE(zelox_dev_get_info(rep, &info), nullptr);
    const uint32_t w = GetParam().family == zsim::Family::Imx ? 640 : 320;
    const uint32_t h = w * 3 / 4;
    zelox_frame_info_t fi;
    memset(&fi, 0, sizeof fi);
    fi.width = w;
    fi.height = h;
    std::vector<uint16_t> src(w * h, 100), dst(w * h, 0);
    EXPECT_TRUE(
        zelox_lens_calib_apply_gray_u16(rep, dst.data(), int(dst.size()), src.data(), int(src.size()), &fi, nullptr));
    zelox_dev_close(rep);
    std::error_code ec;
    fs::remove_all(dir, ec);
}

INSTANTIATE_TEST_SUITE_P(Drivers, SimCloseInFlight, ::testing::ValuesIn(kCams),
                         [](const ::testing::TestParamInfo<Cam> &i) { return std::string(i.param.name); });

} // namespace
