// The IMX driver end to end: a simulated IMX camera (persona) with a
// synthetic scene and a synthetic calibration file under the path prefix,
// opened, switched between its use cases, captured and decoded through the
// frame getters. Every decode is checked against the scene's truth here and,
// exactly, against the reference model of the decode arithmetic by
// imx_check.py; the same again through a recording replayed as a device.
//
// The temperature correction is on (as by default) and held at zero: the
// frames carry the calibration temperatures, the frame rate is the
// calibration's and the integration time is 600 us.
#include "sim_test_util.h"
#include "zsim_persona.h"

#include "calib_writer.h"
#include "common/zq_ids.h"
#include "usb_ll.h"
#include "zelox.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr uint32_t W = 640, H = 480, N = W * H;
constexpr uint32_t k120 = 120000000, k50 = 50000000;
constexpr int16_t kTcb = 400, kTib = 350;

struct Shot {
    std::vector<uint8_t> raw;
    zelox_frame_info_t info{};
    std::vector<uint16_t> dist, gray;
};

// What the driver had mounted for a case (for the exact check).
struct Cal {
    std::string grade = "none";
    int32_t scale_um[2] = {1000, 1000};
    int32_t offset_mm[2] = {0, 0};
    std::vector<float> lut[2]; // gain plane then offset plane, 640 x 480
    int binning = 0;           // the tables are binned to 640 >> binning by 480 >> binning
};

template <typename T>
void spit(const fs::path &p, const std::vector<T> &v) {
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char *>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(T)));
}

class ImxSim : public ::testing::Test {
protected:
    zsim::Bed bed;
    zsim::Device *camdev = nullptr;
    std::unique_ptr<zsim::Persona> persona;
    zelox_dev_t *dev = nullptr;
    fs::path dir, prefix, cases;
    std::vector<std::string> case_dirs;
    bool capturing = false;

    void SetUp() override {
        const usb_ll_timing_t tm = simtest::patient_timing();
        usb_ll_test_set_timing(&tm);
        // The frames for new settings take the camera seconds to make on a
        // busy machine: a fetch waits for them.
        const zq_core_timing_t ft = simtest::patient_fetch_timing();
        zq_core_test_set_timing(&ft);
        char t[] = "/tmp/zq_imxsim_XXXXXX";
        ASSERT_NE(mkdtemp(t), nullptr);
        dir = t;
        prefix = dir / "cal";
        cases = dir / "cases";
        fs::create_directories(prefix);
        fs::create_directories(cases);
        zelox_init((dir / "t.log").c_str());
        zelox_log_cfg(LOG_LEVEL_NONE, LOG_LEVEL_DEBUG, LOG_LEVEL_NONE);
        ASSERT_EQ(zelox_path_set((prefix.string() + "/").c_str()), 0);
    }
    void TearDown() override {
        close();
        zelox_uninit();
        usb_ll_test_set_timing(nullptr);
        zq_core_test_set_timing(nullptr);
        std::error_code ec;
        if (!HasFailure()) fs::remove_all(dir, ec);
    }

    static zsim::PersonaOptions options(uint32_t f0, uint32_t fmt, const zscene::SceneSpec &scene) {
        zsim::PersonaOptions po;
        po.family = zsim::Family::Imx;
        po.model = ZQ_MODEL_ROW4;
        po.mod_freq = f0;
        po.frame_format = fmt;
        po.intg_us = 600;
        po.tcb = kTcb;
        po.tib = kTib;
        po.scene = scene;
        return po;
    }
    void plug(const zsim::PersonaOptions &po) {
        camdev = &bed.add(zsim::persona_config(po));
        persona = std::make_unique<zsim::Persona>(camdev->camera(), po);
        auto o = camdev->camera().stream_options();
        o.fps = 100; // quicker than the 30 the camera reports
        camdev->camera().set_stream_options(o);
    }
    void write_calib(const std::vector<zqfix::Bytes> &blocks, uint8_t sub_version = 230) {
        zqfix::Header fh;
        fh.sub_version = sub_version;
        fh.blk_ts = 100;
        ASSERT_TRUE(persona->write_calib_file(prefix.string() + "/", zqfix::param_file(fh, blocks)));
    }
    static zqfix::Bytes table_block(uint32_t freq, const std::vector<float> &gain, const std::vector<float> &off,
                                    zqfix::DrnuModel model = {}, uint8_t sub_version = 230) {
        zqfix::Header fh;
        fh.sub_version = sub_version;
        zqfix::DrnuInfo di;
        di.type = zqfix::kDrnuTable;
        di.freq = freq;
        di.t_cal_cb = kTcb;
        di.t_cal_ib = kTib;
        di.fps = 30;
        di.width = W;
        di.height = H;
        return zqfix::drnu_block(di, fh, zqfix::drnu_table_payload(model, gain, off));
    }
    void open() {
        dev = zelox_dev_open_by_uri("usb://1:3");
        ASSERT_NE(dev, nullptr);
    }
    void close() {
        if (!dev) return;
        if (capturing) zelox_cap_stop(dev);
        capturing = false;
        zelox_dev_close(dev);
        dev = nullptr;
    }

    // The next frame of this format, decoded to distance and then gray.
    Shot grab(uint16_t fmt, zelox_dev_t *d = nullptr, const char *record_to = nullptr) {
        if (!d) d = dev;
        Shot s;
        if (!capturing || record_to) {
            zelox_cap_cfg_t c;
            memset(&c, 0, sizeof c);
            c.cache_frames_cnt = 4;
            if (record_to) {
                c.fname_replay = const_cast<char *>(record_to);
                c.en_save_replay = 1;
            }
            EXPECT_TRUE(zelox_cap_config_set(d, &c));
            EXPECT_TRUE(zelox_cap_start(d));
            capturing = true;
        }
        std::vector<uint8_t> buf(4u << 20);
        // Frames queued before a setting changed are skipped: the one wanted
        // is what the camera sends for its settings now.
        const std::vector<uint8_t> now = persona->current().frame.data;
        for (int tries = 0; tries < 60; tries++) {
            zelox_frame_t fr;
            memset(&fr, 0, sizeof fr);
            if (zelox_cap_get_frames(d, 1, buf.data(), static_cast<uint32_t>(buf.size()), &fr) != 1) continue;
            if (fr.frame_info.frame_format != fmt || fr.frame_info.frame_size != now.size() ||
                memcmp(buf.data(), now.data(), now.size()) != 0)
                continue;
            s.info = fr.frame_info;
            s.raw.assign(buf.begin(), buf.begin() + fr.frame_info.frame_size);
            const int n = static_cast<int>(fr.frame_info.width * fr.frame_info.height);
            s.dist.resize(static_cast<size_t>(n));
            s.gray.resize(static_cast<size_t>(n));
            EXPECT_EQ(
                zelox_frame_get_dist_u16(d, s.dist.data(), n, s.raw.data(), static_cast<int>(s.raw.size()), &s.info),
                n);
            EXPECT_EQ(
                zelox_frame_get_gray_u16(d, s.gray.data(), n, s.raw.data(), static_cast<int>(s.raw.size()), &s.info),
                n);
            return s;
        }
        ADD_FAILURE() << "no frame of format " << fmt;
        return s;
    }
    void stop() {
        if (capturing) {
            EXPECT_TRUE(zelox_cap_stop(dev));
        }
        capturing = false;
    }

    // Writes a case for imx_check.py.
    void dump(const std::string &name, const Shot &s, std::vector<uint32_t> freqs, const Cal &cal) {
        const fs::path d = cases / name;
        fs::create_directories(d);
        spit(d / "frame.bin", s.raw);
        spit(d / "dist.bin", s.dist);
        spit(d / "gray.bin", s.gray);
        std::string f;
        for (size_t k = 0; k < freqs.size(); k++) f += (k ? "," : "") + std::to_string(freqs[k]);
        std::ofstream j(d / "case.json");
        j << "{\"name\": \"" << name << "\", \"w\": " << s.info.width << ", \"h\": " << s.info.height
          << ", \"m\": " << s.info.meta_size << ", \"fmt\": " << s.info.frame_format << ", \"freqs\": [" << f
          << "], \"grade\": \"" << cal.grade << "\", \"scale_um\": [" << cal.scale_um[0] << ", " << cal.scale_um[1]
          << "], \"offset_mm\": [" << cal.offset_mm[0] << ", " << cal.offset_mm[1]
          << "], \"T\": [0, 0], \"sfit\": [[0, 0, 0, 0], [0, 0, 0, 0]], \"binning\": " << cal.binning << "}\n";
        for (int k = 0; k < 2; k++)
            if (!cal.lut[k].empty()) spit(d / ("lut" + std::to_string(k) + ".bin"), cal.lut[k]);
        case_dirs.push_back(d.string());
    }
    // Runs the exact check over the cases dumped so far.
    void check_exact() {
        std::string out;
        const int code = simtest::run_check_script("imx_check.py", case_dirs, &out);
        if (code == 77) GTEST_SKIP() << "no NumPy";
        EXPECT_EQ(code, 0) << out;
        case_dirs.clear();
    }

    // Truth of the scene at a pixel, less the camera's offset pattern when
    // the calibration removes it.
    double truth(size_t i, bool pattern_removed) const {
        const zscene::Scene sc = persona->scene();
        const int x = static_cast<int>(i % W), y = static_cast<int>(i / W);
        return sc.px[i].mm - (pattern_removed ? zscene::offset_pattern_mm(x, y) : 0);
    }
    void expect_truth(const Shot &s, double tol, bool pattern_removed, double shift = 0) const {
        const zscene::Scene sc = persona->scene();
        int bad = 0;
        for (size_t i = 0; i < N; i += 7) {
            const int x = static_cast<int>(i % W), y = static_cast<int>(i / W);
            const double t = sc.px[i].mm - (pattern_removed ? zscene::offset_pattern_mm(x, y) : 0) + shift;
            if (std::fabs(s.dist[i] - t) > tol && bad++ < 5)
                ADD_FAILURE() << "pixel " << i << ": " << s.dist[i] << " for " << t;
        }
        EXPECT_EQ(bad, 0);
    }
    void use_case(int uid) {
        ASSERT_EQ(zelox_use_case_set_uid(dev, uid), 0);
        zelox_use_case_info_t cur;
        ASSERT_EQ(zelox_get_cur_use_case(dev, &cur), 0);
        EXPECT_EQ(cur.uid, uid);
    }
};

// Per-pixel tables that take away the offset pattern the camera adds.
void pattern_tables(std::vector<float> &gain, std::vector<float> &off, float extra = 0.0f, bool mirrored = false) {
    gain.assign(N, 1.0f);
    off.assign(N, 0.0f);
    for (uint32_t y = 0; y < H; y++)
        for (uint32_t x = 0; x < W; x++)
            off[y * W + x] = extra - static_cast<float>(zscene::offset_pattern_mm(mirrored ? W - 1 - x : x, y));
}

} // namespace

TEST_F(ImxSim, UseCasesOfAnUncalibratedCamera) {
    plug(options(k50, 16, zscene::flat_wall(1500)));
    open();
    zelox_use_case_info_t uc[3];
    ASSERT_EQ(zelox_use_case_list(dev, uc, 3), 3);
    for (const auto &u : uc) EXPECT_FALSE(u.is_calibrated);
    EXPECT_STREQ(uc[1].name, "Far : 120/40MHz");

    // Without calibration the camera's own frequency: 50 MHz.
    Shot s = grab(16);
    const std::vector<int32_t> &ph = persona->current().phase;
    for (size_t i = 0; i < N; i += 11) ASSERT_EQ(s.dist[i], zscene::phase_to_mm(ph[i], 2997)) << i;
    EXPECT_EQ(s.dist[N / 2], 1499);
    dump("wall50", s, {k50}, Cal{});
    // Near: 120 MHz, where the wall lies past one range.
    use_case(0);
    s = grab(16);
    // 1500 - 1249.14 = 250.86 mm: the decoder truncates the millimetres.
    const std::vector<int32_t> &ph120 = persona->current().phase;
    for (size_t i = 0; i < N; i += 11) ASSERT_EQ(s.dist[i], zscene::phase_to_mm(ph120[i], 1249)) << i;
    EXPECT_EQ(s.dist[N / 2], 250);
    expect_truth(s, 2, false, -zscene::range_mm(120e6));
    dump("wall120", s, {k120}, Cal{});
    // Far and super far: both frequencies, the wall where it is.
    for (int uid : {1, 2}) {
        use_case(uid);
        s = grab(17);
        expect_truth(s, 3, false);
        dump("wall_uc" + std::to_string(uid), s, {k120, uid == 1 ? 40000000u : 20000000u}, Cal{});
    }
    stop();
    check_exact();
}

TEST_F(ImxSim, DualFrequencyRampsInEveryGrade) {
    // Ramps across the whole range of the lower frequency; the camera adds
    // its offset pattern, which the per-pixel tables take away; the global
    // model moves everything by -20 mm.
    struct Grade {
        const char *name;
        bool file, pixel;
    } grades[] = {{"none", false, false}, {"sincor", true, false}, {"drnu", true, true}};
    struct UseCase {
        int uid;
        uint32_t f1;
        double far;
        double tol;
    } ucs[] = {{1, 40000000, 3500, 2.5}, {2, 20000000, 7200, 3.5}}; // within the range with the pattern
    plug(options(k120, 16, zscene::ramp(300, 3700)));
    for (const Grade &g : grades) {
        SCOPED_TRACE(g.name);
        fs::remove(persona->calib_path(prefix.string() + "/"));
        Cal cal;
        cal.grade = g.name;
        if (g.file) {
            std::vector<float> gain, off0, off1;
            pattern_tables(gain, off0);
            pattern_tables(gain, off1, 75.0f); // the fallback to f1 subtracts 75 mm
            zqfix::DrnuModel mdl;
            mdl.offset_mm = g.pixel ? 0 : -20;
            cal.offset_mm[0] = cal.offset_mm[1] = mdl.offset_mm;
            write_calib({table_block(k120, gain, off0, mdl), table_block(40000000, gain, off1, mdl),
                         table_block(20000000, gain, off1, mdl)});
            if (g.pixel) {
                cal.lut[0] = gain;
                cal.lut[0].insert(cal.lut[0].end(), off0.begin(), off0.end());
            }
            if (g.pixel) {
                cal.lut[1] = gain;
                cal.lut[1].insert(cal.lut[1].end(), off1.begin(), off1.end());
            }
        }
        open();
        if (g.file) {
            zelox_use_case_info_t uc[3];
            ASSERT_EQ(zelox_use_case_list(dev, uc, 3), 3);
            EXPECT_TRUE(uc[1].is_calibrated && uc[2].is_calibrated);
        }
        {
            // The single-frequency use case in the same grade.
            persona->set_scene(g.pixel ? zscene::with_offset_pattern(zscene::ramp(300, 1050))
                                       : zscene::ramp(300, 1050));
            use_case(0);
            if (g.file && !g.pixel) {
                ASSERT_EQ(zelox_filter_disable(dev, ZELOX_FILTER_ID_PIXEL_CALIB), 0);
            }
            const Shot s = grab(16);
            expect_truth(s, 2.5, g.pixel, g.file && !g.pixel ? -20.0 : 0.0);
            dump(std::string(g.name) + "_uc0", s, {k120}, cal);
        }
        for (const UseCase &u : ucs) {
            SCOPED_TRACE(u.uid);
            persona->set_scene(g.pixel ? zscene::with_offset_pattern(zscene::ramp(300, u.far))
                                       : zscene::ramp(300, u.far));
            use_case(u.uid);
            // A frequency change mounts the tables again, with the pixel
            // switch on: the global-model grade switches it off each time.
            if (g.file && !g.pixel) {
                ASSERT_EQ(zelox_filter_disable(dev, ZELOX_FILTER_ID_PIXEL_CALIB), 0);
            }
            const Shot s = grab(17);
            expect_truth(s, u.tol, g.pixel, g.file && !g.pixel ? -20.0 : 0.0);
            dump(std::string(g.name) + "_uc" + std::to_string(u.uid), s, {k120, u.f1}, cal);
        }
        stop();
        close();
    }
    check_exact();
}

// The filter switches of a calibrated camera at temperatures away from the
// calibration's. With the temperature correction switched off the decode is
// the model's at no correction exactly (and the truth), and it differs from
// the default decode, which corrects; the temperature monitor leaves the
// images as they were; the sync check drops a frame and sets the camera's
// sync delay; the lens switch turns the 2-D and 3-D lens correction on and
// off.
TEST_F(ImxSim, FilterSwitchesOfACalibratedCamera) {
    plug(options(k120, 16, zscene::with_offset_pattern(zscene::ramp(300, 1050))));
    std::vector<float> gain, off;
    pattern_tables(gain, off);
    write_calib({table_block(k120, gain, off)});
    open();
    use_case(0);
    persona->set_temps(kTcb + 60, kTib + 45);
    for (int i = 0; i < 8; i++) grab(16); // the temperature medians settle on the headers'
    const Shot base = grab(16);
    ASSERT_EQ(base.dist.size(), N);

    ASSERT_EQ(zelox_filter_disable(dev, ZELOX_FILTER_ID_TEMP_CALIB), 0);
    const Shot plain = grab(16);
    ASSERT_EQ(plain.dist.size(), N);
    expect_truth(plain, 2.5, true);
    Cal cal;
    cal.grade = "drnu";
    cal.lut[0] = gain;
    cal.lut[0].insert(cal.lut[0].end(), off.begin(), off.end());
    dump("temp_calib_off", plain, {k120}, cal);
    size_t moved = 0;
    for (size_t i = 0; i < N; i++) moved += base.dist[i] != plain.dist[i];
    EXPECT_GT(moved, N / 2);
    ASSERT_EQ(zelox_filter_enable(dev, ZELOX_FILTER_ID_TEMP_CALIB, nullptr, 0), 0);

    struct Case {
        const char *name;
        zelox_filter_id_e id;
        zelox_filter_args_u args;
    } same[] = {
        {"temperature correction on again", ZELOX_FILTER_ID_TEMP_CALIB, {}},
        {"temperature monitor", ZELOX_FILTER_ID_TEMP_MONITOR, {}},
    };
    for (const Case &c : same) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(zelox_filter_enable(dev, c.id, const_cast<zelox_filter_args_u *>(&c.args), 0), 0);
        const Shot s = grab(16);
        EXPECT_EQ(s.dist, base.dist);
        EXPECT_EQ(s.gray, base.gray);
        if (c.id != ZELOX_FILTER_ID_TEMP_CALIB) {
            ASSERT_EQ(zelox_filter_disable(dev, c.id), 0);
        }
    }

    {
        // The sync check looks for the pair sums of unsigned samples, which
        // the signed IMX samples never give: the first frame checked is
        // dropped and the camera told its sync delay; a frame checked in the
        // same second as that write is decoded as before.
        SCOPED_TRACE("sync check");
        zelox_filter_args_u a{.sync_delay = 3};
        ASSERT_EQ(zelox_filter_enable(dev, ZELOX_FILTER_ID_SYNC_DELAY, &a, 0), 0);
        std::vector<uint16_t> d(N, 0xBEEF);
        zelox_frame_info_t fi = base.info;
        const int len = static_cast<int>(base.raw.size());
        EXPECT_LE(zelox_frame_get_dist_u16(dev, d.data(), int(N), base.raw.data(), len, &fi), 0);
        EXPECT_EQ(d, std::vector<uint16_t>(N, 0xBEEF));
        const std::vector<uint8_t> sd = camdev->camera().param(PARAM_SYNC_DELAY);
        ASSERT_GE(sd.size(), 3u);
        EXPECT_EQ(std::vector<uint8_t>(sd.begin(), sd.begin() + 3), (std::vector<uint8_t>{0, 3, 0}));
        int r = 0;
        for (int k = 0; k < 100 && r != int(N); k++)
            r = zelox_frame_get_dist_u16(dev, d.data(), int(N), base.raw.data(), len, &fi);
        EXPECT_EQ(r, int(N));
        EXPECT_EQ(d, base.dist);
        ASSERT_EQ(zelox_filter_disable(dev, ZELOX_FILTER_ID_SYNC_DELAY), 0);
    }

    zelox_filter_args_u none{};
    ASSERT_EQ(zelox_filter_enable(dev, ZELOX_FILTER_ID_LEN_CALIB, &none, 0), 0);
    const zelox_lens_calib_cfg_t *lc = zelox_lens_calib_config_get(dev);
    ASSERT_NE(lc, nullptr);
    EXPECT_EQ(lc->en_2d_calib, 1);
    EXPECT_EQ(lc->en_3d_calib, 1);
    EXPECT_EQ(lc->en_dist_direct_z, 0);
    ASSERT_EQ(zelox_filter_disable(dev, ZELOX_FILTER_ID_LEN_CALIB), 0);
    lc = zelox_lens_calib_config_get(dev);
    ASSERT_NE(lc, nullptr);
    EXPECT_EQ(lc->en_2d_calib + lc->en_3d_calib + lc->en_dist_direct_z, 0);
    stop();
    close();
    check_exact();
}

TEST_F(ImxSim, HdrChoosesTheUnsaturatedExposure) {
    // Bright left half: the long exposure saturates (amplitude above
    // 800000) and the short one is used; dark right half: the long one.
    zscene::SceneSpec sc = zscene::flat_wall(1100);
    sc.amplitude = 950;
    sc = zscene::with_low_amplitude(sc, zscene::Region{0.5, 0.0, 1.0, 1.0}, 300);
    plug(options(k50, 16, sc));
    open();
    zelox_filter_args_u a;
    memset(&a, 0, sizeof a);
    a.intg.intg_3d = 400;
    a.intg.intg_3dhdr = 100;
    ASSERT_EQ(zelox_filter_enable(dev, ZELOX_FILTER_ID_HDR, &a, 0), 0);
    const Shot s = grab(15);
    const zscene::Generated g = persona->current();
    auto fsqrt = [](uint32_t v) {
        float f = static_cast<float>(v);
        int32_t b;
        memcpy(&b, &f, 4);
        b = ((b - (1 << 23)) >> 1) + (1 << 29);
        memcpy(&f, &b, 4);
        return static_cast<uint16_t>(static_cast<uint32_t>(f));
    };
    for (size_t i : {size_t(240 * W + 100), size_t(240 * W + 500)}) {
        const bool bright = i % W < W / 2;
        EXPECT_EQ(g.amp[i] > 800000u, bright) << i;
        EXPECT_EQ(s.gray[i], fsqrt(bright ? g.amp1[i] : g.amp[i])) << i;
    }
    expect_truth(s, 2, false);
    dump("hdr", s, {k50}, Cal{});
    stop();
    check_exact();
}

TEST_F(ImxSim, MirroredCameraUsesItsTableMirrored) {
    // A camera whose firmware mirrors the image against a file made for the
    // older firmware: the table is taken mirrored, single and dual.
    zsim::PersonaOptions po = options(k120, 16, zscene::with_offset_pattern(zscene::ramp(300, 1100)));
    po.model = ZQ_MODEL_ROW7;
    po.product = "IMX570-ZQS70-A";
    po.sw_ver = 220;
    plug(po);
    std::vector<float> gain, off, off1;
    pattern_tables(gain, off, 0.0f, true);
    pattern_tables(gain, off1, 75.0f, true);
    write_calib({table_block(k120, gain, off, {}, 219), table_block(40000000, gain, off1, {}, 219)}, 219);
    open();
    // Taken mirrored, the tables are those of a camera that does not mirror.
    Cal cal;
    cal.grade = "drnu";
    std::vector<float> plain, plain1;
    pattern_tables(gain, plain);
    pattern_tables(gain, plain1, 75.0f);
    cal.lut[0] = gain;
    cal.lut[0].insert(cal.lut[0].end(), plain.begin(), plain.end());
    cal.lut[1] = gain;
    cal.lut[1].insert(cal.lut[1].end(), plain1.begin(), plain1.end());
    Shot s = grab(16);
    expect_truth(s, 2.5, true);
    dump("mirrored120", s, {k120}, cal);
    use_case(1);
    persona->set_scene(zscene::with_offset_pattern(zscene::ramp(300, 3500)));
    s = grab(17);
    expect_truth(s, 2.5, true);
    dump("mirrored_uc1", s, {k120, 40000000}, cal);
    stop();
    check_exact();
}

// The lens of the calibration file: a type-4 block gives the driver its lens
// record (the intrinsics the application reads back, the per-pixel gradient
// table), whose gradient is taken mirrored on a camera that mirrors the
// file's images; a lens file of the camera wins over the block. Without
// either, the header's lens area (at 640 x 480) becomes the driver's lens.
TEST_F(ImxSim, LensOfTheCalibrationFile) {
    auto grad_at = [](uint32_t x, uint32_t y) { return 1.0f + static_cast<float>((x + 3 * y) % 97) / 1024.0f; };
    zqfix::Lens block;
    block.cx = 317.25f;
    block.cy = 243.5f;
    block.fx = 512.0f;
    block.fy = 515.5f;
    block.dcoef[0] = 0.125f;
    block.n_dcoef = 5;
    block.width = W;
    block.height = H;
    for (uint32_t y = 0; y < H; y++)
        for (uint32_t x = 0; x < W; x++) block.grad.push_back(grad_at(x, y));
    zqfix::Lens file_lens = block;
    file_lens.cx = 330.0f;
    file_lens.grad.assign(N, 2.0f);
    struct Case {
        const char *name;
        bool mirror_camera, lens_block, lens_file;
    } cases[] = {
        {"lens block", false, true, false},
        {"lens block, mirroring camera", true, true, false},
        {"lens file and lens block", false, true, true},
        {"header lens area", false, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        zsim::PersonaOptions po = options(k120, 16, zscene::flat_wall(1000));
        if (c.mirror_camera) {
            po.model = ZQ_MODEL_ROW7;
            po.product = "IMX570-ZQS70-A";
            po.sw_ver = 220;
        }
        plug(po);
        zqfix::Header fh;
        fh.sub_version = 219;
        fh.blk_ts = 100;
        fh.cx = 301.0;
        fh.cy = 222.0;
        fh.fx = 600.0;
        fh.fy = 601.0;
        fh.dcoef[0] = 0.25;
        fh.width = W;
        fh.height = H;
        std::vector<float> gain(N, 1.0f), off(N, 0.0f);
        std::vector<zqfix::Bytes> blocks = {table_block(k120, gain, off, {}, 219)};
        if (c.lens_block) blocks.push_back(zqfix::lens_record(block));
        ASSERT_TRUE(persona->write_calib_file(prefix.string() + "/", zqfix::param_file(fh, blocks)));
        if (c.lens_file) {
            open();
            char name[512];
            ASSERT_NE(zelox_lens_param_filename(dev, name, sizeof name, true, true), nullptr);
            close();
            ASSERT_TRUE(zqfix::write_file(name, zqfix::lens_record(file_lens)));
        }
        open();
        zelox_len_param_t lens{};
        ASSERT_TRUE(zelox_lens_param_get(dev, &lens, 0));
        const zqfix::Lens &want = c.lens_file ? file_lens : block;
        if (c.lens_block || c.lens_file) {
            EXPECT_EQ(lens.cx, want.cx);
            EXPECT_EQ(lens.cy, want.cy);
            EXPECT_EQ(lens.fx, want.fx);
            EXPECT_EQ(lens.fy, want.fy);
            EXPECT_EQ(lens.dcoef[0], want.dcoef[0]);
        } else {
            EXPECT_EQ(lens.cx, 301.0f);
            EXPECT_EQ(lens.cy, 222.0f);
            EXPECT_EQ(lens.fx, 600.0f);
            EXPECT_EQ(lens.fy, 601.0f);
            EXPECT_EQ(lens.dcoef[0], 0.25f);
        }
        zelox_drv_t *drv = static_cast<zelox_dev_priv_t *>(dev->handler)->drv;
        ASSERT_NE(drv, nullptr);
        ASSERT_NE(drv->ops->lens_data_get, nullptr);
        const zelox_param_len_bin_t *rec = drv->ops->lens_data_get(drv);
        if (!c.lens_block && !c.lens_file) {
            EXPECT_EQ(rec, nullptr);
        } else {
            ASSERT_NE(rec, nullptr);
            ASSERT_EQ(rec->n_grad, N);
            const uint8_t *data = reinterpret_cast<const uint8_t *>(rec) + 225;
            int bad = 0;
            for (uint32_t y = 0; y < H; y++)
                for (uint32_t x = 0; x < W; x++) {
                    float v;
                    memcpy(&v, data + 4 * (size_t(y) * W + x), 4);
                    const float g = c.lens_file ? 2.0f : grad_at(c.mirror_camera ? W - 1 - x : x, y);
                    if (v != g && bad++ < 5)
                        ADD_FAILURE() << "gradient at " << x << "," << y << ": " << v << " for " << g;
                }
            EXPECT_EQ(bad, 0);
        }
        close();
        fs::remove_all(prefix);
        fs::create_directories(prefix);
        bed.devices().back()->unplug();
    }
}

TEST_F(ImxSim, ReplayedRecordingDecodesAsLive) {
    plug(options(k120, 16, zscene::with_offset_pattern(zscene::ramp(300, 3500))));
    std::vector<float> gain, off0, off1;
    pattern_tables(gain, off0);
    pattern_tables(gain, off1, 75.0f);
    write_calib({table_block(k120, gain, off0), table_block(40000000, gain, off1)});
    open();
    use_case(1);
    const std::string rec = (dir / "imx.oni").string();
    std::vector<Shot> live;
    zelox_cap_cfg_t c;
    memset(&c, 0, sizeof c);
    c.cache_frames_cnt = 4;
    c.fname_replay = const_cast<char *>(rec.c_str());
    c.en_save_replay = 1;
    ASSERT_TRUE(zelox_cap_config_set(dev, &c));
    ASSERT_TRUE(zelox_cap_start(dev));
    capturing = true;
    for (int i = 0; i < 3; i++) live.push_back(grab(17));
    stop();
    close();
    for (const Shot &s : live) expect_truth(s, 2.5, true);

    fs::remove_all(prefix);
    fs::create_directories(prefix);
    zelox_dev_t *rep = zelox_dev_open_by_uri(rec.c_str());
    ASSERT_NE(rep, nullptr);
    zelox_param_item_t it;
    memset(&it, 0, sizeof it);
    it.param_id = PARAM_FRAME_RATE; // one frame a fetch
    ASSERT_TRUE(zelox_param_batch_set(rep, &it, 1));
    zelox_cap_cfg_t rc;
    memset(&rc, 0, sizeof rc);
    rc.cache_frames_cnt = 4;
    ASSERT_TRUE(zelox_cap_config_set(rep, &rc));
    ASSERT_TRUE(zelox_cap_start(rep));
    std::vector<uint8_t> buf(4u << 20);
    size_t matched = 0;
    for (int tries = 0; tries < 20 && matched < live.size(); tries++) {
        zelox_frame_t fr;
        memset(&fr, 0, sizeof fr);
        if (zelox_cap_get_frames(rep, 1, buf.data(), static_cast<uint32_t>(buf.size()), &fr) != 1) continue;
        std::vector<uint16_t> d(N);
        ASSERT_EQ(zelox_frame_get_dist_u16(rep, d.data(), N, buf.data(), static_cast<int>(fr.frame_info.frame_size),
                                           &fr.frame_info),
                  static_cast<int>(N));
        const std::vector<uint8_t> raw(buf.begin(), buf.begin() + fr.frame_info.frame_size);
        for (const Shot &s : live)
            if (s.raw == raw) {
                EXPECT_EQ(d, s.dist);
                matched++;
                break;
            }
    }
    EXPECT_EQ(matched, live.size());
    EXPECT_TRUE(zelox_cap_stop(rep));
    zelox_dev_close(rep);
}

TEST_F(ImxSim, BinnedFramesUseTheirTablesBinned) {
    // The camera bins 2 x 2 and 4 x 4, and its offset pattern is binned with
    // its pixels; the driver bins the full-size tables that take the pattern
    // away the same way, so the binned frames decode to the scene itself, in
    // single and dual frequency.
    const zscene::SceneSpec bare = zscene::ramp(300, 1100);
    plug(options(k120, 16, zscene::with_offset_pattern(bare)));
    std::vector<float> gain, off0, off1;
    pattern_tables(gain, off0);
    pattern_tables(gain, off1, 75.0f);
    write_calib({table_block(k120, gain, off0), table_block(40000000, gain, off1)});
    open();
    Cal cal;
    cal.grade = "drnu";
    cal.lut[0] = gain;
    cal.lut[0].insert(cal.lut[0].end(), off0.begin(), off0.end());
    cal.lut[1] = gain;
    cal.lut[1].insert(cal.lut[1].end(), off1.begin(), off1.end());
    auto set_binning = [&](uint8_t b) {
        zelox_param_item_t it;
        memset(&it, 0, sizeof it);
        it.param_id = PARAM_ROI;
        it.param_val.roi.erow = H - 1;
        it.param_val.roi.ecol = W - 1;
        it.param_val.roi.binning = b;
        ASSERT_TRUE(zelox_param_batch_set(dev, &it, 1));
    };
    auto check = [&](const Shot &s, int b, double tol) {
        const int w = static_cast<int>(W) >> b, h = static_cast<int>(H) >> b;
        ASSERT_EQ(s.info.width, static_cast<uint32_t>(w));
        ASSERT_EQ(s.info.height, static_cast<uint32_t>(h));
        const zscene::Scene truth = zscene::bin(zscene::render(bare, W, H), w, h);
        int bad = 0;
        for (size_t i = 0; i < truth.px.size(); i += 3)
            if (std::fabs(s.dist[i] - truth.px[i].mm) > tol && bad++ < 5)
                ADD_FAILURE() << "binning " << b << " pixel " << i << ": " << s.dist[i] << " for " << truth.px[i].mm;
        EXPECT_EQ(bad, 0);
    };
    for (uint8_t b : {1, 2}) {
        SCOPED_TRACE(static_cast<int>(b));
        cal.binning = b;
        use_case(0);
        set_binning(b);
        Shot s = grab(16);
        check(s, b, 2.5);
        dump("binned" + std::to_string(b), s, {k120}, cal);
        use_case(1);
        persona->set_scene(zscene::with_offset_pattern(zscene::ramp(300, 3500)));
        s = grab(17);
        {
            const zscene::SceneSpec far = zscene::ramp(300, 3500);
            const int w = static_cast<int>(W) >> b, h = static_cast<int>(H) >> b;
            const zscene::Scene truth = zscene::bin(zscene::render(far, W, H), w, h);
            int bad = 0;
            for (size_t i = 0; i < truth.px.size(); i += 3)
                if (std::fabs(s.dist[i] - truth.px[i].mm) > 3 && bad++ < 5)
                    ADD_FAILURE() << "dual, binning " << int(b) << " pixel " << i << ": " << s.dist[i];
            EXPECT_EQ(bad, 0);
        }
        dump("binned_uc1_" + std::to_string(b), s, {k120, 40000000}, cal);
        persona->set_scene(zscene::with_offset_pattern(bare));
    }
    stop();
    check_exact();
}

TEST_F(ImxSim, ThreadedUseCasesSwitchWhileFramesDecode) {
    // One application thread fetches and decodes frames while another
    // switches between the three use cases (frequencies, formats, remounts).
    plug(options(k120, 16, zscene::with_offset_pattern(zscene::ramp(300, 1100))));
    std::vector<float> gain, off0, off1;
    pattern_tables(gain, off0);
    pattern_tables(gain, off1, 75.0f);
    write_calib({table_block(k120, gain, off0), table_block(40000000, gain, off1), table_block(20000000, gain, off1)});
    open();
    zelox_cap_cfg_t c;
    memset(&c, 0, sizeof c);
    c.cache_frames_cnt = 4;
    ASSERT_TRUE(zelox_cap_config_set(dev, &c));
    ASSERT_TRUE(zelox_cap_start(dev));
    capturing = true;
    std::atomic<bool> done{false};
    std::atomic<int> decoded{0};
    std::thread getter([&] {
        std::vector<uint8_t> buf(4u << 20);
        std::vector<uint16_t> d(N), g(N);
        while (!done) {
            zelox_frame_t fr;
            memset(&fr, 0, sizeof fr);
            if (zelox_cap_get_frames(dev, 1, buf.data(), static_cast<uint32_t>(buf.size()), &fr) != 1) continue;
            const int n = static_cast<int>(fr.frame_info.width * fr.frame_info.height);
            ASSERT_EQ(n, static_cast<int>(N));
            // A frame the camera sent for the settings before a switch may
            // not suit the driver's frequencies any more: it decodes, or is
            // refused, never more than its pixels.
            const int r = zelox_frame_get_dist_u16(dev, d.data(), n, buf.data(),
                                                   static_cast<int>(fr.frame_info.frame_size), &fr.frame_info);
            EXPECT_TRUE(r == n || r <= 0) << r;
            const int q = zelox_frame_get_gray_u16(dev, g.data(), n, buf.data(),
                                                   static_cast<int>(fr.frame_info.frame_size), &fr.frame_info);
            EXPECT_TRUE(q == n || q <= 0) << q;
            decoded++;
        }
    });
    // After every switch frames come and decode, however long the camera
    // takes to make them (the bound only catches a hang).
    for (int uid : {1, 2, 0, 2}) {
        use_case(uid);
        const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        const int seen = decoded;
        while (decoded < seen + 2 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_GE(decoded.load(), seen + 2) << "use case " << uid;
    }
    done = true;
    getter.join();
    // Once the switching is over, the camera's frames decode to the truth.
    use_case(1);
    persona->set_scene(zscene::with_offset_pattern(zscene::ramp(300, 3500)));
    expect_truth(grab(17), 2.5, true);
}

TEST_F(ImxSim, ThreadedCloseWhileAFrameDecodes) {
    // The application decodes on one thread and closes the camera on
    // another: decodes before the close give the whole image, calls after
    // it are refused, and the driver is released once no decode runs.
    plug(options(k120, 16, zscene::with_offset_pattern(zscene::ramp(300, 3500))));
    std::vector<float> gain, off0, off1;
    pattern_tables(gain, off0);
    pattern_tables(gain, off1, 75.0f);
    write_calib({table_block(k120, gain, off0), table_block(40000000, gain, off1)});
    zelox_dev_t list[2];
    ASSERT_EQ(zelox_dev_list(list, 2), 1);
    ASSERT_EQ(zelox_dev_open(&list[0]), &list[0]);
    dev = &list[0];
    use_case(1);
    zelox_filter_args_u a;
    memset(&a, 0, sizeof a);
    a.depth_filter_mode = 1; // the whole filter chain runs in every decode
    ASSERT_EQ(zelox_filter_enable(dev, ZELOX_FILTER_ID_DEPTH_FILTER, &a, 0), 0);
    const Shot s = grab(17);
    stop();
    ASSERT_EQ(s.dist.size(), N);
    std::atomic<int> whole{0};
    std::atomic<bool> closed{false};
    std::thread t([&] {
        std::vector<uint16_t> d(N);
        for (int i = 0; i < 400; i++) {
            const bool after = closed;
            const int r = zelox_frame_get_dist_u16(&list[0], d.data(), static_cast<int>(N), s.raw.data(),
                                                   static_cast<int>(s.raw.size()), &s.info);
            if (r == static_cast<int>(N)) {
                EXPECT_FALSE(after);
                whole++;
            } else {
                EXPECT_LE(r, 0);
            }
        }
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (whole < 2 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    EXPECT_GE(whole.load(), 2);
    zelox_dev_close(&list[0]);
    closed = true;
    dev = nullptr;
    t.join();
    EXPECT_EQ(list[0].handler, nullptr);
}
