// Helpers of the EPC driver tests: raw frames from a forward model, the
// driver opened over the fake transport, calibration files.
#pragma once

#include "calib_writer.h"
#include "epc_drv.h"
#include "zq_fake.h"
#include "zq_test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace epct {

constexpr uint32_t kDmax12 = 12491;

// Four DCS samples whose decode (mode 0x004) is distance d at range dmax
// with amplitude about a^2 (the vector (P2 - P0, P3 - P1) has length 2a).
inline void dcs4(double d, double a, double dmax, uint16_t s[4]) {
    const double b = 2.0 * M_PI * (d / dmax - 0.5);
    s[0] = static_cast<uint16_t>(std::lround(2048 - a * std::cos(b)));
    s[1] = static_cast<uint16_t>(std::lround(2048 - a * std::sin(b)));
    s[2] = static_cast<uint16_t>(std::lround(2048 + a * std::cos(b)));
    s[3] = static_cast<uint16_t>(std::lround(2048 + a * std::sin(b)));
}

// Sensor row of natural row r (the 320 x 240 readout from the middle out).
inline uint32_t sensor_row(uint32_t r, uint32_t h) { return r < h / 2 ? 2 * (h / 2 - 1 - r) : 2 * (r - h / 2) + 1; }

// A format-2 frame (four planes) of w x h pixels in the sensor's row order
// from per-pixel samples given in natural order.
using sample_fn = std::function<void(uint32_t row, uint32_t col, uint16_t s[4])>;
inline std::vector<uint16_t> frame4(uint32_t w, uint32_t h, const sample_fn &f, bool sensor_order = true) {
    // The sensor reads rows from the middle out in pairs: only even heights.
    if (sensor_order && h % 2) throw std::invalid_argument("sensor row order needs an even height");
    const size_t n = static_cast<size_t>(w) * h;
    std::vector<uint16_t> fr(4 * n);
    for (uint32_t r = 0; r < h; r++)
        for (uint32_t c = 0; c < w; c++) {
            uint16_t s[4];
            f(r, c, s);
            const size_t p = static_cast<size_t>(sensor_order ? sensor_row(r, h) : r) * w + c;
            for (int k = 0; k < 4; k++) fr[k * n + p] = s[k];
        }
    return fr;
}

inline std::vector<uint16_t> flat4(uint32_t w, uint32_t h, const uint16_t s[4]) {
    return frame4(w, h, [s](uint32_t, uint32_t, uint16_t o[4]) { memcpy(o, s, 8); });
}

inline zelox_frame_info_t info4(uint32_t w, uint32_t h, uint16_t idx = 1, uint16_t fmt = 2) {
    zelox_frame_info_t fi;
    memset(&fi, 0, sizeof(fi));
    fi.frame_size = w * h * 8;
    fi.frame_format = fmt;
    fi.frame_idx = idx;
    fi.width = w;
    fi.height = h;
    fi.depth = 8;
    return fi;
}

inline const uint8_t *bytes(const std::vector<uint16_t> &v) { return reinterpret_cast<const uint8_t *>(v.data()); }
inline int nbytes(const std::vector<uint16_t> &v) { return static_cast<int>(v.size() * 2); }

// A type-3 DRNU block: flat gain, offset plane and model offset, w x h.
inline zqfix::Bytes drnu3(const zqfix::Header &fh, uint32_t freq, uint32_t w, uint32_t h, int32_t offset_mm,
                          float gain = 1.0f, float offs = 0.0f, int16_t tcb = 0, int16_t tib = 0) {
    zqfix::DrnuInfo di;
    di.type = zqfix::kDrnuTable;
    di.freq = freq;
    di.width = w;
    di.height = h;
    di.t_cal_cb = tcb;
    di.t_cal_ib = tib;
    di.fps = 30;
    zqfix::DrnuModel m;
    m.offset_mm = offset_mm;
    std::vector<float> g(static_cast<size_t>(w) * h, gain), o(static_cast<size_t>(w) * h, offs);
    return zqfix::drnu_block(di, fh, zqfix::drnu_table_payload(m, g, o));
}

// A temperature-coefficient block that switches the correction off in
// effect: every slope tiny but non-zero.
inline zqfix::Bytes temp_zero(uint32_t freq) {
    zqfix::TempHdr th;
    th.freq = freq;
    return zqfix::temp_coef_block(th, {1e-9f, 1e-9f, 1e-9f, 1e-9f, 1e-9f});
}

// The EPC driver over the fake transport, with a path prefix of its own,
// an injected clock and pull hook.
class EpcFixture : public ::testing::Test {
protected:
    fake::Env env;
    zqtest::TmpDir dir{"epcdrv"};
    zelox_dev_t dev{};
    bool opened = false;
    static inline int64_t clock_ms = 1700000000000;
    static inline int pulls = 0;
    static inline std::function<bool()> pull_action;

    static int fake_clock(zq_timeval_t *tv, void *) {
        tv->tv_sec = static_cast<int32_t>(clock_ms / 1000);
        tv->tv_usec = static_cast<int32_t>((clock_ms % 1000) * 1000);
        return 0;
    }
    static bool fake_pull(zelox_dev_t *) {
        pulls++;
        return pull_action ? pull_action() : false;
    }

    void SetUp() override {
        fake::set_identity("ZELOX", product(), 0x11111111u, 0x22222222u, 0x44444444u, 0x12, 0x0304, 0x0506);
        zq_dev_test_set_drv_lookup(nullptr);
        zelox_path_set((dir.path().string() + "/").c_str());
        zq::epc::set_clock_for_tests(fake_clock);
        zq::epc::set_calib_pull_for_tests(fake_pull);
        pulls = 0;
        pull_action = nullptr;
        clock_ms = 1700000000000;
        set_cam_u32(PARAM_MOD_FREQ, 12000000u);
        set_cinfo(1, 100);
    }
    void TearDown() override {
        if (opened) zelox_dev_close(&dev);
        zq::epc::set_clock_for_tests(nullptr);
        zq::epc::set_calib_pull_for_tests(nullptr);
        zelox_path_set("");
    }
    virtual const char *product() const { return "ZELOX-ZQE60-A"; }

    static void set_cam_u32(uint8_t id, uint32_t v) { fake::set_u32(id, v, 4); }
    // The camera's calibration information: valid flag and time stamp.
    static void set_cinfo(uint8_t valid, uint32_t ts) {
        std::vector<uint8_t> b(18, 0);
        b[0] = valid;
        memcpy(&b[6], &ts, 4);
        fake::cam().values[PARAM_INFO_CALIB] = b;
    }
    std::string param_path() const {
        const uint32_t id = 0x11111111u ^ (0x0304u | (0x0506u << 16));
        return dir.path().string() + "/zelox_param_" + std::to_string(id) + ".bin";
    }
    void write_calib(std::vector<zqfix::Bytes> blocks, uint32_t blk_ts = 100, uint32_t ts = 100) {
        zqfix::Header fh;
        fh.blk_ts = blk_ts;
        fh.ts = ts;
        ASSERT_TRUE(zqfix::write_file(param_path(), zqfix::param_file(fh, blocks)));
    }
    zqfix::Header file_header() const { return zqfix::Header{}; }

    void open() {
        ASSERT_EQ(zelox_dev_open(&dev), &dev);
        opened = true;
    }
    zelox_drv_t *drv() { return fake::priv(&dev)->drv; }
    zq::epc::EpcPriv *st() { return zq::epc::priv_of(drv()); }

    // Parameter writes of one id seen by the camera, in order (u32 values).
    std::vector<uint32_t> sets_of(uint8_t id) {
        std::vector<uint32_t> out;
        for (const auto &batch : fake::cam().param_sets)
            for (const auto &it : batch)
                if (it.id == id) {
                    uint32_t v;
                    memcpy(&v, it.value, 4);
                    out.push_back(v);
                }
        return out;
    }

    int dist(std::vector<uint16_t> &out, const std::vector<uint16_t> &frame, const zelox_frame_info_t &fi) {
        out.assign(static_cast<size_t>(fi.width) * fi.height, 0xBEEF);
        return zelox_frame_get_dist_u16(&dev, out.data(), static_cast<int>(out.size()), bytes(frame), nbytes(frame),
                                        &fi);
    }
    int gray(std::vector<uint16_t> &out, const std::vector<uint16_t> &frame, const zelox_frame_info_t &fi) {
        out.assign(static_cast<size_t>(fi.width) * fi.height, 0xBEEF);
        return zelox_frame_get_gray_u16(&dev, out.data(), static_cast<int>(out.size()), bytes(frame), nbytes(frame),
                                        &fi);
    }
    int raw(std::vector<uint16_t> &out, const std::vector<uint16_t> &frame, const zelox_frame_info_t &fi) {
        out.assign(static_cast<size_t>(fi.width) * fi.height, 0xBEEF);
        return zelox_frame_get_dist_raw(&dev, out.data(), static_cast<int>(out.size()), bytes(frame), nbytes(frame),
                                        &fi);
    }
    int enable(zelox_filter_id_e id, zelox_filter_args_u a = {}) { return zelox_filter_enable(&dev, id, &a, 0); }
    int disable(zelox_filter_id_e id) { return zelox_filter_disable(&dev, id); }
};

} // namespace epct
