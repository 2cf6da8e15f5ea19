// The EPC driver end to end: a simulated EPC camera with a synthetic scene
// in front of it (tests/sim/zsim_persona.h), opened, captured and decoded
// through the public getters, with and without a calibration file under
// the path prefix or in the camera, through the public filter switches, with
// boost-fps, and replayed from a recording as a device.
//
// The expected distances come from the scene generator's own model of the
// decode (zscene::Generated::phase, written from the sensor description,
// not from the driver) and from the scene's truth.
#include "calib_writer.h"
#include "zsim_persona.h"

#include "common/zq_ids.h"
#include "zelox.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kW = 320, kH = 240, kN = kW * kH, kFs = 8 * kN;

// The approximate square root of the gray image, from its description.
uint16_t approx_sqrt(uint32_t a) {
    if (a == 0) return 0;
    const uint32_t b = std::bit_cast<uint32_t>(static_cast<float>(a));
    return static_cast<uint16_t>(std::bit_cast<float>(((b - (1u << 23)) >> 1) + (1u << 29)));
}

// A calibration file: one type-3 block of 320 x 240 at 12 MHz that adds
// offset_mm (global model and per-pixel table), made at the frames'
// temperatures.
Bytes calib_file(int32_t offset_mm, uint32_t blk_ts = 100) {
    zqfix::Header fh;
    fh.blk_ts = blk_ts;
    fh.ts = blk_ts;
    zqfix::DrnuInfo di;
    di.freq = 12000000u;
    di.width = kW;
    di.height = kH;
    di.t_cal_cb = 400;
    di.t_cal_ib = 350;
    di.fps = 30;
    zqfix::DrnuModel m;
    m.offset_mm = offset_mm;
    return zqfix::param_file(fh,
                             {zqfix::drnu_block(di, fh,
                                                zqfix::drnu_table_payload(m, std::vector<float>(kN, 1.0f),
                                                                          std::vector<float>(kN, float(offset_mm))))});
}

// The camera's stored package of a parameter file (raw, not zipped).
Bytes package(const zsim::PersonaOptions &po, uint32_t ts, const Bytes &payload) {
    const uint32_t fsize = uint32_t((18 + payload.size() + 153599) / 153600 * 153600);
    Bytes b(fsize, 0x01);
    b[0] = 1;
    b[1] = 0;
    auto put = [&](size_t off, uint32_t v) {
        for (int i = 0; i < 4; i++) b[off + i] = uint8_t(v >> (8 * i));
    };
    put(2, uint32_t(po.chip_id) * 65536u + po.wafer_id);
    put(6, ts);
    put(10, fsize);
    put(14, uint32_t(payload.size()));
    std::copy(payload.begin(), payload.end(), b.begin() + 18);
    return b;
}

struct Shot {
    Bytes raw;
    zelox_frame_info_t info{};
    std::vector<uint16_t> dist, gray, raw_dist;
    std::vector<float> metres;
};

class SimEpc : public ::testing::Test {
protected:
    zsim::Bed bed;
    zsim::Device *cam = nullptr;
    std::unique_ptr<zsim::Persona> persona;
    zsim::PersonaOptions po;
    fs::path dir;
    zelox_dev_t *dev = nullptr;

    void SetUp() override {
        char t[] = "/tmp/zq_simepc_XXXXXX";
        dir = mkdtemp(t);
        zelox_init("");
        zelox_log_cfg(LOG_LEVEL_NONE, LOG_LEVEL_NONE, LOG_LEVEL_NONE);
        zelox_path_set(prefix().c_str());
        fs::create_directories(dir / "cal");
    }
    void TearDown() override {
        if (dev) zelox_dev_close(dev);
        zelox_uninit();
        zelox_path_set("");
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    std::string prefix() const { return (dir / "cal").string() + "/"; }

    // Plugs in the persona's camera, writes the local calibration file (if
    // any) and opens the camera.
    void plug(const Bytes *local_calib = nullptr, const Bytes *camera_package = nullptr) {
        cam = &bed.add(zsim::persona_config(po));
        persona = std::make_unique<zsim::Persona>(cam->camera(), po);
        auto o = cam->camera().stream_options();
        o.fps = 200;
        cam->camera().set_stream_options(o);
        if (local_calib) {
            ASSERT_TRUE(persona->write_calib_file(prefix(), *local_calib));
        }
        if (camera_package) cam->camera().set_image(3, zsim::Image{0xFFFB, 0x10194010, true, *camera_package});
        dev = zelox_dev_open_by_uri("usb://1:3");
        ASSERT_NE(dev, nullptr);
    }
    void configure(const std::string &record_to = "") {
        zelox_cap_cfg_t c;
        memset(&c, 0, sizeof c);
        c.cache_frames_cnt = 10;
        if (!record_to.empty()) {
            c.fname_replay = const_cast<char *>(record_to.c_str());
            c.en_save_replay = 1;
        }
        ASSERT_TRUE(zelox_cap_config_set(dev, &c));
    }
    static void decode(zelox_dev_t *d, Shot &s) {
        const int n = static_cast<int>(s.info.width * s.info.height), len = static_cast<int>(s.raw.size());
        s.dist.assign(n, 0xBEEF);
        s.gray.assign(n, 0xBEEF);
        s.raw_dist.assign(n, 0xBEEF);
        s.metres.assign(n, -1.0f);
        EXPECT_EQ(zelox_frame_get_dist_u16(d, s.dist.data(), n, s.raw.data(), len, &s.info), n);
        EXPECT_EQ(zelox_frame_get_gray_u16(d, s.gray.data(), n, s.raw.data(), len, &s.info), n);
        EXPECT_EQ(zelox_frame_get_dist_raw(d, s.raw_dist.data(), n, s.raw.data(), len, &s.info), n);
        EXPECT_EQ(zelox_frame_get_distance(d, s.metres.data(), n, s.raw.data(), len, &s.info), n);
    }
    // n frames fetched one at a time, decoded.
    static std::vector<Shot> capture(zelox_dev_t *d, int n) {
        std::vector<Shot> out;
        EXPECT_TRUE(zelox_cap_start(d));
        Bytes buf(kFs);
        for (int k = 0; k < 4 * n && static_cast<int>(out.size()) < n; k++) {
            zelox_frame_t fr;
            memset(&fr, 0, sizeof fr);
            if (zelox_cap_get_frames(d, 1, buf.data(), kFs, &fr) != 1) continue;
            Shot s;
            s.info = fr.frame_info;
            s.raw.assign(buf.begin(), buf.begin() + fr.frame_info.frame_size);
            decode(d, s);
            out.push_back(std::move(s));
        }
        EXPECT_TRUE(zelox_cap_stop(d));
        return out;
    }
    Shot one() {
        configure();
        auto v = capture(dev, 1);
        EXPECT_EQ(v.size(), 1u);
        return v.empty() ? Shot{} : v[0];
    }
    int enable(zelox_filter_id_e id, zelox_filter_args_u a = {}) { return zelox_filter_enable(dev, id, &a, 0); }

    // Every pixel against the generator's model: the uncalibrated distance
    // of its phase plus `offset`, and the scene's truth plus `offset` within
    // the table's resolution.
    void expect_model(const Shot &s, const zscene::Generated &g, const zscene::Scene &truth, int offset,
                      const std::vector<uint16_t> &got, bool exact = true) {
        const int32_t dmax = zscene::decoder_dmax_mm(12000000u);
        ASSERT_EQ(got.size(), g.phase.size());
        int off_model = 0, off_truth = 0;
        for (size_t i = 0; i < got.size(); i++) {
            ASSERT_GE(g.phase[i], 0) << i;
            const int want = zscene::phase_to_mm(g.phase[i], dmax) + offset;
            if (exact ? got[i] != want : std::abs(got[i] - want) > 1) off_model++;
            if (std::abs(got[i] - (truth.px[i].mm + offset)) > 3.0) off_truth++;
        }
        EXPECT_EQ(off_model, 0);
        EXPECT_EQ(off_truth, 0);
        (void)s;
    }
};

} // namespace

// A flat wall at 1500 mm and a wall with a per-pixel pattern, uncalibrated:
// every getter gives the model's distances exactly; gray is the approximate
// root of the model's amplitude; metres are millimetres / 1000.
TEST_F(SimEpc, UncalibratedWallsThroughEveryGetter) {
    for (bool pattern : {false, true}) {
        SCOPED_TRACE(pattern ? "pattern" : "flat");
        po.scene = pattern ? zscene::with_offset_pattern(zscene::flat_wall(1500)) : zscene::flat_wall(1500);
        plug();
        Shot s = one();
        ASSERT_EQ(s.info.width, kW);
        ASSERT_EQ(s.info.frame_size, kFs);
        const zscene::Generated g = persona->current();
        ASSERT_EQ(s.raw, g.frame.data);
        expect_model(s, g, persona->scene(), 0, s.dist);
        expect_model(s, g, persona->scene(), 0, s.raw_dist);
        if (!pattern) {
            for (uint16_t d : s.dist) ASSERT_EQ(d, 1500);
        }
        for (size_t i = 0; i < kN; i++) {
            ASSERT_EQ(s.gray[i], approx_sqrt(g.amp[i])) << i;
            ASSERT_NEAR(s.gray[i], std::sqrt(double(g.amp[i])), 0.062 * std::sqrt(double(g.amp[i])));
            ASSERT_FLOAT_EQ(s.metres[i], s.dist[i] * 0.001f);
        }
        // Point cloud and lens correction with the driver's lens.
        std::vector<float> pcl(3 * kN);
        ASSERT_EQ(zelox_frame_get_pcl(dev, pcl.data(), int(pcl.size()), s.metres.data(), int(kN), kW, kH, nullptr),
                  int(kN));
        for (size_t i = 0; i < kN; i += 331) {
            const double r = std::sqrt(double(pcl[3 * i]) * pcl[3 * i] + double(pcl[3 * i + 1]) * pcl[3 * i + 1] +
                                       double(pcl[3 * i + 2]) * pcl[3 * i + 2]);
            EXPECT_NEAR(r, s.metres[i], 1e-3 * s.metres[i]) << i;
        }
        std::vector<uint16_t> z(kN);
        ASSERT_TRUE(zelox_lens_calib_apply_dist_u16(dev, z.data(), int(kN), s.dist.data(), int(kN), &s.info, nullptr));
        const size_t centre = (kH / 2) * kW + kW / 2;
        EXPECT_NEAR(z[centre], s.dist[centre], 0.01 * s.dist[centre]);
        // Depth never exceeds the largest distance (undistortion moves pixels).
        const uint16_t far = *std::max_element(s.dist.begin(), s.dist.end());
        for (size_t i = 0; i < kN; i++) ASSERT_LE(z[i], far) << i;
        zelox_dev_close(dev);
        dev = nullptr;
        bed.devices().back()->unplug();
    }
}

// The camera measures 37 mm short; the calibration file adds them back:
// 1500 mm calibrated, with the global model and with the per-pixel table.
TEST_F(SimEpc, CalibratedWallFromTheLocalFile) {
    po.scene = zscene::with_offset_pattern(zscene::flat_wall(1463));
    const Bytes calib = calib_file(37);
    plug(&calib);
    Shot s = one();
    const zscene::Generated g = persona->current();
    expect_model(s, g, persona->scene(), 37, s.dist, false);
    expect_model(s, g, persona->scene(), 0, s.raw_dist);
    ASSERT_EQ(enable(ZELOX_FILTER_ID_PIXEL_CALIB), 0);
    Shot p = one();
    expect_model(p, g, persona->scene(), 37, p.dist);
    // The flat part of the pattern: (3x + 7y) mod 101 = 0 at (0, 0).
    EXPECT_EQ(p.dist[0], 1500);
}

// No local file, or one older than the camera's: the package is pulled
// from the camera at open and used.
TEST_F(SimEpc, CalibrationPulledFromTheCamera) {
    for (bool stale : {false, true}) {
        SCOPED_TRACE(stale ? "local file older" : "no local file");
        po.scene = zscene::flat_wall(1463);
        po.calib_valid = true;
        po.calib_ts = 500;
        const Bytes older = calib_file(0, 100), camera_file = calib_file(37, 500);
        const Bytes pkg = package(po, 500, camera_file);
        plug(stale ? &older : nullptr, &pkg);
        char name[512];
        ASSERT_NE(zq_priv_get_param_absolute_name(dev, name, sizeof name), nullptr);
        std::ifstream f(name, std::ios::binary);
        Bytes now((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        EXPECT_EQ(now, camera_file);
        Shot s = one();
        for (size_t i = 0; i < kN; i += 97) ASSERT_NEAR(s.dist[i], 1500, 2) << i;
        zelox_dev_close(dev);
        dev = nullptr;
        bed.devices().back()->unplug();
        fs::remove_all(dir / "cal");
        fs::create_directories(dir / "cal");
    }
}

// The public filter switches on a live camera.
TEST_F(SimEpc, FilterSwitches) {
    po.scene = zscene::step_edge(1200, 2600, 0.5);
    plug();
    const Shot base = one();
    const zscene::Generated g = persona->current();
    expect_model(base, g, persona->scene(), 0, base.dist);
    struct Case {
        const char *name;
        zelox_filter_id_e id;
        zelox_filter_args_u args;
        int check; // 0 same as base, 1 offset +25, 2 all zero, 3 within 2 mm of base away from the step
    } cases[] = {
        {"offset", ZELOX_FILTER_ID_OFFSET, zelox_filter_args_u{.raw = 25}, 1},
        {"minimum amplitude above the scene", ZELOX_FILTER_ID_AMP, zelox_filter_args_u{.min_amp = 1000}, 2},
        {"depth filter", ZELOX_FILTER_ID_DEPTH_FILTER,
         zelox_filter_args_u{.depth_filter_mode = 240, .depth_filter_strength = 30}, 3},
        {"fly-pixel filter", ZELOX_FILTER_ID_FLYNOISE, zelox_filter_args_u{.fly_noise_threshold = 10}, 3},
        {"temperature monitor", ZELOX_FILTER_ID_TEMP_MONITOR, zelox_filter_args_u{}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(zelox_filter_enable(dev, c.id, const_cast<zelox_filter_args_u *>(&c.args), 0), 0);
        Shot s = one();
        for (uint32_t y = 0; y < kH; y++)
            for (uint32_t x = 0; x < kW; x++) {
                const size_t i = size_t(y) * kW + x;
                switch (c.check) {
                case 0: ASSERT_EQ(s.dist[i], base.dist[i]) << i; break;
                case 1: ASSERT_EQ(s.dist[i], base.dist[i] + 25) << i; break;
                case 2: ASSERT_EQ(s.dist[i], 0) << i; break;
                default:
                    if (x < kW / 2 - 3 || x > kW / 2 + 3) {
                        ASSERT_NEAR(s.dist[i], base.dist[i], 2) << i;
                    }
                }
            }
        ASSERT_EQ(zelox_filter_disable(dev, c.id), 0);
        if (c.id == ZELOX_FILTER_ID_AMP) { // back to the default threshold
            zelox_filter_args_u a{.min_amp = 30};
            ASSERT_EQ(zelox_filter_enable(dev, ZELOX_FILTER_ID_AMP, &a, 0), 0);
        }
    }
    // Sport mode: the camera sends one-plane row pairs, decoded as such.
    ASSERT_EQ(enable(ZELOX_FILTER_ID_SPORT_MODE, zelox_filter_args_u{.sport_mode = 1}), 0);
    Shot sp = one();
    EXPECT_EQ(sp.info.frame_format, 4);
    EXPECT_EQ(sp.info.frame_size, 2 * kN);
    const zscene::Generated gs = persona->current();
    expect_model(sp, gs, persona->scene(), 0, sp.raw_dist);
}

// Boost-fps on the model that has it: frames synthesised between the
// camera's, each a whole four-plane frame of the same wall.
TEST_F(SimEpc, BoostFps) {
    po.model = ZQ_MODEL_ROW3;
    po.scene = zscene::flat_wall(1500);
    plug();
    configure();
    ASSERT_TRUE(zelox_cap_start(dev));
    Bytes buf(kFs);
    std::vector<uint16_t> d(kN);
    int frames = 0, repeats = 0, prev_idx = -1;
    for (int k = 0; k < 40 && frames < 12; k++) {
        zelox_frame_t fr;
        memset(&fr, 0, sizeof fr);
        if (zelox_cap_get_frames(dev, 1, buf.data(), kFs, &fr) != 1) continue;
        frames++;
        if (fr.frame_info.frame_idx == prev_idx) repeats++;
        prev_idx = fr.frame_info.frame_idx;
        ASSERT_EQ(fr.frame_info.frame_size, kFs);
        ASSERT_EQ(zelox_frame_get_dist_u16(dev, d.data(), int(kN), buf.data(), int(kFs), &fr.frame_info), int(kN));
        for (size_t i = 0; i < kN; i += 101) ASSERT_EQ(d[i], 1500) << i;
    }
    EXPECT_TRUE(zelox_cap_stop(dev));
    EXPECT_EQ(frames, 12);
    EXPECT_GE(repeats, 6) << "three synthesised frames follow each camera frame";
}

// A capture recorded with its calibration file, replayed as a device: the
// same frames and the same calibrated images.
TEST_F(SimEpc, RecordedCaptureReplaysThreaded) {
    po.scene = zscene::with_offset_pattern(zscene::flat_wall(1463));
    const Bytes calib = calib_file(37);
    plug(&calib);
    const std::string path = (dir / "epc.oni").string();
    configure(path);
    const std::vector<Shot> live = capture(dev, 5);
    ASSERT_EQ(live.size(), 5u);
    zelox_dev_close(dev);
    dev = nullptr;
    fs::remove_all(dir / "cal");
    fs::create_directories(dir / "cal");
    zelox_dev_t *rep = zelox_dev_open_by_uri(("file://" + path).c_str());
    ASSERT_NE(rep, nullptr);
    zelox_param_item_t it;
    memset(&it, 0, sizeof it);
    it.param_id = PARAM_FRAME_RATE; // one frame per fetch
    ASSERT_TRUE(zelox_param_batch_set(rep, &it, 1));
    zelox_cap_cfg_t c;
    memset(&c, 0, sizeof c);
    c.cache_frames_cnt = 10;
    ASSERT_TRUE(zelox_cap_config_set(rep, &c));
    const std::vector<Shot> back = capture(rep, 5);
    zelox_dev_close(rep);
    ASSERT_EQ(back.size(), live.size());
    for (size_t i = 0; i < live.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(back[i].raw, live[i].raw);
        EXPECT_EQ(back[i].dist, live[i].dist);
        EXPECT_EQ(back[i].gray, live[i].gray);
        EXPECT_EQ(back[i].raw_dist, live[i].raw_dist);
    }
    // Calibrated: +37 on the raw distance.
    EXPECT_EQ(back[0].dist[0], 1500);
}
