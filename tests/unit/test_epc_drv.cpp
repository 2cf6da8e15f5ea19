// The EPC driver over the fake transport: calibration loading at open and
// the frequency choice, decoding through the public frame getters, the
// filter switches and the update hooks.
#include "epc_dist_avx512.h"
#include "epc_test_util.h"
#include "fill_ref.h"
#include "zq_algo_internal.h"
#include "zscene.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

using namespace epct;

namespace {

constexpr uint32_t kW = 320, kH = 240;
const uint16_t kWall1500[4] = {2775, 2732, 1321, 1364}; // 1500 mm at 12 MHz
const uint16_t kWall1463[4] = {2789, 2719, 1307, 1377}; // 1463 mm at 12 MHz

class EpcDrv : public EpcFixture {};

} // namespace

// What the driver settles on at open, by the state of the local file, the
// camera's copy and the camera's frequency.
TEST_F(EpcDrv, CalibrationAndFrequencyAtOpen) {
    struct Case {
        const char *name;
        bool file;
        uint32_t file_blk_ts; // time stamp a package of the file carries
        uint32_t cam_ts;      // the camera's calibration time stamp
        uint32_t cam_freq;
        bool pull_ok; // the pull writes a fresh file
        int pulls;
        bool mounted;
        uint32_t freq;
        std::vector<uint32_t> writes; // PARAM_MOD_FREQ sent to the camera
    } cases[] = {
        {"fresh file, calibrated frequency", true, 100, 100, 12000000u, false, 0, true, 12000000u, {}},
        {"fresh file, other frequency", true, 100, 100, 15000000u, false, 0, true, 12000000u, {12000000u}},
        {"fresh file, camera without a frequency", true, 100, 100, 0, false, 0, true, 12000000u, {12000000u}},
        {"camera newer, pull fails", true, 100, 200, 15000000u, false, 1, false, 15000000u, {}},
        {"camera newer, pull succeeds", true, 100, 200, 12000000u, true, 1, true, 12000000u, {}},
        {"no file, frequency readable", false, 0, 100, 20000000u, false, 1, false, 20000000u, {}},
        {"no file, frequency 0", false, 0, 100, 0, false, 1, false, 12000000u, {12000000u}},
        {"no file, frequency out of range", false, 0, 100, 1000u, false, 1, false, 12000000u, {12000000u}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fake::cam().param_sets.clear();
        std::remove(param_path().c_str());
        if (c.file) write_calib({drnu3(file_header(), 12000000u, kW, kH, 0)}, c.file_blk_ts);
        set_cinfo(1, c.cam_ts);
        set_cam_u32(PARAM_MOD_FREQ, c.cam_freq);
        pulls = 0;
        pull_action = [&] {
            if (!c.pull_ok) return false;
            write_calib({drnu3(file_header(), 12000000u, kW, kH, 0)}, c.cam_ts);
            return true;
        };
        open();
        EXPECT_EQ(pulls, c.pulls);
        EXPECT_EQ(st()->mounted.load(), c.mounted ? 1 : 0);
        EXPECT_EQ(st()->mod_freq, c.freq);
        EXPECT_EQ(st()->dmax_mm, zq::epc::dmax_of(c.freq));
        EXPECT_EQ(sets_of(PARAM_MOD_FREQ), c.writes);
        zelox_dev_close(&dev);
        opened = false;
    }
}

// A file whose own time stamp is older than the camera's but whose package
// time stamp is current: up to date, no pull at open.
TEST_F(EpcDrv, FreshnessComparesThePackageTimeStamp) {
    write_calib({drnu3(file_header(), 12000000u, kW, kH, 0)}, /*blk_ts=*/500, /*ts=*/3);
    set_cinfo(1, 500);
    open();
    EXPECT_EQ(pulls, 0);
    EXPECT_EQ(st()->mounted.load(), 1);
    zelox_dev_info_t info;
    ASSERT_NE(zelox_dev_get_info(&dev, &info), nullptr);
    ASSERT_EQ(info.calib.n_freq, 1u);
    EXPECT_EQ(info.calib.freq_list[0], 12000000u);
}

// The wall at 1500 mm: uncalibrated, and through a calibration offset of
// +37 mm from samples that measure 1463 mm; gray from the same frame.
TEST_F(EpcDrv, WallThroughTheGetters) {
    {
        SCOPED_TRACE("uncalibrated");
        open();
        EXPECT_EQ(st()->mounted.load(), 0);
        auto fr = flat4(kW, kH, kWall1500);
        std::vector<uint16_t> d, g;
        ASSERT_EQ(dist(d, fr, info4(kW, kH)), static_cast<int>(kW * kH));
        for (uint16_t v : d) ASSERT_EQ(v, 1500);
        ASSERT_EQ(gray(g, fr, info4(kW, kH)), static_cast<int>(kW * kH));
        for (uint16_t v : g) ASSERT_EQ(v, 998);
        std::vector<float> df(kW * kH);
        auto fi = info4(kW, kH);
        ASSERT_EQ(zelox_frame_get_dist_f32(&dev, df.data(), static_cast<int>(df.size()), bytes(fr), nbytes(fr), &fi),
                  static_cast<int>(kW * kH));
        EXPECT_FLOAT_EQ(df[100], 1.5f);
        zelox_dev_close(&dev);
        opened = false;
    }
    {
        SCOPED_TRACE("calibrated +37 mm");
        // The global model and the per-pixel table both say +37 mm.
        write_calib({drnu3(file_header(), 12000000u, kW, kH, 37, 1.0f, 37.0f), temp_zero(12000000u)});
        open();
        ASSERT_EQ(st()->mounted.load(), 1);
        auto fr = flat4(kW, kH, kWall1463);
        std::vector<uint16_t> d, r;
        ASSERT_EQ(dist(d, fr, info4(kW, kH)), static_cast<int>(kW * kH));
        for (uint16_t v : d) ASSERT_EQ(v, 1500);
        EXPECT_EQ(enable(ZELOX_FILTER_ID_PIXEL_CALIB), 0);
        ASSERT_EQ(dist(d, fr, info4(kW, kH, 2)), static_cast<int>(kW * kH));
        for (uint16_t v : d) ASSERT_EQ(v, 1500);
        // The raw distance ignores the calibration.
        ASSERT_EQ(raw(r, fr, info4(kW, kH, 3)), static_cast<int>(kW * kH));
        for (uint16_t v : r) ASSERT_EQ(v, 1463);
    }
}

// A scene that changes from row to row and column to column: the rows come
// back in natural order and every pixel at its own distance.
TEST_F(EpcDrv, RowOrderAndPixelsOfAStructuredScene) {
    open();
    auto truth = [](uint32_t r, uint32_t c) { return 600.0 + 20.0 * r + 7.0 * c; };
    auto fr = frame4(kW, kH, [&](uint32_t r, uint32_t c, uint16_t s[4]) { dcs4(truth(r, c), 1200, kDmax12, s); });
    ASSERT_EQ(enable(ZELOX_FILTER_ID_AMP, zelox_filter_args_u{.min_amp = 30}), 0);
    std::vector<uint16_t> d, r;
    ASSERT_EQ(raw(r, fr, info4(kW, kH)), static_cast<int>(kW * kH));
    ASSERT_EQ(dist(d, fr, info4(kW, kH, 2)), static_cast<int>(kW * kH));
    for (uint32_t y = 0; y < kH; y++)
        for (uint32_t x = 0; x < kW; x++) {
            ASSERT_NEAR(r[y * kW + x], truth(y, x), 3.0) << y << "," << x;
            ASSERT_NEAR(d[y * kW + x], truth(y, x), 3.0) << y << "," << x;
        }
}

// Invalid pixels (amplitude 0) are 0 in the distance image even where the
// hole filling would have given them a neighbour's value; pixels below the
// minimum amplitude too.
TEST_F(EpcDrv, InvalidAndWeakPixelsAreZero) {
    open();
    auto fr = frame4(kW, kH, [](uint32_t r, uint32_t c, uint16_t s[4]) {
        if (r == 100 && c == 100) {
            const uint16_t sat[4] = {4095, 2000, 2000, 2000};
            memcpy(s, sat, 8);
        } else if (r == 50 && c == 60) {
            dcs4(1500, 10, kDmax12, s); // amplitude about 100 < 30^2
        } else {
            memcpy(s, kWall1500, 8);
        }
    });
    std::vector<uint16_t> d;
    ASSERT_EQ(dist(d, fr, info4(kW, kH)), static_cast<int>(kW * kH));
    EXPECT_EQ(d[100 * kW + 100], 0);
    EXPECT_EQ(d[50 * kW + 60], 1500) << "the hole filling refills a pixel the amplitude filter dropped";
    EXPECT_EQ(d[100 * kW + 101], 1500);
    ASSERT_EQ(disable(ZELOX_FILTER_ID_AMP), 0);
    ASSERT_EQ(dist(d, fr, info4(kW, kH, 2)), static_cast<int>(kW * kH));
    EXPECT_EQ(d[100 * kW + 100], 0);
}

// The hysteresis of the minimum-amplitude filter: a pixel in the band keeps
// the decision of the frame before; the first frame after an enable starts
// from "drop".
TEST_F(EpcDrv, MinimumAmplitudeHysteresis) {
    const uint32_t w = 8, h = 8; // small frames; hole filling sees 0 everywhere
    open();
    // A = 30, H = 10: keep from 900, drop below 800; 800..899 is the band.
    auto frame_amp = [&](double a) {
        return frame4(w, h, [a](uint32_t, uint32_t, uint16_t s[4]) { dcs4(3000, a, kDmax12, s); });
    };
    auto first = [&](const std::vector<uint16_t> &fr, uint16_t idx) {
        std::vector<uint16_t> d;
        EXPECT_EQ(dist(d, fr, info4(w, h, idx)), static_cast<int>(w * h));
        return d[0];
    };
    const auto keep = frame_amp(40), band = frame_amp(29.1), drop = frame_amp(25);
    EXPECT_EQ(first(band, 1), 0) << "the band after an enable: dropped";
    EXPECT_NE(first(keep, 2), 0);
    EXPECT_NE(first(band, 3), 0) << "kept: the decision before";
    EXPECT_EQ(first(drop, 4), 0);
    EXPECT_EQ(first(band, 5), 0);
    ASSERT_EQ(disable(ZELOX_FILTER_ID_AMP), 0);
    EXPECT_NE(first(band, 6), 0);
    ASSERT_EQ(enable(ZELOX_FILTER_ID_AMP, zelox_filter_args_u{.min_amp = 30}), 0);
    EXPECT_EQ(first(band, 7), 0) << "a new enable starts from an empty mask";
}

// Gray: from the amplitude cache right after the distance of the same
// frame, from the planes for any other frame; a refused frame leaves no
// amplitudes behind; the cache works after a size change.
TEST_F(EpcDrv, GrayCache) {
    open();
    zqtest::LogCapture log("epcgray");
    auto fr = flat4(kW, kH, kWall1500);
    std::vector<uint16_t> d, g;
    ASSERT_EQ(dist(d, fr, info4(kW, kH, 1)), static_cast<int>(kW * kH));
    ASSERT_EQ(gray(g, fr, info4(kW, kH, 1)), static_cast<int>(kW * kH));
    EXPECT_EQ(log.count("TRC", "use confid hash to calc gray ...\n"), 1);
    EXPECT_EQ(g[7], 998);
    ASSERT_EQ(gray(g, fr, info4(kW, kH, 2)), static_cast<int>(kW * kH));
    EXPECT_EQ(log.count("TRC", "use confid hash to calc gray ...\n"), 1) << "another frame: from the planes";
    EXPECT_EQ(g[7], 998);
    // A frame the worker refuses (two planes where four are needed) leaves
    // no amplitudes behind: the gray of the frame decoded before comes from
    // its planes again.
    auto fi = info4(kW, kH, 3);
    fi.frame_size = kW * kH * 4;
    std::vector<uint16_t> half(fr.begin(), fr.begin() + 2 * kW * kH);
    ASSERT_EQ(dist(d, fr, info4(kW, kH, 1)), static_cast<int>(kW * kH));
    EXPECT_EQ(dist(d, half, fi), 0);
    EXPECT_EQ(d[0], 0xBEEF) << "nothing written";
    EXPECT_EQ(gray(g, half, fi), 0);
    ASSERT_EQ(gray(g, fr, info4(kW, kH, 1)), static_cast<int>(kW * kH));
    EXPECT_EQ(log.count("TRC", "use confid hash to calc gray ...\n"), 1);
    EXPECT_EQ(g[7], 998);
    // Smaller frames after larger ones still use the cache.
    const uint32_t w = 160, h = 120;
    auto small = flat4(w, h, kWall1500);
    ASSERT_EQ(dist(d, small, info4(w, h, 4)), static_cast<int>(w * h));
    ASSERT_EQ(gray(g, small, info4(w, h, 4)), static_cast<int>(w * h));
    EXPECT_EQ(log.count("TRC", "use confid hash to calc gray ...\n"), 2);
}

TEST_F(EpcDrv, FramesTheDecodeRefuses) {
    open();
    zqtest::LogCapture log("epcfmt");
    auto fr = flat4(kW, kH, kWall1500);
    std::vector<uint16_t> d;
    struct Case {
        uint16_t fmt;
        int kind;
    } cases[] = {{0, 1}, {8, 1}, {171, 1}, {3, 1}, {2, 3}, {2, -1}};
    for (const Case &c : cases) {
        auto fi = info4(kW, kH, 1, c.fmt);
        zelox_drv_t *dr = drv();
        d.assign(kW * kH, 7);
        EXPECT_EQ(dr->ops->frame_decode(dr, d.data(), kW * kH * 2, c.kind, fr.data(), nbytes(fr), &fi), -1)
            << c.fmt << " " << c.kind;
        EXPECT_EQ(d[0], 7);
    }
    EXPECT_TRUE(log.has("[epc_frame_decode]Calibration data frame,size:614400\n"));
}

// Automatic integration time: one step per frame however many images are
// asked of it, steps by the saturation per mille, kept within 50..1500 us.
TEST_F(EpcDrv, AutomaticIntegrationTime) {
    open();
    set_cam_u32(PARAM_INTG_TIME, 400);
    ASSERT_EQ(enable(ZELOX_FILTER_ID_AUTO_INTG, zelox_filter_args_u{.sat_ratio = 50}), 0);
    const uint32_t w = 16, h = 8;
    const uint16_t sat[4] = {4095, 4095, 4095, 4095};
    auto fr = flat4(w, h, sat);
    std::vector<uint16_t> d, g;
    for (int f = 1; f <= 3; f++) {
        clock_ms += 40;
        dist(d, fr, info4(w, h, static_cast<uint16_t>(f)));
        gray(g, fr, info4(w, h, static_cast<uint16_t>(f)));
        raw(d, fr, info4(w, h, static_cast<uint16_t>(f)));
    }
    // Every sample saturated: 1000 per mille, -1000 us a step, down to 50.
    EXPECT_EQ(sets_of(PARAM_INTG_TIME), (std::vector<uint32_t>{50}));
    EXPECT_EQ(st()->intg_us.load(), 50u);
    // A dark frame climbs by 50 a frame.
    const uint16_t dark[4] = {2050, 2050, 2050, 2050};
    auto dk = flat4(w, h, dark);
    for (int f = 10; f < 13; f++) {
        clock_ms += 40;
        dist(d, dk, info4(w, h, static_cast<uint16_t>(f)));
        dist(d, dk, info4(w, h, static_cast<uint16_t>(f)));
    }
    EXPECT_EQ(sets_of(PARAM_INTG_TIME), (std::vector<uint32_t>{50, 100, 150, 200}));
    // Within a millisecond of the last step nothing happens.
    dist(d, dk, info4(w, h, 20));
    EXPECT_EQ(sets_of(PARAM_INTG_TIME).size(), 4u);
}

// The sync check: a frame that fails it is dropped and the camera is told
// a new delay, at most once per whole second of the clock; within that
// second frames decode.
TEST_F(EpcDrv, SyncCheck) {
    open();
    ASSERT_EQ(enable(ZELOX_FILTER_ID_SYNC_DELAY, zelox_filter_args_u{.sync_delay = 0}), 0);
    const uint32_t w = 16, h = 8;
    auto good = flat4(w, h, std::array<uint16_t, 4>{2000, 2000, 2100, 2100}.data()); // sums 4100
    auto wall = flat4(w, h, kWall1500); // 2775 + 1321 and 2732 + 1364: both 4096, in sync
    auto off = flat4(w, h, std::array<uint16_t, 4>{3000, 3000, 2000, 2000}.data()); // sums 5000
    std::vector<uint16_t> d;
    EXPECT_EQ(dist(d, good, info4(w, h, 1)), static_cast<int>(w * h));
    EXPECT_EQ(dist(d, wall, info4(w, h, 2)), static_cast<int>(w * h));
    EXPECT_EQ(dist(d, off, info4(w, h, 3)), 0) << "out of sync: dropped";
    ASSERT_EQ(sets_of(PARAM_SYNC_DELAY).size(), 1u);
    EXPECT_EQ(sets_of(PARAM_SYNC_DELAY)[0] & 0xFFFFFFu, 1u) << "random delay when no delay is given";
    clock_ms += 300;
    EXPECT_EQ(dist(d, off, info4(w, h, 4)), static_cast<int>(w * h)) << "same second: decoded";
    clock_ms += 1000;
    EXPECT_EQ(dist(d, off, info4(w, h, 5)), 0);
    EXPECT_EQ(sets_of(PARAM_SYNC_DELAY).size(), 2u);
    // Frames without four planes are not checked.
    auto fi = info4(w, h, 6, 4);
    fi.frame_size = w * h * 2;
    clock_ms += 1000;
    std::vector<uint16_t> one(off.begin(), off.begin() + w * h);
    EXPECT_EQ(dist(d, one, fi), static_cast<int>(w * h));
}

// HDR: the two exposures in alternate row pairs merge by amplitude, unless
// the HDR argument says the camera merged already.
TEST_F(EpcDrv, HdrMerge) {
    open();
    const uint32_t w = 4, h = 8;
    // Sensor rows 0, 1 (weak, 2500 mm) and 2, 3 (strong, 1000 mm) of each group.
    std::vector<uint16_t> fr(4 * w * h);
    for (uint32_t sr = 0; sr < h; sr++)
        for (uint32_t c = 0; c < w; c++) {
            uint16_t s[4];
            dcs4((sr % 4) < 2 ? 2500 : 1000, (sr % 4) < 2 ? 400 : 900, kDmax12, s);
            for (int k = 0; k < 4; k++) fr[k * w * h + sr * w + c] = s[k];
        }
    std::vector<uint16_t> d;
    ASSERT_EQ(raw(d, fr, info4(w, h, 1)), static_cast<int>(w * h));
    int weak = 0;
    for (uint16_t v : d) weak += std::abs(v - 2500) < 8;
    EXPECT_EQ(weak, static_cast<int>(w * h / 2));
    ASSERT_EQ(enable(ZELOX_FILTER_ID_HDR, zelox_filter_args_u{.intg = {300, 80}}), 0);
    EXPECT_EQ(st()->f_en_hdr.load(), 1);
    ASSERT_EQ(dist(d, fr, info4(w, h, 2)), static_cast<int>(w * h));
    for (uint16_t v : d) EXPECT_NEAR(v, 1000, 4);
    ASSERT_EQ(enable(ZELOX_FILTER_ID_HDR, zelox_filter_args_u{.intg = {0x5AA5, 80}}), 0);
    ASSERT_EQ(dist(d, fr, info4(w, h, 3)), static_cast<int>(w * h));
    weak = 0;
    for (uint16_t v : d) weak += std::abs(v - 2500) < 8;
    EXPECT_EQ(weak, static_cast<int>(w * h / 2)) << "0x5AA5: no host merge";
    ASSERT_EQ(disable(ZELOX_FILTER_ID_HDR), 0);
    EXPECT_EQ(st()->f_en_hdr.load(), 0);
    fake::cam().fail_param_set = true;
    EXPECT_EQ(enable(ZELOX_FILTER_ID_HDR, zelox_filter_args_u{.intg = {300, 80}}), -1);
    EXPECT_EQ(st()->f_en_hdr.load(), 0);
    fake::cam().fail_param_set = false;
}

TEST_F(EpcDrv, FilterSwitches) {
    write_calib({drnu3(file_header(), 12000000u, kW, kH, 0)});
    open();
    // Ids without a meaning for this driver.
    EXPECT_EQ(enable(ZELOX_FILTER_ID_RESERVED), -1);
    EXPECT_EQ(enable(static_cast<zelox_filter_id_e>(15)), -1);
    EXPECT_EQ(disable(static_cast<zelox_filter_id_e>(15)), -1);
    // Sport mode: the format written and the flags after the format hook.
    struct Sport {
        uint8_t mode;
        int result;
        uint32_t format;
        uint8_t f_sport, sport;
    } sports[] = {{0, 0, 1, 1, 0}, {1, 0, 4, 1, 1}, {2, 0, 2, 1, 2}, {3, -1, 0, 0, 0}};
    for (const Sport &sp : sports) {
        SCOPED_TRACE(int(sp.mode));
        ASSERT_EQ(disable(ZELOX_FILTER_ID_SPORT_MODE), 0);
        fake::cam().param_sets.clear();
        EXPECT_EQ(enable(ZELOX_FILTER_ID_SPORT_MODE, zelox_filter_args_u{.sport_mode = sp.mode}), sp.result);
        if (sp.result == 0) {
            EXPECT_EQ(sets_of(PARAM_FRAME_FORMAT), (std::vector<uint32_t>{sp.format}));
        }
        EXPECT_EQ(st()->f_sport_mode.load(), sp.f_sport);
        EXPECT_EQ(st()->sport_mode.load(), sp.sport);
    }
    ASSERT_EQ(disable(ZELOX_FILTER_ID_SPORT_MODE), 0);
    // Pixel calibration in sport mode 1 is refused but stays switched on.
    ASSERT_EQ(enable(ZELOX_FILTER_ID_SPORT_MODE, zelox_filter_args_u{.sport_mode = 1}), 0);
    EXPECT_EQ(enable(ZELOX_FILTER_ID_PIXEL_CALIB), -1);
    EXPECT_EQ(st()->f_en_pixel_calib.load(), 1);
    ASSERT_EQ(disable(ZELOX_FILTER_ID_SPORT_MODE), 0);
    EXPECT_EQ(enable(ZELOX_FILTER_ID_PIXEL_CALIB), 0);
    // System calibration: taken only when the camera says it is valid.
    EXPECT_EQ(enable(ZELOX_FILTER_ID_SYS_CALIB), -1);
    zelox_param_val_u_sys_calib_coeff sc{};
    sc.coeff = 1.25f;
    sc.offset = 3.0f;
    sc.valid = 1;
    std::vector<uint8_t> b(18, 0);
    memcpy(b.data(), &sc, sizeof(sc));
    fake::cam().values[PARAM_SYS_CALIB_COEFF] = b;
    EXPECT_EQ(enable(ZELOX_FILTER_ID_SYS_CALIB), 0);
    EXPECT_EQ(st()->sys_calib_coeff.load(), 1.25f);
    // Fly-noise threshold capped at 31; ambient divisor never 0.
    EXPECT_EQ(enable(ZELOX_FILTER_ID_FLYNOISE, zelox_filter_args_u{.fly_noise_threshold = 200}), 0);
    EXPECT_EQ(st()->f_param_flyfilter_th.load(), 31u);
    EXPECT_EQ(enable(ZELOX_FILTER_ID_AMBIENT_LIGHT_CALIB, zelox_filter_args_u{.k_ambient_light = 0}), 0);
    EXPECT_EQ(st()->f_param_ambient_k.load(), 1);
    // Offset: added to every distance while switched on.
    auto fr = flat4(kW, kH, kWall1500);
    std::vector<uint16_t> d;
    ASSERT_EQ(disable(ZELOX_FILTER_ID_SYS_CALIB), 0);
    ASSERT_EQ(disable(ZELOX_FILTER_ID_PIXEL_CALIB), 0);
    EXPECT_EQ(enable(ZELOX_FILTER_ID_OFFSET, zelox_filter_args_u{.raw = 25}), 0);
    ASSERT_EQ(dist(d, fr, info4(kW, kH, 1)), static_cast<int>(kW * kH));
    EXPECT_NEAR(d[10], 1525, 1);
    EXPECT_EQ(disable(ZELOX_FILTER_ID_OFFSET), 0);
    ASSERT_EQ(dist(d, fr, info4(kW, kH, 2)), static_cast<int>(kW * kH));
    EXPECT_NEAR(d[10], 1500, 1);
    // Lens calibration switches of the device.
    EXPECT_EQ(enable(ZELOX_FILTER_ID_LEN_CALIB), 0);
    EXPECT_EQ(zelox_lens_calib_config_get(&dev)->en_3d_calib, 1);
    EXPECT_EQ(disable(ZELOX_FILTER_ID_LEN_CALIB), 0);
    EXPECT_EQ(zelox_lens_calib_config_get(&dev)->en_2d_calib, 0);
}

// The depth filter and the fly-pixel stage through the chain, against the
// filters run on their own.
TEST_F(EpcDrv, FilterChainStages) {
    open();
    auto truth = [](uint32_t r, uint32_t c) { return 900.0 + 3.0 * r + ((c / 40) % 2 ? 800.0 : 0.0); };
    auto fr = frame4(kW, kH, [&](uint32_t r, uint32_t c, uint16_t s[4]) { dcs4(truth(r, c), 1000, kDmax12, s); });
    std::vector<uint16_t> raw_d, plain, filtered;
    ASSERT_EQ(raw(raw_d, fr, info4(kW, kH, 1)), static_cast<int>(kW * kH));
    ASSERT_EQ(dist(plain, fr, info4(kW, kH, 2)), static_cast<int>(kW * kH));
    // Default chain on a clean scene: hole filling changes nothing.
    EXPECT_EQ(plain, raw_d);
    ASSERT_EQ(enable(ZELOX_FILTER_ID_DEPTH_FILTER,
                     zelox_filter_args_u{.depth_filter_mode = 240, .depth_filter_strength = 30}),
              0);
    ASSERT_EQ(dist(filtered, fr, info4(kW, kH, 3)), static_cast<int>(kW * kH));
    // The same bilateral filter run by hand on the raw distance.
    zq_bpf2d_iir_t b{};
    ASSERT_EQ(zq_bpf2d_iir_init(&b, kW, kH, 0.03f, 0.05f, 0, 4096), 1);
    std::vector<uint16_t> want(kW * kH), holes(kW * kH);
    ASSERT_GE(zq_bpf2d_iir(&b, want.data(), raw_d.data(), kW, kH), 0);
    zq_bpf2d_iir_uninit(&b);
    ASSERT_EQ(zq_fhole_u16_k3(holes.data(), want.data(), kW, kH, 0), 0);
    EXPECT_EQ(filtered, holes);
    ASSERT_EQ(disable(ZELOX_FILTER_ID_DEPTH_FILTER), 0);
    ASSERT_EQ(enable(ZELOX_FILTER_ID_FLYNOISE, zelox_filter_args_u{.fly_noise_threshold = 31}), 0);
    ASSERT_EQ(dist(filtered, fr, info4(kW, kH, 4)), static_cast<int>(kW * kH));
    std::vector<uint16_t> fly(kW * kH);
    ASSERT_EQ(zq_flypix_u16_k3(fly.data(), raw_d.data(), kW, kH, 1), 0);
    ASSERT_EQ(zq_fhole_u16_k3(holes.data(), fly.data(), kW, kH, 0), 0);
    EXPECT_EQ(filtered, holes);
}

namespace {

constexpr uint32_t k3MHz = 3000000u;

// The layouts of the EPC frames: frame format, and sport mode 2 (format 2
// decoded from two of its planes).
struct Layout {
    const char *name;
    uint16_t fmt;
    bool sport;
};
constexpr Layout kLayouts[] = {{"four planes", 2, false},
                               {"two of four planes", 2, true},
                               {"row pairs, two planes", 1, false},
                               {"row pairs, one plane", 4, false}};

// Code paths of the distance workers: the scalar reference, the AVX2 forms
// alone, the run-time choice.
struct WorkerPath {
    const char *name;
    zq::epc::Path path;
    bool avx512;
};
constexpr WorkerPath kWorkerPaths[] = {{"scalar", zq::epc::Path::Scalar, false},
                                       {"AVX2", zq::epc::Path::Auto, false},
                                       {"run-time", zq::epc::Path::Auto, true}};

struct PathScope {
    explicit PathScope(const WorkerPath &p) {
        zq::epc::set_path(p.path);
        zq::epc::simd::allow_avx512(p.avx512);
    }
    ~PathScope() {
        zq::epc::set_path(zq::epc::Path::Auto);
        zq::epc::simd::allow_avx512(true);
    }
};

// The image filters' code path while it lives.
struct FilterPathScope {
    explicit FilterPathScope(zq::algo::Path p) { zq::algo::set_path(p); }
    ~FilterPathScope() { zq::algo::set_path(zq::algo::Path::Auto); }
};

// A raw frame of the scene generator as the getters take it.
struct EpcShot {
    zscene::Generated g;
    zelox_frame_info_t fi;
};
EpcShot epc_shot(const zscene::Targets &t, const Layout &l, uint32_t freq, uint16_t idx) {
    zscene::EpcFrameOpts o;
    o.format = l.fmt;
    o.sport = l.sport;
    o.freq_hz = freq;
    EpcShot s{zscene::epc_frame(t, o), {}};
    s.fi = info4(uint32_t(t.width), uint32_t(t.height), idx, l.fmt);
    s.fi.frame_size = static_cast<uint32_t>(s.g.frame.data.size());
    return s;
}

// What the decode must give for a frame, from the generator's own account
// of every pixel: the uncalibrated distance of its phase plus the offset,
// held within 0 .. 65535; 0 for a pixel without light (saturated), which
// is no distance for its neighbours either; with the minimum-amplitude
// filter on (30, hysteresis 10: every amplitude here is far from its
// limits) a pixel below 800 is removed; a pixel of distance 0 takes the
// largest distance of its 3 x 3 neighbours.
std::vector<uint16_t> epc_truth(const zscene::Generated &g, int w, int h, uint32_t freq, int offset, bool min_amp) {
    const int32_t dmax = zscene::decoder_dmax_mm(freq);
    const size_t n = size_t(w) * h;
    std::vector<uint16_t> d(n), lit(n);
    for (size_t i = 0; i < n; i++) {
        lit[i] = g.phase[i] >= 0;
        if (!lit[i] || (min_amp && g.amp[i] < 800)) continue;
        d[i] = uint16_t(std::clamp(zscene::phase_to_mm(g.phase[i], dmax) + offset, 0, 65535));
    }
    std::vector<uint16_t> out = fillref::fill(d, d, w, h);
    for (size_t i = 0; i < n; i++)
        if (!lit[i]) out[i] = 0;
    return out;
}

// The shot decodes to want on each of the workers' paths (frame numbers from
// *idx on, so that no decode is taken for the one before).
void expect_on_every_worker_path(zelox_dev_t *dev, const EpcShot &s, const std::vector<uint16_t> &want, int w, int h,
                                 uint16_t *idx, const std::string &what) {
    for (const WorkerPath &p : kWorkerPaths) {
        SCOPED_TRACE(what + ", " + p.name);
        const PathScope ps(p);
        zelox_frame_info_t fi = s.fi;
        fi.frame_idx = (*idx)++;
        std::vector<uint16_t> d(size_t(w) * h, 0xBEEF);
        ASSERT_EQ(zelox_frame_get_dist_u16(dev, d.data(), int(d.size()), s.g.frame.data.data(),
                                           int(s.g.frame.data.size()), &fi),
                  w * h);
        EXPECT_EQ(fillref::mismatch(d, want, w), "");
    }
}

} // namespace

// At 3 MHz (range 49965 mm) distances pass 32767 mm: they pass the decode
// unchanged, and only a distance of 0 is filled from its neighbours. Ramps
// and steps beyond 32768 mm up to the end of the range, a far side that an
// offset saturates at 65535 beside a nearer one, and far scenes with holes
// (a pixel at phase 0, distance 0; weak pixels the amplitude filter drops)
// beside saturated pixels, which are no distance (the saturated pixels'
// only neighbours are farther than half the range, the distance the
// four-plane layout gives a zero vector). Every layout, the amplitude
// filter on and off, the workers' scalar, AVX2 and run-time paths, the
// uncalibrated decode and a flat per-pixel table; the expected images come
// from the scene generator's phases.
TEST_F(EpcDrv, FarDistancesAt3MHzPassTheDecode) {
    const int w = 80, h = 12;
    struct Scene {
        const char *name;
        zscene::SceneSpec scene;
        int offset;
        bool holes; // holes and saturated pixels on a lattice
    } scenes[] = {
        {"ramp 30000 .. 36000 mm", zscene::ramp(30000, 36000), 0, false},
        {"step 30000 | 40000 mm", zscene::step_edge(30000, 40000), 0, false},
        {"ramp to the end of the range", zscene::ramp(25000, 49950), 0, false},
        {"step 20000 | 45000 mm, +25000 mm: 45000 | 65535", zscene::step_edge(20000, 45000), 25000, false},
        {"far ramp with holes and saturated pixels", zscene::ramp(33000, 49900), 0, true},
        {"holes beside 65535", zscene::step_edge(20000, 45000, 0.3), 25000, true},
    };
    set_cam_u32(PARAM_MOD_FREQ, k3MHz);
    uint16_t idx = 1;
    for (bool calibrated : {false, true}) {
        if (calibrated) {
            zelox_dev_close(&dev);
            opened = false;
            write_calib({drnu3(file_header(), k3MHz, w, h, 0), temp_zero(k3MHz)});
        }
        open();
        ASSERT_EQ(st()->mounted.load(), calibrated ? 1 : 0);
        ASSERT_EQ(st()->dmax_mm, 49965u);
        for (const Scene &sc : scenes) {
            // The per-pixel table's sums wrap into the range: no offset there.
            if (calibrated && sc.offset != 0) continue;
            zscene::Targets t = zscene::targets(zscene::render(sc.scene, w, h), k3MHz);
            if (sc.holes)
                for (int y = 1; y < h; y += 4)
                    for (int x = 3; x < w; x += 9) {
                        t.phase[size_t(y) * w + x] = 0;                      // distance 0
                        t.amp[size_t(y + 1) * w + x + 2] = 10;               // dropped by the amplitude filter
                        t.sat[size_t(y) * w + x + 1] = 1;                    // saturated beside the hole
                        if (x + 5 < w) t.sat[size_t(y + 1) * w + x + 5] = 1; // and alone
                    }
            ASSERT_EQ(enable(ZELOX_FILTER_ID_OFFSET, zelox_filter_args_u{.raw = uint16_t(sc.offset)}), 0);
            for (const Layout &l : kLayouts) {
                ASSERT_EQ(l.sport ? enable(ZELOX_FILTER_ID_SPORT_MODE, zelox_filter_args_u{.sport_mode = 2})
                                  : disable(ZELOX_FILTER_ID_SPORT_MODE),
                          0);
                // In sport mode the switch is set all the same.
                if (calibrated) {
                    ASSERT_EQ(enable(ZELOX_FILTER_ID_PIXEL_CALIB), l.sport ? -1 : 0);
                }
                for (bool amp : {true, false}) {
                    ASSERT_EQ(amp ? enable(ZELOX_FILTER_ID_AMP, zelox_filter_args_u{.min_amp = 30})
                                  : disable(ZELOX_FILTER_ID_AMP),
                              0);
                    const EpcShot s = epc_shot(t, l, k3MHz, idx);
                    const std::vector<uint16_t> want = epc_truth(s.g, w, h, k3MHz, sc.offset, amp);
                    expect_on_every_worker_path(&dev, s, want, w, h, &idx,
                                                std::string(sc.name) + ", " + l.name +
                                                    (calibrated ? ", per-pixel table" : "") +
                                                    (amp ? ", amplitude filter" : ""));
                }
            }
        }
    }
}

// Every frequency the driver takes, 3 to 200 MHz, around the one (about
// 4.57 MHz) whose range reaches 32768 mm: a ramp across the whole range,
// from 1 % to two phase steps before its end, with holes (pixels at phase
// 0) on a lattice; every layout and path. Expected from the generator's
// phases.
TEST_F(EpcDrv, EveryFrequencyDecodesItsWholeRange) {
    const int w = 80, h = 12;
    const uint32_t freqs[] = {3000000u,  3500000u,  4000000u,  4500000u,  4570000u,   4575000u,  5000000u,
                              12000000u, 20000000u, 24000000u, 50000000u, 100000000u, 200000000u};
    open();
    uint16_t idx = 1;
    for (uint32_t f : freqs) {
        zelox_param_item_t it = zq::epc::param_item(PARAM_MOD_FREQ, sizeof(zelox_param_val_u_mod_freq));
        it.param_val.mod_freq.mod_freq = f;
        ASSERT_TRUE(zelox_param_batch_set(&dev, &it, 1));
        ASSERT_EQ(st()->dmax_mm, uint32_t(zscene::decoder_dmax_mm(f))) << f;
        const double range = zscene::range_mm(f);
        zscene::Targets t = zscene::targets(zscene::render(zscene::ramp(0.01 * range, range * 32766 / 32768), w, h), f);
        for (int y = 1; y < h; y += 4)
            for (int x = 3; x < w; x += 9) t.phase[size_t(y) * w + x] = 0;
        for (const Layout &l : kLayouts) {
            ASSERT_EQ(l.sport ? enable(ZELOX_FILTER_ID_SPORT_MODE, zelox_filter_args_u{.sport_mode = 2})
                              : disable(ZELOX_FILTER_ID_SPORT_MODE),
                      0);
            const EpcShot s = epc_shot(t, l, f, idx);
            const std::vector<uint16_t> want = epc_truth(s.g, w, h, f, 0, true);
            expect_on_every_worker_path(&dev, s, want, w, h, &idx, std::to_string(f) + " Hz, " + l.name);
        }
    }
}

// The image filters at 3 MHz: the fly-pixel filter on a step from 30000 to
// 45000 mm (the pixels it removes take the far side's distance) and the
// bilateral filter on a far ramp, each against the filter run on the raw
// distance and the hole filling written out; the filters' scalar, AVX2
// and run-time paths.
TEST_F(EpcDrv, FarImagesThroughTheImageFilters) {
    const int w = 80, h = 12;
    set_cam_u32(PARAM_MOD_FREQ, k3MHz);
    open();
    ASSERT_EQ(disable(ZELOX_FILTER_ID_AMP), 0);
    struct Case {
        const char *name;
        zscene::SceneSpec scene;
        zelox_filter_id_e id;
        zelox_filter_args_u args;
    } cases[] = {
        {"fly-pixel filter, step 30000 | 45000 mm", zscene::step_edge(30000, 45000), ZELOX_FILTER_ID_FLYNOISE,
         zelox_filter_args_u{.fly_noise_threshold = 31}},
        {"bilateral filter, ramp 30000 .. 49000 mm", zscene::ramp(30000, 49000), ZELOX_FILTER_ID_DEPTH_FILTER,
         zelox_filter_args_u{.depth_filter_mode = 240, .depth_filter_strength = 30}},
    };
    const zq::algo::Path paths[] = {zq::algo::Path::Scalar, zq::algo::Path::Simd, zq::algo::Path::Auto};
    uint16_t idx = 1;
    for (const Case &c : cases) {
        const EpcShot s = epc_shot(zscene::targets(zscene::render(c.scene, w, h), k3MHz), kLayouts[0], k3MHz, 1);
        ASSERT_EQ(enable(c.id, c.args), 0);
        for (zq::algo::Path p : paths) {
            SCOPED_TRACE(std::string(c.name) + ", path " + std::to_string(int(p)));
            std::vector<uint16_t> raw_d(size_t(w) * h), d(raw_d.size()), stage(raw_d.size());
            {
                const FilterPathScope ps(p);
                zelox_frame_info_t fi = s.fi;
                fi.frame_idx = idx++;
                const uint8_t *bytes = s.g.frame.data.data();
                const int len = int(s.g.frame.data.size());
                ASSERT_EQ(zelox_frame_get_dist_raw(&dev, raw_d.data(), int(raw_d.size()), bytes, len, &fi), w * h);
                fi.frame_idx = idx++;
                ASSERT_EQ(zelox_frame_get_dist_u16(&dev, d.data(), int(d.size()), bytes, len, &fi), w * h);
            }
            if (c.id == ZELOX_FILTER_ID_FLYNOISE) {
                ASSERT_EQ(zq_flypix_u16_k3(stage.data(), raw_d.data(), w, h, 1), 0);
                ASSERT_GT(std::count(stage.begin(), stage.end(), 0), 0) << "the filter removes the step";
            } else {
                zq_bpf2d_iir_t b{};
                ASSERT_EQ(zq_bpf2d_iir_init(&b, w, h, 0.03f, 0.05f, 0, 4096), 1);
                ASSERT_GE(zq_bpf2d_iir(&b, stage.data(), raw_d.data(), w, h), 0);
                zq_bpf2d_iir_uninit(&b);
            }
            EXPECT_EQ(fillref::mismatch(d, fillref::fill(stage, stage, w, h), w), "");
        }
        ASSERT_EQ(disable(c.id), 0);
    }
}

// A raw frame at an odd address (a slice of a byte buffer) decodes as the
// same frame does anywhere else.
TEST_F(EpcDrv, FrameAtAnOddAddress) {
    open();
    auto fr = frame4(kW, kH,
                     [](uint32_t r, uint32_t c, uint16_t s[4]) { dcs4(900 + 9.0 * r + 3.0 * c, 800, kDmax12, s); });
    std::vector<uint8_t> shifted(fr.size() * 2 + 1);
    memcpy(shifted.data() + 1, fr.data(), fr.size() * 2);
    std::vector<uint16_t> a(kW * kH), b(kW * kH), ga(kW * kH), gb(kW * kH);
    auto fi = info4(kW, kH, 1);
    ASSERT_EQ(zelox_frame_get_dist_u16(&dev, a.data(), int(a.size()), bytes(fr), nbytes(fr), &fi), int(a.size()));
    ASSERT_EQ(zelox_frame_get_gray_u16(&dev, ga.data(), int(ga.size()), bytes(fr), nbytes(fr), &fi), int(ga.size()));
    fi.frame_idx = 2;
    ASSERT_EQ(zelox_frame_get_dist_u16(&dev, b.data(), int(b.size()), shifted.data() + 1, nbytes(fr), &fi),
              int(b.size()));
    fi.frame_idx = 3;
    ASSERT_EQ(zelox_frame_get_gray_u16(&dev, gb.data(), int(gb.size()), shifted.data() + 1, nbytes(fr), &fi),
              int(gb.size()));
    EXPECT_EQ(a, b);
    EXPECT_EQ(ga, gb);
}

// Calibration files with absurd values where the distance arithmetic reads
// them: the per-pixel gain and offset planes, the global model, the
// temperature coefficients and the temperature block's frequency. Every
// worker (global model, per-pixel table) on every layout decodes them with
// defined arithmetic (the sanitizer build halts on an overflow) and the
// vector path gives the bits of the scalar reference.
TEST_F(EpcDrv, AbsurdCalibrationValuesDecodeDefined) {
    const uint32_t w = 32, h = 24; // a small table: the calibration's region sizes the frames
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    const float values[] = {1e30f, -1e30f, inf, nan};
    enum Where { kGain, kOffset, kAmp, kOfs, kOmega, kCoefCb, kCoefIb, kCoefFps, kModelInts, kTempFreq1 };
    struct Case {
        const char *what;
        Where where;
    } cases[] = {
        {"table gain", kGain},
        {"table offset", kOffset},
        {"wiggling amplitude", kAmp},
        {"wiggling offset", kOfs},
        {"wiggling frequency", kOmega},
        {"Tcb coefficient", kCoefCb},
        {"Tib coefficient", kCoefIb},
        {"frame-rate coefficient", kCoefFps},
        {"model scale and offset at the 32-bit limits", kModelInts},
        {"temperature block of 1 Hz", kTempFreq1},
    };
    auto fr = frame4(w, h, [](uint32_t r, uint32_t c, uint16_t s[4]) {
        dcs4(std::fmod(37.0 * r + 11.0 * c, kDmax12), 900, kDmax12, s);
    });
    const struct {
        uint16_t fmt;
        bool sport;
    } layouts[] = {{2, false}, {2, true}, {1, false}, {10, false}};
    for (const Case &c : cases) {
        for (float v : values) {
            if ((c.where == kModelInts || c.where == kTempFreq1) && v != values[0] && v != values[1]) continue;
            SCOPED_TRACE(std::string(c.what) + " " + std::to_string(v));
            zqfix::DrnuInfo di;
            di.type = zqfix::kDrnuTable;
            di.freq = 12000000u;
            di.width = w;
            di.height = h;
            di.t_cal_cb = 300;
            di.t_cal_ib = 310;
            di.fps = 30;
            zqfix::DrnuModel m;
            m.sfit_amp = 3.0f;
            m.sfit_omega = 0.002f;
            std::vector<float> gain(w * h, 1.0f), offs(w * h, 5.0f);
            std::vector<float> coef = {1.0f, 1.0f, 2.0f, 0.5f, 0.25f};
            zqfix::TempHdr th;
            th.freq = 12000000u;
            switch (c.where) {
            case kGain: gain[w * 7 + 5] = gain[w * 20 + 30] = v; break;
            case kOffset: offs[w * 7 + 5] = offs[w * 20 + 30] = v; break;
            case kAmp: m.sfit_amp = v; break;
            case kOfs: m.sfit_ofs = v; break;
            case kOmega: m.sfit_omega = v; break;
            case kCoefCb: coef[2] = v; break;
            case kCoefIb: coef[3] = v; break;
            case kCoefFps: coef[4] = v; break;
            case kModelInts:
                m.scale_um = v > 0 ? INT32_MAX : INT32_MIN;
                m.offset_mm = v > 0 ? INT32_MIN : INT32_MAX;
                break;
            case kTempFreq1:
                th.freq = 1;
                coef = {1000.0f, 1000.0f, 1000.0f, -1000.0f, 1000.0f};
                break;
            }
            write_calib({zqfix::drnu_block(di, file_header(), zqfix::drnu_table_payload(m, gain, offs)),
                         zqfix::temp_coef_block(th, coef)});
            open();
            ASSERT_EQ(st()->mounted.load(), 1);
            st()->f_en_min_amp = 0;
            st()->temp_cb = -2000; // far from the calibration temperatures
            st()->temp_ib = 3000;
            st()->fps_set = 5;
            uint16_t idx = 1;
            for (const auto &l : layouts) {
                st()->f_sport_mode = l.sport ? 1 : 0;
                for (uint8_t pixel : {0, 1}) {
                    st()->f_en_pixel_calib = pixel;
                    std::vector<uint16_t> ref, simd;
                    zq::epc::set_path(zq::epc::Path::Scalar);
                    const int n1 = dist(ref, fr, info4(w, h, idx++, l.fmt));
                    zq::epc::set_path(zq::epc::Path::Auto);
                    const int n2 = dist(simd, fr, info4(w, h, idx++, l.fmt));
                    ASSERT_EQ(n1, static_cast<int>(w * h)) << l.fmt << " " << int(pixel);
                    ASSERT_EQ(n2, n1);
                    ASSERT_TRUE(ref == simd)
                        << "format " << l.fmt << (l.sport ? " sport" : "") << ", pixel table " << int(pixel);
                }
            }
            zelox_dev_close(&dev);
            opened = false;
        }
    }
}
