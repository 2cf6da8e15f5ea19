// DRNU and temperature calibration processing shared by the sensor drivers.
// Type-1 blocks are built from a forward model (a known per-pixel gain and
// offset turned into reference phases); the fits must give them back.
#include "epc_drnu.h"

#include "calib_writer.h"

#include "zq_bytes.h"
#include "zq_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace {

using zq::DrnuBlockInfo;
using zq::epc::DrnuResult;

// One type-1 block: header fields and the references (distance in um,
// regressors, samples of w x h), written in the file's layout.
struct Type1 {
    // Defaults describe a current block; make_type1 overrides sub_version with 141.
    uint8_t version = 150, sub_version = 142;
    DrnuBlockInfo info;
    // One reference image: its distance in micrometres, three regressor bytes and w x h phase
    // samples.
    struct Ref {
        int32_t dist_um;
        uint8_t ns, nf, nc;
        std::vector<uint16_t> px;
    };
    std::vector<Ref> refs;

    // Each reference becomes a 20-byte header (little-endian distance at offset 0, ns, nf and nc
    // at bytes 13 to 15, the rest zero) followed by its samples as little-endian uint16, e.g. 20 +
    // 768 bytes for 24 x 16.
    std::vector<uint8_t> payload() const {
        std::vector<uint8_t> b;
        for (const Ref &r : refs) {
            uint8_t h[20] = {};
            zq::put_le32(h, static_cast<uint32_t>(r.dist_um));
            h[13] = r.ns;
            h[14] = r.nf;
            h[15] = r.nc;
            b.insert(b.end(), h, h + 20);
            for (uint16_t v : r.px) {
                b.push_back(static_cast<uint8_t>(v));
                b.push_back(static_cast<uint8_t>(v >> 8));
            }
        }
        return b;
    }
};

// The true per-pixel gain and offset of the scene: flat in the 5 x 5
// centre window (gain 1, offset 0), varying elsewhere.
float true_gain(uint32_t r, uint32_t c, uint32_t w, uint32_t h) {
    // Written as r + 3 > h / 2 rather than r > h / 2 - 3 so that unsigned arithmetic cannot wrap
    // for small h; for h = 16 the window is rows 6 to 10.
    if (r + 3 > h / 2 && r < h / 2 + 3 && c + 3 > w / 2 && c < w / 2 + 3) return 1.0f;
    // The gain ranges from 0.95 to 1.046 in steps of 0.004, e.g. r 0, c 1 gives (3 % 25) and gain
    // 0.962.
    return 0.95f + 0.004f * static_cast<float>((r * 7 + c * 3) % 25);
}
float true_offset(uint32_t r, uint32_t c, uint32_t w, uint32_t h) {
    if (r + 3 > h / 2 && r < h / 2 + 3 && c + 3 > w / 2 && c < w / 2 + 3) return 0.0f;
    // Offsets run from -60 to +60 mm in 5 mm steps outside the centre window.
    return -60.0f + 5.0f * static_cast<float>((r * 5 + c * 11) % 25);
}

// References for sub_version 141 (one box distance v, Nc = k steps of c1
// mm): pixel measured distance x = (v + c1 k - offset) / gain, stored as a
// phase of 32768 per range, wrapped into one range. With sensor_rows the
// file holds the rows in the 320 x 240 sensor's order: file row k < h/2 is
// table row h - 2 - 2k, file row h/2 + k is table row 2k + 1.
Type1 make_type1(uint32_t w, uint32_t h, uint32_t freq, float box_cm, float c1, int nref, bool sensor_rows = false) {
    Type1 t;
    t.sub_version = 141;
    t.info.freq = freq;
    t.info.box_len = box_cm;
    t.info.nref = static_cast<int8_t>(nref);
    t.info.width = w;
    t.info.height = h;
    // 32768 matches the phase units the samples are written in below.
    t.info.scale = 32768;
    // The range in mm for the frequency, 12491.35 at 12 MHz.
    const double m = static_cast<double>(zq::drnu_range_mm(freq));
    for (int k = 0; k < nref; k++) {
        // Every reference stores the same box distance (150 cm gives 1500000 um) and zero
        // regressors; the k-th step of c1 mm appears only in the phases.
        Type1::Ref r{static_cast<int32_t>(box_cm * 10000), 0, 0, 0, std::vector<uint16_t>(w * h)};
        for (uint32_t fy = 0; fy < h; fy++) {
            // y is the table row of file row fy; in sensor order with h 240, file row 0 is table
            // row 238 and file row 120 is table row 1.
            const uint32_t y = !sensor_rows ? fy : fy < h / 2 ? h - 2 - 2 * fy : 2 * (fy - h / 2) + 1;
            for (uint32_t x = 0; x < w; x++) {
                // For the centre pixel with box 150 cm, c1 300 and k 1: (1500 + 300 - 0) / 1 =
                // 1800 mm.
                const double d = (box_cm * 10.0 + c1 * k - true_offset(y, x, w, h)) / true_gain(y, x, w, h);
                // That 1800 mm becomes 1800 / 12491.35 * 32768, about 4722, with fmod wrapping
                // anything beyond one range.
                double ph = std::fmod(d / m * 32768.0, 32768.0);
                // The mask keeps the rounded phase within 0..32767, so a phase that rounds up to
                // 32768 is stored as 0.
                r.px[fy * w + x] = static_cast<uint16_t>(std::lround(ph) & 0x7FFF);
            }
        }
        t.refs.push_back(std::move(r));
    }
    return t;
}

// The block points into `keep`, so the caller's vector must stay alive while the result is
// calculated.
bool calc(const Type1 &t, DrnuResult &res, std::vector<uint8_t> &keep) {
    keep = t.payload();
    zq::epc::DrnuBlock blk;
    blk.version = t.version;
    blk.sub_version = t.sub_version;
    blk.info = t.info;
    blk.payload = keep.data();
    blk.payload_len = keep.size();
    return zq::epc::calib_drnu_result_calc(&blk, &res);
}

// Frees the result's table on every exit from a test, including early ASSERT returns.
struct ResultGuard {
    DrnuResult r;
    ~ResultGuard() { zq::epc::calib_drnu_result_free_lut(&r); }
};

} // namespace

TEST(CalibDrnu, RangeOfFrequencies) {
    // Doubling the frequency halves the range, and frequency 0 gives 0 instead of a division
    // result.
    EXPECT_EQ(zq::drnu_range_mm(12000000u), 12491.3515625f);
    EXPECT_EQ(zq::drnu_range_mm(0), 0.0f);
    EXPECT_NEAR(zq::drnu_range_mm(24000000u), 6245.68, 0.01);
}

TEST(CalibDrnu, HeaderFormsAndNormalisation) {
    // The same values at the offsets of the current and the old form.
    std::vector<uint8_t> cur(90, 0), old(42, 0);
    cur[0] = old[0] = 1;
    zq::put_le32(&cur[5], 12000000u);
    zq::put_le32(&old[1], 12000000u);
    zq::put_le_f32(&cur[13], 42.5f);
    zq::put_le_f32(&old[9], 42.5f);
    zq::put_le32(&cur[17], 500);
    zq::put_le32(&old[13], 500);
    zq::put_le16(&cur[21], static_cast<uint16_t>(-35));
    zq::put_le16(&old[17], static_cast<uint16_t>(-35));
    zq::put_le16(&cur[23], 410);
    zq::put_le16(&old[19], 410);
    cur[25] = old[21] = 6;
    // fps and ref_to_radial are written only into the current form, and the cases below expect
    // them read only from the long header.
    cur[26] = 25;
    cur[29] = 1;
    zq::put_le32(&cur[34], 60);
    // Width is left zero so that normalisation can be seen to fill it in.
    zq::put_le32(&old[30], 60);
    zq::put_le32(&cur[38], 32768);
    zq::put_le32(&old[34], 32768);

    struct Case {
        const std::vector<uint8_t> *blk;
        uint8_t version, sub;
        size_t len;
        uint8_t fps, radial;
    } cases[] = {
        {&cur, 150, 142, 90, 25, 1}, // long header, fps and ref_to_radial from the file
        {&cur, 150, 141, 42, 10, 0}, // short header: fps 10, no conversion
        {&old, 139, 141, 42, 10, 0}, // old form: the unit header
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "version " << int(c.version) << " sub " << int(c.sub));
        DrnuBlockInfo info;
        // A buffer one byte shorter than the header returns 0; a full one returns the header
        // length consumed.
        EXPECT_EQ(zq::calib_drnu_info_parse(c.blk->data(), c.len - 1, c.version, c.sub, &info), 0u);
        ASSERT_EQ(zq::calib_drnu_info_parse(c.blk->data(), c.blk->size(), c.version, c.sub, &info), c.len);
        EXPECT_EQ(info.freq, 12000000u);
        EXPECT_EQ(info.box_len, 42.5f);
        EXPECT_EQ(info.intg, 500u);
        EXPECT_EQ(info.t_cal_cb, -35);
        EXPECT_EQ(info.t_cal_ib, 410);
        EXPECT_EQ(info.nref, 6);
        EXPECT_EQ(info.width, 0u);
        EXPECT_EQ(info.height, 60u);
        EXPECT_EQ(info.scale, 32768u);
        EXPECT_EQ(info.fps, c.fps);
        EXPECT_EQ(info.ref_to_radial, c.radial);
        // Normalising replaces the zero width with 320 and keeps the height read from the file.
        zq::epc::calib_drnu_info_normalise(&info);
        EXPECT_EQ(info.width, 320u);
        EXPECT_EQ(info.height, 60u);
    }
    // From an untouched info, normalisation gives 320 x 240 and scale 30000.
    DrnuBlockInfo z;
    zq::epc::calib_drnu_info_normalise(&z);
    EXPECT_EQ(z.width, 320u);
    EXPECT_EQ(z.height, 240u);
    EXPECT_EQ(z.scale, 30000u);
}

TEST(CalibDrnu, ReduceIntoOneRange) {
    const float m = 12491.3515625f;
    const float inf = std::numeric_limits<float>::infinity();
    // Values within one range stay, exactly one range gives 0, larger values lose whole ranges
    // (30000 minus 2 x 12491.35 gives 5017.30), and infinities or NaN give 0.
    struct {
        float o, want;
    } cases[] = {
        {0.0f, 0.0f},
        {12000.0f, 12000.0f},
        {12491.3515625f, 0.0f},
        {13000.0f, 13000.0f - m},
        {-13000.0f, -13000.0f + m},
        {30000.0f, 30000.0f - 2 * m},
        {inf, 0.0f},
        {-inf, 0.0f},
        {std::nanf(""), 0.0f},
    };
    for (auto &c : cases) EXPECT_EQ(zq::calib_drnu_reduce(c.o, m), c.want) << c.o;
    // Far outside: finishes, and lands inside the range.
    const float big = zq::calib_drnu_reduce(3.0e30f, m);
    EXPECT_LT(std::fabs(big), m);
    EXPECT_EQ(zq::calib_drnu_reduce(5.0f, 0.0f), 0.0f);
}

TEST(CalibDrnu, Type1FitRecoversGainAndOffset) {
    const uint32_t w = 24, h = 16;
    // Five references from 1500 to 2700 mm in 300 mm steps on a 24 x 16 table.
    Type1 t = make_type1(w, h, 12000000u, 150.0f, 300.0f, 5);
    ResultGuard g;
    std::vector<uint8_t> keep;
    ASSERT_TRUE(calc(t, g.r, keep));
    ASSERT_NE(g.r.drnu_lut, nullptr);
    EXPECT_EQ(g.r.lut_plane, w * h);
    EXPECT_EQ(g.r.info.freq, 12000000u);
    EXPECT_EQ(g.r.roi_applied, 0);
    EXPECT_EQ(g.r.roi.erow, h - 1);
    EXPECT_EQ(g.r.roi.ecol, w - 1);
    // The centre measures the references exactly: gain 1, offset 0, and
    // the straight data leave no periodic error.
    EXPECT_NEAR(g.r.model.scale_um, 1000, 1);
    EXPECT_NEAR(g.r.model.offset_mm, 0, 1);
    EXPECT_LT(std::fabs(g.r.model.sfit_amp), 0.5f);
    // The expected omega is a fixed constant divided by the 12 MHz range, compared in float.
    EXPECT_FLOAT_EQ(g.r.model.sfit_omega, 25.132741228718345f / 12491.3515625f);
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++) {
            SCOPED_TRACE(testing::Message() << "pixel " << y << "," << x);
            // The table holds the gain plane for all w * h pixels, then the offset plane right
            // after it.
            EXPECT_NEAR(g.r.drnu_lut[y * w + x], true_gain(y, x, w, h), 2e-3);
            EXPECT_NEAR(g.r.drnu_lut[w * h + y * w + x], true_offset(y, x, w, h), 2.0);
        }
}

// A scene beyond the range: the last references wrap to small phases and
// are unwrapped by one range (32768), which gives the true gain back. An
// unwrap by two ranges would tilt every pixel's fit.
TEST(CalibDrnu, Type1ReferencesBeyondOneRangeUnwrapByOneRange) {
    const uint32_t w = 12, h = 10;
    // References at 11500, 11950, 12400 and 12850 mm against a range of 12491.35 mm.
    Type1 t = make_type1(w, h, 12000000u, 1150.0f, 450.0f, 4); // 11500 .. 12850 mm
    // At least one reference wrapped in the centre.
    const uint16_t c0 = t.refs[0].px[(h / 2) * w + w / 2];
    const uint16_t c3 = t.refs[3].px[(h / 2) * w + w / 2];
    // The first centre phase is about 30167 (11500 / 12491.35 * 32768); the last wraps to about
    // 941.
    ASSERT_GT(c0, 28000);
    ASSERT_LT(c3, c0) << "the fixture must wrap";
    ResultGuard g;
    std::vector<uint8_t> keep;
    ASSERT_TRUE(calc(t, g.r, keep));
    EXPECT_NEAR(g.r.model.scale_um, 1000, 1);
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++) {
            SCOPED_TRACE(testing::Message() << "pixel " << y << "," << x);
            EXPECT_NEAR(g.r.drnu_lut[y * w + x], true_gain(y, x, w, h), 3e-3);
        }
}

// The 320 x 240 reference images of files before sub_version 142 come in
// the sensor's row order and are brought into the table's order; other
// sizes are taken as they are.
TEST(CalibDrnu, Type1RowOrderOfOldFullFrames) {
    // Only the 320 x 240 table comes in sensor row order; the 160 x 120 one is taken as written.
    for (uint32_t h : {240u, 120u}) {
        SCOPED_TRACE(h);
        const uint32_t w = h == 240 ? 320 : 160;
        Type1 t = make_type1(w, h, 12000000u, 150.0f, 300.0f, 3, h == 240);
        ResultGuard g;
        std::vector<uint8_t> keep;
        ASSERT_TRUE(calc(t, g.r, keep));
        // The sampled rows cover both halves of the file's row order and both ends of the table.
        for (uint32_t y : {0u, 3u, 50u, h / 2, h - 1})
            for (uint32_t x = 0; x < 8; x++) {
                EXPECT_NEAR(g.r.drnu_lut[y * w + x], true_gain(y, x, w, h), 2e-3) << y << "," << x;
                EXPECT_NEAR(g.r.drnu_lut[w * h + y * w + x], true_offset(y, x, w, h), 2.0) << y << "," << x;
            }
    }
}

// Current files (sub_version 142 and later): references at several depths,
// each depth with its own regressors, written by the fixture writer from a
// known camera (per-pixel gain and offset). The first pass, the
// four-coefficient fit and the per-pixel fits must give the camera back,
// also for samples stored at another scale, for the rows of files before
// version 150 (one sample early), for depths converted to radial distances
// with the file's lens, and with pixels no line fits (they take the global
// model).
TEST(CalibDrnu, Type1CurrentFilesGiveTheCameraBack) {
    const uint32_t w = 24, h = 16, n = w * h;
    struct Case {
        const char *name;
        uint8_t version;
        uint32_t scale;
        bool shifted, radial;
        std::vector<size_t> noisy;
        const char *log;
    } cases[] = {
        {"three depths", 150, 32768, false, false, {}, "MFIT(nref=3)"},
        {"scale 16384", 150, 16384, false, false, {}, "scale 16384 -> 32768"},
        {"version 149, rows one sample early",
         149,
         32768,
         true,
         false,
         {},
         "Fix 1 pix calib issue of ref images: ver=149"},
        {"radial distances", 150, 32768, false, true, {}, "ref_dist convert to d with cx/cy/fx/fy: 12/8/20/24"},
        {"two pixels of noise", 150, 32768, false, false, {3 * w + 2, 13 * w + 20}, "bad blk total cnt: 2"},
    };
    // Three depths; at each, Nc and Nf vary so the true distance rises.
    std::vector<zqfix::DrnuFitRefSpec> specs;
    // Three depths of 1.0, 1.8 and 2.6 m in micrometres, each with three regressor patterns, nine
    // references in all.
    for (int32_t d : {1000000, 1800000, 2600000}) {
        specs.push_back({d, 0, 0, 0});
        specs.push_back({d, 0, 1, 1});
        specs.push_back({d, 0, 0, 2});
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        zqfix::DrnuFitTruth t;
        t.width = w;
        t.height = h;
        t.mm_per_nc = 25;
        t.mm_per_nf = 10;
        t.scale = c.scale;
        // Version 149 rows, radial depths and the lens values are given to the fixture writer so
        // the file it builds has those properties.
        t.shifted_rows = c.shifted;
        t.radial = c.radial;
        t.cx = 12;
        t.cy = 8;
        t.fx = 20;
        t.fy = 24;
        t.noisy = c.noisy;
        for (uint32_t y = 0; y < h; y++)
            for (uint32_t x = 0; x < w; x++) {
                t.gain.push_back(true_gain(y, x, w, h));
                t.offset.push_back(true_offset(y, x, w, h));
            }
        const std::vector<uint8_t> payload = zqfix::drnu_refs_payload(zqfix::drnu_fit_refs(t, specs));
        zq::epc::DrnuBlock blk;
        blk.version = c.version;
        blk.sub_version = 142;
        blk.info.freq = t.freq;
        blk.info.nref = static_cast<int8_t>(specs.size());
        blk.info.width = w;
        blk.info.height = h;
        blk.info.scale = c.scale;
        blk.info.ref_to_radial = c.radial ? 1 : 0;
        // The lens values are marked present only in the radial case.
        blk.has_lens = c.radial;
        blk.cx = t.cx;
        blk.cy = t.cy;
        blk.fx = t.fx;
        blk.fy = t.fy;
        blk.payload = payload.data();
        blk.payload_len = payload.size();
        // The capture collects the library's log during the calculation so the expected message
        // can be checked.
        zqtest::LogCapture log("calib_drnu_cur");
        ResultGuard g;
        ASSERT_TRUE(zq::epc::calib_drnu_result_calc(&blk, &g.r));
        EXPECT_TRUE(log.has(c.log)) << log.text();
        ASSERT_NE(g.r.drnu_lut, nullptr);
        ASSERT_EQ(g.r.lut_plane, n);
        // The centre measures true distances: the global model is the
        // identity (radial distances there are up to 1 % beyond the depths).
        EXPECT_NEAR(g.r.model.scale_um, 1000, c.radial ? 8 : 2);
        EXPECT_NEAR(g.r.model.offset_mm, 0, 3);
        // Counts mismatching pixels but reports only the first five, to keep the output short.
        int off = 0;
        for (uint32_t y = 0; y < h; y++)
            for (uint32_t x = 0; x < w; x++) {
                const size_t i = static_cast<size_t>(y) * w + x;
                // The fix repeats the second sample of each pair of rows.
                const size_t src = c.shifted && x == 0 && y % 2 == 0 ? i + 1 : i;
                float want_g = t.gain[src], want_o = t.offset[src], tol_o = 2.0f;
                // Noisy pixels must take the global model's gain (scale_um / 1000) and offset,
                // with a tighter offset tolerance.
                if (std::find(c.noisy.begin(), c.noisy.end(), i) != c.noisy.end()) {
                    want_g = g.r.model.scale_um / 1000.0f; // the global model
                    want_o = static_cast<float>(g.r.model.offset_mm);
                    tol_o = 1.0f;
                }
                if (std::fabs(g.r.drnu_lut[i] - want_g) > 2.5e-3f || std::fabs(g.r.drnu_lut[n + i] - want_o) > tol_o) {
                    if (off++ < 5)
                        ADD_FAILURE() << "pixel " << y << "," << x << ": gain " << g.r.drnu_lut[i] << " for " << want_g
                                      << ", offset " << g.r.drnu_lut[n + i] << " for " << want_o;
                }
            }
        EXPECT_EQ(off, 0);
    }
}

// A file that asks for radial distances but names no lens: the depths are
// used as they are, which the log says.
TEST(CalibDrnu, Type1RadialWithoutALensSaysSo) {
    zqfix::DrnuFitTruth t;
    t.width = 12;
    t.height = 10;
    // Two depths, 1 and 2 m, each with three regressor patterns.
    const std::vector<zqfix::DrnuFitRefSpec> specs = {{1000000, 0, 0, 0}, {1000000, 0, 1, 1}, {1000000, 0, 0, 2},
                                                      {2000000, 0, 0, 0}, {2000000, 0, 1, 1}, {2000000, 0, 0, 2}};
    t.mm_per_nc = 25;
    t.mm_per_nf = 10;
    const std::vector<uint8_t> payload = zqfix::drnu_refs_payload(zqfix::drnu_fit_refs(t, specs));
    zq::epc::DrnuBlock blk;
    blk.version = 150;
    blk.sub_version = 150;
    blk.info.freq = t.freq;
    blk.info.nref = 6;
    blk.info.width = t.width;
    blk.info.height = t.height;
    blk.info.scale = 32768;
    // Radial depths are requested while has_lens stays unset, so no lens is available for the
    // conversion.
    blk.info.ref_to_radial = 1;
    blk.payload = payload.data();
    blk.payload_len = payload.size();
    zqtest::LogCapture log("calib_drnu_nolens");
    ResultGuard g;
    ASSERT_TRUE(zq::epc::calib_drnu_result_calc(&blk, &g.r));
    EXPECT_TRUE(log.has("No lens param : cannot convert ref-dist back")) << log.text();
    // With no per-pixel gain or offset set in the truth, each pixel must come out as gain 1 and
    // offset 0.
    for (uint32_t i = 0; i < t.width * t.height; i++) {
        EXPECT_NEAR(g.r.drnu_lut[i], 1.0f, 2e-3f) << i;
        EXPECT_NEAR(g.r.drnu_lut[t.width * t.height + i], 0.0f, 2.0f) << i;
    }
}

TEST(CalibDrnu, Type1RefusesWhatCannotBeFitted) {
    // Each case edits a copy of this valid 8 x 8 block with three references.
    Type1 ok = make_type1(8, 8, 12000000u, 150.0f, 300.0f, 3);
    struct Case {
        const char *name;
        void (*edit)(Type1 &, std::vector<uint8_t> &);
        const char *log;
    } cases[] = {
        {"freq 0", [](Type1 &t, std::vector<uint8_t> &) { t.info.freq = 0; }, "wrong freq=0 in drnu blk"},
        {"one reference", [](Type1 &t, std::vector<uint8_t> &) { t.info.nref = 1; }, "wrong num_dist in calib data: 1"},
        {"payload short", [](Type1 &, std::vector<uint8_t> &p) { p.pop_back(); }, "drnu payload too short"},
        {"image too small", [](Type1 &t, std::vector<uint8_t> &) { t.info.width = 4; }, "wrong size in drnu blk"},
        {"huge size", [](Type1 &t, std::vector<uint8_t> &) { t.info.width = t.info.height = 0x10000; },
         "drnu payload too short"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        zqtest::LogCapture log("calib_drnu");
        // The payload is built before the edit, so header edits leave it sized for the unedited 8
        // x 8 block.
        Type1 t = ok;
        std::vector<uint8_t> p = t.payload();
        c.edit(t, p);
        zq::epc::DrnuBlock blk;
        blk.version = t.version;
        blk.sub_version = t.sub_version;
        blk.info = t.info;
        blk.payload = p.data();
        blk.payload_len = p.size();
        ResultGuard g;
        EXPECT_FALSE(zq::epc::calib_drnu_result_calc(&blk, &g.r));
        // A refused block must leave no table to free.
        EXPECT_EQ(g.r.drnu_lut, nullptr);
        EXPECT_TRUE(log.has(c.log)) << log.text();
    }
}

TEST(CalibDrnu, BinningByMode) {
    const uint32_t w = 16, h = 8;
    struct Case {
        uint8_t binning;
        uint32_t bw, bh;
    } cases[] = {{0, 1, 1}, {1, 2, 2}, {2, 4, 4}, {3, 8, 8}, {4, 2, 4}};
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.binning));
        std::vector<float> lut(2 * w * h), orig;
        for (uint32_t i = 0; i < w * h; i++) {
            // Distinct values in each plane make any mistake in averaging visible.
            lut[i] = static_cast<float>(i % 97);
            lut[w * h + i] = -static_cast<float>((i * 13) % 31);
        }
        orig = lut;
        zelox_param_roi_t roi{};
        roi.erow = h - 1;
        roi.ecol = w - 1;
        roi.binning = c.binning;
        uint32_t plane = 0;
        // Bins both planes in place; plane receives the new plane size, and the offset plane is
        // packed right after the gain plane.
        ASSERT_TRUE(zq::epc::calib_drnu_bin_planes(lut.data(), w, h, roi, &plane));
        ASSERT_EQ(plane, w * h / (c.bw * c.bh));
        const uint32_t ow = w / c.bw, oh = h / c.bh;
        for (int p = 0; p < 2; p++)
            for (uint32_t y = 0; y < oh; y++)
                for (uint32_t x = 0; x < ow; x++) {
                    double s = 0;
                    for (uint32_t i = 0; i < c.bh; i++)
                        for (uint32_t j = 0; j < c.bw; j++) s += orig[p * w * h + (y * c.bh + i) * w + x * c.bw + j];
                    // Each output value must be the mean of its bw x bh block of the original
                    // plane.
                    EXPECT_NEAR(lut[p * plane + y * ow + x], s / (c.bw * c.bh), 1e-4) << p << " " << y << " " << x;
                }
    }
}

TEST(CalibDrnu, BinningChecksTheRegionAgainstTheTable) {
    const uint32_t w = 16, h = 8;
    std::vector<float> lut(2 * w * h, 1.0f);
    struct Case {
        const char *name;
        uint16_t srow, erow, scol, ecol;
        uint8_t binning;
        bool ok;
    } cases[] = {
        {"whole table", 0, 7, 0, 15, 0, true},          {"one row too many", 0, 8, 0, 15, 0, false},
        {"one column too many", 0, 7, 0, 16, 0, false}, {"one 8x8 block row", 0, 6, 0, 15, 3, true},
        {"8 rows from row 4", 4, 7, 0, 15, 3, false},   {"reversed rows", 5, 3, 0, 15, 0, false},
        {"binning 5", 0, 7, 0, 15, 5, false},
    };
    for (const Case &c : cases) {
        zelox_param_roi_t roi{};
        roi.srow = c.srow;
        roi.erow = c.erow;
        roi.scol = c.scol;
        roi.ecol = c.ecol;
        roi.binning = c.binning;
        // A null plane pointer is accepted; the expected result of each region is given in its
        // case.
        EXPECT_EQ(zq::epc::calib_drnu_bin_planes(lut.data(), w, h, roi, nullptr), c.ok) << c.name;
    }
}

TEST(CalibDrnu, ApplyRoiOnceAndMatch) {
    const uint32_t w = 24, h = 16;
    Type1 t = make_type1(w, h, 12000000u, 150.0f, 300.0f, 3);
    ResultGuard g;
    std::vector<uint8_t> keep;
    ASSERT_TRUE(calc(t, g.r, keep));
    zelox_param_roi_t full = g.r.roi;
    // A matching region, or a null one, returns the result's frequency; a different binning
    // returns 0.
    EXPECT_EQ(zq::epc::calib_drnu_result_match_roi(&g.r, nullptr), 12000000u);
    EXPECT_EQ(zq::epc::calib_drnu_result_match_roi(&g.r, &full), 12000000u);
    zelox_param_roi_t b2 = full;
    b2.binning = 1;
    EXPECT_EQ(zq::epc::calib_drnu_result_match_roi(&g.r, &b2), 0u);

    // The top-left 2 x 2 gains, whose mean must become the first binned entry.
    const float g00 = g.r.drnu_lut[0], g01 = g.r.drnu_lut[1], g10 = g.r.drnu_lut[w], g11 = g.r.drnu_lut[w + 1];
    zqtest::LogCapture log("calib_drnu_roi");
    ASSERT_TRUE(zq::epc::calib_drnu_result_apply_roi(&g.r, &b2));
    EXPECT_EQ(g.r.lut_plane, w * h / 4);
    EXPECT_FLOAT_EQ(g.r.drnu_lut[0], (g00 + g01 + g10 + g11) / 4);
    EXPECT_EQ(zq::epc::calib_drnu_result_match_roi(&g.r, &b2), 12000000u);
    EXPECT_EQ(zq::epc::calib_drnu_result_match_roi(&g.r, &full), 0u);
    const float after = g.r.drnu_lut[0];
    // Applying the same region again succeeds without touching the table and logs it; any other
    // region is refused afterwards.
    EXPECT_TRUE(zq::epc::calib_drnu_result_apply_roi(&g.r, &b2));
    EXPECT_EQ(g.r.drnu_lut[0], after) << "a repeated region leaves the table alone";
    EXPECT_TRUE(log.has("DRNU result already applied ROI"));
    EXPECT_FALSE(zq::epc::calib_drnu_result_apply_roi(&g.r, &full));
    EXPECT_TRUE(log.has("DRNU result cannot apply ROI more than once!"));
    zelox_param_roi_t b5 = full;
    b5.binning = 5;
    DrnuResult empty;
    // A result with no table and a binning mode of 5 are both refused.
    EXPECT_FALSE(zq::epc::calib_drnu_result_apply_roi(&empty, &full));
    EXPECT_FALSE(zq::epc::calib_drnu_result_apply_roi(&g.r, &b5));
}

TEST(CalibDrnu, UnsortRowsIsTheInverseOfTheSensorOrder) {
    const uint32_t w = 3, h = 8;
    std::vector<uint16_t> src(w * h), dst(w * h, 0xFFFF);
    // Each source pixel holds its row number, so every output row shows which source row moved
    // there.
    for (uint32_t i = 0; i < w * h; i++) src[i] = static_cast<uint16_t>(i / w);
    zq::epc::calib_raw_unsort_rows(dst.data(), src.data(), w, h);
    // Source rows 0..3 to rows 6, 4, 2, 0; rows 4..7 to 1, 3, 5, 7.
    const uint16_t want[8] = {3, 4, 2, 5, 1, 6, 0, 7};
    for (uint32_t r = 0; r < h; r++) EXPECT_EQ(dst[r * w], want[r]) << r;
}

TEST(CalibTemp, ValidationTable) {
    const float nan = std::nanf("");
    struct Case {
        const char *name;
        float in[6];
        float want[6];
    } cases[] = {
        {"full model kept", {10, 20, 11, 3, 2, 0}, {10, 20, 11, 3, 2, 0}},
        {"Tib slope zero reverts to Tcb only", {10, 20, 11, 0, 2, 7}, {10, 20, 10, 0, 0, 0}},
        {"fps slope zero reverts", {10, 20, 11, 3, 0, 0}, {10, 20, 10, 0, 0, 0}},
        {"1000 is accepted", {1000, 20, 11, 3, 2, 0}, {1000, 20, 11, 3, 2, 0}},
        {"1000.5 installs the default", {1000.5f, 20, 11, 3, 2, 0}, {50, 50, 50, 0, 0, 0}},
        {"Tib above the limit", {10, 1001, 11, 3, 2, 0}, {50, 50, 50, 0, 0, 0}},
        {"NaN is not zero", {10, 20, 11, nan, 2, 0}, {10, 20, 11, nan, 2, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The array has 16 entries, but only the first six are checked.
        float u[16] = {};
        memcpy(u, c.in, sizeof(c.in));
        zq::calib_temp_validate(u, 1000.0f, "t");
        for (int i = 0; i < 6; i++) {
            // NaN never compares equal, so it is checked with isnan.
            if (std::isnan(c.want[i]))
                EXPECT_TRUE(std::isnan(u[i])) << i;
            else
                EXPECT_EQ(u[i], c.want[i]) << i;
        }
    }
}

TEST(CalibTemp, FitOfIndependentVectors) {
    // phase = 4000 + 1.5 Tcb - 0.75 Tib + 3 fps (per 0.1 degC and per fps),
    // with Tcb, Tib and fps varying independently.
    std::vector<zq::TempVector> v;
    for (int i = 0; i < 40; i++) {
        zq::TempVector x;
        // The three regressors step with different periods so that none is a linear combination of
        // the others.
        x.tcb = static_cast<int16_t>(250 + 7 * i);
        x.tib = static_cast<int16_t>(300 + 13 * ((i * 7) % 11));
        x.fps = static_cast<uint16_t>(5 + (i * 3) % 26);
        x.intg = 500;
        // Phases come from the known model, rounded to whole units.
        x.phase = static_cast<uint32_t>(std::lround(4000 + 1.5 * x.tcb - 0.75 * x.tib + 3.0 * x.fps));
        v.push_back(x);
    }
    float u[16];
    // Filling with 0x55 bytes makes the entries the fit must zero start non-zero.
    memset(u, 0x55, sizeof(u));
    ASSERT_EQ(zq::epc::calib_temp_fit(v.data(), static_cast<int>(v.size()), u, "t"), 5);
    // The fitted coefficients come out ten times the per-unit slopes used above: 1.5 to 15, -0.75
    // to -7.5, 3 to 30.
    EXPECT_NEAR(u[2], 15.0f, 0.05f);
    EXPECT_NEAR(u[3], -7.5f, 0.05f);
    EXPECT_NEAR(u[4], 30.0f, 0.1f);
    for (int i = 5; i < 16; i++) EXPECT_EQ(u[i], 0.0f);
    EXPECT_EQ(zq::epc::calib_temp_fit(v.data(), 1, u, "t"), 0) << "one vector cannot be fitted";
}

TEST(CalibTemp, HeaderAndLengths) {
    // A 30-byte header: type 5 at byte 0, frequency at 7, tenv at 15, count at 17, fps at 19 and
    // intg at 28.
    std::vector<uint8_t> b(30, 0);
    b[0] = 5;
    zq::put_le32(&b[7], 24000000u);
    zq::put_le16(&b[15], static_cast<uint16_t>(-12));
    zq::put_le16(&b[17], 3);
    b[19] = 15;
    zq::put_le16(&b[28], 700);
    zq::TempBlockHeader h;
    // 29 bytes is one short of the header and is refused.
    EXPECT_FALSE(zq::calib_temp_hdr_parse(b.data(), 29, &h));
    ASSERT_TRUE(zq::calib_temp_hdr_parse(b.data(), 30, &h));
    EXPECT_EQ(h.freq, 24000000u);
    EXPECT_EQ(h.tenv, -12);
    EXPECT_EQ(h.count, 3);
    EXPECT_EQ(h.fps, 15);
    EXPECT_EQ(h.intg, 700);
    // For type 5 with count 3 the block adds 36 bytes (12 per entry); type 6 adds 12 (4 per
    // entry).
    EXPECT_EQ(zq::calib_temp_blk_len(h), 30u + 36u);
    h.type = 6;
    EXPECT_EQ(zq::calib_temp_blk_len(h), 30u + 12u);
    DrnuResult r;
    // Only the first 25 raw bytes are copied; the frequency, fps and integration time must still
    // read back from them.
    memcpy(r.temp_hdr, h.raw, 25);
    EXPECT_EQ(zq::epc::calib_temp_hdr_freq(r), 24000000u);
    EXPECT_EQ(zq::epc::calib_temp_hdr_fps(r), 15);
    EXPECT_EQ(zq::epc::calib_temp_hdr_intg(r), 700);
}
