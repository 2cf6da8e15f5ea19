// Driver registry, per-device driver instances, the TI OP8241 stub driver
// and the telemetry hooks.
#include "ti_drv.h"
#include "zelox.h"
#include "zq_drv.h"
#include "zq_ids.h"
#include "zq_internal.h"
#include "zq_tele.h"

#include "zq_test_util.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Sends the default logger to a file (every level, console silent) while alive.
struct LogCapture : zqtest::LogCapture {
    // Passes the fixed tag "zq_drv_" to the shared capture helper, so every test in this file
    // captures its log with the same settings.
    LogCapture() : zqtest::LogCapture("zq_drv_") {}
};

// The device is zero-initialised, so every field except the product reads as zero. snprintf cuts a
// longer name to the product field and still terminates it.
zelox_dev_t make_dev(const char *product) {
    zelox_dev_t dev = {};
    snprintf(dev.product, sizeof dev.product, "%s", product);
    return dev;
}

// ---------------------------------------------------------------- registry

TEST(DrvRegistry, ProductStringFields) {
    // fields is the count the split must return, and f0 to f2 are the strings expected in the
    // three output buffers.
    struct Case {
        const char *product;
        int fields;
        const char *f0, *f1, *f2;
    };
    // The count is the number of leading non-empty fields, at most three. "A-B-" gives 2. "A--C"
    // gives 1 and leaves f2 empty although "C" follows. "-B-C" gives 0 because the first field is
    // already empty. A fourth field, as in "A-B-C-D", is ignored.
    const Case cases[] = {
        {"A-B-C", 3, "A", "B", "C"},
        {"A--C", 1, "A", "", ""},
        {"-B-C", 0, "", "", ""},
        {"A-B-", 2, "A", "B", ""},
        {"A-B-C-D", 3, "A", "B", "C"},
        {"", 0, "", "", ""},
        {"ZELOX-ZQT41", 2, "ZELOX", "ZQT41", ""},
    };
    for (const Case &c : cases) {
        // f0 and f2 are left uninitialised, so the string checks below pass only if the split
        // writes all three buffers on every case, used or not.
        char f0[ZQ_DRV_FIELD_SIZE], f1[ZQ_DRV_FIELD_SIZE], f2[ZQ_DRV_FIELD_SIZE];
        memset(f1, 'x', sizeof f1); // stale contents must not survive
        // The length passed counts the terminator: strlen + 1.
        EXPECT_EQ(zq_drv_split_product(c.product, strlen(c.product) + 1, f0, f1, f2), c.fields) << c.product;
        EXPECT_STREQ(f0, c.f0) << c.product;
        EXPECT_STREQ(f1, c.f1) << c.product;
        EXPECT_STREQ(f2, c.f2) << c.product;
    }
}

TEST(DrvRegistry, LongAndUnterminatedProductStaysInItsBuffer) {
    // A full 32-byte product field without a terminator, in a heap block of
    // exactly that size: the scan must stop at its end (ASan checks), and a
    // field of 32 characters fits its 33-byte buffer.
    char *p = static_cast<char *>(malloc(32));
    // All 32 bytes are 'M' with no terminator, so the split has only the length to stop at.
    memset(p, 'M', 32);
    char f0[ZQ_DRV_FIELD_SIZE], f1[ZQ_DRV_FIELD_SIZE], f2[ZQ_DRV_FIELD_SIZE];
    // One field of 32 characters, which needs a field buffer of at least 33 bytes.
    EXPECT_EQ(zq_drv_split_product(p, 32, f0, f1, f2), 1);
    EXPECT_EQ(std::string(f0), std::string(32, 'M'));
    // "V-" followed by 30 'K' bytes, again unterminated, gives two fields, the second 30
    // characters long.
    memcpy(p, "V-", 2);
    memset(p + 2, 'K', 30);
    EXPECT_EQ(zq_drv_split_product(p, 32, f0, f1, f2), 2);
    EXPECT_EQ(std::string(f1), std::string(30, 'K'));
    free(p);
    // A null product counts as no fields.
    EXPECT_EQ(zq_drv_split_product(nullptr, 32, f0, f1, f2), 0);

    // The same through the handle: product[32] completely filled.
    zelox_dev_t dev = {};
    // Copying exactly 12 bytes takes "ZELOX-", the model code and the dash, without the literal's
    // terminator. The remaining 20 bytes of the 32-byte product are then all 'R', so the third
    // field runs to the end of the array.
    memcpy(dev.product, "ZELOX-" ZQ_MODEL_ROW0 "-", 12);
    memset(dev.product + 12, 'R', sizeof dev.product - 12);
    // The unterminated third field is non-empty, so the device still resolves to row 0.
    EXPECT_EQ(zelox_drv_find(&dev), &zelox_drv_table[0]);
}

TEST(DrvRegistry, RowsInOrder) {
    struct Row {
        const char *name, *model;
        const zelox_drv_ops_t *ops;
    };
    // Expected contents of the driver table in index order: several rows share one operations
    // table and differ only in their model code.
    const Row rows[ZQ_DRV_TABLE_ROWS] = {
        {"TI OP8241 chip driver", ZQ_MODEL_ROW0, &ti_drv_ops}, {"EPC chip driver", ZQ_MODEL_ROW1, &epc_drv_ops},
        {"EPC chip driver", ZQ_MODEL_ROW2, &epc_drv_ops},      {"EPC chip driver", ZQ_MODEL_ROW3, &epc_drv_ops},
        {"SONY chip driver", ZQ_MODEL_ROW4, &imx_drv_ops},     {"SONY chip driver", ZQ_MODEL_ROW5, &imx_drv_ops},
        {"SONY chip driver", ZQ_MODEL_ROW6, &imx_drv_ops},     {"SONY IMX570 driver", ZQ_MODEL_ROW7, &imx_drv_ops},
        {"EPC chip driver", ZQ_MODEL_ROW8, &epc_drv_ops},      {"EPC chip driver", ZQ_MODEL_ROW9, &epc_drv_ops},
    };
    for (int i = 0; i < ZQ_DRV_TABLE_ROWS; i++) {
        const zelox_drv_t &r = zelox_drv_table[i];
        EXPECT_STREQ(r.name, rows[i].name) << i;
        EXPECT_STREQ(r.model, rows[i].model) << i;
        EXPECT_EQ(r.ops, rows[i].ops) << i;
        // Table rows are templates and never hold a device or private state themselves.
        EXPECT_EQ(r.dev, nullptr) << i;
        EXPECT_EQ(r.priv, nullptr) << i;
        // Every driver fills the slots the core calls without checking.
        EXPECT_TRUE(r.ops->init && r.ops->uninit && r.ops->frame_get_info && r.ops->frame_decode && r.ops->calib_load)
            << i;
        // The chip name is cut to 16 bytes in the device information.
        EXPECT_LT(strlen(r.name), 32u) << i;
        // Model codes are unique across the table, so a lookup by model code can match only one
        // row.
        for (int j = 0; j < i; j++) EXPECT_STRNE(r.model, zelox_drv_table[j].model) << i << j;
        // Every row of the table counts as a template; only instances made from a row do not.
        EXPECT_TRUE(zq_drv_is_template(&r));
    }
}

TEST(DrvRegistry, FindByModelCode) {
    for (int i = 0; i < ZQ_DRV_TABLE_ROWS; i++) {
        // Builds a three-field product whose middle field is each row's model code, with a
        // non-empty third field.
        std::string product = std::string("ZELOX-") + zelox_drv_table[i].model + "-A1";
        zelox_dev_t dev = make_dev(product.c_str());
        EXPECT_EQ(zelox_drv_find(&dev), &zelox_drv_table[i]) << product;
    }
    // Row 7 has its own name although rows 4 to 6 share its operations.
    zelox_dev_t imx570 = make_dev("ACME-" ZQ_MODEL_ROW7 "-B");
    zelox_drv_t *row = zelox_drv_find(&imx570);
    ASSERT_NE(row, nullptr);
    EXPECT_STREQ(row->name, "SONY IMX570 driver");
    EXPECT_EQ(row->ops, zelox_drv_table[4].ops);

    // A product matches only when it has three non-empty fields and the middle one equals a model
    // code exactly, in the same case. Each entry below breaks one of these conditions.
    const char *misses[] = {
        "ZELOX-" ZQ_MODEL_ROW0,       // two fields
        "ZELOX--" ZQ_MODEL_ROW0,      // empty second field
        "-" ZQ_MODEL_ROW0 "-A",       // empty first field
        "ZELOX-" ZQ_MODEL_ROW0 "-",   // empty third field
        "ZELOX-ZQT4-A",               // prefix of a model code
        "ZELOX-" ZQ_MODEL_ROW0 "0-A", // a model code with more after it
        "ZELOX-zqt41-A",              // case matters
        "ZELOX-NOSUCH-A",
        "",
    };
    for (const char *p : misses) {
        zelox_dev_t dev = make_dev(p);
        EXPECT_EQ(zelox_drv_find(&dev), nullptr) << p;
    }
    // A null device finds nothing.
    EXPECT_EQ(zelox_drv_find(nullptr), nullptr);
}

TEST(DrvRegistry, FindLogsTheDriverAndDeviceVersions) {
    LogCapture log;
    zelox_dev_t dev = make_dev("ZELOX-" ZQ_MODEL_ROW4 "-C");
    // The log line prints these as SW=258, BT=3, HW=7, so sw2_ver is the value shown under BT.
    dev.version.ver.hw_ver = 7;
    dev.version.ver.sw_ver = 258;
    dev.version.ver.sw2_ver = 3;
    ASSERT_NE(zelox_drv_find(&dev), nullptr);
    zelox_dev_t miss = make_dev("ZELOX-NONE-C");
    EXPECT_EQ(zelox_drv_find(&miss), nullptr);
    std::string text = log.text();
    EXPECT_NE(text.find("[DBG][zelox_drv_find] find driver: SONY chip driver (device=ZELOX-" ZQ_MODEL_ROW4
                        "-C [SW=258,BT=3,HW=7])\n"),
              std::string::npos)
        << text;
    // One line: a miss logs nothing.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

// ---------------------------------------------------------------- instances

// A fake driver with real per-device state: init allocates it, uninit frees it.
struct FakeState {
    // The device the instance was opened for, kept so a test can check that state survives after
    // another instance is closed.
    zelox_dev_t *dev;
    // Number of frame_decode calls on this instance. calloc starts it at zero.
    int decodes;
};
// Allocates fresh state per call and points the instance at both it and the device, so two
// instances of one row never share a counter.
bool fake_init(zelox_drv_t *drv, zelox_dev_t *dev) {
    auto *s = static_cast<FakeState *>(calloc(1, sizeof(FakeState)));
    s->dev = dev;
    drv->dev = dev;
    drv->priv = s;
    return true;
}
// Frees the state and clears both pointers, so the instance no longer refers to freed memory or to
// the closed device.
void fake_uninit(zelox_drv_t *drv) {
    free(drv->priv);
    drv->priv = nullptr;
    drv->dev = nullptr;
}
bool fake_info(zelox_drv_t *, zelox_frame_info_t *, const zq_frame_hdr_t *, const void *, uint32_t) { return true; }
// Returns the running count for this instance: the first call gives 1, the second gives 2.
int fake_decode(zelox_drv_t *drv, uint16_t *, uint32_t, int, const void *, uint32_t, zelox_frame_info_t *) {
    auto *s = static_cast<FakeState *>(drv->priv);
    return ++s->decodes;
}
int fake_calib(zelox_drv_t *, int, int, int) { return 0; }
// Filled by position in the declared order of zelox_drv_ops_t. Only the four leading slots and the
// one holding fake_calib are set; every other slot stays null.
const zelox_drv_ops_t g_fake_ops = {fake_init, fake_uninit, fake_info, fake_decode, nullptr, nullptr, nullptr, nullptr,
                                    nullptr,   nullptr,     nullptr,   nullptr,     nullptr, nullptr, nullptr, nullptr,
                                    nullptr,   nullptr,     nullptr,   fake_calib,  nullptr, nullptr, nullptr, nullptr};

TEST(DrvInstance, TwoDevicesOfOneModelKeepSeparateState) {
    // A local template row with no device or private state, standing in for a table entry.
    const zelox_drv_t row = {"FAKE chip driver", "FK1", &g_fake_ops, nullptr, nullptr};
    zelox_dev_t dev_a = make_dev("Z-FK1-A"), dev_b = make_dev("Z-FK1-B");
    // Both instances come from the same template but must be distinct allocations.
    zelox_drv_t *a = zq_drv_instance_new(&row);
    zelox_drv_t *b = zq_drv_instance_new(&row);
    ASSERT_TRUE(a && b);
    ASSERT_NE(a, b);
    EXPECT_STREQ(a->name, row.name);
    // The model is compared as a pointer: the instance refers to the template's string rather than
    // to a copy of its own.
    EXPECT_EQ(a->model, row.model);
    EXPECT_EQ(a->ops, &g_fake_ops);
    EXPECT_EQ(a->dev, nullptr);
    EXPECT_EQ(a->priv, nullptr);
    EXPECT_FALSE(zq_drv_is_template(a));

    ASSERT_TRUE(a->ops->init(a, &dev_a));
    ASSERT_TRUE(b->ops->init(b, &dev_b));
    EXPECT_EQ(a->dev, &dev_a);
    EXPECT_EQ(b->dev, &dev_b);
    EXPECT_NE(a->priv, b->priv);
    // Initialising the instances must leave the template itself untouched.
    EXPECT_EQ(row.dev, nullptr);
    EXPECT_EQ(row.priv, nullptr);

    // a counts 1 then 2 while b starts again at 1, which shows the counters are kept per instance.
    EXPECT_EQ(a->ops->frame_decode(a, nullptr, 0, 1, nullptr, 0, nullptr), 1);
    EXPECT_EQ(a->ops->frame_decode(a, nullptr, 0, 1, nullptr, 0, nullptr), 2);
    EXPECT_EQ(b->ops->frame_decode(b, nullptr, 0, 1, nullptr, 0, nullptr), 1);

    // Closing one leaves the other's state alive (ASan would see a use
    // after free here with one shared row).
    a->ops->uninit(a);
    // uninit runs first to free the driver's state, and only then is the instance itself released.
    zq_drv_instance_free(a);
    // b's state must still be readable after a was freed, which shows the two instances never
    // pointed at the same memory.
    EXPECT_EQ(static_cast<FakeState *>(b->priv)->dev, &dev_b);
    EXPECT_EQ(b->ops->frame_decode(b, nullptr, 0, 1, nullptr, 0, nullptr), 2);
    b->ops->uninit(b);
    zq_drv_instance_free(b);
}

TEST(DrvInstance, TiCamerasSideBySide) {
    zelox_dev_t dev_a = make_dev("ZELOX-" ZQ_MODEL_ROW0 "-A"), dev_b = make_dev("ZELOX-" ZQ_MODEL_ROW0 "-B");
    zelox_drv_t *row_a = zelox_drv_find(&dev_a);
    zelox_drv_t *row_b = zelox_drv_find(&dev_b);
    ASSERT_EQ(row_a, &zelox_drv_table[0]);
    ASSERT_EQ(row_a, row_b); // one template for the model
    zelox_drv_t *a = zq_drv_instance_new(row_a);
    zelox_drv_t *b = zq_drv_instance_new(row_b);
    ASSERT_TRUE(a->ops->init(a, &dev_a));
    ASSERT_TRUE(b->ops->init(b, &dev_b));
    EXPECT_EQ(a->dev, &dev_a);
    EXPECT_EQ(b->dev, &dev_b);
    // Both devices are open, yet the shared table row still holds no device.
    EXPECT_EQ(zelox_drv_table[0].dev, nullptr);
    a->ops->uninit(a);
    zq_drv_instance_free(a);
    EXPECT_EQ(b->dev, &dev_b);
    b->ops->uninit(b);
    zq_drv_instance_free(b);
}

TEST(DrvInstance, FreeRefusesTemplatesAndAcceptsNull) {
    // Making an instance from a null template gives null, and freeing null is a no-op.
    EXPECT_EQ(zq_drv_instance_new(nullptr), nullptr);
    zq_drv_instance_free(nullptr);
    LogCapture log;
    // Passing a table row to the instance free is refused with a log line. The row stays intact,
    // as its unchanged name shows.
    zq_drv_instance_free(&zelox_drv_table[3]);
    EXPECT_STREQ(zelox_drv_table[3].name, "EPC chip driver");
    EXPECT_NE(log.text().find("[zq_drv_instance_free]not a driver instance: EPC chip driver\n"), std::string::npos);
}

// ---------------------------------------------------------------- TI stub

TEST(TiDriver, SlotsFilledAsDocumented) {
    const zelox_drv_ops_t &o = ti_drv_ops;
    EXPECT_TRUE(o.init && o.uninit && o.frame_get_info && o.frame_decode);
    EXPECT_TRUE(o.use_case_list && o.calib_load && o.reserved && o.reserved2);
    const void *empty[] = {
        reinterpret_cast<const void *>(o.need_data),
        reinterpret_cast<const void *>(o.frame_raw_proc),
        reinterpret_cast<const void *>(o.lens_param_get),
        reinterpret_cast<const void *>(o.lens_data_get),
        reinterpret_cast<const void *>(o.calib_freq_list_get),
        reinterpret_cast<const void *>(o.use_case_set_uid),
        reinterpret_cast<const void *>(o.get_cur_use_case),
        reinterpret_cast<const void *>(o.on_cap_state),
        reinterpret_cast<const void *>(o.on_update_fps),
        reinterpret_cast<const void *>(o.on_update_intg_time),
        reinterpret_cast<const void *>(o.on_update_fmt),
        reinterpret_cast<const void *>(o.on_update_mod_freq),
        reinterpret_cast<const void *>(o.on_update_ambient_light_coeff),
        reinterpret_cast<const void *>(o.on_update_roi),
        reinterpret_cast<const void *>(o.filter_enable),
        reinterpret_cast<const void *>(o.filter_disable),
    };
    // The TI stub leaves every one of these optional slots null.
    for (const void *p : empty) EXPECT_EQ(p, nullptr);

    zelox_drv_t *drv = zq_drv_instance_new(&zelox_drv_table[0]);
    zelox_use_case_info_t uc[2];
    // With room for two entries the stub lists no use cases.
    EXPECT_EQ(o.use_case_list(drv, uc, 2), 0);
    EXPECT_EQ(o.calib_load(drv, 0, 0, 2), 0);
    // calib_load returns its second argument unchanged: 0 gives 0 and -7 gives -7.
    EXPECT_EQ(o.calib_load(drv, -7, 0, 2), -7);
    EXPECT_EQ(o.reserved(drv), 0);
    // The two reserved slots return different constants, 0 and 1.
    EXPECT_EQ(o.reserved2(drv), 1);
    zq_drv_instance_free(drv);
}

TEST(TiDriver, FrameInfoHasFixedGeometryAndKeepsOtherFields) {
    zq_frame_hdr_t hdr = {};
    hdr.frame_size = 307200;
    hdr.frame_idx = 65535;
    hdr.frame_format = 0x1234;
    hdr.width = 0; // the header's geometry is not used
    hdr.height = 0;
    hdr.temp0 = 321;
    zelox_frame_info_t fi;
    // Filling the structure with 0xA5 makes any field the stub leaves unwritten keep that pattern,
    // so it can be compared with the copy taken before.
    memset(&fi, 0xA5, sizeof fi);
    zelox_frame_info_t before = fi;
    // A null driver is accepted: the stub takes the frame size, index and format from the header.
    ASSERT_TRUE(ti_drv_ops.frame_get_info(nullptr, &fi, &hdr, nullptr, 0));
    EXPECT_EQ(fi.frame_size, 307200u);
    EXPECT_EQ(fi.frame_idx, 65535);
    EXPECT_EQ(fi.frame_format, 0x1234);
    // The geometry is fixed at 320 x 240 with 4 bytes per pixel. 320 * 240 * 4 = 307200, which is
    // the frame size put in the header.
    EXPECT_EQ(fi.width, 320u);
    EXPECT_EQ(fi.height, 240u);
    EXPECT_EQ(fi.depth, 4);
    EXPECT_EQ(fi.pixel_format, 0);
    EXPECT_EQ(fi.priv_code, 0);
    // No temperatures, time stamps or metadata from the stub.
    EXPECT_EQ(fi.temp0, before.temp0);
    EXPECT_EQ(fi.temp1, before.temp1);
    EXPECT_EQ(fi.rx_ts, before.rx_ts);
    EXPECT_EQ(fi.rx_us, before.rx_us);
    EXPECT_EQ(fi.dist_is_z, before.dist_is_z);
    EXPECT_EQ(fi.meta_size, before.meta_size);
    EXPECT_EQ(0, memcmp(fi.reserved2, before.reserved2, sizeof fi.reserved2));
    // A null frame info or a null header makes the call return false.
    EXPECT_FALSE(ti_drv_ops.frame_get_info(nullptr, nullptr, &hdr, nullptr, 0));
    EXPECT_FALSE(ti_drv_ops.frame_get_info(nullptr, &fi, nullptr, nullptr, 0));
}

// Writes x in little-endian order at byte offset at. The vector must already hold at + 4 bytes.
void put_le32(std::vector<uint8_t> &v, size_t at, uint32_t x) {
    for (int k = 0; k < 4; k++) v[at + k] = static_cast<uint8_t>(x >> (8 * k));
}

// Only the geometry and depth are set; every other field is zero.
zelox_frame_info_t ti_info(uint32_t w = 320, uint32_t h = 240) {
    zelox_frame_info_t fi = {};
    fi.width = w;
    fi.height = h;
    fi.depth = 4;
    return fi;
}

TEST(TiDriver, PixelScaling) {
    // High half 0x0FFF (phase), low half 0x0800 (gray).
    const uint32_t px = 0x0FFF0800u;
    // A phase of 4095 is 4095/4096 of the 3.122838... m full range, rounded to single precision.
    EXPECT_EQ(ti_px_dist_m(px), static_cast<float>(4095.0 / 4096.0 * 3.122838020324707));
    // A gray value of 0x800 is 2048/4096 = 0.5.
    EXPECT_EQ(ti_px_gray(px), 0.5f);
    // Bits above the 12-bit samples do not count.
    EXPECT_EQ(ti_px_dist_m(0xFFFF0000u), ti_px_dist_m(0x0FFF0000u));
    // Only the low 12 bits of the low half count: 0xF800 is read as 0x800.
    EXPECT_EQ(ti_px_gray(0x0000F800u), 0.5f);

    std::vector<uint8_t> src(8);
    put_le32(src, 0, px);
    put_le32(src, 4, 0xF000F000u); // only bits above 12: zero samples
    // A 2 x 1 image: the two pixels written above fill it exactly.
    zelox_frame_info_t fi = ti_info(2, 1);
    // The third sample is a sentinel beyond the image and must keep 0xEEEE.
    uint16_t dst[3] = {0xEEEE, 0xEEEE, 0xEEEE};
    // The return value is in bytes: 2 samples * 2 = 4, although the destination has room for 6
    // bytes.
    EXPECT_EQ(ti_drv_ops.frame_decode(nullptr, dst, sizeof dst, ZQ_FRAME_FMT_DISTANCE, src.data(), 8, &fi), 4);
    EXPECT_EQ(dst[0], 3122); // 3.12207... m
    EXPECT_EQ(dst[1], 0);
    EXPECT_EQ(dst[2], 0xEEEE);
    EXPECT_EQ(ti_drv_ops.frame_decode(nullptr, dst, sizeof dst, ZQ_FRAME_FMT_GRAY, src.data(), 8, &fi), 4);
    EXPECT_EQ(dst[0], 2048); // 0.5 of full scale
    EXPECT_EQ(dst[1], 0);
    EXPECT_EQ(dst[2], 0xEEEE);
}

TEST(TiDriver, DecodeWritesOnlyWhatFitsAndCountsIt) {
    // Source of 6 pixels (+3 stray bytes) at an odd address.
    std::vector<uint8_t> buf(1 + 6 * 4 + 3);
    // Pixel i carries phase i + 1 in the high half and gray 100 + i in the low half.
    for (int i = 0; i < 6; i++) put_le32(buf, 1 + 4 * i, (uint32_t(i + 1) << 16) | uint32_t(100 + i));
    // Starting one byte into the buffer gives a source at an odd address, so the decode must read
    // pixels without assuming alignment.
    const uint8_t *src = buf.data() + 1;
    // 27 bytes: six whole pixels plus three bytes that do not make a seventh.
    const uint32_t src_len = 6 * 4 + 3;

    struct Case {
        int type;
        uint32_t w, h;
        uint32_t dst_bytes;
        uint32_t src_len;
        int result; // bytes; half of it samples written
    };
    // The result is 2 * min(w * h, src_len / 4, dst_bytes / 2). For example, a 7-byte destination
    // holds 3 samples, so the result is 6. A 23-byte source holds 5 whole pixels, so the result is
    // 10. Only the gray and distance kinds produce samples.
    const Case cases[] = {
        {ZQ_FRAME_FMT_GRAY, 3, 2, 16, src_len, 12},     // whole image
        {ZQ_FRAME_FMT_GRAY, 320, 240, 16, src_len, 12}, // short source: its 6 pixels only
        {ZQ_FRAME_FMT_GRAY, 3, 2, 16, 23, 10},          // a partial last pixel is not decoded
        {ZQ_FRAME_FMT_GRAY, 3, 2, 7, src_len, 6},       // short destination: 3 samples
        {ZQ_FRAME_FMT_GRAY, 2, 2, 16, src_len, 8},      // image smaller than the source
        {ZQ_FRAME_FMT_DISTANCE, 3, 2, 16, src_len, 12},
        {ZQ_FRAME_FMT_GRAY, 0, 0, 16, src_len, 0}, // empty description
        {ZQ_FRAME_FMT_GRAY, 3, 2, 0, src_len, 0},
        {ZQ_FRAME_FMT_GRAY, 3, 2, 16, 0, 0},
        {ZQ_FRAME_FMT_RAW_DIST, 3, 2, 16, src_len, 0}, // kinds without an image
        {3, 3, 2, 16, src_len, 0},
        {-1, 3, 2, 16, src_len, 0},
    };
    for (const Case &c : cases) {
        uint16_t dst[8];
        // Sentinel values show which samples the decode left unwritten.
        for (uint16_t &d : dst) d = 0xEEEE;
        zelox_frame_info_t fi = ti_info(c.w, c.h);
        int r = ti_drv_ops.frame_decode(nullptr, dst, c.dst_bytes, c.type, src, c.src_len, &fi);
        ASSERT_EQ(r, c.result) << c.type << " " << c.w << "x" << c.h << " " << c.dst_bytes << " " << c.src_len;
        for (int i = 0; i < 8; i++) {
            uint16_t want = 0xEEEE;
            // Exactly the first r / 2 samples must be decoded; the rest must still hold the
            // sentinel.
            if (i < r / 2)
                want = c.type == ZQ_FRAME_FMT_GRAY ? uint16_t(100 + i) : ti_px_dist_mm(uint32_t(i + 1) << 16);
            EXPECT_EQ(dst[i], want) << i;
        }
    }
    zelox_frame_info_t fi = ti_info();
    uint16_t d = 0;
    // A null frame info makes the decode return a negative value, while a null destination or a
    // null source returns 0.
    EXPECT_LT(ti_drv_ops.frame_decode(nullptr, &d, 2, ZQ_FRAME_FMT_GRAY, src, 4, nullptr), 0);
    EXPECT_EQ(ti_drv_ops.frame_decode(nullptr, nullptr, 2, ZQ_FRAME_FMT_GRAY, src, 4, &fi), 0);
    EXPECT_EQ(ti_drv_ops.frame_decode(nullptr, &d, 2, ZQ_FRAME_FMT_GRAY, nullptr, 4, &fi), 0);
}

// Runs a Python snippet with NumPy; returns its standard output.
std::string run_py(const std::string &code) {
    // The process id in the script name keeps test runs that happen at the same time from sharing
    // one script file.
    fs::path script = fs::temp_directory_path() / ("zq_ti_" + std::to_string(getpid()) + ".py");
    std::string out = zqtest::run_py3(script, code);
    fs::remove(script);
    return out;
}

TEST(TiDriver, FullFrameAgainstNumpyAndTheFloatGetterPath) {
    // 320 x 240 pixels: phase p = i % 4096 in the high half (plus noise bits
    // above 12), gray (i * 7) % 4096 in the low half.
    const uint32_t n = 320 * 240;
    std::vector<uint8_t> raw(n * 4);
    // The high half is 0x5000 | p, which sets bits above the 12-bit phase. The low half is 0xA000
    // | gray, which does the same above the 12-bit gray value.
    for (uint32_t i = 0; i < n; i++) put_le32(raw, 4 * i, ((0x5000u | (i % 4096)) << 16) | 0xA000u | ((i * 7) % 4096));

    // Independent expectation: distance in metres per the sensor's scaling,
    // in single precision, and the same in millimetres rounded.
    std::string out = run_py("import numpy as np\n"
                             "p = np.arange(4096, dtype=np.float64)\n"
                             "m = p * (1.0 / 4096.0) * 3.122838020324707\n"
                             "m32 = m.astype(np.float32)\n"
                             "mm = np.floor(m * 1000.0 + 0.5).astype(np.int64)\n"
                             "for a, b in zip(m32.view(np.uint32), mm): print(int(a), int(b))\n");
    std::istringstream in(out);
    std::vector<uint32_t> m32_bits(4096);
    std::vector<int> mm(4096);
    // Reads 4096 pairs, one per phase value. On a short or malformed output the message shows the
    // first 200 characters.
    for (int i = 0; i < 4096; i++) ASSERT_TRUE(in >> m32_bits[i] >> mm[i]) << "python output: " << out.substr(0, 200);

    zelox_frame_info_t fi = ti_info();
    // The float getters decode into the second half of their float buffer
    // and widen in place from the front with 0.001 (distance) or 1 (gray).
    std::vector<float> f(n);
    // f holds n floats, 4n bytes in all. Its second half starts at byte 2n and holds exactly n
    // 16-bit samples, so the decode fills the space from float n/2 to the end.
    uint16_t *half = reinterpret_cast<uint16_t *>(f.data() + n / 2);
    // The destination size is n * 2 bytes, enough for one 16-bit sample per pixel.
    int r = ti_drv_ops.frame_decode(nullptr, half, n * 2, ZQ_FRAME_FMT_DISTANCE, raw.data(), n * 4, &fi);
    ASSERT_EQ(r, int(n * 2));
    // The phase of pixel i is i % 4096, so the expected millimetres repeat every 4096 pixels.
    for (uint32_t i = 0; i < n; i++) ASSERT_EQ(half[i], mm[i % 4096]) << i;
    // Converting from the front never overwrites a sample still to be read: float i ends at byte
    // 4i + 4, while sample i + 1 starts at byte 2n + 2i + 2, which is past that for every i < n.
    zq_conv_u16_f32(f.data(), half, r / 2, 0.001f);
    for (uint32_t i = 0; i < n; i++) {
        float want;
        memcpy(&want, &m32_bits[i % 4096], 4);
        // Masking off the noise bits gives the bare phase. The stub's single-precision metres must
        // then match NumPy's float32 value bit for bit.
        ASSERT_EQ(ti_px_dist_m(0xFFFF0000u & (uint32_t(i % 4096) << 16)), want) << i;
        // The value from millimetres may be off by up to half a millimetre from rounding, plus
        // slack for float error.
        ASSERT_NEAR(f[i], want, 0.0005 + 1e-6) << i;
    }

    r = ti_drv_ops.frame_decode(nullptr, half, n * 2, ZQ_FRAME_FMT_GRAY, raw.data(), n * 4, &fi);
    ASSERT_EQ(r, int(n * 2));
    zq_conv_u16_f32(f.data(), half, r / 2, 1.0f);
    for (uint32_t i = 0; i < n; i++) {
        // The gray value passes through unscaled, and ti_px_gray times 4096 gives back the raw
        // 12-bit value.
        ASSERT_EQ(f[i], float((i * 7) % 4096)) << i;
        ASSERT_EQ(f[i], ti_px_gray((i * 7) % 4096) * 4096.0f) << i;
    }
}

TEST(TiDriver, InitKeepsTheDeviceUninitLeavesIt) {
    // Works on a copy of row 0, so initialising it leaves the table row untouched.
    zelox_drv_t drv = zelox_drv_table[0];
    zelox_dev_t dev = {};
    EXPECT_TRUE(ti_drv_ops.init(&drv, &dev));
    EXPECT_EQ(drv.dev, &dev);
    // The TI stub keeps the device but allocates no private state.
    EXPECT_EQ(drv.priv, nullptr);
    ti_drv_ops.uninit(&drv);
    // A null driver makes init return false.
    EXPECT_FALSE(ti_drv_ops.init(nullptr, &dev));
}

// ---------------------------------------------------------------- telemetry

// A back end that records its calls and, on a pull, writes 9.5 into the
// first value it was given (it copies what it keeps, as back ends must).
struct FakeTele {
    // be must stay the first member: as_fake casts the back-end pointer the core passes back into
    // the whole FakeTele.
    zqtele_backend_t be;
    std::vector<std::string> calls;
    // Points at the caller's first value. The pointer is copied from the entries, so it stays
    // valid after the entries array itself is gone.
    float *first = nullptr;
};
FakeTele *as_fake(zqtele_backend_t *be) { return reinterpret_cast<FakeTele *>(be); }
// Only the address is used, as the handle that register returns.
int g_tele_handle;
// Counts release calls, so the test can tell how often uninit released the back end.
int g_tele_released;
// Records the entry count and the first name only, which is why the expected call list has no
// second name.
void *tele_reg(zqtele_backend_t *be, const zqtele_entry_t *e, int n) {
    as_fake(be)->calls.push_back("reg " + std::to_string(n) + " " + e[0].name);
    as_fake(be)->first = static_cast<float *>(e[0].value);
    return &g_tele_handle;
}
void tele_unreg(zqtele_backend_t *be, void *h) {
    as_fake(be)->calls.push_back(h == &g_tele_handle ? "unreg h" : "unreg ?");
}
// Direction 0 is the pull, logged as local2tele=0: only then does the fake write 9.5 into the
// caller's value.
void tele_sync(zqtele_backend_t *be, void *h, uint8_t dir) {
    as_fake(be)->calls.push_back(std::string("sync ") + (h ? "h " : "null ") + std::to_string(dir));
    if (dir == 0 && as_fake(be)->first) *as_fake(be)->first = 9.5f;
}
// Deleting through the first member frees the whole FakeTele the test allocated with new.
void tele_release(zqtele_backend_t *be) {
    g_tele_released++;
    delete as_fake(be);
}

TEST(Telemetry, InstalledBackEndIsCalledAndLogged) {
    LogCapture log;
    // Aggregate order: register, unregister, sync, release, followed by an empty call list and no
    // saved value.
    auto *fake = new FakeTele{{tele_reg, tele_unreg, tele_sync, tele_release}, {}, nullptr};
    // Installs the fake as the global back end that every zqtele_* call below goes through.
    zqtele_backend = &fake->be;
    float sigma = 1.25f;
    {
        const zqtele_entry_t entries[] = {
            {"f_param_bpf_sigma_range", ZQTELE_TYPE_F32, &sigma},
            {"f_en_hysteresis", ZQTELE_TYPE_U8, nullptr},
        };
        void *h = zqtele_register(entries, 2);
        EXPECT_EQ(h, &g_tele_handle);
    }
    // A push (direction 1) leaves the local value alone, and a pull (direction 0) overwrites it.
    zqtele_sync(&g_tele_handle, 1);
    EXPECT_EQ(sigma, 1.25f);
    zqtele_sync(&g_tele_handle, 0);
    EXPECT_EQ(sigma, 9.5f);
    zqtele_unregister(&g_tele_handle);
    EXPECT_EQ(fake->calls,
              (std::vector<std::string>{"reg 2 f_param_bpf_sigma_range", "sync h 1", "sync h 0", "unreg h"}));
    // Reset just before uninit, so the count below reflects only that call.
    g_tele_released = 0;
    // uninit calls the back end's release once and clears the global pointer.
    zqtele_uninit();
    EXPECT_EQ(g_tele_released, 1);
    EXPECT_EQ(zqtele_backend, nullptr);
    zqtele_uninit(); // nothing left to release
    EXPECT_EQ(g_tele_released, 1);

    char hp[32];
    // The log prints the handle with %p, so the expected lines are built with the same format.
    snprintf(hp, sizeof hp, "%p", static_cast<void *>(&g_tele_handle));
    std::string text = log.text();
    for (std::string line : {std::string("[DBG][zqtele_register]register 2 params @ ") + hp + "\n",
                             std::string("[TRC][zqtele_sync]sync params @ ") + hp + ": local2tele=1\n",
                             std::string("[TRC][zqtele_sync]sync params @ ") + hp + ": local2tele=0\n",
                             std::string("[DBG][zqtele_unregister]unregister params @ ") + hp + "\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << text;

    // A back end without its own release is freed with free() (leak check).
    auto *plain = static_cast<zqtele_backend_t *>(calloc(1, sizeof(zqtele_backend_t)));
    zqtele_backend = plain;
    // With every operation null, register returns null, and sync and unregister do nothing.
    EXPECT_EQ(zqtele_register(nullptr, 0), nullptr); // no register operation
    zqtele_sync(nullptr, 1);
    zqtele_unregister(nullptr);
    // uninit must free the calloc'd back end and clear the global pointer.
    zqtele_uninit();
    EXPECT_EQ(zqtele_backend, nullptr);
}

TEST(Telemetry, WithoutBackEndEverythingIsSilentAndUntouched) {
    // Requires that no back end is installed when this test starts.
    ASSERT_EQ(zqtele_backend, nullptr);
    LogCapture log;
    zqtele_init();
    float sigma = 1.25f;
    uint8_t en = 1;
    const zqtele_entry_t entries[] = {
        {"f_param_bpf_sigma_range", ZQTELE_TYPE_F32, &sigma},
        {"f_en_hysteresis", ZQTELE_TYPE_U8, &en},
    };
    void *h = zqtele_register(entries, 2);
    // With no back end, register returns a null handle. The calls that follow take it without
    // touching the values.
    EXPECT_EQ(h, nullptr);
    zqtele_sync(h, 0);
    zqtele_sync(h, 1);
    zqtele_unregister(h);
    zqtele_uninit();
    EXPECT_EQ(sigma, 1.25f);
    EXPECT_EQ(en, 1);
    // Nothing at all may reach the log without a back end.
    EXPECT_EQ(log.text(), "");
}

} // namespace
