// EPC and IMX personas of the simulated camera: what the drivers read at
// open, and frames that follow the settings the host writes, driven through
// the camera's protocol entry points.
#include "zsim_persona.h"

#include "common/zq_ids.h"
#include "zelox.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

struct Host {
    zsim::Camera &cam;
    uint64_t now_us = 1000000;

    int out(uint8_t req, uint16_t val, const void *data, uint16_t len) {
        uint8_t setup[8] = {0x21, req, uint8_t(val), uint8_t(val >> 8), 0, 0, uint8_t(len), uint8_t(len >> 8)};
        std::vector<uint8_t> buf(static_cast<const uint8_t *>(data), static_cast<const uint8_t *>(data) + len);
        auto r = cam.control(setup, buf.data());
        return r.kind == zsim::Camera::ControlResult::Ok ? int(r.actual) : -1;
    }
    std::vector<uint8_t> in(uint8_t req, uint16_t val, uint16_t len) {
        uint8_t setup[8] = {0xA1, req, uint8_t(val), uint8_t(val >> 8), 0, 0, uint8_t(len), uint8_t(len >> 8)};
        std::vector<uint8_t> buf(len);
        auto r = cam.control(setup, buf.data());
        buf.resize(r.kind == zsim::Camera::ControlResult::Ok ? r.actual : 0);
        return buf;
    }
    // Parameter set and get through the class requests (items of 20 bytes).
    void set(uint8_t id, const void *v, uint8_t len) {
        uint8_t item[20] = {id, len};
        memcpy(item + 2, v, len);
        ASSERT_EQ(out(zsim::REQ_DEV, 3, item, 20), 20);
    }
    void set_u32(uint8_t id, uint32_t v) { set(id, &v, 4); }
    std::vector<uint8_t> get(uint8_t id) {
        uint8_t item[20] = {id};
        EXPECT_EQ(out(zsim::REQ_DEV, 4, item, 20), 20);
        auto r = in(zsim::REQ_DEV, 4, 20);
        EXPECT_EQ(r.size(), 20u);
        return std::vector<uint8_t>(r.begin() + 2, r.begin() + 2 + r[1]);
    }
    uint32_t reg(uint8_t target, uint32_t addr) {
        uint8_t h[7] = {target, uint8_t(addr), uint8_t(addr >> 8), uint8_t(addr >> 16), uint8_t(addr >> 24), 4, 0};
        EXPECT_EQ(out(zsim::REQ_CAP, 1, h, 7), 7);
        auto r = in(zsim::REQ_CAP, 1, 4);
        return r.size() == 4 ? uint32_t(r[0] | r[1] << 8 | r[2] << 16 | uint32_t(r[3]) << 24) : 0xDEAD;
    }
    void start() {
        uint32_t loop = 0;
        ASSERT_EQ(out(zsim::REQ_CAP, 4, &loop, 4), 4);
    }
    // The next whole frame of the bulk stream: its first segment header and
    // bytes. The persona makes frames on its own thread: a frame not made
    // yet is waited for (as long as a hung test may take).
    bool frame(zsim::SegHeader &first, std::vector<uint8_t> &data) {
        std::vector<uint8_t> stream;
        data.clear();
        std::vector<uint8_t> buf(153600);
        const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(5);
        while (std::chrono::steady_clock::now() < until) {
            auto r = cam.bulk_in(buf.data(), uint32_t(buf.size()), now_us);
            now_us += 5000;
            if (r.kind != zsim::Camera::BulkResult::Ok) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            stream.insert(stream.end(), buf.begin(), buf.begin() + r.actual);
            size_t off = 0;
            bool have_first = false;
            while (off + zsim::SEG_HDR_LEN <= stream.size()) {
                auto h = zsim::SegHeader::unpack(&stream[off]);
                if (off + zsim::SEG_HDR_LEN + h.len > stream.size()) break;
                if (h.flags & 1) {
                    first = h;
                    have_first = true;
                    data.clear();
                }
                if (have_first)
                    data.insert(data.end(), stream.begin() + long(off + zsim::SEG_HDR_LEN),
                                stream.begin() + long(off + zsim::SEG_HDR_LEN + h.len));
                off += zsim::SEG_HDR_LEN + h.len;
                if (have_first && data.size() >= first.frame_size) return true;
            }
        }
        return false;
    }
};

std::string text(const std::vector<uint8_t> &v) {
    return std::string(reinterpret_cast<const char *>(v.data()),
                       strnlen(reinterpret_cast<const char *>(v.data()), v.size()));
}

TEST(Persona, EpcIdentityAndFramesFollowFrequencyAndBinning) {
    zsim::PersonaOptions po;
    po.model = ZQ_MODEL_ROW2;
    po.scene = zscene::with_offset_pattern(zscene::flat_wall(1500));
    po.calib_valid = true;
    po.calib_ts = 12345;
    po.tcb = 410;
    po.tib = 330;
    zsim::Camera cam(zsim::persona_config(po));
    zsim::Persona p(cam, po);
    Host h{cam};

    EXPECT_EQ(text(h.get(PARAM_INFO_PRODUCT)), "ZELOX-ZQE61-A");
    EXPECT_EQ(cam.config().product, "ZELOX-ZQE61-A");
    EXPECT_EQ(h.reg(1, 18), 2u); // variant: the 320x240 sensor
    auto cap = h.get(PARAM_INFO_CAPABILITY);
    EXPECT_EQ(cap[0] | cap[1] << 8, 320);
    EXPECT_EQ(cap[2] | cap[3] << 8, 240);
    auto ci = h.get(PARAM_INFO_CALIB);
    EXPECT_EQ(ci[0], 1);
    EXPECT_EQ(uint32_t(ci[6] | ci[7] << 8 | ci[8] << 16 | ci[9] << 24), 12345u);
    auto mf = h.get(PARAM_MOD_FREQ);
    EXPECT_EQ(uint32_t(mf[0] | mf[1] << 8 | mf[2] << 16 | uint32_t(mf[3]) << 24), 12000000u);

    h.start();
    zsim::SegHeader fh;
    std::vector<uint8_t> data;
    ASSERT_TRUE(h.frame(fh, data));
    EXPECT_EQ(fh.frame_format, 2);
    EXPECT_EQ(fh.width, 320);
    EXPECT_EQ(fh.height, 240);
    EXPECT_EQ(fh.temp0, 410);
    EXPECT_EQ(fh.temp1, 330);
    zscene::Generated g = p.current();
    EXPECT_EQ(data, g.frame.data);
    // The truth of the frame: the scene at 12 MHz.
    zscene::Targets t = zscene::targets(p.scene(), 12e6);
    for (size_t i = 0; i < t.phase.size(); i += 97) EXPECT_LE(std::abs(g.phase[i] - t.phase[i]), 1);

    // The host changes the frequency and bins 2x2: the next frames follow.
    // While the frame for the new settings is being made (held here), the
    // camera answers commands and sends nothing, never a frame of the
    // settings before.
    p.hold(true);
    h.set_u32(PARAM_MOD_FREQ, 20000000);
    uint8_t roi[13] = {};
    roi[8] = ZQ_BINNING_2X2;
    h.set(PARAM_ROI, roi, 13);
    EXPECT_EQ(p.settings().f0, 20000000u);
    EXPECT_EQ(p.settings().width, 160);
    EXPECT_EQ(text(h.get(PARAM_INFO_PRODUCT)), "ZELOX-ZQE61-A");
    std::vector<uint8_t> buf(153600);
    for (int i = 0; i < 20; i++, h.now_us += 100000)
        EXPECT_EQ(cam.bulk_in(buf.data(), uint32_t(buf.size()), h.now_us).kind, zsim::Camera::BulkResult::Pending);
    p.hold(false);
    ASSERT_TRUE(h.frame(fh, data));
    EXPECT_EQ(fh.width, 160);
    EXPECT_EQ(fh.height, 120);
    g = p.current();
    EXPECT_EQ(data, g.frame.data);
    // A binned pixel sees the mean of its 2 x 2 block of the scene at the
    // sensor's size (the offset pattern too).
    const zscene::Scene binned = zscene::bin(zscene::render(po.scene, 320, 240), 160, 120);
    EXPECT_DOUBLE_EQ(binned.at(5, 7).mm,
                     1500 + (zscene::offset_pattern_mm(10, 14) + zscene::offset_pattern_mm(11, 14) +
                             zscene::offset_pattern_mm(10, 15) + zscene::offset_pattern_mm(11, 15)) /
                                4.0);
    EXPECT_DOUBLE_EQ(p.scene().at(5, 7).mm, binned.at(5, 7).mm);
    t = zscene::targets(binned, 20e6);
    for (size_t i = 0; i < t.phase.size(); i += 31) EXPECT_LE(std::abs(g.phase[i] - t.phase[i]), 1);

    // Calibration file placement: the id the library derives from the
    // serial word and the sensor's chip and wafer ids.
    EXPECT_EQ(p.param_id(), 0x5A510001u ^ (0x123u | 7u << 16));
    char dir[] = "/tmp/zscene_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string prefix = std::string(dir) + "/";
    ASSERT_TRUE(p.write_calib_file(prefix, {1, 2, 3}));
    EXPECT_EQ(p.calib_path(prefix), prefix + "zelox_param_" + std::to_string(p.param_id()) + ".bin");
    FILE *f = fopen(p.calib_path(prefix).c_str(), "rb");
    ASSERT_NE(f, nullptr);
    uint8_t back[4] = {};
    EXPECT_EQ(fread(back, 1, 4, f), 3u);
    fclose(f);
    unlink(p.calib_path(prefix).c_str());
    rmdir(dir);
}

TEST(Persona, EpcSmallSensorAndAmbientFrames) {
    zsim::PersonaOptions po;
    po.model = ZQ_MODEL_ROW9;
    po.variant = 4;
    po.ambient_every = 2;
    zsim::Camera cam(zsim::persona_config(po));
    zsim::Persona p(cam, po);
    Host h{cam};
    EXPECT_EQ(h.reg(1, 18), 4u);
    h.start();
    zsim::SegHeader fh;
    std::vector<uint8_t> data;
    ASSERT_TRUE(h.frame(fh, data));
    EXPECT_EQ(fh.frame_format, 2);
    EXPECT_EQ(fh.width, 160);
    EXPECT_EQ(fh.height, 60);
    EXPECT_EQ(data.size(), 160u * 60 * 8);
    EXPECT_EQ(data[0] & 0x0F, 0); // upper-aligned samples
    ASSERT_TRUE(h.frame(fh, data));
    EXPECT_EQ(fh.frame_format, 11);
    EXPECT_EQ(data.size(), 160u * 60 * 2);
}

TEST(Persona, ImxDualFrequencyHdrAndMetadata) {
    zsim::PersonaOptions po;
    po.family = zsim::Family::Imx;
    po.model = ZQ_MODEL_ROW7;
    po.product = "IMX570-ZQS70-A";
    po.sw_ver = 220;
    po.frame_format = 16;
    po.meta_size = 600;
    po.lens[0] = 320.5f;
    po.lens[1] = 240.5f;
    po.lens[2] = po.lens[3] = 500.0f;
    po.dcoef[4] = 0.25f;
    po.scene = zscene::beyond_range();
    zsim::Camera cam(zsim::persona_config(po));
    zsim::Persona p(cam, po);
    Host h{cam};
    EXPECT_EQ(text(h.get(PARAM_INFO_PRODUCT)), "IMX570-ZQS70-A");
    auto ver = h.get(PARAM_INFO_VERSION);
    EXPECT_EQ(ver[2] | ver[3] << 8, 220);
    auto lens = h.get(PARAM_INFO_LENS);
    float cx;
    memcpy(&cx, lens.data(), 4);
    EXPECT_EQ(cx, 320.5f);
    auto d1 = h.get(PARAM_INFO_LENS_DCOEF1);
    float d4;
    memcpy(&d4, d1.data(), 4);
    EXPECT_EQ(d4, 0.25f);
    auto dual = h.get(PARAM_DUAL_MOD_FREQ);
    EXPECT_EQ(uint32_t(dual[0] | dual[1] << 8 | dual[2] << 16 | uint32_t(dual[3]) << 24), 120000000u);

    h.start();
    zsim::SegHeader fh;
    std::vector<uint8_t> data;
    ASSERT_TRUE(h.frame(fh, data));
    EXPECT_EQ(fh.frame_format, 16);
    EXPECT_EQ(fh.opts & 2, 2);
    EXPECT_EQ(fh.meta_or_sum, 600u);
    EXPECT_EQ(data.size(), 2u * 600 + 3u * 640 * 480);

    // A use case of two frequencies: the camera then sends dual frames.
    uint32_t fr[2] = {120000000, 40000000};
    h.set(PARAM_DUAL_MOD_FREQ, fr, 8);
    h.set_u32(PARAM_FRAME_FORMAT, 0x11);
    ASSERT_TRUE(h.frame(fh, data));
    ASSERT_TRUE(h.frame(fh, data));
    EXPECT_EQ(fh.frame_format, 0x11);
    EXPECT_EQ(data.size(), 4u * 600 + 6u * 640 * 480);
    zscene::Generated g = p.current();
    EXPECT_EQ(data, g.frame.data);
    ASSERT_EQ(g.phase1.size(), 640u * 480);
    zscene::Targets t1 = zscene::targets(p.scene(), 40e6);
    for (size_t i = 0; i < t1.phase.size(); i += 101) EXPECT_LE(std::abs(g.phase1[i] - t1.phase[i]), 1);

    // HDR: a second integration time and format 15; the short exposure's
    // amplitude follows the ratio of the integration times.
    uint16_t intg[2] = {400, 0};
    h.set(PARAM_INTG_TIME, intg, 4);
    uint16_t hdr = 100;
    h.set(PARAM_HDR_INTG_TIME, &hdr, 2);
    h.set_u32(PARAM_FRAME_FORMAT, 15);
    ASSERT_TRUE(h.frame(fh, data));
    ASSERT_TRUE(h.frame(fh, data));
    EXPECT_EQ(fh.frame_format, 15);
    g = p.current();
    EXPECT_EQ(data, g.frame.data);
    EXPECT_NEAR(std::sqrt(double(g.amp1[1000])), 200, 8);
    // The metadata carries the integration time under code 0x456.
    uint32_t v = uint32_t(data[367]) << 24 | uint32_t(data[370]) << 16 | uint32_t(data[373]) << 8 | data[376];
    EXPECT_EQ(v / 120 + 1, 400u);
}

} // namespace

namespace {

// The C entry point for ctypes callers: words in, calibration file id out.
TEST(Persona, CApiWords) {
    zsim_bed_t *b = zsim_bed_create("ZELOX-ZQS30-A", 3, 2, 9, zsim::SPEED_HIGH);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(zsim_set_persona(b, "family=imx format=16 scene=ramp near=500 far=900 pattern=1"),
              long(0x5A510001u ^ (0x123u | 7u << 16)));
    EXPECT_EQ(zsim_set_persona(b, "family=epc serial0=1 sat=0,0,0.5,0.5"), long(1u ^ (0x123u | 7u << 16)));
    EXPECT_EQ(zsim_set_persona(b, "family=tof"), -1);
    EXPECT_EQ(zsim_set_persona(b, "scene=cube"), -1);
    EXPECT_EQ(zsim_set_persona(b, "sat=1,2"), -1);
    EXPECT_EQ(zsim_set_persona(b, "novalue"), -1);
    zsim_bed_destroy(b);
}

} // namespace
