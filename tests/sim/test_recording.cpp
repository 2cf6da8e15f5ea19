// Recording of a capture from the simulated camera: what lands in the file,
// in which order, under which keys. The file is walked record by record
// with a small parser of its own (not the library's reader), so the checks
// see the exact file order.
#include "zsim.h"
#include "zsim_persona.h"

#include "sim_test_util.h"

#include "common/zq_ids.h"
#include "core/zq_priv.h"
#include "core/zq_rec.h"
#include "zelox.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t kW = 32, kH = 8, kFs = kW * kH * 2 * 4;

// ---- an ONI walker ----------------------------------------------------------

struct OniRec {
    uint32_t type = 0, node = 0;
    std::string name;           // node-added and property records
    uint32_t node_type = 0;     // node-added
    std::vector<uint8_t> value; // property value (int/real: 8 bytes; string: text without NUL)
    std::vector<uint8_t> data;  // frame payload
};

uint32_t le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
uint64_t le64(const uint8_t *p) { return le32(p) | uint64_t(le32(p + 4)) << 32; }

std::vector<uint8_t> slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Every record of a finished recording in file order; fails the test on a
// malformed file.
std::vector<OniRec> walk(const std::string &path) {
    std::vector<OniRec> out;
    std::vector<uint8_t> b = slurp(path);
    EXPECT_GE(b.size(), 24u);
    if (b.size() < 24) return out;
    EXPECT_EQ(memcmp(b.data(), "NI10", 4), 0);
    size_t pos = 24;
    bool ended = false;
    while (pos + 28 <= b.size()) {
        const uint8_t *h = &b[pos];
        EXPECT_EQ(memcmp(h, "NIR\0", 4), 0) << "at " << pos;
        if (memcmp(h, "NIR\0", 4) != 0) break;
        OniRec r;
        r.type = le32(h + 4);
        r.node = le32(h + 8);
        uint32_t fsz = le32(h + 12), psz = le32(h + 16);
        EXPECT_LE(pos + fsz + psz, b.size());
        if (fsz < 28 || pos + fsz + psz > b.size()) break;
        const uint8_t *f = h + 28;
        size_t i = 0;
        auto str = [&]() {
            uint32_t l = le32(f + i);
            std::string s(reinterpret_cast<const char *>(f + i + 4), l ? l - 1 : 0);
            i += 4 + l;
            return s;
        };
        switch (r.type) {
        case 3:
        case 4:
            r.name = str();
            r.value.assign(f + i + 4, f + i + 12);
            break;
        case 5: {
            r.name = str();
            std::string v = str();
            r.value.assign(v.begin(), v.end());
            break;
        }
        case 6: {
            r.name = str();
            uint32_t n = le32(f + i);
            r.value.assign(f + i + 4, f + i + 4 + n);
            break;
        }
        case 13:
            r.name = str();
            r.node_type = le32(f + i);
            break;
        case 10: r.data.assign(h + fsz, h + fsz + psz); break;
        default: break;
        }
        out.push_back(std::move(r));
        pos += fsz + psz;
        if (out.back().type == 11) {
            ended = true;
            break;
        }
    }
    EXPECT_TRUE(ended) << "no end record";
    return out;
}

// Node id of the stream called `name`, 0 when there is none.
uint32_t node_of(const std::vector<OniRec> &recs, const std::string &name) {
    for (const OniRec &r : recs)
        if (r.type == 13 && r.name == name) return r.node;
    return 0;
}

// The stream's records after its node-state-ready record, up to its removal:
// "P:<key>" for a property, "F" for a frame.
std::vector<std::string> sequence(const std::vector<OniRec> &recs, uint32_t node) {
    std::vector<std::string> s;
    bool ready = false;
    for (const OniRec &r : recs) {
        if (r.node != node) continue;
        if (r.type == 9)
            ready = true;
        else if (r.type == 7)
            break;
        else if (ready && r.type >= 3 && r.type <= 6)
            s.push_back("P:" + r.name);
        else if (ready && r.type == 10)
            s.push_back("F");
    }
    return s;
}

// The user properties of a stream (the container's own ones start with
// "oni" or "xn").
std::vector<const OniRec *> user_props(const std::vector<OniRec> &recs, uint32_t node) {
    std::vector<const OniRec *> v;
    for (const OniRec &r : recs)
        if (r.node == node && r.type >= 3 && r.type <= 6 && r.name.rfind("ZQ_", 0) == 0) v.push_back(&r);
    return v;
}

std::vector<std::vector<uint8_t>> frames_of(const std::vector<OniRec> &recs, uint32_t node) {
    std::vector<std::vector<uint8_t>> v;
    for (const OniRec &r : recs)
        if (r.node == node && r.type == 10) v.push_back(r.data);
    return v;
}

uint64_t int_of(const OniRec *r) { return le64(r->value.data()); }

// The values of the stream's integer property `key`, in file order.
std::vector<uint64_t> int_props(const std::vector<OniRec> &recs, uint32_t node, const std::string &key) {
    std::vector<uint64_t> v;
    for (const OniRec *r : user_props(recs, node))
        if (r->name == key) v.push_back(int_of(r));
    return v;
}

std::vector<uint8_t> pattern(uint32_t n, uint32_t size) {
    std::vector<uint8_t> v(size);
    for (uint32_t i = 0; i < size; i++) v[i] = zsim::Camera::pattern_byte(n, i);
    return v;
}

// ---- fixture ----------------------------------------------------------------

class SimRec : public ::testing::Test {
protected:
    zsim::Bed bed;
    zsim::Device *cam = nullptr;
    zelox_dev_t *dev = nullptr;
    std::string dir, file, log_file;

    void SetUp() override {
        char tmpl[] = "/tmp/zq_rec_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        file = dir + "/rec.oni";
        log_file = dir + "/zq.log";
        zelox_init(log_file.c_str());
        zelox_log_cfg(LOG_LEVEL_NONE, LOG_LEVEL_DEBUG, LOG_LEVEL_NONE);
        zelox_path_set((dir + "/").c_str());
        zsim::Config c;
        c.product = "ZELOX-" ZQ_MODEL_ROW0 "-A";
        cam = &bed.add(c);
        cam->camera().set_generated_frames(2, kW, kH, kFs);
        auto o = cam->camera().stream_options();
        o.fps = 200;
        cam->camera().set_stream_options(o);
        dev = zelox_dev_open_by_uri("usb://1:3");
        ASSERT_NE(dev, nullptr);
    }
    void TearDown() override {
        zqrec::zq_rec_test_fail_streams(0);
        if (dev) zelox_dev_close(dev);
        zelox_path_set("");
        zelox_uninit();
        std::string cmd = "rm -rf '" + dir + "'";
        if (system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot remove " << dir;
    }
    void config(uint8_t replay, uint8_t dist, uint8_t gray, uint8_t manual, const std::string &name) {
        zelox_cap_cfg_t c;
        memset(&c, 0, sizeof(c));
        c.cache_frames_cnt = 10;
        c.en_save_replay = replay;
        c.en_save_dist_u16 = dist;
        c.en_save_gray_u16 = gray;
        c.en_save_manually = manual;
        c.fname_replay = const_cast<char *>(name.c_str());
        ASSERT_TRUE(zelox_cap_config_set(dev, &c));
    }
    // Exactly `count` frames of `size` bytes, frame n with the pattern for
    // n: a slow fetch then loses none of them.
    void finite_frames(uint32_t count, uint32_t size) {
        std::vector<zsim::Frame> list(count);
        for (uint32_t n = 0; n < count; n++) {
            list[n].format = 2;
            list[n].width = kW;
            list[n].height = kH;
            list[n].data = pattern(n, size);
        }
        cam->camera().set_frames(list, false);
    }
    zelox_dev_priv_t *priv() { return static_cast<zelox_dev_priv_t *>(dev->handler); }
    // Decodes through the public frame getters, which hand the image to the
    // recording; returns the image.
    std::vector<uint16_t> decode(int kind, const uint8_t *raw, uint32_t len, zelox_frame_info_t *fi) {
        std::vector<uint16_t> img(static_cast<size_t>(fi->width) * fi->height);
        const int n = static_cast<int>(img.size());
        const int l = static_cast<int>(len);
        int r = kind == ZQ_FRAME_FMT_DISTANCE ? zelox_frame_get_dist_u16(dev, img.data(), n, raw, l, fi)
                : kind == ZQ_FRAME_FMT_GRAY   ? zelox_frame_get_gray_u16(dev, img.data(), n, raw, l, fi)
                                              : zelox_frame_get_dist_raw(dev, img.data(), n, raw, l, fi);
        if (r <= 0) return {};
        img.resize(static_cast<size_t>(r));
        return img;
    }
};

} // namespace

// Device node, embedded calibration file in 512 KiB pieces, the raw stream's
// properties and a "ZQ_FRAME_INFO" before each batch.
TEST_F(SimRec, DeviceNodeCalibrationAndRawStream) {
    const uint32_t pid = zq_priv_get_param_id(dev);
    const std::string calib = dir + "/zelox_param_" + std::to_string(pid) + ".bin";
    std::vector<uint8_t> cal(1048577);
    std::mt19937 rng(5);
    for (auto &c : cal) c = static_cast<uint8_t>(rng());
    {
        std::ofstream f(calib, std::ios::binary);
        f.write(reinterpret_cast<const char *>(cal.data()), static_cast<std::streamsize>(cal.size()));
    }
    const uint8_t roi[13] = {0, 0, 239, 0, 0, 0, 63, 1, 1, 0x00, 0x2C, 0x01, 0x00};
    cam->camera().set_param(PARAM_ROI, roi, 13);

    finite_frames(5, kFs);
    config(1, 0, 0, 0, file);
    ASSERT_TRUE(zelox_cap_start(dev));
    std::vector<uint8_t> buf(3 * kFs);
    std::vector<zelox_frame_info_t> infos;
    for (uint32_t n : {1u, 1u, 3u}) {
        zelox_frame_t out;
        ASSERT_EQ(zelox_cap_get_frames(dev, n, buf.data(), static_cast<uint32_t>(buf.size()), &out),
                  static_cast<int>(n));
        infos.push_back(out.frame_info);
    }
    ASSERT_TRUE(zelox_cap_stop(dev));

    auto recs = walk(file);
    // Device node: first, closed before any other stream is added.
    ASSERT_GE(recs.size(), 2u);
    EXPECT_EQ(recs[0].type, 13u);
    EXPECT_EQ(recs[0].name, "Device");
    EXPECT_EQ(recs[0].node_type, 1u);
    const uint32_t dnode = recs[0].node;
    auto dprops = user_props(recs, dnode);
    std::vector<std::string> keys;
    for (const OniRec *r : dprops) keys.push_back(r->name);
    const std::vector<std::string> want_keys = {"ZQ_REP_VER",        "ZQ_VENDOR",          "ZQ_PRODUCT",
                                                "ZQ_SERIAL",         "ZQ_DEV_ID",          "ZQ_DEV_VER",
                                                "ZQ_DEV_MAX_FPS",    "ZQ_DEV_MAX_INTG_US", "ZQ_FILENAME_CALIB",
                                                "ZQ_FILEDATA_CALIB", "ZQ_FILEDATA_CALIB",  "ZQ_FILEDATA_CALIB"};
    ASSERT_EQ(keys, want_keys);
    double ver;
    memcpy(&ver, dprops[0]->value.data(), 8);
    EXPECT_EQ(ver, 1.0);
    EXPECT_EQ(dprops[0]->type, 4u);
    EXPECT_EQ(std::string(dprops[1]->value.begin(), dprops[1]->value.end()), "ZELOX");
    EXPECT_EQ(std::string(dprops[2]->value.begin(), dprops[2]->value.end()), "ZELOX-" ZQ_MODEL_ROW0 "-A");
    EXPECT_EQ(std::string(dprops[3]->value.begin(), dprops[3]->value.end()), "5A5100010000000200000003");
    EXPECT_EQ(int_of(dprops[4]), dev->dev_id);
    EXPECT_EQ(dprops[5]->value, (std::vector<uint8_t>{1, 0, 182, 0, 7, 0, 0, 0}));
    EXPECT_EQ(int_of(dprops[6]), 30u);
    EXPECT_EQ(int_of(dprops[7]), 2000u);
    EXPECT_EQ(std::string(dprops[8]->value.begin(), dprops[8]->value.end()), calib);
    EXPECT_EQ(dprops[9]->value.size(), 524288u);
    EXPECT_EQ(dprops[10]->value.size(), 524288u);
    EXPECT_EQ(dprops[11]->value.size(), 1u);
    std::vector<uint8_t> joined;
    for (int i = 9; i < 12; i++) joined.insert(joined.end(), dprops[i]->value.begin(), dprops[i]->value.end());
    EXPECT_TRUE(joined == cal);
    size_t removed_at = 0, raw_added_at = 0;
    for (size_t i = 0; i < recs.size(); i++) {
        if (recs[i].type == 7 && recs[i].node == dnode && !removed_at) removed_at = i;
        if (recs[i].type == 13 && recs[i].name == "ZQ_REPLAY") raw_added_at = i;
    }
    EXPECT_GT(removed_at, 0u);
    EXPECT_GT(raw_added_at, removed_at);

    // Only the device node and the raw stream.
    EXPECT_EQ(node_of(recs, "ZQ_DEPTH"), 0u);
    EXPECT_EQ(node_of(recs, "ZQ_IR"), 0u);
    const uint32_t raw = node_of(recs, "ZQ_REPLAY");
    ASSERT_NE(raw, 0u);
    EXPECT_EQ(recs[raw_added_at].node_type, 2u);
    auto rprops = user_props(recs, raw);
    ASSERT_GE(rprops.size(), 10u);
    const std::vector<std::pair<std::string, uint64_t>> want_raw = {
        {"ZQ_FRAME_IMGW", 320},    {"ZQ_FRAME_IMGH", 240},          {"ZQ_FRAME_FMT", 2},
        {"ZQ_FRAME_FPS", 30},      {"ZQ_FRAME_MOD_FREQ", 12000000}, {"ZQ_FRAME_MOD_FREQ", 0},
        {"ZQ_FRAME_MOD_FREQ1", 0}, {"ZQ_CONF_INTG1_US", 500},       {"ZQ_CONF_INTG2_US", 0}};
    for (size_t i = 0; i < want_raw.size(); i++) {
        EXPECT_EQ(rprops[i]->name, want_raw[i].first) << i;
        EXPECT_EQ(rprops[i]->type, 3u) << i;
        EXPECT_EQ(int_of(rprops[i]), want_raw[i].second) << rprops[i]->name;
    }
    EXPECT_EQ(rprops[9]->name, "ZQ_FRAME_ROI_INFO");
    EXPECT_EQ(rprops[9]->value, std::vector<uint8_t>(roi, roi + 13));

    // "ZQ_FRAME_INFO" before each batch, then the batch's frames.
    auto seq = sequence(recs, raw);
    std::vector<std::string> tail(seq.begin() + 10, seq.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"P:ZQ_FRAME_INFO", "F", "P:ZQ_FRAME_INFO", "F", "P:ZQ_FRAME_INFO", "F",
                                              "F", "F"}));
    std::vector<const OniRec *> finfo;
    for (const OniRec *r : rprops)
        if (r->name == "ZQ_FRAME_INFO") finfo.push_back(r);
    ASSERT_EQ(finfo.size(), 3u);
    for (size_t i = 0; i < 3; i++) {
        ASSERT_EQ(finfo[i]->value.size(), 100u);
        EXPECT_EQ(memcmp(finfo[i]->value.data(), &infos[i], 100), 0) << i;
    }
    auto frames = frames_of(recs, raw);
    ASSERT_EQ(frames.size(), 5u);
    for (uint32_t i = 0; i < 5; i++) EXPECT_TRUE(frames[i] == pattern(i, kFs)) << i;
}

// Only distance saving: no device node, no raw stream; "ZQ_DEPTH" appears
// with the first batch and takes the decoded images from then on.
TEST_F(SimRec, DistanceOnly) {
    config(0, 1, 0, 0, file);
    ASSERT_TRUE(zelox_cap_start(dev));
    std::vector<uint8_t> buf(kFs);
    zelox_frame_t out;
    // Before the first batch there is no stream to take the image.
    zelox_frame_info_t fi;
    memset(&fi, 0, sizeof(fi));
    fi.width = 320;
    fi.height = 240;
    fi.frame_size = kFs;
    std::vector<uint8_t> early = pattern(99, kFs);
    decode(ZQ_FRAME_FMT_DISTANCE, early.data(), kFs, &fi);
    ASSERT_EQ(zelox_cap_get_frames(dev, 1, buf.data(), kFs, &out), 1);
    auto d1 = decode(ZQ_FRAME_FMT_DISTANCE, buf.data(), kFs, &out.frame_info);
    ASSERT_FALSE(d1.empty());
    decode(ZQ_FRAME_FMT_GRAY, buf.data(), kFs, &out.frame_info);               // gray saving is off
    auto d2 = decode(ZQ_FRAME_FMT_RAW_DIST, buf.data(), kFs, &out.frame_info); // never recorded
    EXPECT_TRUE(d2.empty());
    ASSERT_TRUE(zelox_cap_stop(dev));

    auto recs = walk(file);
    std::vector<std::string> nodes;
    for (const OniRec &r : recs)
        if (r.type == 13) nodes.push_back(r.name);
    EXPECT_EQ(nodes, std::vector<std::string>{"ZQ_DEPTH"});
    const uint32_t dn = node_of(recs, "ZQ_DEPTH");
    auto frames = frames_of(recs, dn);
    ASSERT_EQ(frames.size(), 1u);
    ASSERT_EQ(frames[0].size(), d1.size() * 2);
    EXPECT_EQ(memcmp(frames[0].data(), d1.data(), frames[0].size()), 0);
    auto props = user_props(recs, dn);
    ASSERT_EQ(props.size(), 3u);
    EXPECT_EQ(props[0]->name, "ZQ_FRAME_IMGW");
    EXPECT_EQ(int_of(props[0]), 320u);
    EXPECT_EQ(props[1]->name, "ZQ_FRAME_IMGH");
    EXPECT_EQ(int_of(props[1]), 240u);
    EXPECT_EQ(props[2]->name, "ZQ_FRAME_FPS");
    EXPECT_EQ(int_of(props[2]), 30u);
}

// Manual saving: nothing before the first batch (-9), a wrong length is
// refused (-22) and writes nothing, batches write no frames of their own.
TEST_F(SimRec, ManualSave) {
    std::vector<uint8_t> a = pattern(200, kFs), b = pattern(201, kFs / 2);
    zelox_frame_info_t fi;
    memset(&fi, 0, sizeof(fi));
    fi.frame_size = kFs;
    fi.frame_format = 2;
    fi.frame_idx = 77;

    EXPECT_EQ(zelox_cap_save_frame(dev, a.data(), kFs, &fi), -9); // no recording
    config(1, 0, 0, 1, file);
    ASSERT_TRUE(zelox_cap_start(dev));
    EXPECT_EQ(zelox_cap_save_frame(dev, a.data(), kFs, &fi), -9); // before the first batch
    std::vector<uint8_t> buf(2 * kFs);
    ASSERT_EQ(zelox_cap_get_frames(dev, 2, buf.data(), static_cast<uint32_t>(buf.size()), nullptr), 2);

    struct Bad {
        const uint8_t *data;
        uint32_t len;
        const zelox_frame_info_t *info;
    } bad[] = {{a.data(), kFs - 1, &fi}, {a.data(), kFs + 1, &fi}, {nullptr, kFs, &fi}, {a.data(), 0, nullptr}};
    for (const Bad &c : bad) EXPECT_EQ(zelox_cap_save_frame(dev, c.data, c.len, c.info), -22);
    EXPECT_EQ(zelox_cap_save_frame(nullptr, a.data(), kFs, &fi), -22);

    EXPECT_EQ(zelox_cap_save_frame(dev, a.data(), kFs, &fi), 0);
    EXPECT_EQ(zelox_cap_save_frame(dev, b.data(), kFs / 2, nullptr), 0);
    ASSERT_EQ(zelox_cap_get_frames(dev, 1, buf.data(), static_cast<uint32_t>(buf.size()), nullptr), 1);
    ASSERT_TRUE(zelox_cap_stop(dev));
    EXPECT_EQ(zelox_cap_save_frame(dev, a.data(), kFs, &fi), -9); // recording ended

    auto recs = walk(file);
    const uint32_t raw = node_of(recs, "ZQ_REPLAY");
    ASSERT_NE(raw, 0u);
    auto seq = sequence(recs, raw);
    ASSERT_GE(seq.size(), 10u);
    std::vector<std::string> tail(seq.begin() + 10, seq.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"P:ZQ_FRAME_INFO", "F", "F"}));
    auto frames = frames_of(recs, raw);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_TRUE(frames[0] == a);
    EXPECT_TRUE(frames[1] == b);
    for (const OniRec *r : user_props(recs, raw)) {
        if (r->name == "ZQ_FRAME_INFO") {
            EXPECT_EQ(memcmp(r->value.data(), &fi, 100), 0);
        }
    }
}

// Frames of different sizes in one batch are recorded each from its own
// offset, and only the frames that are in the caller's buffer.
// A batch ends at a frame of another size: each fetch answers the frames of
// one size at once, and the recording gets each batch's frames whole, in
// order, after a "ZQ_FRAME_INFO" of the batch's size.
TEST_F(SimRec, BatchOfDifferentSizes) {
    const std::vector<uint32_t> sizes = {kFs, kFs, kFs / 2, kFs / 2, 100, 100};
    std::vector<zsim::Frame> list;
    for (size_t i = 0; i < sizes.size(); i++) {
        zsim::Frame f;
        f.format = 2;
        f.width = kW;
        f.height = kH;
        f.data = pattern(static_cast<uint32_t>(i), sizes[i]);
        list.push_back(f);
    }
    cam->camera().set_frames(list, false);
    config(1, 0, 0, 0, file);
    ASSERT_TRUE(zelox_cap_start(dev));
    std::vector<uint8_t> buf(3 * kFs + 64, 0);
    const uint32_t len = 3 * kFs;
    // Fetches of three, each met by a frame of another size after two (the
    // last one of two: the camera sends no more).
    const struct {
        uint32_t n;
        int answer;
        uint32_t size;
    } fetches[] = {{3, 2, kFs}, {3, 2, kFs / 2}, {2, 2, 100}};
    size_t next = 0;
    for (const auto &f : fetches) {
        zelox_frame_t fr;
        ASSERT_EQ(zelox_cap_get_frames(dev, f.n, buf.data(), len, &fr), f.answer);
        EXPECT_EQ(fr.frame_info.frame_size, f.size);
        for (int i = 0; i < f.answer; i++, next++) {
            EXPECT_TRUE(std::vector<uint8_t>(buf.begin() + i * f.size, buf.begin() + (i + 1) * f.size) ==
                        pattern(static_cast<uint32_t>(next), sizes[next]))
                << next;
        }
    }
    ASSERT_TRUE(zelox_cap_stop(dev));

    auto recs = walk(file);
    const uint32_t raw = node_of(recs, "ZQ_REPLAY");
    ASSERT_NE(raw, 0u);
    auto frames = frames_of(recs, raw);
    ASSERT_EQ(frames.size(), sizes.size());
    for (size_t i = 0; i < sizes.size(); i++) {
        // The simulated camera numbers frames from 0 at capture start.
        EXPECT_TRUE(frames[i] == pattern(static_cast<uint32_t>(i), sizes[i])) << i;
    }
    std::vector<uint32_t> batch_sizes;
    for (const OniRec *r : user_props(recs, raw)) {
        if (r->name != "ZQ_FRAME_INFO") continue;
        zelox_frame_info_t fi;
        ASSERT_EQ(r->value.size(), sizeof(fi));
        memcpy(&fi, r->value.data(), sizeof(fi));
        batch_sizes.push_back(fi.frame_size);
    }
    EXPECT_EQ(batch_sizes, (std::vector<uint32_t>{kFs, kFs / 2, 100}));
}

// Every close of the writer clears the streams with it: after a stop or a
// configuration change, parameter sets and manual saves must not reach a
// closed stream (AddressSanitizer sees any use of a freed one).
TEST_F(SimRec, StreamsGoWithTheWriter) {
    const std::string file_b = dir + "/b.oni";
    config(1, 1, 1, 0, file);
    ASSERT_TRUE(zelox_cap_start(dev));
    std::vector<uint8_t> buf(kFs);
    ASSERT_EQ(zelox_cap_get_frames(dev, 1, buf.data(), kFs, nullptr), 1);

    zelox_param_item_t it;
    memset(&it, 0, sizeof(it));
    it.param_id = PARAM_FRAME_RATE;
    it.param_val_len = 4;
    it.param_val.frame_rate.fps = 25;
    ASSERT_TRUE(zelox_param_batch_set(dev, &it, 1));

    // A new file while capturing: the first one is finished and left alone.
    config(1, 1, 1, 1, file_b);
    const std::vector<uint8_t> first = slurp(file);
    it.param_val.frame_rate.fps = 24;
    ASSERT_TRUE(zelox_param_batch_set(dev, &it, 1));
    EXPECT_EQ(zelox_cap_save_frame(dev, buf.data(), kFs, nullptr), -9);
    zelox_frame_info_t fi;
    memset(&fi, 0, sizeof(fi));
    fi.width = 320;
    fi.height = 240;
    fi.frame_size = kFs;
    decode(ZQ_FRAME_FMT_DISTANCE, buf.data(), kFs, &fi);
    ASSERT_EQ(zelox_cap_get_frames(dev, 1, buf.data(), kFs, nullptr), 1);
    EXPECT_EQ(zelox_cap_save_frame(dev, buf.data(), kFs, nullptr), 0);
    ASSERT_TRUE(zelox_cap_stop(dev));
    it.param_val.frame_rate.fps = 23;
    ASSERT_TRUE(zelox_param_batch_set(dev, &it, 1));
    EXPECT_EQ(zelox_cap_save_frame(dev, buf.data(), kFs, nullptr), -9);
    decode(ZQ_FRAME_FMT_GRAY, buf.data(), kFs, &fi);
    EXPECT_TRUE(slurp(file) == first);

    auto ra = walk(file);
    const uint32_t raw_a = node_of(ra, "ZQ_REPLAY");
    ASSERT_NE(raw_a, 0u);
    EXPECT_EQ(int_props(ra, raw_a, "ZQ_FRAME_FPS"), (std::vector<uint64_t>{30, 25}));
    EXPECT_EQ(frames_of(ra, raw_a).size(), 1u);

    auto rb = walk(file_b);
    const uint32_t raw_b = node_of(rb, "ZQ_REPLAY");
    ASSERT_NE(raw_b, 0u);
    EXPECT_EQ(frames_of(rb, raw_b).size(), 1u); // the manual save only
    EXPECT_EQ(frames_of(rb, node_of(rb, "ZQ_DEPTH")).size(), 0u);
    for (const OniRec *r : user_props(rb, raw_b)) {
        if (r->name == "ZQ_FRAME_FPS") {
            EXPECT_EQ(int_of(r), 24u); // set before the stream existed: taken at its creation
        }
    }

    // A new capture replaces the file.
    config(1, 0, 0, 0, file);
    ASSERT_TRUE(zelox_cap_start(dev));
    ASSERT_EQ(zelox_cap_get_frames(dev, 1, buf.data(), kFs, nullptr), 1);
    ASSERT_TRUE(zelox_cap_stop(dev));
    auto rc = walk(file);
    EXPECT_EQ(node_of(rc, "ZQ_DEPTH"), 0u);
    EXPECT_EQ(frames_of(rc, node_of(rc, "ZQ_REPLAY")).size(), 1u);
}

// A failed ROI read leaves "ZQ_FRAME_ROI_INFO" out; the recording goes on.
// Without a calibration file the device node ends with its identity.
TEST_F(SimRec, RoiReadFailureAndNoCalibration) {
    config(1, 0, 0, 0, file);
    ASSERT_TRUE(zelox_cap_start(dev));
    {
        auto f = cam->camera().faults();
        f->param_reply_wrong_id = 1;
    }
    std::vector<uint8_t> buf(kFs);
    ASSERT_EQ(zelox_cap_get_frames(dev, 1, buf.data(), kFs, nullptr), 1);
    ASSERT_EQ(zelox_cap_get_frames(dev, 1, buf.data(), kFs, nullptr), 1);
    ASSERT_TRUE(zelox_cap_stop(dev));
    auto recs = walk(file);
    const uint32_t raw = node_of(recs, "ZQ_REPLAY");
    ASSERT_NE(raw, 0u);
    for (const OniRec *r : user_props(recs, raw)) EXPECT_NE(r->name, "ZQ_FRAME_ROI_INFO");
    EXPECT_EQ(frames_of(recs, raw).size(), 2u);
    auto dprops = user_props(recs, node_of(recs, "Device"));
    ASSERT_EQ(dprops.size(), 8u);
    EXPECT_EQ(dprops.back()->name, "ZQ_DEV_MAX_INTG_US");
}

size_t count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// Streams that cannot be created: each failure names its stream; distance
// and gray recording switch themselves off, the raw stream is tried again
// at the next batch.
TEST_F(SimRec, StreamCreationFailures) {
    config(1, 1, 1, 0, file);
    zqrec::zq_rec_test_fail_streams(4); // device node, "ZQ_DEPTH", "ZQ_IR", "ZQ_REPLAY"
    ASSERT_TRUE(zelox_cap_start(dev));
    std::vector<uint8_t> buf(kFs);
    ASSERT_EQ(zelox_cap_get_frames(dev, 1, buf.data(), kFs, nullptr), 1);
    zelox_cap_cfg_t got;
    zelox_cap_config_get(dev, &got);
    EXPECT_EQ(got.en_save_dist_u16, 0);
    EXPECT_EQ(got.en_save_gray_u16, 0);
    EXPECT_EQ(got.en_save_replay, 1);
    ASSERT_EQ(zelox_cap_get_frames(dev, 1, buf.data(), kFs, nullptr), 1);
    ASSERT_TRUE(zelox_cap_stop(dev));

    auto recs = walk(file);
    std::vector<std::string> nodes;
    for (const OniRec &r : recs)
        if (r.type == 13) nodes.push_back(r.name);
    EXPECT_EQ(nodes, std::vector<std::string>{"ZQ_REPLAY"});
    EXPECT_EQ(frames_of(recs, node_of(recs, "ZQ_REPLAY")).size(), 1u);

    std::vector<uint8_t> raw = slurp(log_file);
    std::string log(raw.begin(), raw.end());
    EXPECT_EQ(count(log, "open replay stream failed"), 1u);
    EXPECT_EQ(count(log, "cannot open dist u16 stream"), 1u);
    EXPECT_EQ(count(log, "cannot open gray u16 stream"), 1u);
    EXPECT_EQ(count(log, "cannot open replay stream"), 1u);
}

// Fetches with recording on while another thread sets parameters, saves
// frames by hand and switches the recording between two files: every file
// left behind is complete.
TEST_F(SimRec, ThreadedRecordingWhileReconfiguring) {
    const std::string file_b = dir + "/b.oni";
    config(1, 1, 1, 0, file);
    ASSERT_TRUE(zelox_cap_start(dev));
    std::atomic<bool> done{false};
    std::thread fetcher([&] {
        std::vector<uint8_t> buf(2 * kFs);
        for (int k = 0; k < 30; k++) {
            zelox_frame_t out;
            int r = zelox_cap_get_frames(dev, 2, buf.data(), static_cast<uint32_t>(buf.size()), &out);
            if (r > 0) decode(ZQ_FRAME_FMT_DISTANCE, buf.data(), kFs, &out.frame_info);
        }
        done = true;
    });
    std::vector<uint8_t> frame = pattern(3, kFs);
    zelox_param_item_t it;
    memset(&it, 0, sizeof(it));
    it.param_id = PARAM_FRAME_RATE;
    it.param_val_len = 4;
    for (uint32_t k = 0; !done; k++) {
        it.param_val.frame_rate.fps = 20 + (k % 10);
        zelox_param_batch_set(dev, &it, 1);
        zelox_cap_save_frame(dev, frame.data(), kFs, nullptr);
        if (k % 8 == 7) config(1, 1, 1, static_cast<uint8_t>((k / 8) % 2), (k / 8) % 2 ? file_b : file);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    fetcher.join();
    ASSERT_TRUE(zelox_cap_stop(dev));
    for (const std::string &f : {file, file_b}) {
        if (access(f.c_str(), F_OK) != 0) continue;
        auto recs = walk(f);
        EXPECT_FALSE(recs.empty()) << f;
    }
}

// An IMX camera whose frames carry their integration time in metadata
// blocks, changing it on its own while a recording runs: the fetch takes the
// frames' value (the core's integration time follows) and the recording's
// raw stream gets it as its integration-time property, after the value the
// capture started with.
TEST(SimRecMeta, IntegrationTimeFromFrameMetadata) {
    char tmpl[] = "/tmp/zq_recmeta_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl, file = dir + "/meta.oni";
    const usb_ll_timing_t tm = simtest::patient_timing();
    usb_ll_test_set_timing(&tm);
    zelox_init("");
    zelox_log_cfg(LOG_LEVEL_NONE, LOG_LEVEL_NONE, LOG_LEVEL_NONE);
    zelox_path_set((dir + "/").c_str());
    {
        zsim::Bed bed;
        zsim::PersonaOptions po;
        po.family = zsim::Family::Imx;
        po.model = ZQ_MODEL_ROW4;
        po.intg_us = 600;
        po.meta_size = 588;
        zsim::Device &cam = bed.add(zsim::persona_config(po));
        zsim::Persona persona(cam.camera(), po);
        auto o = cam.camera().stream_options();
        o.fps = 100;
        cam.camera().set_stream_options(o);
        zelox_dev_t *dev = zelox_dev_open_by_uri("usb://1:3");
        ASSERT_NE(dev, nullptr);
        zelox_cap_cfg_t c;
        memset(&c, 0, sizeof c);
        c.cache_frames_cnt = 4;
        c.fname_replay = const_cast<char *>(file.c_str());
        c.en_save_replay = 1;
        ASSERT_TRUE(zelox_cap_config_set(dev, &c));
        ASSERT_TRUE(zelox_cap_start(dev));
        std::vector<uint8_t> buf(4u << 20);
        auto fetch = [&](zelox_frame_info_t &fi) {
            zelox_frame_t fr;
            memset(&fr, 0, sizeof fr);
            const int r = zelox_cap_get_frames(dev, 1, buf.data(), static_cast<uint32_t>(buf.size()), &fr);
            fi = fr.frame_info;
            return r == 1;
        };
        zelox_frame_info_t fi{};
        int got = 0;
        for (int k = 0; k < 40 && !got; k++) got = fetch(fi);
        ASSERT_TRUE(got);
        EXPECT_EQ(fi.meta_size, 588u);
        EXPECT_EQ(fi.meta_intg, 600u);
        auto *p = static_cast<zelox_dev_priv_t *>(dev->handler);
        EXPECT_EQ(p->intg.load(), 600u);
        // The camera's own exposure control moves to 850 us.
        const uint8_t v[2] = {850 & 0xFF, 850 >> 8};
        cam.camera().set_param(PARAM_INTG_TIME, v, 2);
        bool seen = false;
        for (int k = 0; k < 200 && !seen; k++) seen = fetch(fi) && fi.meta_intg == 850;
        ASSERT_TRUE(seen);
        EXPECT_EQ(p->intg.load(), 850u);
        ASSERT_TRUE(zelox_cap_stop(dev));
        zelox_dev_close(dev);
    }
    auto recs = walk(file);
    const uint32_t raw = node_of(recs, "ZQ_REPLAY");
    ASSERT_NE(raw, 0u);
    EXPECT_EQ(int_props(recs, raw, "ZQ_CONF_INTG1_US"), (std::vector<uint64_t>{600, 850}));
    zelox_path_set("");
    zelox_uninit();
    usb_ll_test_set_timing(nullptr);
    std::string cmd = "rm -rf '" + dir + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
}
