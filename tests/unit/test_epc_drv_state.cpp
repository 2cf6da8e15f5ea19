// The EPC driver's state over the fake transport: frame descriptions with
// their temperature and frame-rate statistics, boost-fps synthesis, the
// region-of-interest and frequency hooks, the lens slots, and two cameras
// side by side.
#include "epc_test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace epct;

namespace {

constexpr uint32_t kW = 320, kH = 240;
const uint16_t kWall1463[4] = {2789, 2719, 1307, 1377}; // 1463 mm at 12 MHz

zq_frame_hdr_t hdr(uint32_t size, uint16_t fmt = 2, uint16_t w = 320, uint16_t h = 240, int16_t tcb = 400,
                   int16_t tib = 350, uint16_t idx = 1) {
    zq_frame_hdr_t x;
    memset(&x, 0, sizeof(x));
    x.frame_size = size;
    x.frame_format = fmt;
    x.width = w;
    x.height = h;
    x.temp0 = tcb;
    x.temp1 = tib;
    x.frame_idx = idx;
    return x;
}

class EpcState : public EpcFixture {
protected:
    bool info(const zq_frame_hdr_t &h, zelox_frame_info_t *fi) {
        return drv()->ops->frame_get_info(drv(), fi, &h, nullptr, 0);
    }
    zelox_frame_info_t info_ok(const zq_frame_hdr_t &h) {
        zelox_frame_info_t fi;
        EXPECT_TRUE(info(h, &fi));
        return fi;
    }
    void set_param(zelox_dev_param_e id, const void *v, uint8_t len) {
        zelox_param_item_t it;
        memset(&it, 0, sizeof(it));
        it.param_id = id;
        it.param_val_len = len;
        memcpy(it.param_val.raw, v, len);
        ASSERT_TRUE(zelox_param_batch_set(&dev, &it, 1));
    }
    void set_u32(zelox_dev_param_e id, uint32_t v) { set_param(id, &v, 4); }
    void set_roi(uint8_t binning, uint16_t srow = 0, uint16_t erow = 239, uint16_t scol = 0, uint16_t ecol = 319) {
        zelox_param_roi_t r{};
        r.srow = srow;
        r.erow = erow;
        r.scol = scol;
        r.ecol = ecol;
        r.binning = binning;
        set_param(PARAM_ROI, &r, sizeof(r));
    }
};

class EpcBoost : public EpcState {
protected:
    const char *product() const override { return "ZELOX-ZQE62-A"; }
};

} // namespace

TEST_F(EpcState, FrameSizes) {
    open();
    zqtest::LogCapture log("epcinfo");
    zelox_frame_info_t fi;
    struct Case {
        uint32_t size;
        uint16_t fmt, w, h;
        bool ok;
        uint32_t want_w, want_h;
    } cases[] = {
        {614400, 2, 0, 0, true, 320, 240},      // no size in the header: the sensor's
        {614401, 2, 320, 240, false, 0, 0},     // not whole pixels
        {307200, 2, 320, 240, false, 0, 0},     // whole pixels, but two planes of four
        {307200, 1, 320, 240, true, 320, 240},  // two planes: enough
        {153600, 4, 320, 240, true, 320, 240},  // one plane
        {153600, 10, 160, 120, true, 160, 120}, // binned, two bytes a pixel... of four: one plane x 2
        {12345, 171, 320, 240, true, 320, 240}, // calibration data: any size
        {153600, 11, 320, 240, true, 320, 240}, // ambient frame
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << " fmt " << c.fmt);
        ASSERT_EQ(info(hdr(c.size, c.fmt, c.w, c.h), &fi), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(fi.width, c.want_w);
        EXPECT_EQ(fi.height, c.want_h);
        EXPECT_EQ(fi.frame_size, c.size);
        EXPECT_EQ(fi.frame_format, c.fmt);
        EXPECT_EQ(fi.depth, static_cast<uint8_t>(c.size / c.want_w / c.want_h));
    }
    EXPECT_TRUE(log.has("[epc_frame_get_info]Wrong frame size 614401,2 (320,240)\n"));
    // A format above 255: the header's first 24 bytes as they stand.
    zq_frame_hdr_t big = hdr(1000, 0x1234, 17, 3);
    ASSERT_TRUE(info(big, &fi));
    EXPECT_EQ(fi.frame_format, 0x1234);
    EXPECT_EQ(0, memcmp(&fi.width, reinterpret_cast<const uint8_t *>(&big) + 8, 12));
    // Time stamp: the camera's time of day on today's UTC date.
    zq_frame_hdr_t t = hdr(614400);
    t.time = 13u | (45u << 5) | (30u << 11) | (1000u << 17);
    fi = info_ok(t);
    EXPECT_EQ(fi.rx_ts % 86400, 13u * 3600 + 45 * 60 + 30);
    EXPECT_EQ((fi.rx_ts - fi.rx_ts % 86400) / 86400, static_cast<uint32_t>(clock_ms / 1000 / 86400));
    EXPECT_EQ(fi.rx_us, 64000u);
}

TEST_F(EpcState, Temperatures) {
    open();
    zqtest::LogCapture log("epctemp");
    // A live device smooths with the median of seven once seven came in.
    for (int i = 0; i < 5; i++) EXPECT_EQ(info_ok(hdr(614400, 2, 320, 240, 400, 350)).temp0, 400);
    EXPECT_EQ(info_ok(hdr(614400, 2, 320, 240, 700, 350)).temp0, 700) << "six values: no median yet";
    EXPECT_EQ(info_ok(hdr(614400, 2, 320, 240, 700, 350)).temp0, 400) << "from the seventh on: a jump of 30 degC";
    EXPECT_EQ(log.count("DBG", "cb temp jump: Tcb in hdr=700, Tcb filterd=400\n"), 1);
    // After a capture stop the medians wait for seven new frames.
    drv()->ops->on_cap_state(drv(), 0);
    EXPECT_EQ(info_ok(hdr(614400, 2, 320, 240, 900, 350)).temp0, 900);
    // A replay device never smooths (the driver notes the kind of device at
    // init).
    st()->replay = true;
    for (int i = 0; i < 8; i++) info_ok(hdr(614400, 2, 320, 240, 400, 350));
    EXPECT_EQ(info_ok(hdr(614400, 2, 320, 240, 800, 350)).temp0, 800);
    // Tib far from Tcb: Tcb - 10 degC, one warning for a run of such frames.
    for (int i = 0; i < 3; i++) EXPECT_EQ(info_ok(hdr(614400, 2, 320, 240, 300, 950)).temp1, 200);
    EXPECT_EQ(log.count("WRN", "wrong IB temp 950 detected: corrected to temp_cb - 10 (reported only once)\n"), 1);
    // Also where the corrected value is 0 (Tcb 10 degC).
    for (int i = 0; i < 3; i++) EXPECT_EQ(info_ok(hdr(614400, 2, 320, 240, 100, 950)).temp1, 0);
    EXPECT_EQ(log.count("WRN", "wrong IB temp 950 detected: corrected to temp_cb - 10 (reported only once)\n"), 1);
    info_ok(hdr(614400, 2, 320, 240, 300, 320));
    info_ok(hdr(614400, 2, 320, 240, 300, 950));
    EXPECT_EQ(log.count("WRN", "wrong IB temp 950 detected: corrected to temp_cb - 10 (reported only once)\n"), 2)
        << "a new run is reported again";
    // Tcb out of range is only reported.
    EXPECT_EQ(info_ok(hdr(614400, 2, 320, 240, 1100, 800)).temp0, 1100);
    EXPECT_TRUE(log.has("wrong CB temp 1100 detected: distance value may be wrong \n"));
    dev.if_info.type = DEV_IF_USB;
}

TEST_F(EpcState, MonitorLineAndFrameRate) {
    open();
    zqtest::LogCapture log("epcmon");
    auto lines = [&](const char *fps) {
        return log.count("DBG", std::string("Tib:35.00, Tcb:40.00, FPS:") + fps + "\n");
    };
    set_u32(PARAM_FRAME_RATE, 25); // the configured rate becomes the measured one at the next frame
    info_ok(hdr(614400));
    EXPECT_EQ(lines("0.0/25"), 1) << "the first frame logs at once (before it is counted)";
    for (int i = 0; i < 9; i++) {
        clock_ms += 1000;
        info_ok(hdr(614400));
    }
    EXPECT_EQ(lines("25.0/25") + lines("1.0/25"), 0) << "nine seconds: nothing";
    clock_ms += 1000;
    info_ok(hdr(614400));
    EXPECT_EQ(lines("1.0/25"), 1) << "ten seconds: one frame a second measured";
    // 25 frames a second for eight seconds.
    for (int i = 0; i < 200; i++) {
        clock_ms += 40;
        info_ok(hdr(614400));
    }
    // After a capture stop the line comes with the next frame.
    drv()->ops->on_cap_state(drv(), 0);
    info_ok(hdr(614400));
    EXPECT_EQ(lines("25.0/25"), 1) << log.text();
    ASSERT_EQ(disable(ZELOX_FILTER_ID_TEMP_MONITOR), 0);
    info_ok(hdr(614400));
    EXPECT_TRUE(log.has("[_feature_temp_monitor]Temp monitor not enable\n"));
}

// Boost-fps: every camera frame of four planes yields four frames, each
// with the newest plane replacing the oldest, 11 ms apart at 20 fps.
TEST_F(EpcBoost, FourFramesPerCameraFrame) {
    open();
    EXPECT_EQ(st()->f_en_bfps.load(), 1);
    set_u32(PARAM_FRAME_RATE, 20);
    const uint32_t fs = 64, q = fs / 4;
    auto camera_frame = [&](uint8_t tag, uint16_t idx) {
        zelox_frame_info_t fi = info_ok(hdr(fs, 2, 2, 4, 400, 350, idx));
        fi.rx_ts = 1000;
        fi.rx_us = 0;
        std::vector<uint8_t> b(fs);
        for (uint32_t i = 0; i < fs; i++) b[i] = static_cast<uint8_t>(tag + i / q); // plane k holds tag + k
        EXPECT_EQ(drv()->ops->frame_raw_proc(drv(), b.data(), 1, &fi), 0);
        return b;
    };
    auto need = [&](std::vector<uint8_t> &out, zelox_frame_info_t &fi) {
        out.assign(fs, 0);
        return drv()->ops->need_data(drv(), out.data(), 1, &fi);
    };
    auto planes = [&](const std::vector<uint8_t> &b) {
        std::string s;
        for (uint32_t k = 0; k < 4; k++) s += static_cast<char>(b[k * q]);
        return s;
    };
    std::vector<uint8_t> out;
    zelox_frame_info_t fi;
    EXPECT_EQ(planes(camera_frame('A', 1)), "ABCD");
    EXPECT_EQ(need(out, fi), 0) << "one frame cached: nothing to synthesise";
    EXPECT_EQ(planes(camera_frame('a', 2)), "aBCD");
    ASSERT_EQ(need(out, fi), 1);
    EXPECT_EQ(planes(out), "abCD");
    EXPECT_EQ(fi.rx_us, 11000u);
    ASSERT_EQ(need(out, fi), 1);
    EXPECT_EQ(planes(out), "abcD");
    EXPECT_EQ(fi.rx_us, 22000u);
    ASSERT_EQ(need(out, fi), 1);
    EXPECT_EQ(planes(out), "abcd");
    EXPECT_EQ(need(out, fi), 0);
    EXPECT_EQ(planes(camera_frame('0', 3)), "0bcd");
    // A smaller frame described in between (an ambient frame) stops the
    // synthesis: the caller's buffer is sized for that one.
    info_ok(hdr(32, 11, 2, 4));
    EXPECT_EQ(need(out, fi), 0);
    // Below 20 fps nothing is synthesised.
    set_u32(PARAM_FRAME_RATE, 19);
    zelox_frame_info_t f19 = info_ok(hdr(fs, 2, 2, 4));
    std::vector<uint8_t> b(fs, 'x');
    EXPECT_EQ(drv()->ops->frame_raw_proc(drv(), b.data(), 1, &f19), 1);
    EXPECT_EQ(b[0], 'x');
    EXPECT_EQ(need(out, fi), 0);
}

TEST_F(EpcState, AmbientFramesAreConsumed) {
    open();
    zelox_frame_info_t fi = info_ok(hdr(2 * kW * kH, 11));
    std::vector<uint8_t> b(fi.frame_size, 0x10);
    EXPECT_EQ(drv()->ops->frame_raw_proc(drv(), b.data(), 1, &fi), ZELOX_DRV_CONSUMED);
    // A larger one takes a larger store.
    zqtest::LogCapture log("epcamb");
    fi = info_ok(hdr(4 * kW * kH, 11));
    std::vector<uint8_t> b2(fi.frame_size, 0x10);
    EXPECT_EQ(drv()->ops->frame_raw_proc(drv(), b2.data(), 1, &fi), ZELOX_DRV_CONSUMED);
    EXPECT_TRUE(log.has("change gray size to 307200"));
    // Batches and other frames are not.
    EXPECT_EQ(drv()->ops->frame_raw_proc(drv(), b2.data(), 2, &fi), 0);
    fi = info_ok(hdr(8 * kW * kH, 2));
    std::vector<uint8_t> f(fi.frame_size);
    EXPECT_EQ(drv()->ops->frame_raw_proc(drv(), f.data(), 1, &fi), 0);
}

// Region of interest: the size follows the binning, the bilateral filter
// and the lens map are rebuilt for it, and the calibration follows the
// region whether or not the size changes.
TEST_F(EpcState, RegionOfInterest) {
    write_calib({drnu3(file_header(), 12000000u, kW, kH, 37, 1.0f, 0.0f), temp_zero(12000000u)});
    open();
    ASSERT_EQ(st()->mounted.load(), 1);
    zqtest::LogCapture log("epcroi");
    struct Case {
        uint8_t binning;
        uint32_t w, h;
    } cases[] = {{1, 160, 120}, {2, 80, 60}, {3, 40, 30}, {4, 160, 60}, {0, 320, 240}};
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.binning));
        set_roi(c.binning);
        EXPECT_EQ(st()->width.load(), c.w);
        EXPECT_EQ(st()->height.load(), c.h);
        EXPECT_EQ(st()->bpf_built_w, c.w);
        EXPECT_EQ(st()->bpf_built_h, c.h);
        zq_calib_len_map_t *map = zq_priv_get_len_calib_handle(&dev);
        EXPECT_EQ(map->width, c.w);
        EXPECT_EQ(map->height, c.h);
        EXPECT_EQ(st()->mounted.load(), 1);
        EXPECT_EQ(st()->mount->drnu.lut_plane, c.w * c.h);
        // Calibrated frames of that size: +37 mm.
        auto fr = flat4(c.w, c.h, kWall1463);
        std::vector<uint16_t> d;
        ASSERT_EQ(dist(d, fr, info4(c.w, c.h, static_cast<uint16_t>(c.binning + 1))), static_cast<int>(c.w * c.h));
        EXPECT_EQ(d[c.w + 1], 1500);
    }
    const int reloads = log.count("DBG", "bpf2d_iir reload: 0.020000/0.100000/0/4096\n");
    set_roi(0);
    EXPECT_EQ(log.count("DBG", "bpf2d_iir reload: 0.020000/0.100000/0/4096\n"), reloads) << "same size: no rebuild";
    // A new rectangle of the same size still gets the calibration binned for it.
    set_roi(0, 0, 239, 0, 159);
    EXPECT_EQ(st()->mounted.load(), 1);
    EXPECT_TRUE(st()->f_en_min_amp.load());
    auto fr = flat4(kW, kH, kWall1463);
    std::vector<uint16_t> d;
    ASSERT_EQ(dist(d, fr, info4(kW, kH, 9)), static_cast<int>(kW * kH));
    EXPECT_EQ(d[kW + 1], 1500) << "never silently uncalibrated";
    // Binning 5 is refused and keeps the size; the calibration cannot
    // follow it and says so.
    set_roi(5);
    EXPECT_TRUE(log.has("[epc_on_update_roi] roi wrong mode: 5\n"));
    EXPECT_EQ(st()->width.load(), kW);
    EXPECT_EQ(st()->mounted.load(), 0);
    EXPECT_TRUE(log.has("Apply roi to calib data failed"));
}

TEST_F(EpcState, FrequencyChanges) {
    write_calib({drnu3(file_header(), 12000000u, kW, kH, 0), drnu3(file_header(), 20000000u, kW, kH, 0)});
    open();
    ASSERT_EQ(st()->mod_freq, 12000000u);
    zqtest::LogCapture log("epcfreq");
    set_u32(PARAM_MOD_FREQ, 20000000u);
    EXPECT_EQ(st()->mod_freq, 20000000u);
    EXPECT_EQ(st()->dmax_mm, 7494u);
    EXPECT_EQ(st()->mounted.load(), 1);
    EXPECT_EQ(log.count("DBG", "MOD_FREQ change: [12000000, 0] -> [20000000, 0] HZ\n"), 1);
    set_u32(PARAM_MOD_FREQ, 20000000u);
    EXPECT_EQ(log.count("DBG", "MOD_FREQ change: [12000000, 0] -> [20000000, 0] HZ\n"), 1)
        << "the same frequency again changes nothing";
    // Uncalibrated frequency: runs uncalibrated there.
    set_u32(PARAM_MOD_FREQ, 15000000u);
    EXPECT_EQ(st()->mod_freq, 15000000u);
    EXPECT_EQ(st()->mounted.load(), 0);
    // Dual frequency and frequencies out of range are refused; 0 changes nothing.
    uint32_t dual[2] = {12000000u, 20000000u};
    set_param(PARAM_DUAL_MOD_FREQ, dual, 8);
    EXPECT_TRUE(log.has("MOD_FREQ [12000000, 20000000] HZ not support\n"));
    set_u32(PARAM_MOD_FREQ, 1000u);
    set_u32(PARAM_MOD_FREQ, 0u);
    EXPECT_EQ(st()->mod_freq, 15000000u);
    EXPECT_EQ(st()->dmax_mm, 9993u);
    // The calibrated-frequency list.
    uint32_t list[4] = {0, 0, 0, 0}, cnt = 4;
    EXPECT_EQ(drv()->ops->calib_freq_list_get(drv(), list, &cnt), 2);
    EXPECT_EQ(cnt, 2u);
    EXPECT_EQ(list[1], 20000000u);
    cnt = 1;
    EXPECT_EQ(drv()->ops->calib_freq_list_get(drv(), list, &cnt), 1) << "bounded by the capacity";
}

TEST_F(EpcState, LensSlots) {
    open();
    zq_calib_len_param_t lp{};
    // The compiled-in lens scaled to a frame size.
    ASSERT_TRUE(drv()->ops->lens_param_get(drv(), &lp, 160, 60));
    EXPECT_DOUBLE_EQ(lp.cx, 157.262 / 2);
    EXPECT_DOUBLE_EQ(lp.fy, 204.817 / 4);
    EXPECT_EQ(lp.n_dcoef, 5);
    EXPECT_DOUBLE_EQ(lp.dcoef[0], -0.378924);
    EXPECT_EQ(lp.width, 160u);
    zqtest::LogCapture log("epclens");
    EXPECT_FALSE(drv()->ops->lens_param_get(drv(), &lp, 300, 240));
    EXPECT_FALSE(drv()->ops->lens_param_get(drv(), &lp, 640, 480)) << "the lens is smaller than the frame";
    EXPECT_FALSE(drv()->ops->lens_param_get(drv(), &lp, 0, 240));
    EXPECT_TRUE(log.has("lens param not match the frame size: lens: 320x240, frame: 300x240"));
    EXPECT_EQ(drv()->ops->lens_data_get(drv()), nullptr);
    zelox_dev_close(&dev);
    opened = false;
    // A binary lens file of the device is loaded at open and handed out.
    zqfix::Lens l;
    l.cx = 161;
    l.cy = 119;
    l.fx = 200;
    l.fy = 201;
    l.width = 320;
    l.height = 240;
    l.n_dcoef = 2;
    l.dcoef[0] = -0.25f;
    l.grad.assign(320 * 240, 1.0f);
    const uint32_t id = 0x11111111u ^ (0x0304u | (0x0506u << 16));
    ASSERT_TRUE(
        zqfix::write_file(dir.path().string() + "/lens_param_" + std::to_string(id) + ".bin", zqfix::lens_record(l)));
    open();
    EXPECT_EQ(st()->lens_file_ok, 1);
    ASSERT_TRUE(drv()->ops->lens_param_get(drv(), &lp, 320, 240));
    EXPECT_DOUBLE_EQ(lp.cx, 161.0);
    EXPECT_DOUBLE_EQ(lp.dcoef[0], -0.25);
    EXPECT_NE(drv()->ops->lens_data_get(drv()), nullptr);
}

// Two cameras of one model side by side: each has its own state.
TEST_F(EpcState, TwoCamerasDoNotShareState) {
    open();
    zelox_dev_t other{};
    ASSERT_EQ(zelox_dev_open(&other), &other);
    auto *s2 = zq::epc::priv_of(fake::priv(&other)->drv);
    ASSERT_NE(s2, st());
    zelox_filter_args_u a{};
    a.raw = 40;
    ASSERT_EQ(zelox_filter_enable(&other, ZELOX_FILTER_ID_OFFSET, &a, 0), 0);
    auto fr = flat4(kW, kH, kWall1463);
    std::vector<uint16_t> d1, d2(kW * kH);
    auto fi = info4(kW, kH);
    ASSERT_EQ(dist(d1, fr, fi), static_cast<int>(kW * kH));
    ASSERT_EQ(zelox_frame_get_dist_u16(&other, d2.data(), static_cast<int>(d2.size()), bytes(fr), nbytes(fr), &fi),
              static_cast<int>(kW * kH));
    EXPECT_EQ(d1[5], 1463);
    EXPECT_EQ(d2[5], 1503);
    zelox_dev_close(&other);
    ASSERT_EQ(dist(d1, fr, info4(kW, kH, 2)), static_cast<int>(kW * kH));
    EXPECT_EQ(d1[5], 1463);
}

// Decoding on one thread while another switches filters, changes the
// frequency (a remount) and the region, as an application thread and the
// replay pump thread may: every decode finishes with a whole image of the
// wall (uncalibrated, calibrated or with the offset), never a torn one.
TEST_F(EpcState, DecodeWhileSwitchingThreaded) {
    write_calib({drnu3(file_header(), 12000000u, kW, kH, 37, 1.0f, 37.0f), temp_zero(12000000u)});
    open();
    std::atomic<bool> stop{false};
    std::thread switcher([&] {
        zelox_filter_args_u off{};
        off.raw = 5;
        for (int k = 0; k < 40 && !stop; k++) {
            zelox_filter_enable(&dev, ZELOX_FILTER_ID_OFFSET, &off, 0);
            zelox_filter_enable(&dev, ZELOX_FILTER_ID_PIXEL_CALIB, nullptr, 0);
            zelox_filter_disable(&dev, ZELOX_FILTER_ID_AMP);
            uint32_t f = (k % 2) ? 15000000u : 12000000u;
            zelox_param_item_t it;
            memset(&it, 0, sizeof(it));
            it.param_id = PARAM_MOD_FREQ;
            it.param_val_len = 4;
            memcpy(it.param_val.raw, &f, 4);
            zelox_param_batch_set(&dev, &it, 1);
            zelox_filter_disable(&dev, ZELOX_FILTER_ID_OFFSET);
            zelox_filter_disable(&dev, ZELOX_FILTER_ID_PIXEL_CALIB);
            zelox_filter_args_u a{};
            a.min_amp = 30;
            zelox_filter_enable(&dev, ZELOX_FILTER_ID_AMP, &a, 0);
        }
    });
    auto fr = flat4(kW, kH, kWall1463);
    std::vector<uint16_t> d(kW * kH), g(kW * kH);
    for (int k = 0; k < 30; k++) {
        auto fi = info4(kW, kH, static_cast<uint16_t>(k + 1));
        ASSERT_EQ(zelox_frame_get_dist_u16(&dev, d.data(), int(d.size()), bytes(fr), nbytes(fr), &fi), int(d.size()));
        ASSERT_EQ(zelox_frame_get_gray_u16(&dev, g.data(), int(g.size()), bytes(fr), nbytes(fr), &fi), int(g.size()));
        // One distance for the whole image: the wall as one setting saw it.
        const uint16_t v = d[0];
        for (size_t i = 0; i < d.size(); i += 7) ASSERT_EQ(d[i], v) << k;
    }
    stop = true;
    switcher.join();
}

// The lens record of the calibration file feeds the point cloud of a getter
// on one thread while another thread changes the frequency (each change
// remounts the calibration and reads the file's lens block again): the
// record the getter reads stays valid, and the point cloud is the same
// every time.
TEST_F(EpcState, PointCloudWhileTheFrequencyChangesThreaded) {
    zqfix::Lens lens;
    lens.cx = 160;
    lens.cy = 120;
    lens.fx = 210;
    lens.fy = 205;
    lens.width = kW;
    lens.height = kH;
    lens.grad.assign(kW * kH, 0.5f);
    write_calib({zqfix::lens_record(lens), drnu3(file_header(), 12000000u, kW, kH, 0),
                 drnu3(file_header(), 20000000u, kW, kH, 0)});
    open();
    ASSERT_EQ(zelox_filter_enable(&dev, ZELOX_FILTER_ID_LEN_CALIB, nullptr, 0), 0);
    ASSERT_NE(drv()->ops->lens_data_get(drv()), nullptr);
    std::vector<float> dist(kW * kH, 1.0f);
    std::vector<float> want(3 * kW * kH), got(3 * kW * kH);
    ASSERT_EQ(zelox_frame_get_pcl(&dev, want.data(), int(want.size()), dist.data(), int(dist.size()), kW, kH, nullptr),
              int(kW * kH));
    std::atomic<bool> stop{false};
    std::thread switcher([&] {
        for (int k = 0; !stop; k++) set_u32(PARAM_MOD_FREQ, (k % 2) ? 20000000u : 12000000u);
    });
    int same = 0;
    for (int k = 0; k < 20; k++) {
        if (zelox_frame_get_pcl(&dev, got.data(), int(got.size()), dist.data(), int(dist.size()), kW, kH, nullptr) ==
            int(kW * kH))
            same += got == want;
    }
    stop = true;
    switcher.join();
    EXPECT_EQ(same, 20);
}
