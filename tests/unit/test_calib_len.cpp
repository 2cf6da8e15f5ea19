// Lens undistortion map: documented cases, coefficient counting, degenerate
// lens records and the checks of the apply step. The comparison with
// OpenCV's maps is in tests/peers/test_calib_len.py.
#include "zelox.h"
#include "zq_calib_len_internal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <vector>

namespace {

zq_calib_len_param_t lens(double fx, double fy, double cx, double cy, uint32_t w, uint32_t h,
                          std::vector<double> d = {}, int n_dcoef = -1) {
    zq_calib_len_param_t p{};
    p.fx = fx;
    p.fy = fy;
    p.cx = cx;
    p.cy = cy;
    p.width = w;
    p.height = h;
    for (size_t i = 0; i < d.size(); i++) p.dcoef[i] = d[i];
    p.n_dcoef = n_dcoef < 0 ? static_cast<int32_t>(d.size()) : n_dcoef;
    return p;
}

struct Map {
    zq_calib_len_map_t m{};
    ~Map() { zq_calib_len_uninit_map(&m); }
    std::vector<uint32_t> entries() const { return std::vector<uint32_t>(m.map, m.map + m.count); }
};

const zq_calib_len_param_t kEpc = lens(210.783, 204.817, 157.262, 122.083, 320, 240,
                                       {-0.378924, 0.145035, -0.000970854, 6.20728e-05, -0.0133954});

} // namespace

TEST(CalibLenMap, NoCoefficientsScalesToTheOuterBox) {
    Map mp;
    auto p = lens(200, 200, 160, 120, 320, 240);
    double kp[9];
    ASSERT_TRUE(zq_calib_len_new_camera(&p, kp));
    EXPECT_NEAR(kp[0], 200.0 * 319 / 320, 1e-4);
    EXPECT_NEAR(kp[4], 200.0 * 239 / 240, 1e-4);
    ASSERT_EQ(zq_calib_len_init_map(&mp.m, &p), 320 * 240);
    EXPECT_EQ(mp.m.valid, 1);
    EXPECT_EQ(mp.m.width, 320u);
    EXPECT_EQ(mp.m.count, 320u * 240u);
    EXPECT_EQ(mp.m.map[10 + 320 * 5], 10u + 320u * 5u);
    EXPECT_EQ(mp.m.map[318 + 320 * 238], 319u + 320u * 239u);
    for (uint32_t v = 0; v < 240; v++) EXPECT_EQ(mp.m.map[319 + 320 * v], ZQ_CALIB_LEN_NO_SRC);
    for (uint32_t u = 0; u < 320; u++) EXPECT_EQ(mp.m.map[u + 320 * 239], ZQ_CALIB_LEN_NO_SRC);
}

TEST(CalibLenMap, CoefficientCount) {
    const double a = -0.2, b = 0.05, c = 0.004;
    // n_dcoef 0 with (a, b, 0, c): two coefficients in the outer-box pass,
    // while the per-pixel pass still uses p2 = c.
    auto auto2 = lens(210, 205, 157, 122, 320, 240, {a, b, 0, c}, 0);
    auto two = lens(210, 205, 157, 122, 320, 240, {a, b}, 2);
    auto none_p2 = lens(210, 205, 157, 122, 320, 240, {a, b, 0, 0}, 0);
    double k1[9], k2[9];
    zq_calib_len_new_camera(&auto2, k1);
    zq_calib_len_new_camera(&two, k2);
    EXPECT_EQ(0, memcmp(k1, k2, sizeof(k1)));
    Map m1, m2;
    zq_calib_len_init_map(&m1.m, &auto2);
    zq_calib_len_init_map(&m2.m, &none_p2);
    EXPECT_NE(m1.entries(), m2.entries());

    // n_dcoef 5 ignores coefficients 5 and beyond in both passes.
    auto five = kEpc;
    auto five_extra = kEpc;
    five_extra.dcoef[5] = 0.3;
    five_extra.dcoef[7] = -0.2;
    five_extra.dcoef[12] = 9;
    Map a5, b5;
    zq_calib_len_init_map(&a5.m, &five);
    zq_calib_len_init_map(&b5.m, &five_extra);
    EXPECT_EQ(a5.entries(), b5.entries());

    // A count beyond the 16 coefficients that exist reads no further
    // (checked by ASan) and acts as 16; a negative count uses none of them
    // in the outer-box pass.
    auto many = five_extra;
    many.n_dcoef = 1000;
    auto sixteen = five_extra;
    sixteen.n_dcoef = 16;
    Map m1000, m16;
    zq_calib_len_init_map(&m1000.m, &many);
    zq_calib_len_init_map(&m16.m, &sixteen);
    EXPECT_EQ(m1000.entries(), m16.entries());
    auto neg = kEpc;
    neg.n_dcoef = -3;
    double kn[9], k0[9];
    ASSERT_TRUE(zq_calib_len_new_camera(&neg, kn));
    auto zero = lens(kEpc.fx, kEpc.fy, kEpc.cx, kEpc.cy, 320, 240);
    zq_calib_len_new_camera(&zero, k0);
    EXPECT_EQ(0, memcmp(kn, k0, sizeof(kn)));
}

TEST(CalibLenMap, DegenerateLensRecords) {
    // Zeroed intrinsics: every float-to-index conversion meets NaN or
    // infinity; the map is built and has no source anywhere.
    Map z;
    auto zl = lens(0, 0, 0, 0, 64, 48);
    ASSERT_EQ(zq_calib_len_init_map(&z.m, &zl), 64 * 48);
    for (auto e : z.entries()) ASSERT_EQ(e, ZQ_CALIB_LEN_NO_SRC);

    // An entirely zeroed record (no image size) builds nothing.
    Map e;
    zq_calib_len_param_t zero{};
    EXPECT_EQ(zq_calib_len_init_map(&e.m, &zero), 0);
    EXPECT_EQ(e.m.valid, 0);
    EXPECT_EQ(e.m.map, nullptr);

    // One pixel wide: the new camera matrix is singular; empty map, no UB.
    Map one;
    auto ol = kEpc;
    ol.width = 1;
    ASSERT_EQ(zq_calib_len_init_map(&one.m, &ol), 240);
    for (auto x : one.entries()) ASSERT_EQ(x, ZQ_CALIB_LEN_NO_SRC);

    // NaN and huge coefficients.
    for (double bad :
         {std::numeric_limits<double>::quiet_NaN(), 1e300, -1e300, std::numeric_limits<double>::infinity()}) {
        Map m;
        auto bl = kEpc;
        bl.dcoef[0] = bad;
        ASSERT_EQ(zq_calib_len_init_map(&m.m, &bl), 320 * 240);
        for (auto x : m.entries()) ASSERT_TRUE(x == ZQ_CALIB_LEN_NO_SRC || x < 320u * 240u);
    }

    // Sizes beyond the cap are refused before allocating.
    Map big;
    auto bg = kEpc;
    bg.width = 100000;
    bg.height = 100000;
    EXPECT_EQ(zq_calib_len_init_map(&big.m, &bg), 0);
    EXPECT_EQ(big.m.valid, 0);
    EXPECT_EQ(zq_calib_len_init_map(&big.m, nullptr), 0);
}

TEST(CalibLenMap, InitUpdateUninitLifecycle) {
    Map m;
    // init twice, update, uninit twice: LeakSanitizer sees no lost table.
    ASSERT_EQ(zq_calib_len_init_map(&m.m, &kEpc), 320 * 240);
    auto first = m.entries();
    ASSERT_EQ(zq_calib_len_init_map(&m.m, &kEpc), 320 * 240);
    EXPECT_EQ(m.entries(), first);
    auto half = kEpc;
    half.width = 160;
    half.height = 120;
    ASSERT_EQ(zq_calib_len_update_map(&m.m, &half), 160 * 120);
    EXPECT_EQ(m.m.width, 160u);
    zq_calib_len_uninit_map(&m.m);
    EXPECT_EQ(m.m.valid, 0);
    EXPECT_EQ(m.m.map, nullptr);
    zq_calib_len_uninit_map(&m.m);
    zq_calib_len_uninit_map(nullptr);
    // A failed rebuild leaves no usable map behind.
    ASSERT_EQ(zq_calib_len_init_map(&m.m, &kEpc), 320 * 240);
    zq_calib_len_param_t zero{};
    EXPECT_EQ(zq_calib_len_update_map(&m.m, &zero), 0);
    EXPECT_EQ(m.m.valid, 0);
}

TEST(CalibLenApply, SeparateInPlaceAndTypes) {
    Map m;
    ASSERT_EQ(zq_calib_len_init_map(&m.m, &kEpc), 320 * 240);
    const int n = 320 * 240;
    std::vector<uint16_t> src(n);
    std::iota(src.begin(), src.end(), 1);
    std::vector<uint16_t> dst(n + 10, 0xABCD);
    ASSERT_EQ(zq_calib_len_undistort_u16(&m.m, dst.data(), n + 10, src.data(), 320, 240, 7), 1);
    size_t fills = 0;
    for (int i = 0; i < n; i++) {
        const uint32_t j = m.m.map[i];
        ASSERT_EQ(dst[i], j == ZQ_CALIB_LEN_NO_SRC ? 7 : src[j]);
        fills += j == ZQ_CALIB_LEN_NO_SRC;
    }
    EXPECT_GT(fills, 0u); // corners without a source
    EXPECT_LT(fills, size_t(n) / 4);
    for (int i = n; i < n + 10; i++) EXPECT_EQ(dst[i], 0xABCD); // clipped to the image
    std::vector<uint16_t> inplace = src;
    ASSERT_EQ(zq_calib_len_undistort_u16(&m.m, inplace.data(), n, inplace.data(), 320, 240, 7), 1);
    EXPECT_TRUE(std::equal(inplace.begin(), inplace.end(), dst.begin()));

    std::vector<float> fs(n), fd(n);
    for (int i = 0; i < n; i++) fs[i] = 0.5f * static_cast<float>(i);
    ASSERT_EQ(zq_calib_len_undistort_f32(&m.m, fd.data(), n, fs.data(), 320, 240, -1.0f), 1);
    for (int i = 0; i < n; i++) ASSERT_EQ(fd[i], m.m.map[i] == ZQ_CALIB_LEN_NO_SRC ? -1.0f : fs[m.m.map[i]]);
    ASSERT_EQ(zq_calib_len_undistort_f32(&m.m, fs.data(), n, fs.data(), 320, 240, -1.0f), 1);
    EXPECT_EQ(fs, fd);
}

TEST(CalibLenApply, RefusesWithoutWriting) {
    Map m;
    ASSERT_EQ(zq_calib_len_init_map(&m.m, &kEpc), 320 * 240);
    const int n = 320 * 240;
    std::vector<uint16_t> src(n, 5), dst(n, 9);
    auto untouched = [&] {
        for (auto v : dst)
            if (v != 9) return false;
        return true;
    };
    EXPECT_EQ(zq_calib_len_undistort_u16(&m.m, dst.data(), n, src.data(), 240, 320, 0), 0); // other size
    EXPECT_EQ(zq_calib_len_undistort_u16(&m.m, dst.data(), n, src.data(), -320, 240, 0), 0);
    EXPECT_EQ(zq_calib_len_undistort_u16(&m.m, dst.data(), n - 1, src.data(), 320, 240, 0), 0); // short dst
    EXPECT_EQ(zq_calib_len_undistort_u16(&m.m, dst.data(), 0, src.data(), 320, 240, 0), 0);
    EXPECT_EQ(zq_calib_len_undistort_u16(&m.m, dst.data(), -5, src.data(), 320, 240, 0), 0);
    EXPECT_EQ(zq_calib_len_undistort_u16(&m.m, nullptr, n, src.data(), 320, 240, 0), 0);
    EXPECT_EQ(zq_calib_len_undistort_u16(&m.m, dst.data(), n, nullptr, 320, 240, 0), 0);
    EXPECT_EQ(zq_calib_len_undistort_u16(nullptr, dst.data(), n, src.data(), 320, 240, 0), 0);
    EXPECT_TRUE(untouched());
    zq_calib_len_uninit_map(&m.m); // released map
    EXPECT_EQ(zq_calib_len_undistort_u16(&m.m, dst.data(), n, src.data(), 320, 240, 0), 0);
    std::vector<float> fs(n, 1.0f), fd(n, 2.0f);
    EXPECT_EQ(zq_calib_len_undistort_f32(&m.m, fd.data(), n, fs.data(), 320, 240, 0.0f), 0);
    Map never; // zeroed, never built
    EXPECT_EQ(zq_calib_len_undistort_f32(&never.m, fd.data(), n, fs.data(), 0, 0, 0.0f), 0);
    EXPECT_TRUE(untouched());
    for (auto v : fd) ASSERT_EQ(v, 2.0f);
}
