// Fetches on EPC and IMX cameras whose drivers consume ambient frames: the
// answer, the buffer and the frame record on the paths a consumed batch
// takes (its restart within the fetch's deadline, a close that meets it),
// and a recording whose first batch the driver consumed.
#include "close_orders.h"
#include "sim_test_util.h"
#include "zsim_persona.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint32_t kBuf = 4u << 20; // holds a frame of either family

using Bytes = std::vector<uint8_t>;

class FetchTable : public ::testing::TestWithParam<zsim::Family> {
protected:
    zsim::Bed bed;
    zsim::Device *cam = nullptr;
    std::unique_ptr<zsim::Persona> persona;
    zsim::PersonaOptions po;
    zelox_dev_t *dev = nullptr;
    std::string dir;

    void SetUp() override {
        const zq_core_timing_t ft = simtest::patient_fetch_timing();
        zq_core_test_set_timing(&ft);
        const usb_ll_timing_t tm = simtest::patient_timing();
        usb_ll_test_set_timing(&tm);
        char t[] = "/tmp/zq_fetchtab_XXXXXX";
        ASSERT_NE(mkdtemp(t), nullptr);
        dir = t;
        zelox_init("");
        zelox_log_cfg(LOG_LEVEL_NONE, LOG_LEVEL_NONE, LOG_LEVEL_NONE);
        zelox_path_set((dir + "/").c_str());
        po = zsim::family_options(GetParam());
    }
    void TearDown() override {
        if (dev) zelox_dev_close(dev);
        zelox_uninit();
        zelox_path_set("");
        zq_core_test_set_timing(nullptr);
        usb_ll_test_set_timing(nullptr);
        std::string cmd = "rm -rf '" + dir + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
    void plug(double fps) {
        cam = &bed.add(zsim::persona_config(po));
        persona = std::make_unique<zsim::Persona>(cam->camera(), po);
        auto o = cam->camera().stream_options();
        o.fps = fps;
        cam->camera().set_stream_options(o);
        dev = zelox_dev_open_by_uri("usb://1:3");
        ASSERT_NE(dev, nullptr);
    }
    void configure(zelox_dev_t *d, const char *record_to = nullptr) {
        zelox_cap_cfg_t c;
        memset(&c, 0, sizeof c);
        c.cache_frames_cnt = 10;
        if (record_to) {
            c.fname_replay = const_cast<char *>(record_to);
            c.en_save_replay = 1;
        }
        ASSERT_TRUE(zelox_cap_config_set(d, &c));
    }
    static uint32_t frame_format(zelox_dev_t *d) {
        zelox_param_item_t it;
        memset(&it, 0, sizeof it);
        it.param_id = PARAM_FRAME_FORMAT;
        EXPECT_TRUE(zelox_param_batch_get(d, &it, 1));
        uint32_t v = 0;
        memcpy(&v, it.param_val.raw, 4);
        return v;
    }
    void wait_ready(uint32_t n) {
        for (int i = 0; i < 6000 && simtest::stream_state(dev).rdy_in_buf < n; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_GE(simtest::stream_state(dev).rdy_in_buf, n);
    }
};

// A record that describes a delivered frame of the camera's format, which
// lies whole at the start of buf.
void expect_delivered(const zelox_frame_t &fr, uint32_t fmt) {
    EXPECT_EQ(fr.frame_info.frame_format, fmt);
    EXPECT_NE(fr.frame_info.frame_format & 0xFFu, static_cast<uint32_t>(FRAME_FMT_GRAY));
    EXPECT_GT(fr.frame_info.frame_size, 0u);
    EXPECT_GT(fr.frame_info.width, 0u);
}

// A camera that sends twenty ambient frames after each start (at 100 fps):
// the fetch consumes them within its own deadline and answers the frame
// that follows; before, it gave up after 16 of them.
TEST_P(FetchTable, AmbientFramesAfterAStartDelayTheFetchWithinItsDeadline) {
    po.ambient_first = 20;
    plug(100);
    const uint32_t fmt = frame_format(dev);
    configure(dev);
    Bytes buf(kBuf);
    zelox_frame_t fr;
    memset(&fr, 0xA5, sizeof fr);
    EXPECT_TRUE(zelox_cap_snapshot(dev, buf.data(), kBuf, &fr));
    expect_delivered(fr, fmt);
    EXPECT_FALSE(cam->camera().capturing());
    ASSERT_TRUE(zelox_cap_start(dev));
    memset(&fr, 0xA5, sizeof fr);
    EXPECT_EQ(zelox_cap_get_frames(dev, 1, buf.data(), kBuf, &fr), 1);
    expect_delivered(fr, fmt);
    EXPECT_TRUE(zelox_cap_stop(dev));
}

// zelox_cap_get_frame whose one ready frame the driver consumes answers 0
// and leaves its record as it was; the frame after it is answered.
TEST_P(FetchTable, GetFrameOfAConsumedFrameLeavesItsRecord) {
    po.ambient_first = 1;
    plug(0.5); // the second frame comes two seconds after the first
    const uint32_t fmt = frame_format(dev);
    configure(dev);
    ASSERT_TRUE(zelox_cap_start(dev));
    wait_ready(1);
    Bytes buf(kBuf);
    zelox_frame_t fr;
    memset(&fr, 0xA5, sizeof fr);
    const zelox_frame_t poisoned = fr;
    EXPECT_EQ(zelox_cap_get_frame(dev, buf.data(), kBuf, &fr), 0);
    EXPECT_EQ(memcmp(&fr, &poisoned, sizeof fr), 0);
    wait_ready(1);
    EXPECT_EQ(zelox_cap_get_frame(dev, buf.data(), kBuf, &fr), 1);
    expect_delivered(fr, fmt);
    EXPECT_TRUE(zelox_cap_stop(dev));
}

// A close on another thread that meets a fetch once it has taken an
// ambient frame: the driver still consumes it, and it is no frame of the
// fetch (zelox_cap_get_frame 0, its record as it was; zelox_cap_get_frames
// -2, its record zeroed). The camera does not stream once the close returned.
TEST_P(FetchTable, ThreadedCloseMeetsAConsumedFrame) {
    po.ambient_first = 1000000; // every frame ambient
    for (const bool one : {true, false}) {
        SCOPED_TRACE(one ? "zelox_cap_get_frame" : "zelox_cap_get_frames");
        if (!cam) {
            plug(200);
        } else {
            dev = zelox_dev_open_by_uri("usb://1:3");
            ASSERT_NE(dev, nullptr);
        }
        configure(dev);
        ASSERT_TRUE(zelox_cap_start(dev));
        Bytes buf(kBuf);
        zelox_frame_t fr, poisoned;
        memset(&poisoned, 0xA5, sizeof poisoned);
        const int r = zqfix::close_after_delivery(dev, [&] {
            fr = poisoned;
            return one ? zelox_cap_get_frame(dev, buf.data(), kBuf, &fr)
                       : zelox_cap_get_frames(dev, 1, buf.data(), kBuf, &fr);
        });
        dev = nullptr;
        if (one) {
            EXPECT_EQ(r, 0);
            EXPECT_EQ(memcmp(&fr, &poisoned, sizeof fr), 0);
        } else {
            EXPECT_EQ(r, ZELOX_ERR_CAP_WRONG_STATE);
            EXPECT_EQ(fr.frame_info.frame_size, 0u);
            EXPECT_EQ(fr.frame_info.frame_format, 0u);
        }
        EXPECT_FALSE(cam->camera().capturing()) << "the camera streams after the close returned";
    }
}

// A recording whose first fetched frame is an ambient frame the driver
// consumed: the replayed device reports the camera's frame format from its
// open (before, the ambient frame's), and replays the frames delivered live,
// byte for byte (the ambient frames recorded between them are consumed
// again).
TEST_P(FetchTable, RecordingWhoseFirstBatchIsConsumedReplaysTheCameraFormat) {
    po.ambient_first = 1;
    po.ambient_every = 2; // then every second frame
    plug(100);
    const uint32_t fmt = frame_format(dev);
    const std::string path = dir + "/first_consumed.oni";
    configure(dev, path.c_str());
    ASSERT_TRUE(zelox_cap_start(dev));
    std::vector<Bytes> live;
    std::vector<zelox_frame_info_t> live_info;
    Bytes buf(kBuf);
    for (int k = 0; k < 40 && live.size() < 5; k++) {
        zelox_frame_t fr;
        if (zelox_cap_get_frames(dev, 1, buf.data(), kBuf, &fr) != 1) continue;
        expect_delivered(fr, fmt);
        live.emplace_back(buf.begin(), buf.begin() + fr.frame_info.frame_size);
        live_info.push_back(fr.frame_info);
    }
    ASSERT_EQ(live.size(), 5u);
    EXPECT_TRUE(zelox_cap_stop(dev));
    zelox_dev_close(dev);
    dev = nullptr;

    zelox_dev_t *rep = zelox_dev_open_by_uri(("file://" + path).c_str());
    ASSERT_NE(rep, nullptr);
    EXPECT_EQ(frame_format(rep), fmt);
    ASSERT_TRUE(simtest::set_param_u32(rep, PARAM_FRAME_RATE, 0)); // one frame per fetch
    configure(rep);
    ASSERT_TRUE(zelox_cap_start(rep));
    EXPECT_EQ(frame_format(rep), fmt);
    for (size_t i = 0; i < live.size(); i++) {
        zelox_frame_t fr;
        ASSERT_EQ(zelox_cap_get_frames(rep, 1, buf.data(), kBuf, &fr), 1) << i;
        EXPECT_EQ(fr.frame_info.frame_format, live_info[i].frame_format) << i;
        ASSERT_EQ(fr.frame_info.frame_size, live[i].size()) << i;
        EXPECT_EQ(memcmp(buf.data(), live[i].data(), live[i].size()), 0) << i;
    }
    EXPECT_TRUE(zelox_cap_stop(rep));
    zelox_dev_close(rep);
}

INSTANTIATE_TEST_SUITE_P(Families, FetchTable, ::testing::Values(zsim::Family::Epc, zsim::Family::Imx),
                         [](const ::testing::TestParamInfo<zsim::Family> &i) {
                             return std::string(i.param == zsim::Family::Epc ? "Epc" : "Imx");
                         });

} // namespace
