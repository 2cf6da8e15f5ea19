// IMX calibration: the file walk (temperature blocks), the type-1 fits, the
// binning of tables into the output window, and the mounts as the driver
// does them at open and on frequency and region changes (fake transport,
// calibration files from the fixture writer).
#include "imx/imx_calib.h"
#include "imx/imx_temp.h"
#include "imx_fixture.h"
#include "zq_calib_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>

using namespace zq::imx;
using imxt::Cam;
using imxt::k120;
using imxt::k40;
using imxt::k50;
using zq::drnu_range_mm;
using zq::DrnuBlockInfo;

namespace {

zqfix::Header file_header(uint8_t sub_version = 230) {
    zqfix::Header fh;
    fh.version = 150;
    fh.sub_version = sub_version;
    fh.blk_ts = 1000;
    return fh;
}

// Walks a file written to `path` with the given options.
bool walk(const std::string &path, const WalkOptions &opt, TempModel &tm, WalkResult &res) {
    zelox_param_file_t pf;
    if (zq::calib::open_file(&pf, path.c_str()) != zq::calib::Reason::ok) return false;
    const bool ok = walk_calib_file(&pf, path.c_str(), opt, tm, res);
    zelox_param_close(&pf);
    zelox_param_len_unload(res.lens);
    res.lens = nullptr;
    return ok;
}

zqfix::Bytes temp6(uint32_t freq, std::vector<float> coefs) {
    zqfix::TempHdr th;
    th.freq = freq;
    th.fps = 30;
    th.intg = 400;
    return zqfix::temp_coef_block(th, coefs);
}

} // namespace

// ---- the walk -------------------------------------------------------------------------------

TEST(ImxCalibWalk, TemperatureBlocksIntoTheModel) {
    zqtest::TmpDir dir("imxwalk");
    const std::string path = (dir / "p.bin").string();
    const zqfix::Header fh = file_header();
    const double r120 = 1.49896224e11 / k120, r40 = 1.49896224e11 / k40;
    struct Case {
        const char *what;
        std::vector<zqfix::Bytes> blocks;
        bool indep;
        // Expected model entries 0..5 of each frequency, mm (NAN: unchanged 7.0).
        double k0[6], k1[6];
    } cases[] = {
        {"type 6, five coefficients, both frequencies",
         {temp6(k120, {20, 5, 16, 4, 2})},
         true,
         {20 * r120 / 32768, 5 * r120 / 32768, 16 * r120 / 32768, 4 * r120 / 32768, 2 * r120 / 32768, NAN},
         {20 * r120 / 32768, 5 * r120 / 32768, 16 * r120 / 32768, 4 * r120 / 32768, 2 * r120 / 32768, NAN}},
        {"type 6 with three coefficients is skipped",
         {temp6(k120, {20, 5, 16})},
         true,
         {NAN, NAN, NAN, NAN, NAN, NAN},
         {NAN, NAN, NAN, NAN, NAN, NAN}},
        {"four coefficients: no rate slope, Tcb-only model",
         {temp6(k40, {20, 5, 16, 4})},
         true,
         {20 * r40 / 32768, 5 * r40 / 32768, 20 * r40 / 32768, 0, NAN, NAN},
         {20 * r40 / 32768, 5 * r40 / 32768, 20 * r40 / 32768, 0, NAN, NAN}},
        {"slopes above 500 install the default",
         {temp6(k120, {500.5f, 5, 16, 4, 2})},
         true,
         {50 * r120 / 32768, 50 * r120 / 32768, 50 * r120 / 32768, 0, 0, NAN},
         {50 * r120 / 32768, 50 * r120 / 32768, 50 * r120 / 32768, 0, 0, NAN}},
        {"frequency dependent: f1's block and a third frequency",
         {temp6(k40, {20, 5, 16, 4, 2}), temp6(k50, {30, 5, 16, 4, 2})},
         false,
         {NAN, NAN, NAN, NAN, NAN, NAN},
         {20 * r40 / 32768, 5 * r40 / 32768, 16 * r40 / 32768, 4 * r40 / 32768, 2 * r40 / 32768, NAN}},
    };
    for (const Case &c : cases) {
        std::vector<zqfix::Bytes> blocks = c.blocks;
        blocks.push_back(imxt::drnu3(
            fh, k120, 8, 8, [](uint32_t, uint32_t) { return 1.0f; }, [](uint32_t, uint32_t) { return 0.0f; }));
        ASSERT_TRUE(zqfix::write_file(path, zqfix::param_file(fh, blocks)));
        TempModel tm;
        for (auto &row : tm.tcoef)
            for (float &v : row) v = 7.0f;
        WalkOptions opt;
        opt.tcoef_freq_indep = c.indep;
        opt.f0 = k120;
        opt.f1 = k40;
        WalkResult res;
        ASSERT_TRUE(walk(path, opt, tm, res)) << c.what;
        EXPECT_TRUE(res.found) << c.what;
        for (int i = 0; i < 6; i++) {
            EXPECT_NEAR(tm.tcoef[0][i], std::isnan(c.k0[i]) ? 7.0 : c.k0[i], 1e-3) << c.what << " f0 [" << i << "]";
            EXPECT_NEAR(tm.tcoef[1][i], std::isnan(c.k1[i]) ? 7.0 : c.k1[i], 1e-3) << c.what << " f1 [" << i << "]";
        }
    }
}

TEST(ImxCalibWalk, SeventeenCoefficientsFillTheSixteenEntries) {
    zqtest::TmpDir dir("imxwalk");
    const std::string path = (dir / "p.bin").string();
    std::vector<float> coefs(17);
    for (int i = 0; i < 17; i++) coefs[i] = 10.0f + i;
    ASSERT_TRUE(zqfix::write_file(path, zqfix::param_file(file_header(), {temp6(k120, coefs)})));
    TempModel tm;
    WalkResult res;
    ASSERT_TRUE(walk(path, WalkOptions{}, tm, res));
    EXPECT_FALSE(res.found);
    for (int i = 0; i < 16; i++) EXPECT_NEAR(tm.tcoef[0][i], (10.0 + i) * (1.49896224e11 / k120) / 32768, 1e-3) << i;
}

TEST(ImxCalibWalk, TemperatureVectorsAreFitted) {
    // Phase = 100 + 0.3 Tcb + 0.2 Tib (phase units, Tcb and Tib in 0.1 degC):
    // the Tcb-only slope over 0.1 degC steps, x 10 per degC.
    zqtest::TmpDir dir("imxwalk");
    const std::string path = (dir / "p.bin").string();
    zqfix::TempHdr th;
    th.freq = k120;
    std::vector<zqfix::TempVec> vecs;
    for (int i = 0; i < 20; i++) {
        const int16_t tcb = static_cast<int16_t>(200 + 10 * i), tib = static_cast<int16_t>(150 + 10 * i);
        vecs.push_back({500, 30, tcb, tib, static_cast<uint32_t>(100 + 3 * tcb / 10 + 2 * tib / 10)});
    }
    ASSERT_TRUE(zqfix::write_file(path, zqfix::param_file(file_header(), {zqfix::temp_vec_block(th, vecs)})));
    TempModel tm;
    WalkResult res;
    ASSERT_TRUE(walk(path, WalkOptions{}, tm, res));
    const double r = 1.49896224e11 / k120 / 32768;
    // Tcb and Tib rise together: each single fit sees the whole slope, 5 per
    // degC. The joint fit has no rate slope, so the model reverts to Tcb only.
    EXPECT_NEAR(tm.tcoef[0][0], 5.0 * r, 0.01);
    EXPECT_NEAR(tm.tcoef[0][1], 5.0 * r, 0.01);
    EXPECT_NEAR(tm.tcoef[0][2], 5.0 * r, 0.01);
    EXPECT_EQ(tm.tcoef[0][3], 0.0f);
    EXPECT_EQ(tm.tcoef[0][4], 0.0f);
}

TEST(ImxCalibWalk, MirrorDecisionAndFrequencyList) {
    zqtest::TmpDir dir("imxwalk");
    const std::string path = (dir / "p.bin").string();
    struct Case {
        bool camera;
        uint8_t sub;
        bool mirrored;
    } cases[] = {{true, 219, true}, {true, 220, false}, {false, 219, false}};
    for (const Case &c : cases) {
        const zqfix::Header fh = file_header(c.sub);
        std::vector<zqfix::Bytes> blocks;
        for (uint32_t f = 1; f <= 40; f++)
            blocks.push_back(imxt::drnu3(
                fh, f * 1000000u, 4, 4, [](uint32_t, uint32_t) { return 1.0f; },
                [](uint32_t, uint32_t) { return 0.0f; }));
        ASSERT_TRUE(zqfix::write_file(path, zqfix::param_file(fh, blocks)));
        WalkOptions opt;
        opt.mirror_camera = c.camera;
        opt.want_freq = 7000000;
        opt.want_freq_list = true;
        TempModel tm;
        WalkResult res;
        ASSERT_TRUE(walk(path, opt, tm, res));
        EXPECT_EQ(res.h_reverse, c.mirrored);
        EXPECT_TRUE(res.found);
        EXPECT_EQ(res.info.freq, 7000000u);
        ASSERT_EQ(res.freqs.size(), 40u);
        EXPECT_EQ(res.freqs[39], 40000000u);
    }
}

// ---- binning --------------------------------------------------------------------------------

TEST(ImxCalibBin, BlocksMeansWindowAndMirror) {
    // 8 x 4 source, value = 10 r + c in plane 0 and 100 + that in plane 1.
    const uint32_t sw = 8, sh = 4;
    std::vector<float> src(2 * sw * sh);
    for (uint32_t r = 0; r < sh; r++)
        for (uint32_t c = 0; c < sw; c++) {
            src[r * sw + c] = 10.0f * r + c;
            src[sw * sh + r * sw + c] = 100.0f + 10.0f * r + c;
        }
    struct Case {
        uint32_t ow, oh, row0, col0;
        bool mirrored;
        std::vector<float> plane0;
    } cases[] = {
        {4, 2, 0, 0, false, {5.5f, 7.5f, 9.5f, 11.5f, 25.5f, 27.5f, 29.5f, 31.5f}},
        {4, 2, 0, 0, true, {11.5f, 9.5f, 7.5f, 5.5f, 31.5f, 29.5f, 27.5f, 25.5f}},
        {8, 4, 0, 0, true, {7,  6,  5,  4,  3,  2,  1,  0,  17, 16, 15, 14, 13, 12, 11, 10,
                            27, 26, 25, 24, 23, 22, 21, 20, 37, 36, 35, 34, 33, 32, 31, 30}},
        // A window starting at (1, 2): blocks past the edge stay 0.
        {4, 2, 1, 2, false, {17.5f, 19.5f, 21.5f, 0, 0, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        std::vector<float> dst(2 * c.ow * c.oh, -1.0f);
        ASSERT_TRUE(bin_table(src.data(), sw, sh, dst.data(), c.ow, c.oh, c.row0, c.col0, c.mirrored));
        for (size_t i = 0; i < c.plane0.size(); i++) {
            EXPECT_FLOAT_EQ(dst[i], c.plane0[i]) << i;
            if (c.plane0[i] != 0.0f || c.col0 == 0) {
                EXPECT_FLOAT_EQ(dst[c.ow * c.oh + i], c.plane0[i] + 100.0f) << i;
            }
        }
    }
    std::vector<float> dst(2 * 16 * 4);
    EXPECT_FALSE(bin_table(src.data(), sw, sh, dst.data(), 16, 4, 0, 0, false)); // smaller than the window
}

// ---- type-1 fits ------------------------------------------------------------------------------

namespace {

// References of a camera whose pixel i reports (d - off_i) / g_i for a true
// distance d; reference k at v + step k (a delay step per reference).
zqfix::Bytes refs_payload(uint32_t w, uint32_t h, float m, const std::vector<float> &g, const std::vector<float> &off,
                          const std::vector<double> &dist, bool distinct) {
    std::vector<zqfix::DrnuRef> refs;
    for (size_t k = 0; k < dist.size(); k++) {
        zqfix::DrnuRef r;
        r.dist_um = static_cast<int32_t>((distinct ? dist[k] : dist[0]) * 1000.0);
        r.samples.resize(static_cast<size_t>(w) * h);
        for (size_t i = 0; i < r.samples.size(); i++) {
            const double x = (dist[k] - off[i]) / g[i];
            r.samples[i] = static_cast<uint16_t>(std::lround(x * 32768.0 / m));
        }
        refs.push_back(r);
    }
    return zqfix::drnu_refs_payload(refs);
}

} // namespace

TEST(ImxCalibFit, TypeOneRecoversGainsAndOffsets) {
    // Default regressors (Nc = k, Nf = 0) at one distance: the MFIT normal
    // matrix is singular, and the LDLT solve must give the Nf coefficient 0.
    // With distinct, evenly spaced reference distances (second case) Nc = k
    // would be collinear with the distance and the solve undetermined (the
    // model and the gains come out wrong): the default applies to a single
    // distance only, and the distance carries the slope.
    const uint32_t w = 16, h = 12, n = w * h;
    const float m = drnu_range_mm(k120);
    std::vector<float> g(n), off(n);
    for (uint32_t r = 0; r < h; r++)
        for (uint32_t c = 0; c < w; c++) {
            g[r * w + c] = c % 2 ? 1.0f / 1.02f : 1.0f / 0.98f; // mean of 1/g is 1 over the interior
            off[r * w + c] = -30.0f + 2.0f * c + 0.5f * r;      // asymmetric left-right
        }
    const std::vector<double> dist = {400, 450, 500, 550, 600, 650};
    for (bool distinct : {false, true}) {
        DrnuBlockInfo info;
        info.freq = k120;
        info.nref = static_cast<int8_t>(dist.size());
        info.width = w;
        info.height = h;
        info.scale = 32768;
        info.box_len = 40.0f; // 400 mm: the distance before sub_version 142
        const zqfix::Bytes pl = refs_payload(w, h, m, g, off, dist, distinct);
        GlobalModel gm;
        std::vector<float> table;
        ASSERT_TRUE(fit_type1(info, distinct ? 230 : 141, pl.data(), pl.size(), m, RadialLens{}, gm, table, "t"))
            << distinct;
        ASSERT_EQ(table.size(), 2u * n);
        EXPECT_NEAR(gm.scale_um, 1000, 2) << distinct;
        EXPECT_NEAR(gm.sfit_amp, 0.0f, 0.05f) << distinct;
        for (uint32_t i = 0; i < n; i++) {
            ASSERT_NEAR(table[i], g[i], 2e-3) << distinct << " px " << i;
            ASSERT_NEAR(table[n + i], off[i], 0.2) << distinct << " px " << i;
        }
    }
    // The solve itself: a regressor that is 0 for every sample.
    const float x[12] = {0, 1, 2, 3, 4, 5, 0, 0, 0, 0, 0, 0};
    const float y[6] = {10, 12, 14, 16, 18, 20};
    float coef[3] = {NAN, NAN, NAN}, r2 = NAN;
    zq_math_multiple_linear_fit_f32(x, y, nullptr, 6, coef, 3, &r2);
    EXPECT_NEAR(coef[0], 10.0f, 1e-4);
    EXPECT_NEAR(coef[1], 2.0f, 1e-4);
    EXPECT_EQ(coef[2], 0.0f);
}

TEST(ImxCalibFit, TypeOneRefusesWhatItCannotFit) {
    const float m = drnu_range_mm(k120);
    std::vector<float> g(16, 1.0f), off(16, 0.0f);
    const zqfix::Bytes pl = refs_payload(4, 4, m, g, off, {400, 500, 600}, false);
    DrnuBlockInfo info;
    info.freq = k120;
    info.nref = 3;
    info.width = 4;
    info.height = 4;
    info.scale = 32768;
    GlobalModel gm;
    std::vector<float> table;
    EXPECT_FALSE(fit_type1(info, 141, pl.data(), pl.size(), m, RadialLens{}, gm, table, "t")); // 4 x 4
    info.width = info.height = 8;
    EXPECT_FALSE(fit_type1(info, 141, pl.data(), pl.size(), m, RadialLens{}, gm, table, "t")); // payload short
    info.nref = 1;
    EXPECT_FALSE(fit_type1(info, 141, pl.data(), pl.size(), m, RadialLens{}, gm, table, "t"));
}


namespace {

// A camera for the fixture writer's type-1 references: the reciprocal gain
// is a checkerboard of 1 +- 3 % (1 in the 6 x 6 block around the centre)
// and the offsets vary from -40 to +40 mm. Over the interior (two pixels
// off every edge) and over the centre 5 x 5 window the mean of 1 / gain is
// 1, so the reference means measure the true distances less the mean of
// offset / gain, and the fits must give every pixel's gain and offset back.
bool centre_block(uint32_t r, uint32_t c, uint32_t w, uint32_t h) {
    return r + 3 >= h / 2 && r < h / 2 + 3 && c + 3 >= w / 2 && c < w / 2 + 3;
}
float truth_gain(uint32_t r, uint32_t c, uint32_t w, uint32_t h) {
    if (centre_block(r, c, w, h)) return 1.0f;
    return 1.0f / ((r + c) % 2 ? 1.03f : 0.97f);
}
float truth_offset(uint32_t r, uint32_t c) { return -40.0f + 5.0f * static_cast<float>((r * 5 + c * 11) % 17); }

zqfix::DrnuFitTruth fit_truth(uint32_t w, uint32_t h, uint32_t freq) {
    zqfix::DrnuFitTruth t;
    t.width = w;
    t.height = h;
    t.freq = freq;
    t.mm_per_nc = 12;
    t.mm_per_nf = -7;
    for (uint32_t r = 0; r < h; r++)
        for (uint32_t c = 0; c < w; c++) {
            t.gain.push_back(truth_gain(r, c, w, h));
            t.offset.push_back(truth_offset(r, c));
        }
    return t;
}

// Three depths; at each Nc and Nf vary, so the true distance does too.
std::vector<zqfix::DrnuFitRefSpec> three_depths(int32_t d0, int32_t d1, int32_t d2) {
    std::vector<zqfix::DrnuFitRefSpec> s;
    for (int32_t d : {d0, d1, d2}) {
        s.push_back({d, 0, 0, 0});
        s.push_back({d, 0, 1, 1});
        s.push_back({d, 0, 0, 3});
    }
    return s;
}

} // namespace

TEST(ImxCalibFit, TypeOneCurrentFilesGiveTheCameraBack) {
    // Files of sub_version 142 and later (distances and regressors in every
    // reference). 120 MHz: one range is 1249 mm.
    const uint32_t w = 24, h = 16, n = w * h;
    const float m = drnu_range_mm(k120);
    const std::vector<size_t> noisy = {0, 2 * w - 1, (h - 1) * w + 5, 2 * w + 1}; // all outside the interior
    struct Case {
        const char *what;
        std::vector<zqfix::DrnuFitRefSpec> refs;
        uint32_t scale_written, scale_stated;
        uint8_t radial; // ref_to_radial: 1 with a lens, 2 asked for without one
        std::vector<size_t> noisy;
        std::vector<const char *> logs;
    } cases[] = {
        {"three depths, the four-coefficient fit",
         three_depths(400000, 650000, 900000),
         32768,
         32768,
         0,
         {},
         {"MFIT(nref=3)", "MFIT(nref=1, 1st)"}},
        // 300 mm, then 1700 and 2200 mm, whose phases (451 and 951 mm) rise
        // like those of nearer references: the first pass puts them one
        // range further.
        {"depths one range off", three_depths(300000, 1700000, 2200000), 32768, 32768, 0, {}, {"MFIT(nref=3)"}},
        {"scale 30000", three_depths(400000, 650000, 900000), 30000, 30000, 0, {}, {}},
        {"scale 0 is 30000", three_depths(400000, 650000, 900000), 30000, 0, 0, {}, {}},
        {"scale 65535", three_depths(400000, 650000, 900000), 65535, 65535, 0, {}, {}},
        {"radial distances with a lens",
         three_depths(400000, 650000, 900000),
         32768,
         32768,
         1,
         {},
         {"ref_dist convert to d with cx/cy/fx/fy: 12/8/20/24"}},
        // One depth: no lens means the depths are taken as they are, so every
        // pixel's offset takes up its radial excess.
        {"radial distances without a lens",
         {{800000, 0, 0, 0}, {800000, 0, 1, 2}, {800000, 0, 0, 4}, {800000, 0, 2, 6}, {800000, 0, 0, 8}},
         32768,
         32768,
         2,
         {},
         {"No lens param : cannot convert ref-dist back", "MFIT(nref=1)"}},
        {"pixels of noise take the global model",
         three_depths(400000, 650000, 900000),
         32768,
         32768,
         0,
         noisy,
         {"bad blk total cnt: 4"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        zqfix::DrnuFitTruth t = fit_truth(w, h, k120);
        t.scale = c.scale_written;
        t.radial = c.radial != 0;
        t.cx = 12;
        t.cy = 8;
        t.fx = 20;
        t.fy = 24;
        t.noisy = c.noisy;
        const zqfix::Bytes pl = zqfix::drnu_refs_payload(zqfix::drnu_fit_refs(t, c.refs));
        DrnuBlockInfo info;
        info.freq = k120;
        info.nref = static_cast<int8_t>(c.refs.size());
        info.width = w;
        info.height = h;
        info.scale = c.scale_stated;
        info.ref_to_radial = c.radial ? 1 : 0;
        RadialLens lens;
        if (c.radial == 1) lens = RadialLens{true, t.cx, t.cy, t.fx, t.fy};
        // The window of the reference means and the mean of 1 / gain and of
        // offset / gain over it.
        double inv_g = 0, o_g = 0;
        int cnt = 0;
        for (uint32_t r = 0; r < h; r++)
            for (uint32_t col = 0; col < w; col++) {
                const bool in = c.radial ? r + 2 >= h / 2 && r <= h / 2 + 2 && col + 2 >= w / 2 && col <= w / 2 + 2
                                         : r >= 2 && r + 3 <= h && col >= 2 && col + 3 <= w;
                if (!in) continue;
                inv_g += 1.0 / t.gain[r * w + col];
                o_g += t.offset[r * w + col] / t.gain[r * w + col];
                cnt++;
            }
        inv_g /= cnt;
        o_g /= cnt;
        ASSERT_NEAR(inv_g, 1.0, 1e-6); // the camera is built so
        zqtest::LogCapture log("imxfit");
        GlobalModel gm;
        std::vector<float> table;
        ASSERT_TRUE(fit_type1(info, 230, pl.data(), pl.size(), m, lens, gm, table, "t"));
        for (const char *l : c.logs) EXPECT_TRUE(log.has(l)) << l << "\n" << log.text();
        ASSERT_EQ(table.size(), 2u * n);
        // The global model: the interior measures the true distance less the
        // mean offset / gain, with no periodic error (radial references are
        // up to 1 % beyond the depths at the centre).
        EXPECT_NEAR(gm.scale_um, 1000, c.radial ? 12 : 2);
        EXPECT_NEAR(gm.offset_mm, o_g, c.radial ? 12 : 1.5);
        EXPECT_NEAR(gm.sfit_amp, 0.0f, 0.5f);
        int bad = 0;
        for (uint32_t r = 0; r < h; r++)
            for (uint32_t col = 0; col < w; col++) {
                const size_t i = static_cast<size_t>(r) * w + col;
                double want_g = t.gain[i], want_o = t.offset[i];
                if (c.radial == 2) {
                    const double ax = (col - t.cx) / t.fx, ay = (r - t.cy) / t.fy;
                    want_o -= 800.0 * (std::sqrt(1.0 + ax * ax + ay * ay) - 1.0);
                }
                if (std::find(c.noisy.begin(), c.noisy.end(), i) != c.noisy.end()) {
                    want_g = 1.0 / inv_g;
                    want_o = o_g / inv_g;
                }
                if (std::fabs(table[i] - want_g) > 2e-3 || std::fabs(table[n + i] - want_o) > 1.5) {
                    if (bad++ < 5)
                        ADD_FAILURE() << "pixel " << r << "," << col << ": gain " << table[i] << " for " << want_g
                                      << ", offset " << table[n + i] << " for " << want_o;
                }
            }
        EXPECT_EQ(bad, 0);
    }
}
// ---- mounts through the driver -------------------------------------------------------------

namespace {

// A ramp of true distances across the 640 x 480 columns (300 mm + column +
// 0.3 row) as a camera with pixel gains gain(r, c) and offsets off(r, c)
// reports it at 120 MHz, before its calibration.
template <typename G, typename O>
imxf::Frame ramp_scene(G gain, O off, std::vector<double> &truth) {
    const uint32_t w = 640, h = 480;
    std::vector<imxf::XY> xy(w * h);
    truth.assign(w * h, 0.0);
    for (uint32_t r = 0; r < h; r++)
        for (uint32_t c = 0; c < w; c++) {
            const size_t i = r * w + c;
            truth[i] = 300.0 + c + 0.3 * r;
            xy[i] = imxf::encode((truth[i] - off(r, c)) / gain(r, c), 1500, k120);
        }
    return imxf::packed2(w, h, 0, xy);
}

} // namespace

TEST(ImxMount, TypeThreeTableDecodesToTheTruth) {
    Cam cam;
    const zqfix::Header fh = file_header();
    auto gain = [](uint32_t r, uint32_t c) { return 1.0f + 0.01f * static_cast<float>((c / 4 + r / 4) % 3) - 0.01f; };
    auto off = [](uint32_t r, uint32_t c) { return -25.0f + 0.05f * static_cast<float>(c) + 0.02f * r; };
    cam.write_calib(fh, {imxt::drnu3(fh, k120, 640, 480, gain, off)});
    imxt::set_u32x2(PARAM_DUAL_MOD_FREQ, k120, 0);
    ASSERT_TRUE(cam.open());
    ASSERT_TRUE(cam.st()->mounted);
    EXPECT_EQ(cam.st()->f_en_pixel_calib, 1);
    EXPECT_EQ(cam.st()->dmax_mm, 1249);
    std::vector<double> truth;
    const imxf::Frame f = ramp_scene(gain, off, truth);
    std::vector<uint16_t> out;
    ASSERT_EQ(cam.decode(f, 16, ZQ_FRAME_FMT_DISTANCE, out), static_cast<int>(2 * f.n()));
    for (size_t i = 0; i < out.size(); i++) ASSERT_NEAR(out[i], truth[i], 2.5) << i;
    // Without the per-pixel tables the global model (gain 1, offset 0) applies.
    ASSERT_EQ(zelox_filter_disable(&cam.dev, ZELOX_FILTER_ID_PIXEL_CALIB), 0);
    ASSERT_EQ(cam.decode(f, 16, ZQ_FRAME_FMT_DISTANCE, out), static_cast<int>(2 * f.n()));
    EXPECT_NEAR(out[0], (truth[0] - off(0, 0)) / gain(0, 0), 2.5);
}

TEST(ImxMount, TypeOneFileDecodesToTheTruth) {
    // A current file whose block holds reference images (three depths,
    // samples on a scale of 30000): the mount fits the camera's gains and
    // offsets, and a scene decodes to its true distances. Files before
    // version 150 hold the IMX references as they are (no pixel is moved).
    for (uint8_t version : {150, 149}) {
        SCOPED_TRACE(static_cast<int>(version));
        Cam cam;
        zqfix::Header fh = file_header();
        fh.version = version;
        const uint32_t w = 640, h = 480;
        zqfix::DrnuFitTruth t = fit_truth(w, h, k120);
        t.scale = 30000;
        const std::vector<zqfix::DrnuFitRefSpec> specs = three_depths(400000, 650000, 900000);
        zqfix::DrnuInfo di;
        di.type = zqfix::kDrnuFit;
        di.freq = k120;
        di.t_cal_cb = 350;
        di.t_cal_ib = 300;
        di.nref = static_cast<int8_t>(specs.size());
        di.fps = 30;
        di.width = w;
        di.height = h;
        di.scale = 30000;
        cam.write_calib(fh, {zqfix::drnu_block(di, fh, zqfix::drnu_refs_payload(zqfix::drnu_fit_refs(t, specs)))});
        imxt::set_u32x2(PARAM_DUAL_MOD_FREQ, k120, 0);
        zqtest::LogCapture log("imxt1");
        ASSERT_TRUE(cam.open());
        ASSERT_TRUE(cam.st()->mounted);
        EXPECT_TRUE(log.has("scale 30000 -> 32768")) << log.text();
        EXPECT_FALSE(log.has("bad blk")) << log.text();
        std::vector<double> truth;
        const imxf::Frame f = ramp_scene([&](uint32_t r, uint32_t c) { return t.gain[r * w + c]; },
                                         [&](uint32_t r, uint32_t c) { return t.offset[r * w + c]; }, truth);
        std::vector<uint16_t> out;
        ASSERT_EQ(cam.decode(f, 16, ZQ_FRAME_FMT_DISTANCE, out), static_cast<int>(2 * w * h));
        for (size_t i = 0; i < out.size(); i++) ASSERT_NEAR(out[i], truth[i], 3.0) << i;
    }
}

TEST(ImxMount, MirroredFilesAreMirroredInBothMounts) {
    struct Case {
        const char *product;
        uint16_t sw;
        uint8_t sub;
        bool mirrored;
    } cases[] = {{"IMX570-ZQS70-A", 220, 219, true},
                 {"IMX570-ZQS70-A", 220, 220, false},
                 {"IMX570-ZQS70-A", 219, 219, false},
                 {"ZELOX-ZQS70-A", 220, 219, false}};
    for (const Case &c : cases) {
        for (bool dual : {false, true}) {
            Cam cam(c.product, c.sw);
            const zqfix::Header fh = file_header(c.sub);
            auto col = [](uint32_t, uint32_t cc) { return static_cast<float>(cc); };
            auto one = [](uint32_t, uint32_t) { return 1.0f; };
            cam.write_calib(fh, {imxt::drnu3(fh, k120, 640, 480, one, col), imxt::drnu3(fh, k40, 640, 480, one, col)});
            imxt::set_u32x2(PARAM_DUAL_MOD_FREQ, k120, dual ? k40 : 0);
            ASSERT_TRUE(cam.open());
            ASSERT_TRUE(cam.st()->mounted) << c.product << dual;
            EXPECT_EQ(cam.st()->h_reverse, c.mirrored ? 1 : 0);
            const size_t n = 640 * 480;
            for (int k = 0; k < (dual ? 2 : 1); k++) {
                const float *lut = cam.st()->mount->calc.drnu_lut[k];
                ASSERT_NE(lut, nullptr);
                EXPECT_EQ(lut[n + 0], c.mirrored ? 639.0f : 0.0f) << c.product << " sub " << int(c.sub) << " k" << k;
                EXPECT_EQ(lut[n + 5], c.mirrored ? 634.0f : 5.0f);
            }
        }
    }
}

TEST(ImxMount, RepairsAndChecksOfTheBlock) {
    struct Case {
        const char *what;
        int32_t scale_um;
        int16_t tcb, tib;
        int8_t nref;
        bool dual;
        int32_t want_scale;
        int16_t want_tib;
    } cases[] = {
        {"scale 1201, single", 1201, 350, 300, 2, false, 1000, 300},
        {"scale 1201, dual", 1201, 350, 300, 2, true, 1201, 300},
        {"scale 1200, single", 1200, 350, 300, 2, false, 1200, 300},
        {"Tib -201", 1000, 350, -201, 2, false, 1000, 350},
        {"Tib 1101", 1000, 350, 1101, 2, false, 1000, 350},
        {"Tib -200", 1000, 350, -200, 2, false, 1000, -200},
        {"Tib 1100", 1000, 350, 1100, 2, false, 1000, 1100},
        {"type 3 without references", 1000, 350, 300, 0, false, 1000, 300},
    };
    for (const Case &c : cases) {
        Cam cam;
        const zqfix::Header fh = file_header();
        zqfix::DrnuModel mdl;
        mdl.scale_um = c.scale_um;
        auto one = [](uint32_t, uint32_t) { return 1.0f; };
        auto zero = [](uint32_t, uint32_t) { return 0.0f; };
        cam.write_calib(fh, {imxt::drnu3(fh, k120, 640, 480, one, zero, mdl, c.tcb, c.tib, c.nref),
                             imxt::drnu3(fh, k40, 640, 480, one, zero, mdl, c.tcb, c.tib, c.nref)});
        imxt::set_u32x2(PARAM_DUAL_MOD_FREQ, k120, c.dual ? k40 : 0);
        ASSERT_TRUE(cam.open());
        ASSERT_TRUE(cam.st()->mounted) << c.what;
        EXPECT_EQ(cam.st()->mount->calc.simple_scale[0], c.want_scale) << c.what;
        EXPECT_EQ(cam.st()->mount->calc.t_cal_ib[0], c.want_tib) << c.what;
    }
}

TEST(ImxMount, TypeThreeTableIsTakenWhateverTheSampleScale) {
    // The scale of a DRNU block is the full scale of stored phase samples; a
    // type-3 block stores none (its table is in mm), so a scale of 30000, or
    // 0 (read as 30000), leaves the table as it is, single and dual.
    for (uint32_t scale : {30000u, 0u, 65535u}) {
        for (bool dual : {false, true}) {
            Cam cam;
            const zqfix::Header fh = file_header();
            std::vector<float> gain(640 * 480), off(640 * 480);
            for (size_t i = 0; i < gain.size(); i++) {
                gain[i] = 0.99f + 0.0001f * static_cast<float>(i % 200);
                off[i] = -40.0f + 0.125f * static_cast<float>(i % 641);
            }
            std::vector<zqfix::Bytes> blocks;
            for (uint32_t f : {k120, k40}) {
                zqfix::DrnuInfo di;
                di.freq = f;
                di.width = 640;
                di.height = 480;
                di.scale = scale;
                blocks.push_back(zqfix::drnu_block(di, fh, zqfix::drnu_table_payload({}, gain, off)));
            }
            cam.write_calib(fh, blocks);
            imxt::set_u32x2(PARAM_DUAL_MOD_FREQ, k120, dual ? k40 : 0);
            ASSERT_TRUE(cam.open());
            ASSERT_TRUE(cam.st()->mounted) << scale;
            for (int k = 0; k < (dual ? 2 : 1); k++) {
                const float *lut = cam.st()->mount->calc.drnu_lut[k];
                ASSERT_NE(lut, nullptr);
                for (size_t i = 0; i < gain.size(); i += 7) {
                    ASSERT_EQ(lut[i], gain[i]) << scale << " " << k << " " << i;
                    ASSERT_EQ(lut[gain.size() + i], off[i]) << scale << " " << k << " " << i;
                }
            }
        }
    }
}

TEST(ImxMount, EachFrequencyKeepsItsCalibrationTemperatures) {
    // Dual operation with blocks calibrated at different temperatures: each
    // frequency's correction starts from its own block's. A camera at f0's
    // calibration temperatures needs no correction of f0, while f1 is 5 degC
    // (Tcb) and 4 degC (Tib) below its own: -(5 x 2.5 + 4 x 0.6) mm.
    Cam cam;
    const zqfix::Header fh = file_header();
    auto one = [](uint32_t, uint32_t) { return 1.0f; };
    auto zero = [](uint32_t, uint32_t) { return 0.0f; };
    cam.write_calib(fh, {imxt::drnu3(fh, k120, 640, 480, one, zero, {}, 400, 350),
                         imxt::drnu3(fh, k40, 640, 480, one, zero, {}, 450, 390)});
    imxt::set_u32x2(PARAM_DUAL_MOD_FREQ, k120, k40);
    ASSERT_TRUE(cam.open());
    ASSERT_TRUE(zq::imx::imx_calc_is_mounted(cam.drv()));
    cam.info(17, 640 * 480 * 6, 640, 480, 400, 350);
    cam.st()->intg_us = 0;
    cam.st()->fps_set = 0;
    EXPECT_EQ(zq::imx::calc_get_temp_corr_phase(cam.drv(), 0), 0.0f);
    const float t1 = zq::imx::calc_get_temp_corr_phase(cam.drv(), 1);
    EXPECT_NEAR(t1 * 3747.0 / 32768.0, -(5 * 2.5 + 4 * 0.6), 0.01);
}

TEST(ImxMount, FrequencyChosenAtOpen) {
    struct Case {
        const char *what;
        bool file;
        uint32_t dev_f0, dev_f1;
        uint32_t f0, f1;
        bool mounted;
        int writes; // PARAM_DUAL_MOD_FREQ writes of the open
    } cases[] = {
        {"device frequency calibrated", true, k40, 0, k40, 0, true, 0},
        {"device pair calibrated", true, k120, k40, k120, k40, true, 0},
        {"device frequency not calibrated", true, k50, 0, k120, 0, true, 1},
        {"no calibration, device 0", false, 0, 0, k50, 0, false, 0},
        {"no calibration, device pair", false, k120, k40, k120, k40, false, 0},
    };
    for (const Case &c : cases) {
        Cam cam;
        if (c.file) {
            const zqfix::Header fh = file_header();
            cam.write_calib(fh, {imxt::flat3(fh, k120), imxt::flat3(fh, k40)});
        }
        imxt::set_u32x2(PARAM_DUAL_MOD_FREQ, c.dev_f0, c.dev_f1);
        const size_t before = fake::cam().param_sets.size();
        ASSERT_TRUE(cam.open()) << c.what;
        EXPECT_EQ(cam.st()->mod_freq[0], c.f0) << c.what;
        EXPECT_EQ(cam.st()->mod_freq[1], c.f1) << c.what;
        EXPECT_EQ(cam.st()->mounted != 0, c.mounted) << c.what;
        EXPECT_EQ(cam.st()->dual_mode, c.f1 ? 1 : 0) << c.what;
        int writes = 0;
        for (size_t i = before; i < fake::cam().param_sets.size(); i++)
            for (const auto &p : fake::cam().param_sets[i]) writes += p.id == PARAM_DUAL_MOD_FREQ;
        EXPECT_EQ(writes, c.writes) << c.what;
    }
}

TEST(ImxMount, CalibratedFrequenciesAndUseCases) {
    Cam cam;
    const zqfix::Header fh = file_header();
    std::vector<zqfix::Bytes> blocks = {imxt::flat3(fh, k120), imxt::flat3(fh, k40)};
    for (uint32_t f = 1; f <= 40; f++)
        blocks.push_back(imxt::drnu3(
            fh, 60000000u + f, 4, 4, [](uint32_t, uint32_t) { return 1.0f; }, [](uint32_t, uint32_t) { return 0.0f; }));
    cam.write_calib(fh, blocks);
    imxt::set_u32x2(PARAM_DUAL_MOD_FREQ, k120, 0);
    ASSERT_TRUE(cam.open());
    zelox_dev_info_t di;
    ASSERT_NE(zelox_dev_get_info(&cam.dev, &di), nullptr);
    ASSERT_EQ(di.calib.n_freq, 42u);
    EXPECT_EQ(di.calib.freq_list[0], k120);
    EXPECT_EQ(di.calib.freq_list[41], 60000040u);
    // A list shorter than the frequencies: the capacity is kept.
    std::vector<uint32_t> small(38, 0xEEEEEEEEu);
    uint32_t cnt = 37;
    EXPECT_EQ(cam.ops()->calib_freq_list_get(cam.drv(), small.data(), &cnt), 42);
    EXPECT_EQ(cnt, 37u);
    EXPECT_EQ(small[36], 60000035u);
    EXPECT_EQ(small[37], 0xEEEEEEEEu);

    zelox_use_case_info_t uc[4];
    ASSERT_EQ(zelox_use_case_list(&cam.dev, uc, 4), 3);
    EXPECT_TRUE(uc[0].is_calibrated);
    EXPECT_TRUE(uc[1].is_calibrated);
    EXPECT_FALSE(uc[2].is_calibrated);
    EXPECT_STREQ(uc[2].name, "Super far : 120/20MHz");
}

TEST(ImxMount, RegionChangesRebinTheTables) {
    Cam cam;
    const zqfix::Header fh = file_header();
    // Offsets constant over 4 x 4 tiles: the binned means are exact.
    auto off = [](uint32_t r, uint32_t c) { return static_cast<float>(r / 4 * 1000 + c / 4); };
    auto one = [](uint32_t, uint32_t) { return 1.0f; };
    cam.write_calib(fh, {imxt::drnu3(fh, k120, 640, 480, one, off), imxt::drnu3(fh, k40, 640, 480, one, off)});
    imxt::set_u32x2(PARAM_DUAL_MOD_FREQ, k120, k40);
    ASSERT_TRUE(cam.open());
    ASSERT_EQ(cam.st()->dual_mode, 1);
    auto set_roi = [&](uint16_t srow, uint16_t scol, uint16_t erow, uint16_t ecol, uint8_t bin) {
        zelox_param_item_t it;
        memset(&it, 0, sizeof it);
        it.param_id = PARAM_ROI;
        it.param_val.roi.srow = srow;
        it.param_val.roi.scol = scol;
        it.param_val.roi.erow = erow;
        it.param_val.roi.ecol = ecol;
        it.param_val.roi.binning = bin;
        return zelox_param_batch_set(&cam.dev, &it, 1);
    };
    ASSERT_TRUE(set_roi(0, 0, 479, 639, 2));
    EXPECT_EQ(cam.st()->width, 160);
    EXPECT_EQ(cam.st()->height, 120);
    ASSERT_TRUE(zq::imx::imx_calc_is_mounted(cam.drv())); // both frequencies again
    const size_t n = 160 * 120;
    EXPECT_EQ(cam.st()->mount->calc.lut_pixels[1], n);
    EXPECT_EQ(cam.st()->mount->calc.drnu_lut[1][n + 1 * 160 + 3], 1003.0f);
    const float *before = cam.st()->mount->calc.drnu_lut[0];
    {
        zqtest::LogCapture log("imxroi");
        ASSERT_TRUE(set_roi(0, 0, 479, 639, 2)); // nothing changes: no mount
        EXPECT_FALSE(log.has("Calib data loaded"));
        ASSERT_TRUE(set_roi(4, 8, 479, 639, 2)); // same size, moved: binned again
        EXPECT_TRUE(log.has("Calib data loaded"));
    }
    EXPECT_EQ(cam.st()->mount->calc.drnu_lut[0][n + 0], 1002.0f);
    (void)before;
    // A window outside the sensor changes nothing.
    ASSERT_TRUE(set_roi(0, 600, 10, 20, 5));
    EXPECT_EQ(cam.st()->width, 160);
}

TEST(ImxMount, NoCalibratedFrequencyMeansNoDecode) {
    // A usable file without DRNU blocks: the frequency stays 0 and no
    // decode divides by its range.
    Cam cam;
    const zqfix::Header fh = file_header();
    cam.write_calib(fh, {temp6(k120, {20, 5, 16, 4, 2})});
    imxt::set_u32x2(PARAM_DUAL_MOD_FREQ, 0, 0);
    ASSERT_TRUE(cam.open());
    EXPECT_EQ(cam.st()->mod_freq[0], 0u);
    EXPECT_EQ(cam.st()->dmax_mm, 0);
    std::vector<imxf::XY> xy(16, imxf::XY{100, 100});
    std::vector<uint16_t> out;
    EXPECT_EQ(cam.decode(imxf::packed2(4, 4, 0, xy), 16, ZQ_FRAME_FMT_DISTANCE, out), -1);
    EXPECT_EQ(cam.decode(imxf::packed2(4, 4, 0, xy), 16, ZQ_FRAME_FMT_RAW_DIST, out), -1);
    EXPECT_EQ(out[0], 0xDEAD);
}

TEST(ImxMount, LongPathPrefix) {
    // A prefix of 100 characters names the camera's own file, and so does a
    // longer one: a calibration file's path has no limit below the system's.
    for (size_t extra : {size_t{0}, size_t{8}, size_t{120}}) {
        Cam cam;
        const std::string base = cam.dir.path().string() + "/";
        const std::string prefix = base + std::string(100 + extra - base.size() - 1, 'p') + "/";
        ASSERT_EQ(prefix.size(), 100u + extra);
        zqtest::fs::create_directories(prefix);
        ASSERT_EQ(zelox_path_set(prefix.c_str()), 0);
        const zqfix::Header fh = file_header();
        const std::string file = prefix + "zelox_param_" + std::to_string(cam.param_id) + ".bin";
        ASSERT_TRUE(zqfix::write_file(file, zqfix::param_file(fh, {imxt::flat3(fh, k120)})));
        imxt::set_u32x2(PARAM_DUAL_MOD_FREQ, k120, 0);
        zqtest::LogCapture log("imxlong");
        ASSERT_TRUE(cam.open());
        EXPECT_EQ(std::string(cam.st()->param_name), file);
        EXPECT_NE(cam.st()->mounted, 0) << file.size();
        EXPECT_FALSE(log.has("too long"));
    }
}
