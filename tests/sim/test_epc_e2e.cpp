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
#include "sim_test_util.h"
#include "zsim_persona.h"

#include "common/zq_ids.h"
#include "usb_ll.h"
#include "zelox.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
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

// A calibration file of 320 x 240 type-3 blocks, one per frequency, each
// adding offset_mm (global model and per-pixel table).
Bytes calib_file_freqs(const std::vector<uint32_t> &freqs, int32_t offset_mm) {
    zqfix::Header fh;
    fh.blk_ts = 100;
    fh.ts = 100;
    std::vector<Bytes> blocks;
    for (uint32_t f : freqs) {
        zqfix::DrnuInfo di;
        di.freq = f;
        di.width = kW;
        di.height = kH;
        di.t_cal_cb = 400;
        di.t_cal_ib = 350;
        di.fps = 30;
        zqfix::DrnuModel m;
        m.offset_mm = offset_mm;
        blocks.push_back(zqfix::drnu_block(
            di, fh,
            zqfix::drnu_table_payload(m, std::vector<float>(kN, 1.0f), std::vector<float>(kN, float(offset_mm)))));
    }
    return zqfix::param_file(fh, blocks);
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
        const usb_ll_timing_t tm = simtest::patient_timing();
        usb_ll_test_set_timing(&tm);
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
        usb_ll_test_set_timing(nullptr);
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
    // The recording at path replayed, one frame per fetch (with the pixel
    // calibration filter on where pixel_calib): n frames decoded into *back.
    static void replay(const std::string &path, int n, bool pixel_calib, std::vector<Shot> *back) {
        zelox_dev_t *rep = zelox_dev_open_by_uri(("file://" + path).c_str());
        ASSERT_NE(rep, nullptr);
        zelox_param_item_t it;
        memset(&it, 0, sizeof it);
        it.param_id = PARAM_FRAME_RATE; // one frame per fetch
        ASSERT_TRUE(zelox_param_batch_set(rep, &it, 1));
        if (pixel_calib) {
            zelox_filter_args_u a{};
            ASSERT_EQ(zelox_filter_enable(rep, ZELOX_FILTER_ID_PIXEL_CALIB, &a, 0), 0);
        }
        zelox_cap_cfg_t c;
        memset(&c, 0, sizeof c);
        c.cache_frames_cnt = 10;
        ASSERT_TRUE(zelox_cap_config_set(rep, &c));
        *back = capture(rep, n);
        zelox_dev_close(rep);
    }
    // Replayed shots against the live ones: the same bytes and images.
    static void expect_same_shots(const std::vector<Shot> &back, const std::vector<Shot> &live) {
        ASSERT_EQ(back.size(), live.size());
        for (size_t i = 0; i < live.size(); i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(back[i].raw, live[i].raw);
            EXPECT_EQ(back[i].dist, live[i].dist);
            EXPECT_EQ(back[i].gray, live[i].gray);
            EXPECT_EQ(back[i].raw_dist, live[i].raw_dist);
        }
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

// A current calibration file whose block holds the camera's reference
// images (type 1 at three depths, sub_version 142): the camera measures
// 37 mm short at every pixel, the driver fits that from the references at
// open and adds them back, with the global model and with the per-pixel
// table.
TEST_F(SimEpc, ReferenceImagesFileFitsAtOpen) {
    po.scene = zscene::with_offset_pattern(zscene::flat_wall(1463));
    zqfix::DrnuFitTruth t;
    t.width = kW;
    t.height = kH;
    t.offset.assign(kN, 37.0f);
    t.mm_per_nc = 25;
    t.mm_per_nf = 10;
    std::vector<zqfix::DrnuFitRefSpec> specs;
    for (int32_t d : {900000, 1600000, 2300000}) {
        specs.push_back({d, 0, 0, 0});
        specs.push_back({d, 0, 1, 1});
        specs.push_back({d, 0, 0, 2});
    }
    zqfix::Header fh;
    fh.blk_ts = fh.ts = 100;
    fh.sub_version = 142;
    zqfix::DrnuInfo di;
    di.type = zqfix::kDrnuFit;
    di.freq = t.freq;
    di.width = kW;
    di.height = kH;
    di.t_cal_cb = 400;
    di.t_cal_ib = 350;
    di.fps = 30;
    di.nref = static_cast<int8_t>(specs.size());
    const Bytes calib = zqfix::param_file(
        fh, {zqfix::drnu_block(di, fh, zqfix::drnu_refs_payload(zqfix::drnu_fit_refs(t, specs)))});
    plug(&calib);
    for (bool pixel : {false, true}) {
        SCOPED_TRACE(pixel ? "per-pixel table" : "global model");
        if (pixel) {
            ASSERT_EQ(enable(ZELOX_FILTER_ID_PIXEL_CALIB), 0);
        }
        Shot s = one();
        const zscene::Scene truth = persona->scene();
        int off = 0;
        for (size_t i = 0; i < kN; i++) {
            if (std::abs(s.dist[i] - (truth.px[i].mm + 37)) > 3.0 && off++ < 5)
                ADD_FAILURE() << "pixel " << i << ": " << s.dist[i] << " for " << truth.px[i].mm + 37;
        }
        EXPECT_EQ(off, 0);
    }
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
    std::vector<Shot> back;
    replay(path, 5, false, &back);
    expect_same_shots(back, live);
    ASSERT_EQ(back.size(), live.size());
    // Calibrated: +37 on the raw distance.
    EXPECT_EQ(back[0].dist[0], 1500);
}

// The 160 x 60 sensor puts its 12-bit samples in the upper bits of each
// word. Everything that reads the samples of its four-plane frames reads
// them that way: the gray image from the planes equals the one from the
// amplitudes of a distance decode (whichever is asked first), the
// automatic integration time does not take every sample for saturated, and
// the sync check passes a frame in sync.
TEST_F(SimEpc, SmallSensorSamplesAreUpperAligned) {
    po.model = ZQ_MODEL_ROW9;
    po.variant = 4;
    po.scene = zscene::flat_wall(1500);
    plug();
    configure();
    ASSERT_TRUE(zelox_cap_start(dev));
    const zscene::Generated g = persona->current();
    const int n = 160 * 60;
    Bytes buf(kFs);
    auto fetch = [&](zelox_frame_t &fr) {
        for (int k = 0; k < 20; k++) {
            memset(&fr, 0, sizeof fr);
            if (zelox_cap_get_frames(dev, 1, buf.data(), kFs, &fr) == 1) return true;
        }
        return false;
    };
    zelox_frame_t fr;
    ASSERT_TRUE(fetch(fr));
    ASSERT_EQ(fr.frame_info.width, 160u);
    ASSERT_EQ(fr.frame_info.height, 60u);
    const int len = static_cast<int>(fr.frame_info.frame_size);
    std::vector<uint16_t> gray_planes(n), gray_cache(n), d(n);
    ASSERT_EQ(zelox_frame_get_gray_u16(dev, gray_planes.data(), n, buf.data(), len, &fr.frame_info), n);
    ASSERT_EQ(zelox_frame_get_dist_u16(dev, d.data(), n, buf.data(), len, &fr.frame_info), n);
    ASSERT_EQ(zelox_frame_get_gray_u16(dev, gray_cache.data(), n, buf.data(), len, &fr.frame_info), n);
    for (int i = 0; i < n; i++) {
        ASSERT_EQ(d[i], 1500) << i;
        ASSERT_EQ(gray_cache[i], approx_sqrt(g.amp[i])) << i;
        ASSERT_EQ(gray_planes[i], gray_cache[i]) << i;
    }

    auto decode_some = [&](const char *what) {
        for (int k = 0; k < 4; k++) {
            ASSERT_TRUE(fetch(fr));
            ASSERT_EQ(zelox_frame_get_dist_u16(dev, d.data(), n, buf.data(), len, &fr.frame_info), n) << what << k;
            usleep(3000);
        }
    };
    // Automatic integration time on an unsaturated wall: never down.
    zelox_filter_args_u ai{};
    ai.sat_ratio = 50;
    ASSERT_EQ(zelox_filter_enable(dev, ZELOX_FILTER_ID_AUTO_INTG, &ai, 0), 0);
    decode_some("auto integration time ");
    zelox_param_item_t it;
    memset(&it, 0, sizeof it);
    it.param_id = PARAM_INTG_TIME;
    ASSERT_TRUE(zelox_param_batch_get(dev, &it, 1));
    EXPECT_GT(it.param_val.intg.intg_us, po.intg_us);
    // Sync check on frames in sync (P0 + P2 = P1 + P3 = 4096): all decode.
    zelox_filter_args_u sd{};
    ASSERT_EQ(zelox_filter_enable(dev, ZELOX_FILTER_ID_SYNC_DELAY, &sd, 0), 0);
    decode_some("sync check ");
    EXPECT_TRUE(zelox_cap_stop(dev));
}

// An application decoding on one thread while another changes the
// frequency, the region and the filters (a remount, a rebuilt filter, a
// rebuilt lens map each time) and finally closes the camera in the middle
// of it. Every image that decodes is whole: one distance for the flat wall
// (frames made before a change decode with the settings after it, so the
// value itself may be another one's); calls after the close fail cleanly.
TEST_F(SimEpc, ControlAndCloseWhileDecodingThreaded) {
    po.scene = zscene::flat_wall(1500);
    plug();
    ASSERT_TRUE(persona->write_calib_file(prefix(), calib_file_freqs({12000000u, 20000000u}, 0)));
    zelox_dev_close(dev);
    dev = nullptr;
    zelox_dev_t own;
    memset(&own, 0, sizeof(own));
    own.init_flag = 1;
    own.if_info.type = DEV_IF_USB;
    own.if_info.info.usb.usb_bus_num = 1;
    own.if_info.info.usb.usb_port_num = 3;
    own.if_info.info.usb.usb_dev_addr = 255;
    ASSERT_EQ(zelox_dev_open(&own), &own);
    zelox_cap_cfg_t c;
    memset(&c, 0, sizeof c);
    c.cache_frames_cnt = 10;
    ASSERT_TRUE(zelox_cap_config_set(&own, &c));
    ASSERT_TRUE(zelox_cap_start(&own));

    std::atomic<int> decoded{0}, torn{0}, changes{0};
    std::atomic<bool> closed{false};
    std::thread decoder([&] {
        Bytes buf(kFs);
        std::vector<uint16_t> d(kN), g(kN), r(kN);
        while (true) {
            zelox_frame_t fr;
            memset(&fr, 0, sizeof fr);
            const int got = zelox_cap_get_frames(&own, 1, buf.data(), kFs, &fr);
            if (got < 0) break;
            if (got != 1) continue;
            const zelox_frame_info_t &fi = fr.frame_info;
            const int n = static_cast<int>(fi.width * fi.height), len = static_cast<int>(fi.frame_size);
            for (std::vector<uint16_t> *img : {&d, &g, &r}) {
                int k = -1;
                if (img == &d) k = zelox_frame_get_dist_u16(&own, img->data(), n, buf.data(), len, &fi);
                if (img == &g) k = zelox_frame_get_gray_u16(&own, img->data(), n, buf.data(), len, &fi);
                if (img == &r) k = zelox_frame_get_dist_raw(&own, img->data(), n, buf.data(), len, &fi);
                if (k != n) continue; // refused (a table of another region) or closed
                decoded++;
                // Whole images: the border rows and columns may differ by a
                // filter's rounding, the inside holds one value.
                const uint32_t w = fi.width, h = fi.height;
                const uint16_t v = (*img)[(h / 2) * w + w / 2];
                for (uint32_t y = 2; y + 2 < h; y++)
                    for (uint32_t x = 2; x + 2 < w; x++)
                        if (std::abs(int((*img)[y * w + x]) - int(v)) > 2) {
                            torn++;
                            y = h;
                            break;
                        }
            }
        }
    });
    auto set_u32 = [&](zelox_dev_param_e id, uint32_t v) { return simtest::set_param_u32(&own, id, v); };
    auto set_roi = [&](uint8_t binning) { return simtest::set_roi_binning(&own, binning); };
    for (int k = 0; k < 16 && decoded < 300; k++) {
        EXPECT_TRUE(set_u32(PARAM_MOD_FREQ, (k % 2) ? 20000000u : 12000000u));
        EXPECT_TRUE(set_roi(static_cast<uint8_t>(k % 3 == 2 ? 1 : 0)));
        zelox_filter_args_u a{};
        if (k % 4 == 0) zelox_filter_enable(&own, ZELOX_FILTER_ID_PIXEL_CALIB, &a, 0);
        if (k % 4 == 2) zelox_filter_disable(&own, ZELOX_FILTER_ID_PIXEL_CALIB);
        a.depth_filter_mode = 240;
        a.depth_filter_strength = static_cast<uint8_t>(20 + k);
        if (k % 3 == 0) zelox_filter_enable(&own, ZELOX_FILTER_ID_DEPTH_FILTER, &a, 0);
        if (k % 3 == 1) zelox_filter_disable(&own, ZELOX_FILTER_ID_DEPTH_FILTER);
        zelox_filter_disable(&own, ZELOX_FILTER_ID_AMP);
        zelox_filter_args_u m{};
        m.min_amp = 30;
        zelox_filter_enable(&own, ZELOX_FILTER_ID_AMP, &m, 0);
        changes++;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The camera makes the frames for the last settings (seconds on a busy
    // machine): the close comes while they decode (the bound only catches a
    // hang).
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (decoded < 3 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    zelox_dev_close(&own);
    closed = true;
    decoder.join();
    EXPECT_GT(decoded.load(), 0);
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(own.handler, nullptr);
    // A decode on the closed handle fails cleanly.
    std::vector<uint16_t> d(kN);
    Bytes raw(kFs, 0);
    zelox_frame_info_t fi{};
    fi.width = kW;
    fi.height = kH;
    fi.frame_size = kFs;
    fi.frame_format = 2;
    EXPECT_LE(zelox_frame_get_dist_u16(&own, d.data(), int(kN), raw.data(), int(kFs), &fi), 0);
}

// The calibration file replaced between two opens of the camera: the second
// open uses the new file (its frequencies and its offset), nothing of the
// first one.
TEST_F(SimEpc, CalibrationFileReplacedBetweenOpens) {
    po.scene = zscene::flat_wall(1463);
    const Bytes first = calib_file_freqs({12000000u, 20000000u}, 37), second = calib_file_freqs({12000000u}, -20);
    struct Step {
        const Bytes *file;
        uint32_t n_freq;
        int want;
    } steps[] = {{&first, 2, 1500}, {&second, 1, 1443}};
    for (const Step &st : steps) {
        SCOPED_TRACE(st.want);
        if (st.file == &first) {
            plug(st.file);
        } else {
            ASSERT_TRUE(persona->write_calib_file(prefix(), *st.file));
            dev = zelox_dev_open_by_uri("usb://1:3");
            ASSERT_NE(dev, nullptr);
        }
        zelox_dev_info_t info;
        ASSERT_NE(zelox_dev_get_info(dev, &info), nullptr);
        EXPECT_EQ(info.calib.n_freq, st.n_freq);
        ASSERT_EQ(enable(ZELOX_FILTER_ID_PIXEL_CALIB), 0);
        Shot s = one();
        for (size_t i = 0; i < kN; i += 53) ASSERT_EQ(s.dist[i], st.want) << i;
        zelox_dev_close(dev);
        dev = nullptr;
    }
}

// Calibrated decodes through the getters against the reference model of the
// decode arithmetic (tests/sim/epc_check.py): a per-pixel table that varies
// from pixel to pixel, a global model with its periodic term, temperatures
// away from the calibration's (the built-in temperature model, then the
// file's own at another frequency with the frame-rate term), the camera's
// system calibration and a user offset, at two frequencies, in full frame
// and binned regions, with the global model and with the table.
TEST_F(SimEpc, CalibratedDecodesMatchTheModel) {
    po.scene = zscene::with_offset_pattern(zscene::ramp(300, 11000));
    po.sys_calib_valid = true;
    po.sys_coeff = 1.0125f;
    po.sys_offset = 2.5f;
    struct Block {
        uint32_t freq;
        int16_t t_cal_cb, t_cal_ib;
        uint8_t fps;
        zqfix::DrnuModel m;
        std::vector<float> gain, offs;
    };
    auto block = [](uint32_t freq, int16_t cb, int16_t ib, uint8_t fps, int32_t scale, int32_t off, float amp,
                    float pha, float ofs, int seed) {
        Block b{freq, cb, ib, fps, {}, std::vector<float>(kN), std::vector<float>(kN)};
        b.m.scale_um = scale;
        b.m.offset_mm = off;
        b.m.sfit_amp = amp;
        b.m.sfit_omega = static_cast<float>(25.132741228718345 / zscene::decoder_dmax_mm(freq));
        b.m.sfit_pha = pha;
        b.m.sfit_ofs = ofs;
        // Gains k / 1024 and offsets j / 4: sums of a binning block stay exact
        // in single precision whatever their order.
        for (uint32_t i = 0; i < kN; i++) {
            b.gain[i] = 1.0f + static_cast<float>(static_cast<int>((i * 7 + seed) % 61) - 30) / 1024.0f;
            b.offs[i] = static_cast<float>(static_cast<int>((i * 13 + seed * 5) % 321) - 160) / 4.0f;
        }
        return b;
    };
    const std::vector<Block> blocks = {block(12000000u, 400, 350, 30, 1013, -23, 3.5f, 0.3f, 1.25f, 1),
                                       block(20000000u, 410, 340, 15, 988, 41, -2.0f, -1.1f, -0.75f, 2)};
    const std::vector<float> tcoef = {20.0f, 5.0f, 18.5f, 2.25f, 0.75f};
    auto file = [&](bool with_temp) {
        zqfix::Header fh;
        fh.blk_ts = 100;
        fh.ts = 100;
        fh.sub_version = 142;
        std::vector<Bytes> b;
        for (const Block &k : blocks) {
            zqfix::DrnuInfo di;
            di.freq = k.freq;
            di.width = kW;
            di.height = kH;
            di.t_cal_cb = k.t_cal_cb;
            di.t_cal_ib = k.t_cal_ib;
            di.fps = k.fps;
            b.push_back(zqfix::drnu_block(di, fh, zqfix::drnu_table_payload(k.m, k.gain, k.offs)));
        }
        if (with_temp) {
            zqfix::TempHdr th;
            th.freq = 24000000u;
            th.fps = 20;
            b.push_back(zqfix::temp_coef_block(th, tcoef));
        }
        return zqfix::param_file(fh, b);
    };
    const fs::path cases = dir / "cases";
    std::vector<std::string> dumped;
    auto set_u32 = [&](zelox_dev_param_e id, uint32_t v) { return simtest::set_param_u32(dev, id, v); };
    auto set_roi = [&](uint8_t binning) { return simtest::set_roi_binning(dev, binning, kW, kH); };
    auto spit = [](const fs::path &p, const void *d, size_t n) {
        std::ofstream f(p, std::ios::binary);
        f.write(static_cast<const char *>(d), static_cast<std::streamsize>(n));
    };
    struct Case {
        const char *name;
        uint32_t freq;
        uint8_t binning;
        bool pixel;
        int sport = -1;          // sport mode switched on with this argument (0: format 1, 2: format 2 pairs)
        bool no_temp = false;    // temperature correction switched off
        bool sync_check = false; // sync-delay check switched on (the camera's frames are in sync)
        bool ambient = false;    // ambient-light switch on, ambient frames between the camera's
    };
    for (bool with_temp : {false, true}) {
        SCOPED_TRACE(with_temp ? "temperature block of the file" : "built-in temperature model");
        const Bytes calib = file(with_temp);
        plug(&calib);
        persona->set_temps(452, 371);
        ASSERT_EQ(enable(ZELOX_FILTER_ID_SYS_CALIB), 0);
        ASSERT_EQ(enable(ZELOX_FILTER_ID_OFFSET, zelox_filter_args_u{.raw = 11}), 0);
        const uint32_t fps_set = with_temp ? 25 : 0;
        if (fps_set) {
            ASSERT_TRUE(set_u32(PARAM_FRAME_RATE, fps_set));
        }
        const Case list[] = {{"global-12", 12000000u, 0, false},
                             {"table-12", 12000000u, 0, true},
                             {"table-12-bin2x2", 12000000u, 1, true},
                             {"table-12-bin2x4", 12000000u, 4, true},
                             {"global-20", 20000000u, 0, false},
                             {"table-20-bin4x4", 20000000u, 2, true},
                             {"table-12-format1", 12000000u, 0, true, 0},
                             {"global-20-format1-bin2x2", 20000000u, 1, false, 0},
                             {"global-12-sport-pairs", 12000000u, 0, false, 2},
                             {"table-20-sport-pairs", 20000000u, 0, true, 2},
                             {"table-12-no-temp", 12000000u, 0, true, -1, true},
                             {"global-20-no-temp", 20000000u, 0, false, -1, true},
                             {"table-12-sync-ambient", 12000000u, 0, true, -1, false, true, true}};
        for (const Case &c : list) {
            SCOPED_TRACE(c.name);
            ASSERT_TRUE(set_u32(PARAM_MOD_FREQ, c.freq));
            ASSERT_TRUE(set_roi(c.binning));
            if (c.sport >= 0) {
                ASSERT_EQ(enable(ZELOX_FILTER_ID_SPORT_MODE, zelox_filter_args_u{.sport_mode = uint8_t(c.sport)}), 0);
            } else {
                ASSERT_EQ(zelox_filter_disable(dev, ZELOX_FILTER_ID_SPORT_MODE), 0);
            }
            if (c.pixel) {
                // In sport mode 2 the switch answers that it failed, yet it
                // stays on and the decode uses the table.
                ASSERT_EQ(enable(ZELOX_FILTER_ID_PIXEL_CALIB), c.sport == 2 ? -1 : 0);
            } else {
                ASSERT_EQ(zelox_filter_disable(dev, ZELOX_FILTER_ID_PIXEL_CALIB), 0);
            }
            if (c.no_temp) {
                ASSERT_EQ(zelox_filter_disable(dev, ZELOX_FILTER_ID_TEMP_CALIB), 0);
            } else {
                ASSERT_EQ(enable(ZELOX_FILTER_ID_TEMP_CALIB), 0);
            }
            if (c.sync_check) {
                ASSERT_EQ(enable(ZELOX_FILTER_ID_SYNC_DELAY, zelox_filter_args_u{.sync_delay = 3}), 0);
            } else {
                ASSERT_EQ(zelox_filter_disable(dev, ZELOX_FILTER_ID_SYNC_DELAY), 0);
            }
            if (c.ambient) {
                ASSERT_EQ(enable(ZELOX_FILTER_ID_AMBIENT_LIGHT_CALIB, zelox_filter_args_u{.k_ambient_light = 3}), 0);
            } else {
                ASSERT_EQ(zelox_filter_disable(dev, ZELOX_FILTER_ID_AMBIENT_LIGHT_CALIB), 0);
            }
            persona->set_ambient_every(c.ambient ? 3 : 0);
            // A few frames: the temperature medians settle on the headers'.
            configure();
            const std::vector<Shot> shots = capture(dev, 8);
            ASSERT_EQ(shots.size(), 8u);
            const Shot &s = shots.back();
            // Format 1 for sport mode 0, format 2 otherwise; ambient frames
            // are the driver's, never delivered.
            for (const Shot &o : shots) EXPECT_NE(o.info.frame_format & 0xFF, 11);
            ASSERT_EQ(s.info.frame_format & 0xFF, c.sport == 0 ? 1 : 2);
            const unsigned mode = c.sport == 0 ? 0x102 : c.sport == 2 ? 0x002 : 0x004;
            const Block &k = c.freq == 12000000u ? blocks[0] : blocks[1];
            const fs::path d = cases / (std::string(c.name) + (with_temp ? "-tfile" : "-tdefault"));
            fs::create_directories(d);
            spit(d / "frame.bin", s.raw.data(), s.raw.size());
            spit(d / "dist.bin", s.dist.data(), 2 * s.dist.size());
            spit(d / "gray.bin", s.gray.data(), 2 * s.gray.size());
            std::vector<float> table(k.gain);
            table.insert(table.end(), k.offs.begin(), k.offs.end());
            spit(d / "table.f32", table.data(), 4 * table.size());
            char tc[256] = "null";
            if (with_temp)
                snprintf(tc, sizeof tc, "[%.9g, %.9g, %.9g, %.9g, %.9g], \"tfreq\": 24000000", tcoef[0], tcoef[1],
                         tcoef[2], tcoef[3], tcoef[4]);
            char js[2048];
            snprintf(js, sizeof js,
                     "{\"name\": \"%s\", \"w\": %u, \"h\": %u, \"W\": %u, \"H\": %u, \"freq\": %u, \"pixel\": %s, "
                     "\"binning\": %u, \"roi\": [0, %u, 0, %u], \"tcb\": 452, \"tib\": 371, \"t_cal_cb\": %d, "
                     "\"t_cal_ib\": %d, \"cal_fps\": %u, \"fps_set\": %u, \"tcoef\": %s, \"sys\": [%.9g, %.9g], "
                     "\"user\": 11, \"model\": {\"scale_um\": %d, \"offset_mm\": %d, \"sfit_amp\": %.9g, "
                     "\"sfit_omega\": %.9g, \"sfit_pha\": %.9g, \"sfit_ofs\": %.9g}, \"mode\": %u, "
                     "\"temp_corr\": %s}\n",
                     d.filename().c_str(), s.info.width, s.info.height, kW, kH, c.freq, c.pixel ? "true" : "false",
                     c.binning, kH - 1, kW - 1, k.t_cal_cb, k.t_cal_ib, k.fps, fps_set, tc, po.sys_coeff, po.sys_offset,
                     k.m.scale_um, k.m.offset_mm, k.m.sfit_amp, k.m.sfit_omega, k.m.sfit_pha, k.m.sfit_ofs, mode,
                     c.no_temp ? "false" : "true");
            std::ofstream(d / "case.json") << js;
            dumped.push_back(d.string());
        }
        zelox_dev_close(dev);
        dev = nullptr;
        bed.devices().back()->unplug();
    }
    std::string out;
    const int code = simtest::run_check_script("epc_check.py", dumped, &out);
    if (code == 77) GTEST_SKIP() << "no NumPy";
    EXPECT_EQ(code, 0) << out;
}

// A capture in a binned region with the per-pixel table, recorded and
// replayed as a device: the recording's region reaches the driver before
// its frames, so the replayed images equal the live ones.
TEST_F(SimEpc, BinnedCalibratedCaptureReplays) {
    po.scene = zscene::with_offset_pattern(zscene::ramp(600, 4000));
    const Bytes calib = calib_file_freqs({12000000u}, 37);
    plug(&calib);
    ASSERT_TRUE(simtest::set_roi_binning(dev, 1, kW, kH));
    ASSERT_EQ(enable(ZELOX_FILTER_ID_PIXEL_CALIB), 0);
    const std::string path = (dir / "epc_binned.oni").string();
    configure(path);
    const std::vector<Shot> live = capture(dev, 3);
    ASSERT_EQ(live.size(), 3u);
    ASSERT_EQ(live[0].info.width, kW / 2);
    zelox_dev_close(dev);
    dev = nullptr;
    std::vector<Shot> back;
    replay(path, 3, true, &back);
    expect_same_shots(back, live);
}
