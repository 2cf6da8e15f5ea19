// The EPC calibration walk over parameter files made by the fixture writer:
// which DRNU block and which temperature block a frequency gets, the sizes
// a block must hold, and the mount's built-in temperature model.
#include "calib_writer.h"
#include "epc_drv.h"
#include "zq_test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace {

using zq::epc::DrnuResult;
using zqfix::Bytes;

// Both the file header and every block header come from this default, so the blocks and their file
// agree unless a test edits one of them, as LensBlockAndType1Block does.
zqfix::Header header() { return zqfix::Header{}; }

// Builds a table-type DRNU block whose payload holds two planes of w*h floats: the first is all
// `gain`, the second all 5.0f. With the default 8 x 4 size, each plane has 32 values, so
// drnu_lut[32] is the first value of the second plane.
Bytes drnu3(uint32_t freq, int32_t offset_mm, uint32_t w = 8, uint32_t h = 4, float gain = 1.0f) {
    zqfix::DrnuInfo di;
    di.freq = freq;
    di.width = w;
    di.height = h;
    di.t_cal_cb = 400;
    di.t_cal_ib = 350;
    di.fps = 15;
    zqfix::DrnuModel m;
    m.offset_mm = offset_mm;
    return zqfix::drnu_block(
        di, header(), zqfix::drnu_table_payload(m, std::vector<float>(w * h, gain), std::vector<float>(w * h, 5.0f)));
}

// A temperature block with fps 20 and integration 450, which TemperatureBlockChoice reads back. An
// empty count leaves it to the writer; a set count, such as 9 for five coefficients, makes the
// header claim more data than the block holds.
Bytes temp6(uint32_t freq, std::vector<float> c, std::optional<uint16_t> count = {}) {
    zqfix::TempHdr th;
    th.freq = freq;
    th.fps = 20;
    th.intg = 450;
    th.count = count;
    return zqfix::temp_coef_block(th, c);
}

// Frees the loaded tables when the test leaves scope, on every path including a failed ASSERT.
struct Loaded {
    DrnuResult r;
    ~Loaded() { zq::epc::calib_drnu_result_free(&r); }
};

class EpcCalib : public ::testing::Test {
protected:
    zqtest::TmpDir dir{"epccalib"};
    // One file per fixture: each write replaces it, so a test that writes several times loads only
    // the last one.
    std::string path() const { return (dir / "p.bin").string(); }
    void write(const std::vector<Bytes> &blocks) {
        ASSERT_TRUE(zqfix::write_file(path(), zqfix::param_file(header(), blocks)));
    }
    // The buffer has at least one element so data() is valid for a cap of 0 or less. n carries the
    // capacity in and the count calib_load wrote back out. The return value is the chosen
    // frequency on success or a negative code (-1 or -2 here).
    int load(Loaded &l, uint32_t freq, std::vector<uint32_t> *list = nullptr, int32_t cap = 100) {
        std::vector<uint32_t> buf(static_cast<size_t>(cap > 0 ? cap : 1));
        int32_t n = cap;
        const int r = zq::epc::calib_load(path().c_str(), freq, &l.r, buf.data(), &n);
        if (list) list->assign(buf.begin(), buf.begin() + n);
        return r;
    }
};

} // namespace

TEST_F(EpcCalib, DrnuBlockByFrequency) {
    write({drnu3(12000000u, 10), drnu3(20000000u, 20), drnu3(24000000u, 30)});
    struct Case {
        uint32_t want;
        int result;
        int32_t offset;
    } cases[] = {{0, 12000000, 10}, {20000000u, 20000000, 20}, {24000000u, 24000000, 30}, {15000000u, -2, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.want);
        Loaded l;
        std::vector<uint32_t> list;
        EXPECT_EQ(load(l, c.want, &list), c.result);
        EXPECT_EQ(list, (std::vector<uint32_t>{12000000u, 20000000u, 24000000u})) << "every DRNU frequency, in order";
        if (c.result < 0) {
            EXPECT_EQ(l.r.drnu_lut, nullptr);
            continue;
        }
        EXPECT_EQ(l.r.model.offset_mm, c.offset);
        EXPECT_EQ(l.r.info.freq, static_cast<uint32_t>(c.result));
        // 8 x 4 = 32 values a plane; ecol 7 is the last column of a width of 8.
        EXPECT_EQ(l.r.lut_plane, 32u);
        EXPECT_EQ(l.r.drnu_lut[32], 5.0f);
        EXPECT_EQ(l.r.roi.ecol, 7);
        EXPECT_EQ(l.r.tcoef_cnt, 0u) << "no temperature block";
    }
    Loaded l;
    std::vector<uint32_t> list;
    // A capacity of 2 cuts the list of three down to two, yet the third block (24 MHz) is still
    // found and loaded.
    EXPECT_EQ(load(l, 24000000u, &list, 2), 24000000);
    EXPECT_EQ(list.size(), 2u) << "the list's capacity bounds it";
}

// A later block of the same frequency replaces the earlier one (and the
// earlier table is freed: the sanitizer build checks the leak).
TEST_F(EpcCalib, LaterBlockOfTheSameFrequencyReplaces) {
    // The second block's width and height match the first; only its offset (11) and gain (1.5)
    // differ, so those two values show which block won.
    write({drnu3(12000000u, 10), drnu3(12000000u, 11, 8, 4, 1.5f)});
    Loaded l;
    EXPECT_EQ(load(l, 12000000u), 12000000);
    EXPECT_EQ(l.r.model.offset_mm, 11);
    EXPECT_EQ(l.r.drnu_lut[0], 1.5f);
}

// The temperature block a frequency gets: the first one, then one of the
// wanted frequency, then the nearer one by unsigned difference.
TEST_F(EpcCalib, TemperatureBlockChoice) {
    // Each vector has a distinct first element, so tcoef_phase[0] tells which block was taken. For
    // a wanted 20 MHz, 12 MHz lies 8 MHz off and 24 MHz lies 4 MHz off, so c24 (first element 6)
    // wins.
    const std::vector<float> c12 = {1, 2, 3, 4, 5}, c24 = {6, 7, 8, 9, 10}, c20 = {11, 12, 13, 14, 15};
    struct Case {
        const char *name;
        std::vector<Bytes> blocks;
        uint32_t want;
        float first; // tcoef_phase[0] of the block taken
        uint32_t temp_freq;
    } cases[] = {
        {"nearer above beats nearer below",
         {drnu3(20000000u, 0), temp6(12000000u, c12), temp6(24000000u, c24)},
         20000000u,
         6,
         24000000u},
        {"the wanted frequency",
         {drnu3(20000000u, 0), temp6(24000000u, c24), temp6(20000000u, c20), temp6(12000000u, c12)},
         20000000u,
         11,
         20000000u},
        {"a block before the DRNU block is kept",
         {temp6(12000000u, c12), drnu3(20000000u, 0)},
         20000000u,
         1,
         12000000u},
        {"wanted 0: the DRNU frequency counts from its block on",
         {drnu3(20000000u, 0), temp6(12000000u, c12), temp6(24000000u, c24)},
         0,
         6,
         24000000u},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write(c.blocks);
        Loaded l;
        // Every case has a single DRNU block at 20 MHz; only the temperature choice varies.
        EXPECT_EQ(load(l, c.want), 20000000);
        ASSERT_EQ(l.r.tcoef_cnt, 5u);
        EXPECT_EQ(l.r.tcoef_phase[0], c.first);
        EXPECT_EQ(zq::epc::calib_temp_hdr_freq(l.r), c.temp_freq);
        EXPECT_EQ(zq::epc::calib_temp_hdr_fps(l.r), 20);
        EXPECT_EQ(zq::epc::calib_temp_hdr_intg(l.r), 450);
        // The range comes from the temperature block's frequency, not the DRNU block's. A phase
        // coefficient p becomes p * range / 32768 mm.
        const float range = zq::drnu_range_mm(c.temp_freq);
        EXPECT_FLOAT_EQ(l.r.tcoef_mm[1], l.r.tcoef_phase[1] * range / 32768.0f);
    }
}

// Temperature blocks that give no coefficients are skipped; sizes that do
// not add up fail the load.
TEST_F(EpcCalib, TemperatureBlocksThatDoNotCount) {
    zqtest::LogCapture log("epctempblk");
    struct Case {
        const char *name;
        Bytes blk;
        int result;
        uint32_t cnt;
        const char *msg;
    } cases[] = {
        {"three coefficients", temp6(12000000u, {1, 2, 3}), 12000000, 0, "temp result coef cnt wrong: 3"},
        {"frequency 0", temp6(0, {1, 2, 3, 4, 5}), 12000000, 0, "temp calib of freq 0 skipped"},
        {"twenty coefficients: the first 16", temp6(12000000u, std::vector<float>(20, 2.0f)), 12000000, 16,
         "20 temp coefs, the first 16 used"},
        {"count larger than the block", temp6(12000000u, {1, 2, 3, 4, 5}, 9), -1, 0, "read temp calib blk data failed"},
        {"one vector cannot be fitted",
         zqfix::temp_vec_block(zqfix::TempHdr{}, {zqfix::TempVec{500, 15, 400, 350, 1234}}), 12000000, 0,
         "1 temperature vectors cannot be fitted"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write({drnu3(12000000u, 0), c.blk});
        Loaded l;
        // Wanting 0 loads the single 12 MHz DRNU block. Only a count larger than the block fails
        // the whole load; the other cases load with 0 or 16 coefficients.
        EXPECT_EQ(load(l, 0), c.result);
        EXPECT_EQ(l.r.tcoef_cnt, c.cnt);
        EXPECT_TRUE(log.has(c.msg)) << log.text();
    }
}

TEST_F(EpcCalib, SizesABlockMustHold) {
    // A type-3 table one value short.
    zqfix::DrnuInfo di;
    di.freq = 12000000u;
    di.width = 8;
    di.height = 4;
    // 32 gains but only 31 offsets for an 8 x 4 image: the load fails and no table is left behind.
    write({zqfix::drnu_block(di, header(),
                             zqfix::drnu_table_payload({}, std::vector<float>(32, 1), std::vector<float>(31, 0)))});
    Loaded l;
    EXPECT_EQ(load(l, 0), -1);
    EXPECT_EQ(l.r.drnu_lut, nullptr);
    // Sizes of zero are the sensor's: 320 x 240.
    di.width = di.height = 0;
    write({zqfix::drnu_block(
        di, header(), zqfix::drnu_table_payload({}, std::vector<float>(76800, 1), std::vector<float>(76800, 0)))});
    Loaded l2;
    EXPECT_EQ(load(l2, 0), 12000000);
    EXPECT_EQ(l2.r.lut_plane, 76800u);
    // A header shorter than a DRNU header.
    write({zqfix::block(3, Bytes(20, 0))});
    Loaded l3;
    EXPECT_EQ(load(l3, 0), -1);
    // Not a parameter file.
    ASSERT_TRUE(zqfix::write_file(path(), Bytes(100, 7)));
    Loaded l4;
    EXPECT_EQ(load(l4, 0), -1);
}

TEST_F(EpcCalib, LensBlockAndType1Block) {
    zqfix::Lens lens;
    lens.cx = 160;
    lens.cy = 120;
    lens.fx = 210;
    lens.fy = 205;
    lens.width = 320;
    lens.height = 240;
    // Type 1: references of an 8 x 8 image at one box distance, Nc = k.
    zqfix::DrnuInfo di;
    di.type = zqfix::kDrnuFit;
    di.freq = 12000000u;
    di.width = 8;
    di.height = 8;
    di.nref = 4;
    di.box_len = 100.0f;
    zqfix::Header fh = header();
    fh.sub_version = 141;
    std::vector<zqfix::DrnuRef> refs;
    for (int k = 0; k < 4; k++) {
        zqfix::DrnuRef r;
        r.dist_um = 1000000;
        const double mm = 1000.0 + 250.0 * k;
        // Converts millimetres to a phase code over 12491.3515625 mm. For example, k = 0 gives
        // 1000 / 12491.35 * 32768 ≈ 2623.3, rounded to 2623, and k = 3 gives 1750 mm, about 4591.
        r.samples.assign(64, static_cast<uint16_t>(std::lround(mm / 12491.3515625 * 32768.0)));
        refs.push_back(r);
    }
    ASSERT_TRUE(zqfix::write_file(
        path(),
        zqfix::param_file(fh, {zqfix::lens_record(lens), zqfix::drnu_block(di, fh, zqfix::drnu_refs_payload(refs))})));
    Loaded l;
    EXPECT_EQ(load(l, 0), 12000000);
    ASSERT_NE(l.r.lens_bin, nullptr);
    EXPECT_EQ(l.r.lens_bin->cx, 160.0f);
    ASSERT_NE(l.r.drnu_lut, nullptr);
    // The four references are consistent across all 64 pixels, so the fit gives about 1.0 at pixel
    // 10 and a model scale near 1000 um.
    EXPECT_NEAR(l.r.drnu_lut[10], 1.0f, 1e-3);
    EXPECT_NEAR(l.r.model.scale_um, 1000, 1);
}
