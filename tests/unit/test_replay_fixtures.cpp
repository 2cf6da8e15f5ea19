// Recordings made by an earlier version of the library (tests/fixtures/
// recordings, README.md there), replayed as devices with the EPC and IMX
// drivers: the frames and records each fetch gets are the ones the program
// got live (the CASE.txt lines the recording program printed), and
// PARAM_FRAME_FORMAT answers the format of the frames delivered, from the
// open on. In those files an ambient frame may come first and carry the
// stream's "ZQ_FRAME_FMT" (11), and a format set while recording has its
// "ZQ_FRAME_FMT" before the frames of the old format fetched after it.
#include "file_ll.h"
#include "replay_rec.h"
#include "zelox.h"

#include "zq_test_util.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

// One fetch as the recording program printed it.
struct LiveFetch {
    uint32_t n = 0;
    int got = 0;
    uint32_t fmt = 0, size = 0, w = 0, h = 0;
    unsigned long long fnv = 0;
};

std::vector<LiveFetch> live_fetches(const std::string &path) {
    std::vector<LiveFetch> v;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        LiveFetch f;
        unsigned idx = 0;
        if (sscanf(line.c_str(), "fetch n=%u got=%d idx=%u fmt=%u size=%u w=%u h=%u fnv=%llx", &f.n, &f.got, &idx,
                   &f.fmt, &f.size, &f.w, &f.h, &f.fnv) == 8)
            v.push_back(f);
    }
    return v;
}

unsigned long long fnv(const uint8_t *p, size_t n) {
    unsigned long long h = 1469598103934665603ull;
    for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

uint32_t frame_format(zelox_dev_t *d) {
    zelox_param_item_t it;
    memset(&it, 0, sizeof it);
    it.param_id = PARAM_FRAME_FORMAT;
    EXPECT_TRUE(zelox_param_batch_get(d, &it, 1));
    uint32_t v = 0;
    memcpy(&v, it.param_val.raw, 4);
    return v;
}

struct Case {
    const char *name;
    // Recorded frame number of the first frame each fetch delivers (ambient
    // frames, consumed by the driver, are numbered too).
    std::vector<uint32_t> first_no;
    // PARAM_FRAME_FORMAT after each fetch.
    std::vector<uint32_t> after_fetch;
    // PARAM_FRAME_FORMAT with the replay at position p (0: before the first
    // frame; p: frame p read last), p = 0 .. frames in the file.
    std::vector<uint32_t> at_position;
};

// The recorded formats, frame by frame: epc_ambient_first 11 2 2 11 2;
// imx_ambient_first 11 11 17 17 11 17; epc_format_switch 2 2 2 2 4 4 with
// "ZQ_FRAME_FMT" 4 between frames 2 and 3; imx_manual 17 17 17, the third
// saved without its information ("ZQ_FRAME_FMT" 11 before them all).
const Case kCases[] = {
    {"epc_ambient_first", {2, 3, 5}, {2, 2, 2}, {2, 2, 2, 2, 2, 2}},
    {"imx_ambient_first", {3, 4, 6}, {17, 17, 17}, {17, 17, 17, 17, 17, 17, 17}},
    {"epc_format_switch", {1, 2, 3, 4, 5}, {2, 2, 2, 2, 4}, {2, 2, 2, 2, 2, 4, 4}},
    {"imx_manual", {1, 2, 3}, {17, 17, 17}, {17, 17, 17, 17}},
};

bool set_sync(zelox_dev_t *d) {
    zelox_param_item_t rate;
    memset(&rate, 0, sizeof rate);
    rate.param_id = PARAM_FRAME_RATE;
    rate.param_val_len = 4; // 0: one frame read per frame a fetch waits for
    return zelox_param_batch_set(d, &rate, 1);
}

bool start_cache_10(zelox_dev_t *d) {
    zelox_cap_cfg_t cfg;
    memset(&cfg, 0, sizeof cfg);
    cfg.cache_frames_cnt = 10;
    return zelox_cap_config_set(d, &cfg) && zelox_cap_start(d);
}

class ReplayFixturesThreaded : public ::testing::Test {
protected:
    zqtest::TmpDir dir{"zq_replay_fix_"};
    void SetUp() override {
        zelox_init("");
        zelox_log_cfg(LOG_LEVEL_NONE, LOG_LEVEL_NONE, LOG_LEVEL_NONE);
        zelox_path_set((dir.path().string() + "/").c_str());
    }
    void TearDown() override {
        zelox_path_set("");
        zelox_uninit();
    }
};

} // namespace

TEST_F(ReplayFixturesThreaded, EarlierRecordingsReplayTheirFramesWithTheDeliveredFormat) {
    const std::string folder = std::string(ZELOX_TEST_SRC_DIR) + "/tests/fixtures/recordings/";
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        const std::vector<LiveFetch> live = live_fetches(folder + c.name + ".txt");
        ASSERT_EQ(live.size(), c.first_no.size());
        zelox_dev_t *dev = zelox_dev_open_by_uri(("file://" + folder + c.name + ".oni").c_str());
        ASSERT_NE(dev, nullptr);
        EXPECT_EQ(frame_format(dev), c.at_position[0]) << "at the open";
        ASSERT_TRUE(set_sync(dev));
        std::vector<uint8_t> buf(1u << 20);
        for (int run = 0; run < 2; run++) { // a start replays from the beginning
            SCOPED_TRACE(run);
            ASSERT_TRUE(start_cache_10(dev));
            EXPECT_EQ(frame_format(dev), c.at_position[0]) << "after the start";
            for (size_t k = 0; k < live.size(); k++) {
                SCOPED_TRACE(k);
                const LiveFetch &f = live[k];
                zelox_frame_t fr;
                memset(&fr, 0, sizeof fr);
                ASSERT_EQ(zelox_cap_get_frames(dev, f.n, buf.data(), static_cast<uint32_t>(buf.size()), &fr), f.got);
                const zelox_frame_info_t &fi = fr.frame_info;
                EXPECT_EQ(fi.frame_idx, c.first_no[k]);
                EXPECT_EQ(fi.frame_format, f.fmt);
                EXPECT_EQ(fi.frame_size, f.size);
                EXPECT_EQ(fi.width, f.w);
                EXPECT_EQ(fi.height, f.h);
                EXPECT_EQ(fnv(buf.data(), static_cast<size_t>(f.got) * fi.frame_size), f.fnv);
                EXPECT_EQ(frame_format(dev), c.after_fetch[k]);
            }
            EXPECT_LE(zelox_cap_get_frames(dev, 1, buf.data(), static_cast<uint32_t>(buf.size()), nullptr), 0)
                << "frames beyond the live ones";
            EXPECT_TRUE(zelox_cap_stop(dev));
        }
        for (size_t p = 0; p < c.at_position.size(); p++) {
            EXPECT_EQ(zelox_cap_seek_frame(dev, static_cast<int>(p), ZQ_SEEK_SET), static_cast<int>(p));
            EXPECT_EQ(frame_format(dev), c.at_position[p]) << "at position " << p;
        }
        zelox_dev_close(dev);
    }
}

// Synthetic recordings whose answer comes from the frames as they are read:
// none of their frames is one the driver delivers (only ambient frames, on
// the TI stub, whose driver consumes none), or the format of the frames
// delivered changes more often than an open keeps. Next to them the same
// frames within the limit, answered from the open on.
TEST_F(ReplayFixturesThreaded, RecordingsAnsweredAsTheirFramesAreRead) {
    constexpr uint16_t kAmb = FRAME_FMT_GRAY, kAmb2 = 0x100 | FRAME_FMT_GRAY;
    struct Row {
        const char *name;
        const char *model;
        std::vector<uint16_t> formats; // per frame, each with its "ZQ_FRAME_INFO"
        size_t most;                   // format changes kept (0: the default)
        uint32_t at_open;
        std::vector<uint32_t> after_fetch; // one frame each
    };
    const Row rows[] = {
        {"only ambient frames, TI", "ZQT41", {kAmb, kAmb2}, 0, kAmb, {kAmb, kAmb2}},
        {"three changes, EPC", "ZQE60", {kAmb, 2, 4, 2}, 0, 2, {2, 4, 2}},
        {"three changes kept", "ZQE60", {kAmb, 2, 4, 2}, 3, 2, {2, 4, 2}},
        {"more changes than kept", "ZQE60", {kAmb, 2, 4, 2}, 2, kAmb, {2, 4, 2}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        rrec::Recipe sp;
        sp.product = std::string("ZELOX-") + row.model + "-A";
        sp.fmt = 2; // "ZQ_FRAME_FMT"
        for (size_t i = 0; i < row.formats.size(); i++) {
            // Whole planes of the recipe's 16x8 pixels: four for format 2,
            // one for the others.
            const uint32_t size = 16 * 8 * 2 * (row.formats[i] == 2 ? 4 : 1);
            sp.frames.push_back(rrec::pattern_frame(static_cast<uint32_t>(i + 1), size));
            zelox_frame_info_t fi = sp.info;
            fi.frame_format = row.formats[i];
            fi.frame_size = size;
            sp.infos.push_back(fi);
        }
        const std::string path = (dir / "formats.oni").string();
        ASSERT_TRUE(rrec::write(path, sp));
        file_ll_test_set_format_changes(row.most);
        zelox_dev_t *dev = zelox_dev_open_by_uri(("file://" + path).c_str());
        file_ll_test_set_format_changes(0);
        ASSERT_NE(dev, nullptr);
        EXPECT_EQ(frame_format(dev), row.at_open);
        ASSERT_TRUE(set_sync(dev));
        ASSERT_TRUE(start_cache_10(dev));
        std::vector<uint8_t> buf(1024);
        for (size_t k = 0; k < row.after_fetch.size(); k++) {
            SCOPED_TRACE(k);
            zelox_frame_t fr;
            ASSERT_EQ(zelox_cap_get_frames(dev, 1, buf.data(), static_cast<uint32_t>(buf.size()), &fr), 1);
            EXPECT_EQ(fr.frame_info.frame_format, row.after_fetch[k]);
            EXPECT_EQ(frame_format(dev), row.after_fetch[k]);
        }
        EXPECT_TRUE(zelox_cap_stop(dev));
        zelox_dev_close(dev);
    }
}
