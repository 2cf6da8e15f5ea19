// An IMX camera on the fake transport with the real IMX driver, a path
// prefix in a temporary directory and helpers to write its calibration file
// (fixture writer) and to feed the driver frames.
#pragma once

#include "calib_writer.h"
#include "imx/imx_drv.h"
#include "imx_frames.h"
#include "zq_fake.h"
#include "zq_test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace imxt {

constexpr uint32_t k120 = 120000000, k40 = 40000000, k20 = 20000000, k50 = 50000000;

inline void set_u32x2(uint8_t id, uint32_t a, uint32_t b) {
    std::vector<uint8_t> v(18, 0);
    memcpy(v.data(), &a, 4);
    memcpy(v.data() + 4, &b, 4);
    fake::cam().values[id] = v;
}

// A DRNU type-3 block of a constant-by-tile table: gain g(r, c) and offset
// o(r, c) given as functions of the pixel.
template <typename G, typename O>
zqfix::Bytes drnu3(const zqfix::Header &fh, uint32_t freq, uint32_t w, uint32_t h, G gain, O offset,
                   zqfix::DrnuModel model = {}, int16_t tcb = 350, int16_t tib = 300, int8_t nref = 2) {
    zqfix::DrnuInfo di;
    di.type = zqfix::kDrnuTable;
    di.freq = freq;
    di.t_cal_cb = tcb;
    di.t_cal_ib = tib;
    di.nref = nref;
    di.fps = 30;
    di.width = w;
    di.height = h;
    std::vector<float> gp(static_cast<size_t>(w) * h), op(gp.size());
    for (uint32_t r = 0; r < h; r++)
        for (uint32_t c = 0; c < w; c++) {
            gp[r * w + c] = gain(r, c);
            op[r * w + c] = offset(r, c);
        }
    return zqfix::drnu_block(di, fh, zqfix::drnu_table_payload(model, gp, op));
}

inline zqfix::Bytes flat3(const zqfix::Header &fh, uint32_t freq, float off = 0.0f, zqfix::DrnuModel model = {}) {
    return drnu3(
        fh, freq, 640, 480, [](uint32_t, uint32_t) { return 1.0f; }, [off](uint32_t, uint32_t) { return off; }, model);
}

class Cam {
public:
    fake::Env env;
    zqtest::TmpDir dir{"imxcam"};
    zelox_dev_t dev{};
    uint32_t param_id = 0;

    // product: the camera's product string; sw_ver its firmware version.
    explicit Cam(const char *product = "ZELOX-ZQS30-A", uint16_t sw_ver = 300) {
        zq_dev_test_set_drv_lookup(nullptr);
        fake::set_identity("ZELOX", product, 0x11111111u, 0x22222222u, 0x44444444u, 0x12, 0x0304, 0x0506, 640, 480);
        std::vector<uint8_t> ver(18, 0);
        const uint16_t v[4] = {1, sw_ver, 2, 3};
        memcpy(ver.data(), v, 8);
        fake::cam().values[PARAM_INFO_VERSION] = ver;
        fake::cam().reply_len[PARAM_INFO_VERSION] = 8;
        zelox_path_set((dir.path().string() + "/").c_str());
        // The parameter file is named after the camera's id: learn it.
        if (zelox_dev_open(&dev) == &dev) {
            param_id = zq_priv_get_param_id(&dev);
            zelox_dev_close(&dev);
        }
        dev = zelox_dev_t{};
    }
    ~Cam() {
        if (dev.handler) zelox_dev_close(&dev);
        zelox_path_set("");
    }

    std::string param_path() const {
        return (dir.path() / ("zelox_param_" + std::to_string(param_id) + ".bin")).string();
    }
    void write_calib(const zqfix::Header &fh, const std::vector<zqfix::Bytes> &blocks) {
        ASSERT_TRUE(zqfix::write_file(param_path(), zqfix::param_file(fh, blocks)));
    }
    bool open() { return zelox_dev_open(&dev) == &dev; }

    zelox_drv_t *drv() { return fake::priv(&dev)->drv; }
    zq::imx::ImxPriv *st() { return zq::imx::priv_of(drv()); }
    const zelox_drv_ops_t *ops() { return drv()->ops; }

    // Frame information for a frame with these temperatures, through the
    // driver (which also keeps them for the temperature correction).
    zelox_frame_info_t info(uint16_t fmt, uint32_t size, uint16_t w = 0, uint16_t h = 0, int16_t tcb = 350,
                            int16_t tib = 300, uint32_t meta = 0) {
        zq_frame_hdr_t hd{};
        hd.frame_size = size;
        hd.frame_format = fmt;
        hd.width = w;
        hd.height = h;
        hd.temp0 = tcb;
        hd.temp1 = tib;
        hd.meta_size = meta;
        zelox_frame_info_t fi{};
        EXPECT_TRUE(ops()->frame_get_info(drv(), &fi, &hd, nullptr, 0));
        return fi;
    }

    // Decodes a frame with the driver; -1 or the byte count.
    int decode(const imxf::Frame &f, uint16_t fmt, int type, std::vector<uint16_t> &out, int16_t tcb = 350,
               int16_t tib = 300) {
        zelox_frame_info_t fi = info(fmt, static_cast<uint32_t>(f.bytes.size()), static_cast<uint16_t>(f.w),
                                     static_cast<uint16_t>(f.h), tcb, tib, f.m);
        out.assign(f.n(), 0xDEAD);
        return ops()->frame_decode(drv(), out.data(), static_cast<uint32_t>(2 * out.size()), type, f.bytes.data(),
                                   static_cast<uint32_t>(f.bytes.size()), &fi);
    }
};

} // namespace imxt
