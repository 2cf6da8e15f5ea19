// EPC distance workers, gray, row order, HDR merge: pure functions checked
// with a forward model (samples synthesised from a chosen distance and
// amplitude, decoded, compared with the distance) and with worked numbers
// from an independent model of the fixed-point rules.
#include "epc_dist.h"
#include "epc_dist_avx512.h"

#include "zq_test_util.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using namespace zq::epc;

constexpr uint32_t kDmax12 = 12491; // trunc(f32 1.4989622e11 / 12 MHz)

calc_ctx ctx12() {
    calc_ctx c;
    c.dmax_mm = kDmax12;
    c.mod_freq = 12000000u;
    return c;
}

// The vector angle beta (radians) whose decode gives distance d: the
// workers add half a turn (K = 0x4000) to the angle of (x, y).
double beta_for(double d_mm, double dmax) {
    const double turn = d_mm / dmax - 0.5;
    return 2.0 * M_PI * turn;
}

// Four planes of n pixels with P2 - P0 = 2 a cos(beta), P3 - P1 = 2 a sin(beta).
void put_four(std::vector<uint16_t> &f, size_t n, size_t p, double d_mm, double a, double dmax = kDmax12) {
    const double b = beta_for(d_mm, dmax);
    f[p] = static_cast<uint16_t>(std::lround(2048 - a * std::cos(b)));
    f[n + p] = static_cast<uint16_t>(std::lround(2048 - a * std::sin(b)));
    f[2 * n + p] = static_cast<uint16_t>(std::lround(2048 + a * std::cos(b)));
    f[3 * n + p] = static_cast<uint16_t>(std::lround(2048 + a * std::sin(b)));
}

std::vector<uint16_t> flat_four(uint32_t w, uint32_t h, const uint16_t s[4]) {
    const size_t n = static_cast<size_t>(w) * h;
    std::vector<uint16_t> f(4 * n);
    for (int k = 0; k < 4; k++) std::fill(f.begin() + k * n, f.begin() + (k + 1) * n, s[k]);
    return f;
}

} // namespace

// Worked numbers of an independent model: a flat wall at 1500 mm, 12 MHz.
TEST(EpcCalc, WorkedWallAt1500mm) {
    const uint32_t w = 8, h = 4;
    const uint16_t s[4] = {2775, 2732, 1321, 1364};
    auto f = flat_four(w, h, s);
    std::vector<uint16_t> dist(w * h), gray(w * h);
    std::vector<int32_t> amp(w * h);
    calc_ctx c = ctx12();
    ASSERT_TRUE(epc_calc_dist_calib_none(c, dist.data(), amp.data(), f.data(), f.size(), w, h, ZQ_MODE_4DCS));
    EXPECT_EQ(dist[5], 1500);
    EXPECT_EQ(amp[5], 996385);
    ASSERT_TRUE(epc_calc_gray(gray.data(), f.data(), f.size(), w, h, ZQ_MODE_4DCS));
    EXPECT_EQ(gray[5], 998);
    EXPECT_EQ(fast_sqrt(amp[5]), 998);

    // +37 mm from the calibration, as the global offset or the per-pixel table.
    const uint16_t s37[4] = {2789, 2719, 1307, 1377};
    f = flat_four(w, h, s37);
    ASSERT_TRUE(epc_calc_dist_calib_none(c, dist.data(), amp.data(), f.data(), f.size(), w, h, ZQ_MODE_4DCS));
    EXPECT_EQ(dist[0], 1463);
    c.model.offset_mm = 37;
    ASSERT_TRUE(epc_calc_dist_calib_simple(c, dist.data(), amp.data(), f.data(), f.size(), w, h, ZQ_MODE_4DCS));
    EXPECT_EQ(dist[0], 1500);
    c.model.offset_mm = 0;
    std::vector<float> lut(2 * w * h, 1.0f);
    std::fill(lut.begin() + w * h, lut.end(), 37.0f);
    c.lut = lut.data();
    c.lut_plane = w * h;
    ASSERT_TRUE(calc_dist_calib_drnu_lut_4dcs_mbr(c, dist.data(), amp.data(), f.data(), f.size(), w, h, ZQ_MODE_4DCS));
    EXPECT_EQ(dist[0], 1500);
}

// Forward model over the whole range and several amplitudes: the decoded
// distance is within the table's and the samples' rounding of the truth.
TEST(EpcCalc, ForwardModelFourPlanes) {
    const uint32_t w = 64, h = 4;
    const size_t n = w * h;
    for (double a : {120.0, 600.0, 1800.0}) {
        std::vector<uint16_t> f(4 * n);
        std::vector<double> truth(n);
        for (size_t p = 0; p < n; p++) {
            truth[p] = 40.0 + (kDmax12 - 80.0) * static_cast<double>(p) / static_cast<double>(n);
            put_four(f, n, p, truth[p], a);
        }
        std::vector<uint16_t> dist(n);
        std::vector<int32_t> amp(n);
        calc_ctx c = ctx12();
        ASSERT_TRUE(epc_calc_dist_calib_none(c, dist.data(), amp.data(), f.data(), f.size(), w, h, ZQ_MODE_4DCS));
        const double tol = 1.5 + 1500.0 / a; // table step plus sample rounding (+-1 on 2a)
        for (size_t p = 0; p < n; p++) {
            EXPECT_NEAR(dist[p], truth[p], tol) << "a=" << a << " p=" << p;
            EXPECT_NEAR(std::sqrt(static_cast<double>(amp[p])), a, 2.0);
        }
        // The shifted mode reads 12-bit samples in the upper bits.
        std::vector<uint16_t> up(f);
        for (auto &v : up) v = static_cast<uint16_t>(v << 4);
        std::vector<uint16_t> dist2(n);
        ASSERT_TRUE(
            epc_calc_dist_calib_none(c, dist2.data(), amp.data(), up.data(), up.size(), w, h, ZQ_MODE_4DCS_SHIFT));
        EXPECT_EQ(dist2, dist);
    }
}

TEST(EpcCalc, InvalidPixels) {
    const uint32_t w = 4, h = 4;
    calc_ctx c = ctx12();
    std::vector<uint16_t> dist(w * h);
    std::vector<int32_t> amp(w * h);
    // A zero vector with valid samples is phase 0x4000: half the range.
    const uint16_t zero[4] = {2000, 2100, 2000, 2100};
    auto f = flat_four(w, h, zero);
    ASSERT_TRUE(epc_calc_dist_calib_none(c, dist.data(), amp.data(), f.data(), f.size(), w, h, ZQ_MODE_4DCS));
    EXPECT_EQ(dist[0], kDmax12 / 2);
    EXPECT_EQ(amp[0], 0);
    // One sample of 4094 invalidates the pixel: amplitude 0, phase 0x4000.
    const uint16_t sat[4] = {2775, 2732, 4094, 1364};
    f = flat_four(w, h, sat);
    ASSERT_TRUE(epc_calc_dist_calib_none(c, dist.data(), amp.data(), f.data(), f.size(), w, h, ZQ_MODE_4DCS));
    EXPECT_EQ(amp[3], 0);
    EXPECT_EQ(dist[3], kDmax12 / 2);
    // Mode 0x002 and the row pairs: a sample 0 or 0xFFF gives 0xFFDC.
    for (uint16_t bad : {uint16_t{0}, uint16_t{0xFFF}}) {
        const uint16_t s[4] = {bad, 2000, 2000, 2000};
        f = flat_four(w, h, s);
        for (uint32_t mode : {uint32_t{ZQ_MODE_2OF4}, uint32_t{ZQ_MODE_ROW_PAIR2}, uint32_t{ZQ_MODE_ROW_PAIR1}}) {
            for (int worker = 0; worker < 2; worker++) {
                dist.assign(w * h, 1);
                amp.assign(w * h, 1);
                const bool ok = worker == 0 ? epc_calc_dist_calib_none(c, dist.data(), amp.data(), f.data(), f.size(),
                                                                       w, h, mode)
                                            : epc_calc_dist_calib_simple(c, dist.data(), amp.data(), f.data(), f.size(),
                                                                         w, h, mode);
                ASSERT_TRUE(ok) << std::hex << mode;
                EXPECT_EQ(dist[0], ZQ_DIST_INVALID) << std::hex << mode << " worker " << worker;
                EXPECT_EQ(amp[0], 0) << std::hex << mode;
            }
        }
    }
}

// Mode 0x002 takes its plane pair and offset from the frequency; the
// boundaries belong to the lower band.
TEST(EpcCalc, TwoOfFourPlanePairByFrequency) {
    const uint32_t w = 4, h = 4;
    // Each pair gives a vector (1000, 0) when it is the one used.
    struct Case {
        uint32_t freq;
        uint16_t s[4];
        uint32_t k; // expected phase K (vector angle 0)
    } cases[] = {
        {30000000u, {1048, 2048, 2048, 2048}, 0x4000}, {24000001u, {1048, 2048, 2048, 2048}, 0x4000},
        {24000000u, {2048, 2049, 1048, 2048}, 0},      {12000001u, {2048, 2049, 1048, 2048}, 0},
        {12000000u, {2048, 1048, 2048, 2049}, 0x6000}, {8000000u, {2048, 1048, 2048, 2049}, 0x6000},
    };
    for (const Case &cs : cases) {
        calc_ctx c;
        c.mod_freq = cs.freq;
        c.dmax_mm = 32768; // distance = phase
        auto f = flat_four(w, h, cs.s);
        std::vector<uint16_t> dist(w * h);
        std::vector<int32_t> amp(w * h);
        ASSERT_TRUE(epc_calc_dist_calib_none(c, dist.data(), amp.data(), f.data(), f.size(), w, h, ZQ_MODE_2OF4));
        EXPECT_EQ(dist[0], cs.k) << cs.freq;
        EXPECT_EQ(amp[0], 1000 * 1000 / 4) << cs.freq;
    }
}

// Wrapping into the range, truncating divisions and the system gain.
TEST(EpcCalc, CalibratedArithmetic) {
    const uint32_t w = 4, h = 4;
    // Mode 0x002 at 12 MHz: P1 = 2048, P2 = 1048 is phase 0.
    const uint16_t zero_phase[4] = {2048, 2048, 1048, 2048};
    auto f = flat_four(w, h, zero_phase);
    std::vector<uint16_t> dist(w * h);
    std::vector<int32_t> amp(w * h);
    struct Case {
        const char *name;
        int32_t offset_mm;
        int32_t user;
        int32_t gain, sys_off;
        uint16_t want;
    } cases[] = {
        {"-5 wraps up", -5, 0, 32768, 0, 12486}, {"12500 wraps down", 12500, 0, 32768, 0, 9},
        {"user offset", 100, 20, 32768, 0, 120}, {"gain truncates toward zero", -38, 0, 32735, 0, 12454},
        {"system offset", 10, 0, 32768, 7, 17},
    };
    for (const Case &cs : cases) {
        calc_ctx c = ctx12();
        c.model.offset_mm = cs.offset_mm;
        c.user_offset = cs.user;
        c.sys_gain = cs.gain;
        c.sys_offset = cs.sys_off;
        ASSERT_TRUE(epc_calc_dist_calib_simple(c, dist.data(), amp.data(), f.data(), f.size(), w, h, ZQ_MODE_2OF4));
        EXPECT_EQ(dist[0], cs.want) << cs.name;
    }
}

// Distance sums outside the u16 range store saturated: a sum below 0 (a
// negative user offset on a near pixel; for the calibrated workers a sum
// still below 0 after the single wrap) is 0, no distance, never 65536 plus
// the sum (64 mm with -100 mm read 0xFFDC, the invalid code); a sum above
// 65535 is 65535. Sums inside the range are stored as they are. The
// expected value is the sum clamped in 64 bits here, from each frame's own
// distance with no offset; on the scalar path, the AVX2 and the AVX-512
// forms.
TEST(EpcCalc, DistanceSumsSaturateInTheStore) {
    const uint32_t w = 37, h = 12; // vector steps and tails
    const size_t n = static_cast<size_t>(w) * h;
    constexpr uint32_t kDmax3 = 49965; // 3 MHz
    struct Case {
        const char *what;
        int worker; // 0 none, 1 simple, 2 DRNU
        uint32_t mode, dmax;
        double d_mm; // the wall (four-plane frames; mode 0x002 reads phase 0)
        int64_t sum; // distance + user offset + system offset, before any wrap
        int32_t sys_off;
    } cases[] = {
        {"none: 1500 - 2000", 0, ZQ_MODE_4DCS, kDmax12, 1500, -500, 0},
        {"none: sum -1", 0, ZQ_MODE_4DCS, kDmax12, 1500, -1, 0},
        {"none: sum 0", 0, ZQ_MODE_4DCS, kDmax12, 1500, 0, 0},
        {"none: sum 1", 0, ZQ_MODE_4DCS, kDmax12, 1500, 1, 0},
        {"none: 64 - 100 (was 0xFFDC)", 0, ZQ_MODE_4DCS, kDmax12, 64, -36, 0},
        {"none: sum 65534", 0, ZQ_MODE_4DCS, kDmax3, 49000, 65534, 0},
        {"none: sum 65535", 0, ZQ_MODE_4DCS, kDmax3, 49000, 65535, 0},
        {"none: sum 65536", 0, ZQ_MODE_4DCS, kDmax3, 49000, 65536, 0},
        {"none: 49000 + 32767", 0, ZQ_MODE_4DCS, kDmax3, 49000, 49000 + 32767, 0},
        {"none, shifted samples: sum -1", 0, ZQ_MODE_4DCS_SHIFT, kDmax12, 1500, -1, 0},
        {"none, two of four planes: sum -36", 0, ZQ_MODE_2OF4, kDmax12, 0, -36, 0},
        {"none, two of four planes: sum 65536", 0, ZQ_MODE_2OF4, kDmax12, 0, 65536, 0},
        {"simple: below 0 after the wrap", 1, ZQ_MODE_2OF4, kDmax12, 0, -18500, 0},
        {"simple: sum -1 wraps into the range", 1, ZQ_MODE_2OF4, kDmax12, 0, -1, 0},
        {"DRNU: below 0 after the wrap", 2, ZQ_MODE_4DCS, kDmax12, 1500, -18500, 0},
        {"DRNU: sum -1 wraps into the range", 2, ZQ_MODE_4DCS, kDmax12, 1500, -1, 0},
        {"DRNU: past 65535 after the wrap", 2, ZQ_MODE_4DCS, kDmax12, 1500, 201500, 200000},
    };
    std::vector<float> lut(2 * n, 1.0f);
    std::fill(lut.begin() + n, lut.end(), 0.0f);
    const uint16_t zero_phase[4] = {2048, 2048, 1048, 2048};
    for (const Case &cs : cases) {
        SCOPED_TRACE(cs.what);
        std::vector<uint16_t> f(4 * n);
        if (cs.mode == ZQ_MODE_2OF4) {
            f = flat_four(w, h, zero_phase);
        } else {
            for (size_t p = 0; p < n; p++) put_four(f, n, p, cs.d_mm, 1000, cs.dmax);
            if (cs.mode == ZQ_MODE_4DCS_SHIFT)
                for (auto &v : f) v = static_cast<uint16_t>(v << 4);
        }
        calc_ctx c;
        c.dmax_mm = cs.dmax;
        c.mod_freq = 12000000u;
        c.lut = lut.data();
        c.lut_plane = static_cast<uint32_t>(n);
        std::vector<uint16_t> d(n);
        std::vector<int32_t> amp(n);
        auto run = [&] {
            if (cs.worker == 0)
                return epc_calc_dist_calib_none(c, d.data(), amp.data(), f.data(), f.size(), w, h, cs.mode);
            if (cs.worker == 1)
                return epc_calc_dist_calib_simple(c, d.data(), amp.data(), f.data(), f.size(), w, h, cs.mode);
            return calc_dist_calib_drnu_lut_4dcs_mbr(c, d.data(), amp.data(), f.data(), f.size(), w, h, cs.mode);
        };
        set_path(Path::Scalar);
        ASSERT_TRUE(run());
        const int64_t d0 = d[0];
        ASSERT_EQ(std::vector<uint16_t>(n, d[0]), d) << "a flat wall";
        ASSERT_LE(std::abs(d0 - static_cast<int64_t>(cs.d_mm)), 2);
        c.user_offset = static_cast<int32_t>(cs.sum - d0 - cs.sys_off);
        c.sys_offset = cs.sys_off;
        int64_t want = cs.sum;
        if (cs.worker != 0) want = want < 0 ? want + cs.dmax : (want > cs.dmax ? want - cs.dmax : want);
        want = want < 0 ? 0 : (want > 65535 ? 65535 : want);
        for (int path = 0; path < 3; path++) {
            set_path(path == 0 ? Path::Scalar : Path::Auto);
            simd::allow_avx512(path != 2);
            const bool ran = run();
            simd::allow_avx512(true);
            ASSERT_TRUE(ran);
            ASSERT_EQ(std::vector<uint16_t>(n, static_cast<uint16_t>(want)), d) << "path " << path;
        }
        set_path(Path::Auto);
    }
}

// The DRNU worker subtracts the temperature phase before scaling: below
// the correction the division truncates toward zero (a floor would give
// one millimetre less).
TEST(EpcCalc, DrnuBelowTheTemperatureCorrection) {
    const uint32_t w = 4, h = 4;
    const uint16_t phase0[4] = {3048, 2048, 1048, 2048}; // four-plane phase 0
    auto f = flat_four(w, h, phase0);
    std::vector<float> lut(2 * w * h, 1.0f);
    std::fill(lut.begin() + w * h, lut.end(), 0.0f);
    std::vector<uint16_t> dist(w * h);
    std::vector<int32_t> amp(w * h);
    calc_ctx c = ctx12();
    c.lut = lut.data();
    c.lut_plane = w * h;
    c.temp_phase = 100.0f; // -100 x 12491 / 32768 = -38.12
    ASSERT_TRUE(calc_dist_calib_drnu_lut_4dcs_mbr(c, dist.data(), amp.data(), f.data(), f.size(), w, h, ZQ_MODE_4DCS));
    EXPECT_EQ(dist[0], kDmax12 - 38);
    c.sys_gain = 32735; // -38 x 32735 / 32768 = -37.96
    ASSERT_TRUE(calc_dist_calib_drnu_lut_4dcs_mbr(c, dist.data(), amp.data(), f.data(), f.size(), w, h, ZQ_MODE_4DCS));
    EXPECT_EQ(dist[0], kDmax12 - 37);
    // Per-pixel gain and offset at their own positions.
    lut[5] = 1.1f;
    lut[w * h + 6] = -12.0f;
    c.temp_phase = 0;
    c.sys_gain = 32768;
    f = flat_four(w, h, std::array<uint16_t, 4>{2775, 2732, 1321, 1364}.data());
    ASSERT_TRUE(calc_dist_calib_drnu_lut_4dcs_mbr(c, dist.data(), amp.data(), f.data(), f.size(), w, h, ZQ_MODE_4DCS));
    EXPECT_EQ(dist[0], 1500);
    EXPECT_EQ(dist[5], 1650); // trunc(1500 x 1.1)
    EXPECT_EQ(dist[6], 1488);
}

TEST(EpcCalc, RefusedSizesWriteNothing) {
    zqtest::LogCapture log("epc_calc");
    calc_ctx c = ctx12();
    std::vector<float> lut(2 * 322 * 240, 1.0f);
    c.lut = lut.data();
    c.lut_plane = 322 * 240;
    struct Case {
        const char *name;
        int worker; // 0 none, 1 simple, 2 drnu, 3 gray
        uint32_t w, h, mode;
        size_t samples; // frame samples given
        const char *log;
    } cases[] = {
        {"format-2 frame with two planes", 0, 8, 4, ZQ_MODE_4DCS, 2 * 32, nullptr},
        {"unknown mode", 0, 8, 4, 0x003, 4 * 32, nullptr},
        {"N not a multiple of 4", 0, 3, 3, ZQ_MODE_4DCS, 4 * 9, nullptr},
        {"row pairs of odd height", 1, 4, 5, ZQ_MODE_ROW_PAIR1, 20, nullptr},
        {"row pairs of two rows", 0, 4, 2, ZQ_MODE_ROW_PAIR2, 16, nullptr},
        {"drnu two-plane width 322", 2, 322, 240, ZQ_MODE_ROW_PAIR2, 2 * 322 * 240,
         "[_calc_dist_calib_drnu_lut_4dcs_mbr]width 322 not support"},
        {"drnu one-plane height 2", 2, 8, 2, ZQ_MODE_ROW_PAIR1, 16,
         "[_calc_dist_calib_drnu_lut_2dcs_mbr]image size 8x2 not support"},
        {"drnu table of another size", 2, 8, 4, ZQ_MODE_4DCS, 4 * 32, nullptr},
        {"gray, one plane short", 3, 8, 4, ZQ_MODE_ROW_PAIR2, 2 * 32 - 1, nullptr},
    };
    for (const Case &cs : cases) {
        SCOPED_TRACE(cs.name);
        std::vector<uint16_t> f(cs.samples, 2000);
        std::vector<uint16_t> dist(cs.w * cs.h, 7);
        std::vector<int32_t> amp(cs.w * cs.h, 7);
        bool ok = true;
        switch (cs.worker) {
        case 0:
            ok = epc_calc_dist_calib_none(c, dist.data(), amp.data(), f.data(), f.size(), cs.w, cs.h, cs.mode);
            break;
        case 1:
            ok = epc_calc_dist_calib_simple(c, dist.data(), amp.data(), f.data(), f.size(), cs.w, cs.h, cs.mode);
            break;
        case 2:
            ok = calc_dist_calib_drnu_lut_4dcs_mbr(c, dist.data(), amp.data(), f.data(), f.size(), cs.w, cs.h, cs.mode);
            break;
        default: ok = epc_calc_gray(dist.data(), f.data(), f.size(), cs.w, cs.h, cs.mode); break;
        }
        EXPECT_FALSE(ok);
        for (size_t i = 0; i < dist.size(); i++) ASSERT_EQ(dist[i], 7) << i;
        for (size_t i = 0; i < amp.size(); i++) ASSERT_EQ(amp[i], 7) << i;
        if (cs.log) {
            EXPECT_TRUE(log.has(cs.log)) << log.text();
        }
    }
}

// Row pairs: rows 0 and 1 of each group of four take their own samples
// first and rows 2 and 3 the samples two rows further; the last two rows
// repeat the two before them. A scene that changes along the rows shows
// any mix-up.
TEST(EpcCalc, RowPairLayouts) {
    const uint32_t w = 8, h = 12;
    const size_t n = w * h;
    const double a = 900.0;
    auto dist_of = [](uint32_t col) { return 500.0 + 1100.0 * col; };
    for (bool two : {true, false}) {
        SCOPED_TRACE(two ? "two planes" : "one plane");
        std::vector<uint16_t> f((two ? 2 : 1) * n, 2048);
        for (uint32_t r = 0; r < h; r++)
            for (uint32_t col = 0; col < w; col++) {
                const double b = beta_for(dist_of(col), kDmax12);
                const size_t p = static_cast<size_t>(r) * w + col;
                // Rows 0, 1 mod 4 hold the first sample of a pair, rows 2, 3 the second.
                const bool first = (r % 4) < 2;
                if (two) {
                    f[p] = static_cast<uint16_t>(std::lround(2048 - a * (first ? std::cos(b) : std::sin(b))));
                    f[n + p] = static_cast<uint16_t>(std::lround(2048 + a * (first ? std::cos(b) : std::sin(b))));
                } else {
                    f[p] = static_cast<uint16_t>(std::lround(2048 - a * (first ? std::cos(b) : std::sin(b))));
                }
            }
        std::vector<uint16_t> dist(n), gray(n);
        std::vector<int32_t> amp(n);
        calc_ctx c = ctx12();
        const uint32_t mode = two ? ZQ_MODE_ROW_PAIR2 : ZQ_MODE_ROW_PAIR1;
        ASSERT_TRUE(epc_calc_dist_calib_none(c, dist.data(), amp.data(), f.data(), f.size(), w, h, mode));
        ASSERT_TRUE(epc_calc_gray(gray.data(), f.data(), f.size(), w, h, mode));
        const double scale = two ? 2.0 : 1.0; // two planes: C - A = 2a cos
        for (uint32_t r = 0; r < h; r++)
            for (uint32_t col = 0; col < w; col++) {
                const size_t p = static_cast<size_t>(r) * w + col;
                EXPECT_NEAR(dist[p], dist_of(col), 3.0) << r << "," << col;
                EXPECT_NEAR(gray[p], a * scale / 2.0 * 1.0, a * 0.08) << r << "," << col;
            }
        // The copies are exact.
        EXPECT_EQ(0, memcmp(&dist[(h - 2) * w], &dist[(h - 4) * w], 2 * w * sizeof(uint16_t)));
    }
}

TEST(EpcCalc, GrayByMode) {
    const uint32_t w = 4, h = 4;
    struct Case {
        uint32_t mode;
        uint16_t s[4];
        uint16_t want;
    } cases[] = {
        {ZQ_MODE_4DCS, {2775, 2732, 1321, 1364}, 998},
        // 0x204: the samples in the upper bits, as the distance workers read them.
        {ZQ_MODE_4DCS_SHIFT, {2775 << 4 | 0xF, 2732 << 4, 1321 << 4, 1364 << 4}, 998},
        {ZQ_MODE_4DCS_SHIFT, {2775 << 4, 2732 << 4, 4094 << 4, 1364 << 4}, 0},
        {ZQ_MODE_4DCS, {2775, 2732, 4094, 1364}, 0},
        {ZQ_MODE_2OF4, {1048, 2048, 0, 0}, 500}, // sqrt~(1000000 / 4)
        {ZQ_MODE_2OF4, {1, 2048, 2048, 2048}, 0},
    };
    for (const Case &cs : cases) {
        auto f = flat_four(w, h, cs.s);
        std::vector<uint16_t> g(w * h);
        ASSERT_TRUE(epc_calc_gray(g.data(), f.data(), f.size(), w, h, cs.mode));
        EXPECT_EQ(g[0], cs.want) << std::hex << cs.mode << " " << cs.s[0];
    }
}

TEST(EpcCalc, FastSquareRoot) {
    struct {
        int32_t a;
        uint16_t want;
    } cases[] = {{0, 0}, {-5, 0}, {1, 1}, {100, 10}, {10000, 103}, {1000000, 1000}, {1572864, 1280}, {996385, 998}};
    for (auto &c : cases) EXPECT_EQ(fast_sqrt(c.a), c.want) << c.a;
    // Within the documented error of the true root.
    for (int32_t a = 1; a < (1 << 30); a = a * 3 + 7)
        EXPECT_NEAR(fast_sqrt(a), std::sqrt(double(a)), 0.0615 * std::sqrt(double(a)) + 1) << a;
}

TEST(EpcCalc, RowOrder) {
    const uint32_t w = 2, h = 240;
    std::vector<uint16_t> src(w * h), dst(w * h);
    std::vector<int32_t> s32(w * h), d32(w * h);
    for (uint32_t r = 0; r < h; r++)
        for (uint32_t c = 0; c < w; c++) {
            src[r * w + c] = static_cast<uint16_t>(r);
            s32[r * w + c] = static_cast<int32_t>(r) * 1000;
        }
    epc_calc_rows_reorder_u16(dst.data(), src.data(), w, h);
    epc_calc_rows_reorder_u32(d32.data(), s32.data(), w, h);
    const uint32_t to[4] = {119, 120, 118, 121};
    for (uint32_t s = 0; s < 4; s++) {
        EXPECT_EQ(dst[to[s] * w], s);
        EXPECT_EQ(d32[to[s] * w + 1], static_cast<int32_t>(s) * 1000);
    }
    // Every row lands somewhere, once.
    std::vector<int> seen(h, 0);
    for (uint32_t r = 0; r < h; r++) seen[dst[r * w]]++;
    for (uint32_t r = 0; r < h; r++) EXPECT_EQ(seen[r], 1) << r;
}

TEST(EpcCalc, HdrMerge) {
    const uint32_t w = 1;
    struct Case {
        uint32_t a, b;
        bool first;
    } cases[] = {
        {500, 400, true},                               // the stronger first exposure
        {400, 500, false},                              // the stronger second
        {3999999, 10, true},      {4000000, 10, false}, // saturated first loses ...
        {4000001, 4000002, true},                       // ... unless the second is saturated too
        {0, 4000002, false},                            // but never to an empty pixel
    };
    for (const Case &c : cases) {
        // Six rows: one whole group of four, and two rows that stay.
        std::vector<uint32_t> amp = {c.a, c.a, c.b, c.b, 77, 78};
        std::vector<uint16_t> val = {1, 1, 2, 2, 5, 6};
        epc_feature_hdr_merge(amp.data(), val.data(), w, 6);
        const uint16_t win = c.first ? 1 : 2;
        EXPECT_EQ(val[0], win) << c.a << " " << c.b;
        EXPECT_EQ(val[2], win);
        EXPECT_EQ(amp[1], c.first ? c.a : c.b);
        EXPECT_EQ(amp[3], c.first ? c.a : c.b);
        EXPECT_EQ(val[4], 5);
        EXPECT_EQ(val[5], 6);
    }
}

TEST(EpcCalc, FrameInfoHash) {
    zelox_frame_info_t fi;
    memset(&fi, 0, sizeof(fi));
    fi.frame_size = 614400;
    fi.frame_format = 2;
    fi.frame_idx = 77;
    fi.width = 320;
    fi.height = 240;
    fi.temp0 = 400;
    fi.rx_us = 123456;
    // Textbook Fletcher-32 with the sums reduced at every step.
    uint8_t b[100];
    memcpy(b, &fi, 100);
    uint32_t s1 = 0, s2 = 0;
    for (int i = 0; i < 100; i += 2) {
        s1 = (s1 + (b[i] | (b[i + 1] << 8))) % 65535;
        s2 = (s2 + s1) % 65535;
    }
    EXPECT_EQ(frame_info_hash(fi), (s2 << 16) | s1);
    zelox_frame_info_t other = fi;
    other.frame_idx = 78;
    EXPECT_NE(frame_info_hash(other), frame_info_hash(fi));
}

// The AVX-512 and AVX2 paths against the scalar reference, bit for bit, on
// frames and constants that reach every corner: full 16-bit samples, ambient
// images, temperature terms far outside a range, not-a-number model terms,
// system gains and ranges beyond what the 32-bit lanes hold (those frames or
// lanes go through the reference).
TEST(EpcCalc, SimdPathMatchesTheScalarReference) {
    if (!use_simd()) GTEST_SKIP() << "no AVX2 on this CPU";
    // N = 444: 27 steps of sixteen and a tail of twelve (AVX-512); a block
    // of eight and a tail of four after them (AVX2).
    const uint32_t w = 37, h = 12;
    const size_t n = w * h;
    uint32_t seed = 12345;
    auto rnd = [&] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 8;
    };
    std::vector<float> lut(2 * n);
    std::vector<int16_t> amb(n);
    for (size_t i = 0; i < n; i++) {
        lut[i] = 0.9f + static_cast<float>(rnd() % 2000) / 10000.0f;
        lut[n + i] = static_cast<float>(static_cast<int>(rnd() % 400) - 200);
        amb[i] = static_cast<int16_t>(static_cast<int>(rnd() % 64) - 32);
    }
    const float nan = std::nanf("");
    struct Ctx {
        const char *name;
        uint32_t dmax;
        float t, amp, omega;
        int32_t g, o, user, scale, off;
        bool ambient;
    } ctxs[] = {
        {"plain", 12491, 0, 0, 0, 32768, 0, 0, 1000, 0, false},
        {"model and terms", 12491, 37.5f, 3.5f, 0.002f, 33100, 7, 11, 1013, -23, true},
        {"negative temperature", 6245, -812.25f, -2.0f, 0.004f, 32000, -5, -40, 990, 100, true},
        {"temperature beyond a range", 12491, 1.0e6f, 1.0f, 0.002f, 32768, 0, 0, 1000, 0, false},
        {"not-a-number sine amplitude", 12491, 5, nan, 0.002f, 32768, 0, 0, 1000, 0, false},
        {"huge omega", 12491, 5, 1.0f, 1.0e9f, 32768, 0, 0, 1000, 0, false},
        {"large system gain", 49965, 3, 1.0f, 0.001f, 300000, 0, 0, 1000, 0, false},
        {"large system offset", 12491, 3, 1.0f, 0.001f, 32768, 2000000000, 0, 1000, 0, false},
        {"range beyond 16 bits", 70000, 3, 1.0f, 0.001f, 32768, 0, 0, 1000, 0, false},
        {"user offset far below 0", 12491, 3, 1.0f, 0.001f, 32768, 0, -20000, 1000, 0, true},
        {"user offset past 65535 at 3 MHz", 49965, 3, 1.0f, 0.001f, 32768, 0, 32767, 1000, 0, false},
        {"system offset past 65535", 12491, 3, 1.0f, 0.001f, 32768, 100000, 0, 1000, 0, false},
    };
    for (int mode_i = 0; mode_i < 2; mode_i++) {
        const uint32_t mode = mode_i ? ZQ_MODE_4DCS_SHIFT : ZQ_MODE_4DCS;
        for (int fr = 0; fr < 3; fr++) {
            std::vector<uint16_t> f(4 * n);
            for (auto &v : f) {
                const uint32_t r = rnd();
                // Mostly valid 12-bit samples (upper-aligned for 0x204), some anything.
                v = (r % 10 == 0) ? static_cast<uint16_t>(r >> 4) : static_cast<uint16_t>((r >> 4) % 4096);
                if (mode_i && r % 10 != 0) v = static_cast<uint16_t>(v << 4);
            }
            for (const Ctx &cc : ctxs) {
                calc_ctx c;
                c.dmax_mm = cc.dmax;
                c.mod_freq = 12000000u;
                c.temp_phase = cc.t;
                c.model.sfit_amp = cc.amp;
                c.model.sfit_omega = cc.omega;
                c.model.sfit_pha = 0.25f;
                c.model.sfit_ofs = 0.5f;
                c.model.scale_um = cc.scale;
                c.model.offset_mm = cc.off;
                c.sys_gain = cc.g;
                c.sys_offset = cc.o;
                c.user_offset = cc.user;
                c.lut = lut.data();
                c.lut_plane = static_cast<uint32_t>(n);
                if (cc.ambient) {
                    c.ambient = amb.data();
                    c.ambient_n = n;
                }
                for (int worker = 0; worker < 3; worker++) {
                    SCOPED_TRACE(testing::Message()
                                 << cc.name << " worker " << worker << " mode " << mode << " frame " << fr);
                    std::vector<uint16_t> d_ref(n), d_simd(n);
                    std::vector<int32_t> a_ref(n), a_simd(n);
                    auto run = [&](uint16_t *d, int32_t *a) {
                        if (worker == 0) return epc_calc_dist_calib_none(c, d, a, f.data(), f.size(), w, h, mode);
                        if (worker == 1) return epc_calc_dist_calib_simple(c, d, a, f.data(), f.size(), w, h, mode);
                        return calc_dist_calib_drnu_lut_4dcs_mbr(c, d, a, f.data(), f.size(), w, h, mode);
                    };
                    set_path(Path::Scalar);
                    ASSERT_TRUE(run(d_ref.data(), a_ref.data()));
                    set_path(Path::Auto);
                    // The run-time choice (AVX-512 where the CPU has it), then the AVX2 forms.
                    for (bool wide : {true, false}) {
                        simd::allow_avx512(wide);
                        const bool ran = run(d_simd.data(), a_simd.data());
                        simd::allow_avx512(true);
                        ASSERT_TRUE(ran);
                        for (size_t i = 0; i < n; i++) {
                            ASSERT_EQ(d_simd[i], d_ref[i]) << i << " avx512 " << wide;
                            ASSERT_EQ(a_simd[i], a_ref[i]) << i << " avx512 " << wide;
                        }
                    }
                }
            }
        }
    }
}
