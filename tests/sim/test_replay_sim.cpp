// Replay end to end: frames captured live from the simulated camera go into
// a recording laid out the way a capture records, and that recording,
// opened as a device by "file://" URI and by plain file name, must deliver
// the same frames in the same order through the same capture path, decoding
// to the same images.
#include "zsim.h"

#include "../unit/replay_rec.h"
#include "core/zq_ids.h"
#include "file_ll.h"
#include "ti_drv.h"
#include "zelox.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using rrec::Bytes;

namespace {

constexpr uint32_t kW = 32, kH = 8, kFs = kW * kH * 2 * 4;
constexpr int kFrames = 12;

struct Captured {
    std::vector<Bytes> raw;
    std::vector<zelox_frame_info_t> info;
};

void configure(zelox_dev_t *dev) {
    zelox_cap_cfg_t c;
    memset(&c, 0, sizeof c);
    c.cache_frames_cnt = 10;
    ASSERT_TRUE(zelox_cap_config_set(dev, &c));
}

Captured capture(zelox_dev_t *dev, int n) {
    Captured out;
    configure(dev);
    EXPECT_TRUE(zelox_cap_start(dev));
    Bytes buf(kFs);
    for (int k = 0; k < 4 * n && static_cast<int>(out.raw.size()) < n; k++) {
        zelox_frame_t fr;
        memset(&fr, 0, sizeof fr);
        if (zelox_cap_get_frames(dev, 1, buf.data(), kFs, &fr) != 1) continue;
        out.raw.push_back(buf);
        out.info.push_back(fr.frame_info);
    }
    EXPECT_TRUE(zelox_cap_stop(dev));
    return out;
}

// The images the driver decodes from one raw frame: distance, then gray.
std::pair<std::vector<uint16_t>, std::vector<uint16_t>> decode(const Bytes &raw, zelox_frame_info_t fi) {
    std::vector<uint16_t> d(TI_FRAME_WIDTH * TI_FRAME_HEIGHT), g(d.size());
    const uint32_t bytes = static_cast<uint32_t>(d.size() * 2);
    int nd = ti_frame_decode(nullptr, d.data(), bytes, ZQ_FRAME_FMT_DISTANCE, raw.data(),
                             static_cast<uint32_t>(raw.size()), &fi);
    int ng = ti_frame_decode(nullptr, g.data(), bytes, ZQ_FRAME_FMT_GRAY, raw.data(),
                             static_cast<uint32_t>(raw.size()), &fi);
    d.resize(nd > 0 ? static_cast<size_t>(nd) / 2 : 0);
    g.resize(ng > 0 ? static_cast<size_t>(ng) / 2 : 0);
    return {d, g};
}

uint32_t param_u32(zelox_dev_t *dev, zelox_dev_param_e id) {
    zelox_param_item_t it;
    memset(&it, 0, sizeof it);
    it.param_id = id;
    EXPECT_TRUE(zelox_param_batch_get(dev, &it, 1));
    uint32_t v;
    memcpy(&v, it.param_val.raw, 4);
    return v;
}

class SimReplay : public ::testing::Test {
protected:
    zsim::Bed bed;
    zsim::Device *cam = nullptr;
    fs::path dir;

    void SetUp() override {
        char t[] = "/tmp/zq_simreplay_XXXXXX";
        dir = mkdtemp(t);
        zelox_init("");
        zelox_log_cfg(LOG_LEVEL_NONE, LOG_LEVEL_NONE, LOG_LEVEL_NONE);
        zelox_path_set((dir / "cal/").c_str());
        zsim::Config c;
        c.product = "ZELOX-" ZQ_MODEL_ROW0 "-A";
        cam = &bed.add(c);
        cam->camera().set_generated_frames(2, kW, kH, kFs);
        auto o = cam->camera().stream_options();
        o.fps = 200;
        cam->camera().set_stream_options(o);
    }
    void TearDown() override {
        zelox_uninit();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // A recording of what the live device delivered, with its identity and
    // settings, in the layout a capture writes.
    rrec::Spec recording_of(zelox_dev_t *dev, const Captured &live) {
        rrec::Spec sp;
        sp.vendor = dev->vendor;
        sp.product = dev->product;
        sp.serial = static_cast<uint32_t>(dev->dev_id >> 32);
        zelox_param_item_t it;
        memset(&it, 0, sizeof it);
        it.param_id = PARAM_INFO_SENSOR;
        EXPECT_TRUE(zelox_param_batch_get(dev, &it, 1));
        memcpy(&sp.part_ver, it.param_val.raw, 2);
        memcpy(&sp.chip_id, it.param_val.raw + 2, 2);
        memcpy(&sp.wafer_id, it.param_val.raw + 4, 2);
        memcpy(sp.version, &dev->version, 8);
        sp.width = kW;
        sp.height = kH;
        sp.fmt = param_u32(dev, PARAM_FRAME_FORMAT);
        sp.fps = param_u32(dev, PARAM_FRAME_RATE);
        sp.mod_freq = sp.freq0 = param_u32(dev, PARAM_MOD_FREQ);
        sp.freq1 = 0;
        sp.frames = live.raw;
        sp.infos = live.info;
        return sp;
    }
};

} // namespace

TEST_F(SimReplay, ReplayDeliversTheLiveFramesAndImages) {
    zelox_dev_t *live_dev = zelox_dev_open_by_uri("usb://1:3");
    ASSERT_NE(live_dev, nullptr);
    Captured live = capture(live_dev, kFrames);
    ASSERT_EQ(live.raw.size(), static_cast<size_t>(kFrames));
    const rrec::Spec sp = recording_of(live_dev, live);
    const uint64_t live_id = live_dev->dev_id;
    zelox_dev_close(live_dev);
    const std::string path = (dir / "live.oni").string();
    ASSERT_TRUE(rrec::write(path, sp));

    for (const std::string &uri : {"file://" + path, path}) {
        SCOPED_TRACE(uri);
        zelox_dev_t *rep = zelox_dev_open_by_uri(uri.c_str());
        ASSERT_NE(rep, nullptr);
        EXPECT_STREQ(rep->product, sp.product.c_str());
        EXPECT_EQ(rep->dev_id, live_id);
        // One frame per fetch, as the camera was read.
        zelox_param_item_t it;
        memset(&it, 0, sizeof it);
        it.param_id = PARAM_FRAME_RATE;
        ASSERT_TRUE(zelox_param_batch_set(rep, &it, 1));
        Captured back = capture(rep, kFrames);
        ASSERT_EQ(back.raw.size(), live.raw.size());
        for (size_t i = 0; i < live.raw.size(); i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(back.raw[i], live.raw[i]);
            EXPECT_EQ(back.info[i].frame_size, live.info[i].frame_size);
            EXPECT_EQ(back.info[i].frame_format, live.info[i].frame_format);
            EXPECT_EQ(back.info[i].width, live.info[i].width);
            EXPECT_EQ(back.info[i].height, live.info[i].height);
            auto a = decode(live.raw[i], live.info[i]);
            auto b = decode(back.raw[i], back.info[i]);
            ASSERT_FALSE(a.first.empty());
            EXPECT_EQ(a.first, b.first);
            EXPECT_EQ(a.second, b.second);
        }
        zelox_dev_close(rep);
    }
}

TEST_F(SimReplay, PacedReplayKeepsTheOrder) {
    zelox_dev_t *live_dev = zelox_dev_open_by_uri("usb://1:3");
    ASSERT_NE(live_dev, nullptr);
    Captured live = capture(live_dev, 6);
    ASSERT_EQ(live.raw.size(), 6u);
    rrec::Spec sp = recording_of(live_dev, live);
    zelox_dev_close(live_dev);
    sp.fps = 100; // 10 ms per frame, well within one fetch each
    const std::string path = (dir / "paced.oni").string();
    ASSERT_TRUE(rrec::write(path, sp));
    zelox_dev_t *rep = zelox_dev_open_by_uri(path.c_str());
    ASSERT_NE(rep, nullptr);
    Captured back = capture(rep, 6);
    zelox_dev_close(rep);
    ASSERT_EQ(back.raw.size(), 6u);
    for (size_t i = 0; i < 6; i++) EXPECT_EQ(back.raw[i], live.raw[i]) << i;
}
