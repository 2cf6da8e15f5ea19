// Replay end to end: a capture from the simulated camera is recorded by the
// library, and the recording, opened as a device by "file://" URI and by
// plain file name, must deliver the same frames in the same order through
// the same capture path, and the frame getters must decode them to the same
// images as they decoded live.
#include "zsim.h"
#include "zsim_persona.h"

#include "sim_test_util.h"

#include "../unit/replay_rec.h"
#include "common/zq_ids.h"
#include "file_ll.h"
#include "zelox.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using rrec::Bytes;

namespace {

constexpr uint32_t kW = 32, kH = 8, kFs = kW * kH * 2 * 4;
constexpr int kFrames = 12;

// One fetched frame and what the getters made of it.
struct Shot {
    Bytes raw;
    zelox_frame_info_t info;
    std::vector<uint16_t> dist, gray;
    std::vector<float> metres;
};

class SimReplayThreaded : public ::testing::Test {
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
        // A finite list of frames, so a slow fetch under load loses none.
        std::vector<zsim::Frame> list(kFrames);
        for (uint32_t n = 0; n < static_cast<uint32_t>(kFrames); n++) {
            list[n].format = 2;
            list[n].width = kW;
            list[n].height = kH;
            list[n].data.resize(kFs);
            for (uint32_t i = 0; i < kFs; i++) list[n].data[i] = zsim::Camera::pattern_byte(n * 13u + 1u, i);
        }
        cam->camera().set_frames(list, false);
        auto o = cam->camera().stream_options();
        o.fps = 200;
        cam->camera().set_stream_options(o);
    }
    void TearDown() override {
        file_ll_test_set_timing(nullptr);
        zelox_uninit();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    static void configure(zelox_dev_t *dev, const std::string &record_to, uint8_t rewind) {
        zelox_cap_cfg_t c;
        memset(&c, 0, sizeof c);
        c.cache_frames_cnt = 10;
        c.en_fdev_rewind = rewind;
        if (!record_to.empty()) {
            c.fname_replay = const_cast<char *>(record_to.c_str());
            c.en_save_replay = 1;
            c.en_save_dist_u16 = 1;
            c.en_save_gray_u16 = 1;
        }
        ASSERT_TRUE(zelox_cap_config_set(dev, &c));
    }

    // What one capture delivered, and how many frames its full ready list
    // dropped (a fetch that fell behind: never delivered, only counted).
    struct Run {
        std::vector<Shot> shots;
        uint32_t dropped = 0;
    };

    // Fetches one frame at a time, decoding each through the getters, until
    // n frames are accounted for: delivered, or dropped and counted.
    static Run capture(zelox_dev_t *dev, int n, const std::string &record_to = "", uint8_t rewind = 0) {
        Run run;
        std::vector<Shot> &out = run.shots;
        configure(dev, record_to, rewind);
        EXPECT_TRUE(zelox_cap_start(dev));
        Bytes buf(kFs);
        for (int k = 0; k < 4 * n && out.size() + simtest::stream_state(dev).overflow_cnt < static_cast<size_t>(n);
             k++) {
            zelox_frame_t fr;
            memset(&fr, 0, sizeof fr);
            if (zelox_cap_get_frames(dev, 1, buf.data(), kFs, &fr) != 1) continue;
            Shot s;
            s.raw = buf;
            s.info = fr.frame_info;
            const size_t px = static_cast<size_t>(fr.frame_info.width) * fr.frame_info.height;
            s.dist.resize(px);
            s.gray.resize(px);
            s.metres.resize(px);
            const int np = static_cast<int>(px);
            s.dist.resize(static_cast<size_t>(
                std::max(0, zelox_frame_get_dist_u16(dev, s.dist.data(), np, buf.data(), kFs, &fr.frame_info))));
            s.gray.resize(static_cast<size_t>(
                std::max(0, zelox_frame_get_gray_u16(dev, s.gray.data(), np, buf.data(), kFs, &fr.frame_info))));
            s.metres.resize(static_cast<size_t>(
                std::max(0, zelox_frame_get_distance(dev, s.metres.data(), np, buf.data(), kFs, &fr.frame_info))));
            out.push_back(std::move(s));
        }
        EXPECT_TRUE(zelox_cap_stop(dev));
        run.dropped = simtest::stream_state(dev).overflow_cnt;
        return run;
    }

    static void set_sync(zelox_dev_t *dev) {
        zelox_param_item_t it;
        memset(&it, 0, sizeof it);
        it.param_id = PARAM_FRAME_RATE; // 0: one frame per fetch
        ASSERT_TRUE(zelox_param_batch_set(dev, &it, 1));
    }

    // A replay delivers the recorded frames (the frames the live capture
    // delivered, numbered in recording order by their frame index) with the
    // bytes, description and images they had live. Frames it skips are only
    // those its own full ready list dropped; a looping replay starts again
    // from the first frame after the last.
    static void expect_same(const std::vector<Shot> &live, const Run &back, bool looping = false) {
        ASSERT_FALSE(live.empty());
        ASSERT_FALSE(back.shots.empty());
        size_t skipped = 0, prev = 0;
        for (size_t i = 0; i < back.shots.size(); i++) {
            const Shot &b = back.shots[i];
            SCOPED_TRACE(testing::Message() << "replayed frame " << i << ", index " << b.info.frame_idx);
            // A recording numbers its frames from 1.
            const size_t at = static_cast<uint16_t>(b.info.frame_idx - 1u);
            ASSERT_LT(at, live.size());
            const Shot &l = live[at];
            EXPECT_EQ(b.raw, l.raw);
            EXPECT_EQ(b.info.frame_size, l.info.frame_size);
            EXPECT_EQ(b.info.frame_format, l.info.frame_format);
            EXPECT_EQ(b.info.width, l.info.width);
            EXPECT_EQ(b.info.height, l.info.height);
            ASSERT_FALSE(l.dist.empty());
            EXPECT_EQ(b.dist, l.dist);
            EXPECT_EQ(b.gray, l.gray);
            EXPECT_EQ(b.metres, l.metres);
            if (i == 0) {
                skipped = at; // dropped before the first
            } else {
                ASSERT_TRUE(looping || at > prev) << "out of order after " << prev;
                skipped += (at + live.size() - prev - 1) % live.size();
            }
            prev = at;
        }
        EXPECT_LE(skipped, back.dropped);
        if (!looping) {
            EXPECT_EQ(back.shots.size() + back.dropped, live.size());
        }
    }

    // Records a live capture of n frames; returns what was fetched.
    Run record(const std::string &path, int n, uint64_t *dev_id = nullptr) {
        zelox_dev_t *live = zelox_dev_open_by_uri("usb://1:3");
        EXPECT_NE(live, nullptr);
        if (!live) return {};
        Run run = capture(live, n, path);
        if (dev_id) *dev_id = live->dev_id;
        zelox_dev_close(live);
        return run;
    }
};

} // namespace

TEST_F(SimReplayThreaded, RecordedCaptureReplaysTheSameFramesAndImages) {
    // The live camera's calibration file goes into the recording.
    fs::create_directories(dir / "cal");
    const Bytes calib = rrec::make_calib(41, 3, 500);
    {
        zelox_dev_t *live = zelox_dev_open_by_uri("usb://1:3");
        ASSERT_NE(live, nullptr);
        ASSERT_TRUE(rrec::spit(
            (dir / "cal" / ("zelox_param_" + std::to_string(zq_priv_get_param_id(live)) + ".bin")).string(), calib));
        zelox_dev_close(live);
    }
    const std::string path = (dir / "live.oni").string();
    uint64_t live_id = 0;
    const Run run = record(path, kFrames, &live_id);
    // Every frame of the camera's list is delivered, or dropped and counted
    // where the fetch fell behind; the recording holds those delivered.
    EXPECT_EQ(run.shots.size() + run.dropped, static_cast<size_t>(kFrames));
    const std::vector<Shot> &live = run.shots;
    fs::remove_all(dir / "cal");
    fs::create_directories(dir / "cal");

    for (const std::string &uri : {"file://" + path, path}) {
        SCOPED_TRACE(uri);
        zelox_dev_t *rep = zelox_dev_open_by_uri(uri.c_str());
        ASSERT_NE(rep, nullptr);
        EXPECT_STREQ(rep->product, "ZELOX-" ZQ_MODEL_ROW0 "-A");
        EXPECT_EQ(rep->dev_id, live_id);
        // The recording's calibration file, extracted where the driver looks.
        char name[512];
        ASSERT_NE(zq_priv_get_param_absolute_name(rep, name, sizeof name), nullptr);
        EXPECT_EQ(rrec::slurp(name), calib);
        set_sync(rep);
        expect_same(live, capture(rep, static_cast<int>(live.size())));
        // And once more, the capture starting again from the first frame.
        expect_same(live, capture(rep, static_cast<int>(live.size())));
        zelox_dev_close(rep);
    }
}

TEST_F(SimReplayThreaded, PacedReplayOfARecordedCapture) {
    const std::string path = (dir / "paced.oni").string();
    const std::vector<Shot> live = record(path, 6).shots;
    // The camera's 30 frames per second, twice as fast: a fetch that falls
    // behind (a sanitizer build on a busy machine) finds the oldest frames
    // dropped and counted, never delivered out of order or changed.
    const file_ll_timing_t t = {1000, 2, 500};
    file_ll_test_set_timing(&t);
    zelox_dev_t *rep = zelox_dev_open_by_uri(path.c_str());
    ASSERT_NE(rep, nullptr);
    // Looping: frames paced ahead of a slow fetch wait in the cache, where
    // an end of file would make the next fetch return it instead.
    const Run back = capture(rep, 6, "", 1);
    zelox_dev_close(rep);
    expect_same(live, back, true);
}

TEST_F(SimReplayThreaded, RecordingAReplayKeepsItsCalibration) {
    // A replay whose calibration had to stay private (another camera's file
    // holds the name) records that private copy, not the other file.
    fs::create_directories(dir / "cal");
    const Bytes calib = rrec::make_calib(8, 2, 300), other = rrec::make_calib(9, 1, 10);
    std::string live_cal;
    {
        zelox_dev_t *live = zelox_dev_open_by_uri("usb://1:3");
        ASSERT_NE(live, nullptr);
        char name[512];
        ASSERT_NE(zq_priv_get_param_absolute_name(live, name, sizeof name), nullptr);
        live_cal = name;
        zelox_dev_close(live);
    }
    ASSERT_TRUE(rrec::spit(live_cal, calib));
    const std::string first = (dir / "first.oni").string(), second = (dir / "second.oni").string();
    const std::vector<Shot> live = record(first, 4).shots;
    fs::remove(live_cal);

    zelox_dev_t *rep = zelox_dev_open_by_uri(first.c_str());
    ASSERT_NE(rep, nullptr);
    char name[512];
    ASSERT_NE(zq_priv_get_param_absolute_name(rep, name, sizeof name), nullptr);
    const std::string usual = name;
    zelox_dev_close(rep);
    ASSERT_TRUE(rrec::spit(usual, other)); // now another file holds the name

    rep = zelox_dev_open_by_uri(first.c_str());
    ASSERT_NE(rep, nullptr);
    ASSERT_NE(file_ll_calib_private_path(static_cast<const zelox_ll_dev_t *>(rep->handler)), nullptr);
    set_sync(rep);
    const Run again = capture(rep, static_cast<int>(live.size()), second);
    expect_same(live, again);
    zelox_dev_close(rep);
    EXPECT_EQ(rrec::slurp(usual), other);

    fs::remove(usual);
    rep = zelox_dev_open_by_uri(second.c_str());
    ASSERT_NE(rep, nullptr);
    ASSERT_NE(zq_priv_get_param_absolute_name(rep, name, sizeof name), nullptr);
    EXPECT_EQ(rrec::slurp(name), calib);
    set_sync(rep);
    expect_same(again.shots, capture(rep, static_cast<int>(again.shots.size())));
    zelox_dev_close(rep);
}

namespace {

class SimReplayFormatThreaded : public ::testing::TestWithParam<zsim::Family> {
protected:
    fs::path dir;
    void SetUp() override {
        const zq_core_timing_t ft = simtest::patient_fetch_timing();
        zq_core_test_set_timing(&ft);
        const usb_ll_timing_t tm = simtest::patient_timing();
        usb_ll_test_set_timing(&tm);
        char t[] = "/tmp/zq_repfmt_XXXXXX";
        ASSERT_NE(mkdtemp(t), nullptr);
        dir = t;
        zelox_init("");
        zelox_log_cfg(LOG_LEVEL_NONE, LOG_LEVEL_NONE, LOG_LEVEL_NONE);
        zelox_path_set((dir.string() + "/").c_str());
    }
    void TearDown() override {
        zelox_path_set("");
        zelox_uninit();
        zq_core_test_set_timing(nullptr);
        usb_ll_test_set_timing(nullptr);
        std::error_code ec;
        if (!dir.empty()) fs::remove_all(dir, ec);
    }
};

} // namespace

// A recording of an EPC or IMX camera whose capture begins with an ambient
// frame and carries more of them, and whose format the program changes
// while frames of the old one wait in the cache: the replay answers
// PARAM_FRAME_FORMAT with the format of the frames it delivers, from its
// open on (the first delivered frame's), then after each fetch that fetch's
// frame's, never the new format while cached frames of the old one play.
TEST_P(SimReplayFormatThreaded, ReplayAnswersTheFormatOfTheFramesItDelivers) {
    const bool epc = GetParam() == zsim::Family::Epc;
    const std::string path = (dir / "switch.oni").string();
    auto frame_format = [](zelox_dev_t *d) { return simtest::get_param_u32(d, PARAM_FRAME_FORMAT); };
    auto configure = [](zelox_dev_t *d, const std::string &record_to) {
        zelox_cap_cfg_t c;
        memset(&c, 0, sizeof c);
        c.cache_frames_cnt = 10;
        if (!record_to.empty()) {
            c.fname_replay = const_cast<char *>(record_to.c_str());
            c.en_save_replay = 1;
        }
        return zelox_cap_config_set(d, &c);
    };
    struct Live {
        zelox_frame_info_t info;
        Bytes raw;
    };
    std::vector<Live> live;
    size_t set_at = 0;
    uint32_t from = 0;
    const uint32_t to = epc ? 4 : 16;
    Bytes buf(4u << 20);
    {
        zsim::PersonaOptions po = zsim::family_options(GetParam());
        po.ambient_first = 1;
        po.ambient_every = 3;
        if (epc) po.variant = 4; // 160x60
        zsim::Bed bed;
        zsim::Device &cam = bed.add(zsim::persona_config(po));
        zsim::Persona persona(cam.camera(), po);
        auto o = cam.camera().stream_options();
        o.fps = 100;
        cam.camera().set_stream_options(o);
        zelox_dev_t *dev = zelox_dev_open_by_uri("usb://1:3");
        ASSERT_NE(dev, nullptr);
        if (!epc) {
            ASSERT_TRUE(simtest::set_roi_binning(dev, 2, 640, 480)); // 160x120
        }
        from = frame_format(dev);
        ASSERT_TRUE(configure(dev, path));
        ASSERT_TRUE(zelox_cap_start(dev));
        auto fetch = [&] {
            zelox_frame_t fr;
            memset(&fr, 0, sizeof fr);
            if (zelox_cap_get_frames(dev, 1, buf.data(), static_cast<uint32_t>(buf.size()), &fr) != 1) return;
            live.push_back({fr.frame_info, Bytes(buf.begin(), buf.begin() + fr.frame_info.frame_size)});
        };
        for (int k = 0; k < 40 && live.size() < 2; k++) fetch();
        ASSERT_EQ(live.size(), 2u);
        // Frames of the old format wait in the cache when the format changes
        // (at most one in three is ambient). The camera makes no frame of
        // the new one until a frame of the old one was fetched after the
        // change, so that none of those is dropped from a full cache.
        for (int i = 0; i < 6000 && simtest::stream_state(dev).rdy_in_buf < 3; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_GE(simtest::stream_state(dev).rdy_in_buf, 3u);
        persona.hold(true);
        set_at = live.size();
        ASSERT_TRUE(simtest::set_param_u32(dev, PARAM_FRAME_FORMAT, to));
        for (int k = 0; k < 10 && live.size() == set_at; k++) fetch();
        persona.hold(false);
        ASSERT_GT(live.size(), set_at);
        auto new_ones = [&] {
            return std::count_if(live.begin() + static_cast<long>(set_at), live.end(),
                                 [&](const Live &l) { return l.info.frame_format == to; });
        };
        for (int k = 0; k < 80 && new_ones() < 2; k++) fetch();
        ASSERT_EQ(new_ones(), 2);
        ASSERT_TRUE(zelox_cap_stop(dev));
        zelox_dev_close(dev);
    }
    EXPECT_EQ(live[0].info.frame_format, from);
    EXPECT_EQ(live[set_at].info.frame_format, from) << "a cached frame of the old format follows the change";

    zelox_dev_t *rep = zelox_dev_open_by_uri(("file://" + path).c_str());
    ASSERT_NE(rep, nullptr);
    EXPECT_EQ(frame_format(rep), from) << "at the open";
    ASSERT_TRUE(simtest::set_param_u32(rep, PARAM_FRAME_RATE, 0)); // one frame per fetch
    ASSERT_TRUE(configure(rep, ""));
    ASSERT_TRUE(zelox_cap_start(rep));
    for (size_t i = 0; i < live.size(); i++) {
        SCOPED_TRACE(i);
        zelox_frame_t fr;
        ASSERT_EQ(zelox_cap_get_frames(rep, 1, buf.data(), static_cast<uint32_t>(buf.size()), &fr), 1);
        EXPECT_EQ(fr.frame_info.frame_format, live[i].info.frame_format);
        ASSERT_EQ(fr.frame_info.frame_size, live[i].raw.size());
        EXPECT_EQ(memcmp(buf.data(), live[i].raw.data(), live[i].raw.size()), 0);
        EXPECT_EQ(frame_format(rep), live[i].info.frame_format);
    }
    EXPECT_TRUE(zelox_cap_stop(rep));
    zelox_dev_close(rep);
}

INSTANTIATE_TEST_SUITE_P(Families, SimReplayFormatThreaded, ::testing::Values(zsim::Family::Epc, zsim::Family::Imx),
                         [](const ::testing::TestParamInfo<zsim::Family> &i) {
                             return std::string(i.param == zsim::Family::Epc ? "Epc" : "Imx");
                         });
