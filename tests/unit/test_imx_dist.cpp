// IMX phase-to-distance and gray workers, on frames written from the sample
// layouts and checked against the physics (atan2 in double precision) and
// the worked values of the design.
#include "imx/imx_dist.h"
#include "imx_frames.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <numbers>
#include <random>
#include <vector>

using namespace zq::imx;

namespace {

constexpr uint32_t k120 = 120000000, k50 = 50000000, k40 = 40000000, k20 = 20000000;

// Builds parameters for the uncorrected grade: only each frequency's range (from imxf::range_int)
// and modulation frequency are set, and everything else keeps its DistParams default. f1 is filled
// only when it is nonzero, so a single-frequency caller leaves f[1] as it was default-constructed.
DistParams none_params(uint32_t f0, uint32_t f1 = 0) {
    DistParams p;
    p.grade = Grade::None;
    p.f[0].dmax = imxf::range_int(f0);
    p.mod_freq[0] = f0;
    if (f1) {
        p.f[1].dmax = imxf::range_int(f1);
        p.mod_freq[1] = f1;
    }
    return p;
}

// Results of one dist_compute call: a distance in mm and an amplitude per pixel, plus the returned
// status.
struct Out {
    std::vector<uint16_t> mm;
    std::vector<int32_t> amp;
    Why why;
};

// Both outputs are prefilled with fill values that no test expects, so a pixel the worker never
// writes shows up as a mismatch. The frame's bytes, byte count, m, width and height are passed
// through unchanged.
Out run(const DistParams &p, const imxf::Frame &f, uint32_t mode) {
    Out o{std::vector<uint16_t>(f.n(), 0xBEEF), std::vector<int32_t>(f.n(), -7), Why::Ok};
    o.why = dist_compute(p, o.mm.data(), o.amp.data(), f.bytes.data(), f.bytes.size(), f.m, f.w, f.h, mode);
    return o;
}

// Signed difference of two distances on a circle of one range.
int circ_diff(int a, int b, int range) {
    // The C++ % keeps the sign of a - b, so both checks below are needed to wrap into about
    // [-range/2, range/2]. Example at range 1249: a 1248, b 0 gives d 1248, which is above 624 and
    // so becomes -1.
    int d = (a - b) % range;
    if (d > range / 2) d -= range;
    if (d < -range / 2) d += range;
    return d;
}

// Components whose decoded distance at `dmax` is exactly `mm`, with the
// amplitude closest to `amp` (a walk over the integer points near the circle).
imxf::XY exact_xy(int mm, double amp, int32_t dmax) {
    // Amplitude is (x² + y²) >> 2, so the radius for amplitude amp is 2√amp; for example, amp
    // 20000 gives r ≈ 282.8.
    const double r = 2.0 * std::sqrt(amp);
    // The start point is the negated (cos, sin) because phase_q15 puts the negative X axis at
    // phase 0, as the axis test below shows with (-1000, 0) giving 0.
    const double th = 2.0 * std::numbers::pi * mm / dmax;
    const int cx = static_cast<int>(std::lround(-r * std::cos(th))),
              cy = static_cast<int>(std::lround(-r * std::sin(th)));
    imxf::XY best{0, 0};
    double best_err = 1e30;
    // Searches an 81 × 81 box around the rounded start point. It keeps only points whose phase_q15
    // · dmax / 32768 truncates to exactly mm; for example, phase 16384 at 1249 gives 624.5, which
    // truncates to 624. Among those points it picks the one whose amplitude is nearest to amp.
    for (int dx = -40; dx <= 40; dx++) {
        for (int dy = -40; dy <= 40; dy++) {
            const int x = cx + dx, y = cy + dy;
            if (static_cast<int64_t>(phase_q15(x, y)) * dmax / 32768 != mm) continue;
            const double err = std::fabs(((x * x + y * y) >> 2) - amp);
            if (err < best_err) {
                best_err = err;
                best = {x, y};
            }
        }
    }
    // If no point in the box decodes to mm, best stays {0, 0} and best_err stays 1e30, so the test
    // is marked failed, but the function still returns.
    if (best_err > amp * 0.5) ADD_FAILURE() << "no components for " << mm << " mm";
    return best;
}

} // namespace

// Phase is in Q15, with 32768 as a full turn. It is 0 on the negative X axis, 8192 on negative Y,
// 16384 on positive X and 24576 on positive Y. Distance at 120 MHz is phase · 1249 / 32768,
// truncated; for example, 20480 gives 780.6, which becomes 780.
TEST(ImxDist, PhaseOfTheAxesAndDiagonal) {
    struct Case {
        int x, y, phase, mm120;
    } cases[] = {
        {1000, 0, 16384, 624}, {-1000, 0, 0, 0}, {0, 1000, 24576, 936}, {1000, 1000, 20480, 780}, {0, -1000, 8192, 312},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(phase_q15(c.x, c.y), c.phase) << c.x << "," << c.y;
        // Four equal pixels in a 4 × 1 packed two-plane frame; only pixel 0 is checked. On the
        // diagonal the amplitude is (1000² + 1000²) >> 2 = 500000.
        std::vector<imxf::XY> xy(4, imxf::XY{c.x, c.y});
        Out o = run(none_params(k120), imxf::packed2(4, 1, 0, xy), ZQ_MODE_PACKED2);
        ASSERT_EQ(o.why, Why::Ok);
        EXPECT_EQ(o.mm[0], c.mm120) << c.x << "," << c.y;
        EXPECT_EQ(o.amp[0], (c.x * c.x + c.y * c.y) >> 2);
    }
}

// Checks 200000 seeded random 12-bit signed pairs, skipping the origin, where the phase is
// undefined. The reference is atan2 shifted by π into [0, 2π) and scaled to 32768. The wrap on the
// next lines lets 32767 against a reference near 0 count as 1 unit off; the allowed error is 2 Q15
// units.
TEST(ImxDist, PhaseFollowsAtan2) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> v(-2048, 2047);
    for (int k = 0; k < 200000; k++) {
        const int x = v(rng), y = v(rng);
        if (x == 0 && y == 0) continue;
        const double want = (std::atan2(y, x) + std::numbers::pi) * 32768.0 / (2 * std::numbers::pi);
        double d = phase_q15(x, y) - want;
        d -= 32768.0 * std::round(d / 32768.0);
        ASSERT_LE(std::fabs(d), 2.0) << x << "," << y;
    }
}

// Each frame is a 64 × 16 ramp from 3 mm to range - 3 mm. Every decoded pixel is compared on the
// circle with the rounded truth, so an answer one step past the wrap point still counts as near.
// The 20 MHz case, with the longest range, is allowed 3 mm; the others are allowed 2.
TEST(ImxDist, UncalibratedRampWithinToleranceOfTruth) {
    struct Case {
        uint32_t f;
        uint32_t mode;
        int tol;
    } cases[] = {
        {k120, ZQ_MODE_PACKED2, 2}, {k50, ZQ_MODE_PACKED2, 2}, {k20, ZQ_MODE_PACKED2, 3}, {k50, ZQ_MODE_FOUR_PHASE, 2}};
    for (const Case &c : cases) {
        const int32_t range = imxf::range_int(c.f);
        const uint32_t w = 64, h = 16;
        std::vector<imxf::XY> xy(w * h);
        std::vector<double> truth(w * h);
        for (size_t i = 0; i < xy.size(); i++) {
            truth[i] = 3.0 + (range - 6.0) * static_cast<double>(i) / static_cast<double>(xy.size());
            // Four-phase samples are 11-bit: keep the amplitude below 1000.
            xy[i] = imxf::encode(truth[i], c.mode == ZQ_MODE_FOUR_PHASE ? 900 : 1500, c.f);
        }
        imxf::Frame fr = c.mode == ZQ_MODE_FOUR_PHASE ? imxf::four_phase(w, h, 16, xy) : imxf::packed2(w, h, 32, xy);
        Out o = run(none_params(c.f), fr, c.mode);
        ASSERT_EQ(o.why, Why::Ok);
        for (size_t i = 0; i < xy.size(); i++)
            ASSERT_LE(std::abs(circ_diff(o.mm[i], static_cast<int>(std::lround(truth[i])), range)), c.tol)
                << "f=" << c.f << " mode=" << c.mode << " truth=" << truth[i];
    }
}

// In turn, pixel 1 is marked invalid in plane 1, 2, 3 and 4, with the plane number as the entry in
// `bad`. Each time it must lose its amplitude, while pixel 0 keeps a positive amplitude and its
// 300 mm distance.
TEST(ImxDist, InvalidFourPhaseSampleGivesNoAmplitude) {
    std::vector<imxf::XY> xy(4, imxf::encode(300, 800, k120));
    for (int plane = 1; plane <= 4; plane++) {
        std::vector<int> bad = {0, plane, 0, 0};
        Out o = run(none_params(k120), imxf::four_phase(4, 1, 8, xy, bad), ZQ_MODE_FOUR_PHASE);
        ASSERT_EQ(o.why, Why::Ok);
        EXPECT_EQ(o.amp[1], 0) << "plane " << plane;
        EXPECT_EQ(o.mm[1], 624) << "plane " << plane; // X = Y = 0 decodes to half the range
        EXPECT_GT(o.amp[0], 0);
        EXPECT_NEAR(o.mm[0], 300, 2);
    }
}

TEST(ImxDist, PackedSamplesAreSigned) {
    // Bytes FF 0F 80 hold -1 and -2048: both lie on the negative X axis, at
    // distance 0; read unsigned they would be positive X, half the range.
    imxf::Frame f = imxf::packed2(4, 1, 0, std::vector<imxf::XY>(4, imxf::XY{5, 0}));
    // Only bytes 0 to 2 are overwritten. Pixel 2 keeps {5, 0} on the positive X axis, which
    // decodes to 624. The amplitude check on pixel 1, 2048² / 4 = 1048576, shows that the
    // magnitude 2048 was read.
    f.bytes[0] = 0xFF;
    f.bytes[1] = 0x0F;
    f.bytes[2] = 0x80;
    Out o = run(none_params(k120), f, ZQ_MODE_PACKED2);
    ASSERT_EQ(o.why, Why::Ok);
    EXPECT_EQ(o.mm[0], 0);
    EXPECT_EQ(o.mm[1], 0);
    EXPECT_EQ(o.amp[1], 2048 * 2048 / 4);
    EXPECT_EQ(o.mm[2], 624);
}

// Each case gives the f0 and f1 distances, the f0 amplitude, and the expected result for the
// uncorrected and DRNU grades. For {100, 2600}: 2600 is 102 past two whole 1249 ranges, which
// agrees with 100, so the result unwraps to 2 · 1249 + 100 = 2598. For {100, 3500}: 3500 does not
// agree with 100, and f1's value stands. DRNU expectations are 75 lower only where the result is
// f1's, as in 3500 becoming 3425, or 2600 becoming 2525 when f0's amplitude is only 50.
TEST(ImxDist, DualFrequencyUnwrapping) {
    // 120 and 40 MHz: ranges 1249 and 3747 mm.
    struct Case {
        int d0, d1;
        double amp0;
        int none, drnu;
    } cases[] = {
        {100, 2600, 500, 2598, 2598}, {100, 3500, 500, 3500, 3425}, {100, 2600, 50, 2600, 2525},
        {600, 590, 500, 600, 600},    {1200, 60, 500, 1200, 1200}, // d0 + h >= d1 without unwrapping
    };
    const int32_t r0 = imxf::range_int(k120), r1 = imxf::range_int(k40);
    ASSERT_EQ(r0, 1249);
    ASSERT_EQ(r1, 3747);
    // The table holds n gains followed by n offsets for the 4 pixels.
    std::vector<float> lut(8, 0.0f);
    for (int i = 0; i < 4; i++) lut[i] = 1.0f; // gain 1, offset 0
    for (const Case &c : cases) {
        // f1 gets a strong amplitude of 20000, so only f0's amplitude varies between cases.
        const imxf::XY a = exact_xy(c.d0, c.amp0, r0), b = exact_xy(c.d1, 20000, r1);
        // Layout 8: f1 in (A, B), f0 in (C, D).
        imxf::Frame fr = imxf::packed4(4, 1, 4, std::vector<imxf::XY>(4, b), std::vector<imxf::XY>(4, a));
        DistParams p = none_params(k120, k40);
        Out o = run(p, fr, ZQ_MODE_DUAL8);
        ASSERT_EQ(o.why, Why::Ok);
        EXPECT_EQ(o.mm[0], c.none) << c.d0 << "/" << c.d1;
        p.grade = Grade::Drnu;
        p.f[0].lut = p.f[1].lut = lut.data();
        o = run(p, fr, ZQ_MODE_DUAL8);
        EXPECT_EQ(o.mm[0], c.drnu) << c.d0 << "/" << c.d1;
        // If the DRNU result equals the uncorrected one and is not d1, the distance came from f0,
        // so the amplitude must be f0's. For example, {600, 590} gives 600, which takes f0's
        // amplitude, while {100, 3500} gives 3425, which takes f1's.
        const bool from_f0 = o.mm[0] == c.none && c.none != c.d1;
        EXPECT_EQ(o.amp[0], from_f0 ? (a.x * a.x + a.y * a.y) >> 2 : (b.x * b.x + b.y * b.y) >> 2);
    }
}

// Both frequencies are encoded from one truth, ramping from 5 mm to f1's range - 5 mm. The
// comparison is not circular, because unwrapping must give the absolute distance; the tolerance is
// 3.5 mm.
TEST(ImxDist, DualFrequencyRampsAcrossTheWholeRange) {
    struct Case {
        uint32_t f1;
        uint32_t mode;
    } cases[] = {{k40, ZQ_MODE_DUAL8}, {k40, ZQ_MODE_DUAL7}, {k20, ZQ_MODE_DUAL8}, {k20, ZQ_MODE_DUAL7}};
    for (const Case &c : cases) {
        const int32_t far = imxf::range_int(c.f1);
        const uint32_t w = 128, h = 8;
        std::vector<imxf::XY> hi(w * h), lo(w * h);
        std::vector<double> truth(w * h);
        for (size_t i = 0; i < truth.size(); i++) {
            truth[i] = 5.0 + (far - 10.0) * static_cast<double>(i) / static_cast<double>(truth.size());
            hi[i] = imxf::encode(truth[i], 1500, k120);
            lo[i] = imxf::encode(truth[i], 1500, c.f1);
        }
        // f0 = 120 MHz is the higher frequency: layout 8 carries it in (C, D),
        // layout 7 in (A, B).
        imxf::Frame fr = c.mode == ZQ_MODE_DUAL8 ? imxf::packed4(w, h, 0, lo, hi) : imxf::packed4(w, h, 0, hi, lo);
        Out o = run(none_params(k120, c.f1), fr, c.mode);
        ASSERT_EQ(o.why, Why::Ok);
        for (size_t i = 0; i < truth.size(); i++)
            ASSERT_LE(std::abs(o.mm[i] - truth[i]), 3.5) << "f1=" << c.f1 << " mode=" << c.mode << " at " << truth[i];
    }
}

TEST(ImxDist, DualPlaneRuleIsTheSameForEveryGrade) {
    // Layout 7 with the higher frequency as f1: f0 lies in (C, D) for every
    // grade (the sine-corrected grade reads the same planes as the others).
    const uint32_t w = 64, h = 1;
    std::vector<imxf::XY> f0s(w), f1s(w);
    for (uint32_t i = 0; i < w; i++) {
        f0s[i] = imxf::encode(40.0 * i + 20, 1500, k40);
        f1s[i] = imxf::encode(40.0 * i + 20, 1500, k120);
    }
    imxf::Frame fr = imxf::packed4(w, h, 0, f1s, f0s);
    // f0 is 40 MHz and f1 is 120 MHz here, so f1's samples go in the first pair of packed4 and
    // f0's in the second. The two grades must agree on every pixel, and each pixel must be within
    // 3 mm of 40 i + 20.
    DistParams none = none_params(k40, k120);
    DistParams sincor = none;
    sincor.grade = Grade::Sincor;
    Out a = run(none, fr, ZQ_MODE_DUAL7), b = run(sincor, fr, ZQ_MODE_DUAL7);
    ASSERT_EQ(a.why, Why::Ok);
    ASSERT_EQ(b.why, Why::Ok);
    EXPECT_EQ(a.mm, b.mm);
    for (uint32_t i = 0; i < w; i++) EXPECT_NEAR(b.mm[i], 40.0 * i + 20, 3) << i;
}

// encode takes a radius of 2√amp, so each exposure's amplitude is about the listed value. The
// expected choices follow these rules: an amplitude above 800000 loses, otherwise the larger one
// wins, and the tie at 5000 / 5000 goes to exposure 2. The returned amplitude must be exactly that
// of the chosen exposure.
TEST(ImxDist, HdrChoosesTheStrongerUnsaturatedExposure) {
    // Exposure 1 at 1000 mm, exposure 2 at 1200 mm (50 MHz).
    struct Case {
        double amp1, amp2;
        int chosen;
    } cases[] = {{900000, 500, 2}, {5000, 900000, 1}, {5000, 5000, 2}, {5000, 300, 1}, {300, 5000, 2}};
    for (const Case &c : cases) {
        const imxf::XY e1 = imxf::encode(1000, 2 * std::sqrt(c.amp1), k50);
        const imxf::XY e2 = imxf::encode(1200, 2 * std::sqrt(c.amp2), k50);
        imxf::Frame fr = imxf::packed4(4, 1, 12, std::vector<imxf::XY>(4, e1), std::vector<imxf::XY>(4, e2));
        Out o = run(none_params(k50), fr, ZQ_MODE_HDR);
        ASSERT_EQ(o.why, Why::Ok);
        const imxf::XY &e = c.chosen == 1 ? e1 : e2;
        EXPECT_NEAR(o.mm[0], c.chosen == 1 ? 1000 : 1200, 2) << c.amp1 << "/" << c.amp2;
        EXPECT_EQ(o.amp[0], (e.x * e.x + e.y * e.y) >> 2);
    }
    // At the saturation limit: amplitude 800000 still counts as itself,
    // 800001 as saturated (weight 32, below exposure 2's 5000).
    const imxf::XY e2 = {-100, 120}; // amplitude 6100
    // (1600² + 800²) >> 2 = 3200000 >> 2 = 800000, while (522² + 1711²) = 3200005 gives 800001,
    // one past the limit.
    for (const imxf::XY e1 : {imxf::XY{1600, 800}, imxf::XY{522, 1711}}) {
        const int a1 = (e1.x * e1.x + e1.y * e1.y) >> 2;
        imxf::Frame fr = imxf::packed4(4, 1, 0, std::vector<imxf::XY>(4, e1), std::vector<imxf::XY>(4, e2));
        Out o = run(none_params(k50), fr, ZQ_MODE_HDR);
        ASSERT_EQ(o.why, Why::Ok);
        EXPECT_EQ(o.amp[0], a1 == 800000 ? 800000 : 6100) << a1;
    }
}

TEST(ImxDist, OffsetShiftsThePhaseAndWraps) {
    DistParams p = none_params(k120);
    // The offset is in Q15 phase units: 100 mm at range 1249 gives 100 · 32768 / 1249 = 2623 after
    // integer division.
    p.f[0].offset = (100 * 32768) / 1249;
    ASSERT_EQ(p.f[0].offset, 2623);
    std::vector<imxf::XY> xy = {imxf::encode(500, 1500, k120), imxf::encode(1200, 1500, k120),
                                imxf::encode(20, 1500, k120), imxf::encode(1148, 1500, k120)};
    // 500 should move to 600 and 20 to 120, while 1200 passes the range and wraps. The fourth
    // pixel is not checked.
    Out o = run(p, imxf::packed2(4, 1, 0, xy), ZQ_MODE_PACKED2);
    ASSERT_EQ(o.why, Why::Ok);
    EXPECT_NEAR(o.mm[0], 600, 2);
    EXPECT_NEAR(o.mm[1], 1300 - 1249, 2); // past the range: the start of the next one
    EXPECT_NEAR(o.mm[2], 120, 2);
}

TEST(ImxDist, GainIsContinuousAcrossHalfTheRange) {
    // A gain of 1.01 (scale 1010 of a calibration) on a ramp across
    // dmax / 2: the result follows 1.01 d with no step.
    DistParams p = none_params(k120);
    p.grade = Grade::Sincor;
    // The scale is Q15, so 1010 · 32768 / 1000 = 33095, about a gain of 1.01. The ramp from 524 to
    // 723 straddles 624.5, half of 1249; even 1.01 · 723 stays below the range, so no wrap is
    // involved.
    p.f[0].scale = (1010 * 32768) / 1000;
    const uint32_t w = 200;
    std::vector<imxf::XY> xy(w);
    std::vector<double> truth(w);
    for (uint32_t i = 0; i < w; i++) {
        truth[i] = 524.0 + i;
        xy[i] = imxf::encode(truth[i], 1500, k120);
    }
    Out o = run(p, imxf::packed2(w, 1, 0, xy), ZQ_MODE_PACKED2);
    ASSERT_EQ(o.why, Why::Ok);
    for (uint32_t i = 0; i < w; i++) EXPECT_NEAR(o.mm[i], 1.01 * truth[i], 2.5) << truth[i];
    // A step of more than 3 mm between neighbours would show a jump at half the range.
    for (uint32_t i = 1; i < w; i++) EXPECT_LE(std::abs(o.mm[i] - o.mm[i - 1]), 3) << truth[i];
}

TEST(ImxDist, DrnuTableAndSineCorrection) {
    const uint32_t w = 16, h = 4, n = w * h;
    // The table holds n gains, then n offsets in mm, each indexed by pixel. The gains cycle
    // between 0.97 and 0.982, and the offsets between -20 and 15.
    std::vector<float> lut(2 * n);
    std::vector<imxf::XY> xy(n);
    for (uint32_t i = 0; i < n; i++) {
        lut[i] = 0.97f + 0.002f * static_cast<float>(i % 7);     // gain
        lut[n + i] = -20.0f + 3.5f * static_cast<float>(i % 11); // offset, mm
        xy[i] = imxf::encode(100.0 + 30.0 * i, 1500, k50);
    }
    imxf::Frame fr = imxf::packed2(w, h, 8, xy);
    const Out raw = run(none_params(k50), fr, ZQ_MODE_PACKED2);
    for (Grade g : {Grade::Drnu}) {
        for (uint32_t mode : {ZQ_MODE_PACKED2}) {
            DistParams p = none_params(k50);
            p.grade = g;
            p.f[0].lut = lut.data();
            p.f[0].sfit_amp = 4.0f;
            p.f[0].sfit_omega = 25.132741f / 2997.0f;
            p.f[0].sfit_pha = 0.3f;
            p.f[0].sfit_ofs = 1.5f;
            Out o = run(p, fr, mode);
            ASSERT_EQ(o.why, Why::Ok);
            for (uint32_t i = 0; i < n; i++) {
                // The expected value is the uncorrected distance times the pixel's gain plus its
                // offset, with sfit_amp · sin(sfit_omega · c + sfit_pha) + sfit_ofs added. The
                // tolerance is 1.01 mm.
                const double c = raw.mm[i] * static_cast<double>(lut[i]) + lut[n + i];
                const double want = c + 4.0 * std::sin(25.132741 / 2997.0 * c + 0.3) + 1.5;
                EXPECT_NEAR(o.mm[i], want, 1.01) << i;
            }
        }
    }
}

TEST(ImxDist, SystemStageTruncatesOrFloorsThenWraps) {
    // Gain 0.5 on a calibrated -3 mm: the four-phase worker truncates (-1,
    // wrapped to dmax - 1), the vectorised packed worker floors (-2).
    std::vector<float> lut = {1, 1, 1, 1, -3, -3, -3, -3};
    DistParams p = none_params(k120);
    p.grade = Grade::Drnu;
    p.f[0].lut = lut.data();
    // sys_k is Q15, so 16384 is a gain of 0.5 and 32768 is a gain of 1.
    p.sys_k = 16384;
    std::vector<imxf::XY> xy(4, imxf::XY{-500, 0}); // distance 0
    Out four = run(p, imxf::four_phase(4, 1, 0, xy), ZQ_MODE_FOUR_PHASE);
    Out packed = run(p, imxf::packed2(4, 1, 0, xy), ZQ_MODE_PACKED2);
    ASSERT_EQ(four.why, Why::Ok);
    EXPECT_EQ(four.mm[0], 1249 - 1);
    EXPECT_EQ(packed.mm[0], 1249 - 2);
    // Without a system gain nothing changes but the wrap.
    p.sys_k = 32768;
    // With a gain of 1, the calibrated -3 wraps to 1249 - 3 = 1246.
    EXPECT_EQ(run(p, imxf::packed2(4, 1, 0, xy), ZQ_MODE_PACKED2).mm[0], 1249 - 3);
}

// Each case must be refused with the listed status, leaving both prefilled output vectors
// untouched. Width, height and byte count are passed separately from the frame, so one frame can
// be presented with the wrong size, a short length or the wrong mode. Case holds references, which
// stay valid because the parameters and frames outlive the array.
TEST(ImxDist, RefusedFramesLeaveTheOutputsAlone) {
    std::vector<imxf::XY> xy(8, imxf::XY{100, 100});
    const imxf::Frame two = imxf::packed2(4, 2, 4, xy);
    const imxf::Frame four = imxf::packed4(4, 2, 4, xy, xy);
    const imxf::Frame phase = imxf::four_phase(4, 2, 4, xy);
    DistParams ok = none_params(k120, k40);
    DistParams no_range = ok;
    no_range.f[1].dmax = 0;
    DistParams drnu = ok;
    drnu.grade = Grade::Drnu;
    struct Case {
        const char *what;
        const DistParams &p;
        const imxf::Frame &f;
        size_t len;
        uint32_t w, h, mode;
        Why why;
    } cases[] = {
        {"3 pixels", ok, two, two.bytes.size(), 3, 1, ZQ_MODE_PACKED2, Why::Size},
        {"642 x 481", ok, two, two.bytes.size(), 642, 481, ZQ_MODE_PACKED2, Why::Size},
        {"two planes short", ok, two, two.bytes.size() - 1, 4, 2, ZQ_MODE_PACKED2, Why::Short},
        {"HDR reads four planes", ok, two, two.bytes.size(), 4, 2, ZQ_MODE_HDR, Why::Short},
        {"HDR one byte short", ok, four, four.bytes.size() - 1, 4, 2, ZQ_MODE_HDR, Why::Short},
        {"four-phase short", ok, phase, phase.bytes.size() - 1, 4, 2, ZQ_MODE_FOUR_PHASE, Why::Short},
        {"dual without f1 range", no_range, four, four.bytes.size(), 4, 2, ZQ_MODE_DUAL8, Why::NoRange},
        {"DRNU without table", drnu, two, two.bytes.size(), 4, 2, ZQ_MODE_PACKED2, Why::NoTable},
        {"QI", ok, two, two.bytes.size(), 4, 2, ZQ_MODE_QI, Why::QiMode},
        {"QI dual", ok, four, four.bytes.size(), 4, 2, ZQ_MODE_QI_DUAL8, Why::QiMode},
        {"one plane", ok, two, two.bytes.size(), 4, 2, ZQ_MODE_ONE_PLANE, Why::Unsupported},
    };
    for (const Case &c : cases) {
        std::vector<uint16_t> mm(8, 0x1234);
        std::vector<int32_t> amp(8, 77);
        EXPECT_EQ(dist_compute(c.p, mm.data(), amp.data(), c.f.bytes.data(), c.len, c.f.m, c.w, c.h, c.mode), c.why)
            << c.what;
        EXPECT_EQ(mm, std::vector<uint16_t>(8, 0x1234)) << c.what;
        EXPECT_EQ(amp, std::vector<int32_t>(8, 77)) << c.what;
    }
}

TEST(ImxDist, GrayAndItsSquareRoot) {
    struct Sq {
        int32_t v;
        uint16_t r;
    } sq[] = {{0, 0}, {100, 10}, {10000, 103}, {62500, 250}, {1, 1}};
    for (const Sq &s : sq) EXPECT_EQ(fast_sqrt(s.v), s.r) << s.v;

    // (300² + 400²) >> 2 = 62500, whose root is 250, the expected gray value.
    std::vector<imxf::XY> xy(4, imxf::XY{300, 400});
    std::vector<uint16_t> g(4, 9);
    imxf::Frame two = imxf::packed2(4, 1, 20, xy);
    // The final argument is 2 for this packed frame and 0 for the four-phase frame below; the call
    // at 407 shows that 0 reads planes as four-phase.
    ASSERT_EQ(gray_compute(g.data(), two.bytes.data(), two.bytes.size(), 20, 4, 1, 4, 2), Why::Ok);
    EXPECT_EQ(g[0], 250);
    // g is reused, so g[1] = 0 must come from this call: pixel 1 is invalid in plane 3, while the
    // previous call had set it to 250.
    imxf::Frame phase = imxf::four_phase(4, 1, 20, xy, {0, 3, 0, 0});
    ASSERT_EQ(gray_compute(g.data(), phase.bytes.data(), phase.bytes.size(), 20, 4, 1, 4, 0), Why::Ok);
    EXPECT_EQ(g[0], 250);
    EXPECT_EQ(g[1], 0);
    // Packed planes read as four-phase need more bytes than they hold.
    EXPECT_EQ(gray_compute(g.data(), two.bytes.data(), two.bytes.size(), 20, 4, 1, 4, 0), Why::Short);
    // Changing the seventh argument from 4 to 3 gives Size.
    EXPECT_EQ(gray_compute(g.data(), two.bytes.data(), two.bytes.size(), 20, 4, 1, 3, 2), Why::Size);
}

namespace {

// Saves the current path, forces another one, and restores the saved path on scope exit. Later
// tests therefore keep the path that was selected before, even when an ASSERT leaves the test
// early.
struct PathGuard {
    explicit PathGuard(Path p) : old_(get_path()) { set_path(p); }
    ~PathGuard() { set_path(old_); }
    Path old_;
};

} // namespace

// The dual-frequency fallback to f1 when f0 is weak: the DRNU grade's
// d1 - 75 on a pixel whose f1 distance is below 75 mm (very near, or at the
// aliasing point) stores 0, no distance, instead of 65536 + d1 - 75 (65461
// .. 65535, the invalid-marker band); likewise the sine-corrected grade's
// system stage (no wrap there) with a negative system offset. Every other
// distance is stored as it is. Expected values from the f1 distance in 64
// bits here; on the scalar, AVX2 and AVX-512 paths (128 pixels: vector
// steps and the scalar tail).
TEST(ImxDist, DualFallbackBelowZeroStoresNoDistance) {
    const uint32_t w = 64, h = 2, n = w * h;
    const int32_t r1 = imxf::range_int(k40); // 3747 mm
    struct Case {
        Grade grade;
        int d1;
        int32_t sys_o;
    } cases[] = {
        {Grade::Drnu, 0, 0},         {Grade::Drnu, 1, 0},       {Grade::Drnu, 40, 0},       {Grade::Drnu, 74, 0},
        {Grade::Drnu, 75, 0},        {Grade::Drnu, 76, 0},      {Grade::Drnu, 2600, 0},     {Grade::Drnu, 3700, 0},
        {Grade::Sincor, 0, -100},    {Grade::Sincor, 99, -100}, {Grade::Sincor, 100, -100}, {Grade::Sincor, 101, -100},
        {Grade::Sincor, 2600, -100},
    };
    std::vector<float> lut(2 * n, 0.0f);
    std::fill(lut.begin(), lut.begin() + n, 1.0f); // gain 1, offset 0
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << (c.grade == Grade::Drnu ? "DRNU" : "sine-corrected") << " d1 " << c.d1);
        // f0 weak (amplitude 31): the fallback to f1 whatever the distances.
        const imxf::XY a{10, 5}, b = exact_xy(c.d1, 20000, r1);
        ASSERT_LE((a.x * a.x + a.y * a.y) >> 2, 100);
        imxf::Frame fr = imxf::packed4(w, h, 4, std::vector<imxf::XY>(n, b), std::vector<imxf::XY>(n, a));
        DistParams p = none_params(k120, k40);
        p.grade = c.grade;
        p.sys_o = c.sys_o;
        if (c.grade == Grade::Drnu) p.f[0].lut = p.f[1].lut = lut.data();
        // The expected value is computed in 64 bits and clamped to [0, 65535]. For DRNU, d1 40
        // gives -35, so 0, and d1 76 gives 1. For the sine-corrected grade, d1 99 with sys_o -100
        // gives -1, so 0, and d1 2600 gives 2500.
        const int64_t sum = c.grade == Grade::Drnu ? int64_t{c.d1} - 75 : int64_t{c.d1} + c.sys_o;
        const uint16_t want = static_cast<uint16_t>(sum < 0 ? 0 : (sum > 65535 ? 65535 : sum));
        // Each path must store the same distance in every pixel and f1's amplitude in each.
        for (Path path : {Path::Scalar, Path::Avx2, Path::Auto}) {
            PathGuard g(path);
            const Out o = run(p, fr, ZQ_MODE_DUAL8);
            ASSERT_EQ(o.why, Why::Ok);
            EXPECT_EQ(o.mm, std::vector<uint16_t>(n, want)) << "path " << static_cast<int>(path);
            EXPECT_EQ(o.amp, std::vector<int32_t>(n, (b.x * b.x + b.y * b.y) >> 2));
        }
    }
}

TEST(ImxDist, VectorWorkersMatchTheScalarReference) {
    // Random frames and parameters, sizes that leave tails, table values
    // that leave the lanes' range (huge, NaN, infinite): both paths give
    // the same bits.
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> comp(-2048, 2047);
    std::uniform_real_distribution<float> uni(0.0f, 1.0f);
    struct Size {
        uint32_t w, h;
    } sizes[] = {{640, 480}, {20, 3}, {4, 1}, {36, 7}};
    for (const Size &sz : sizes) {
        for (int trial = 0; trial < 6; trial++) {
            const uint32_t n = sz.w * sz.h;
            std::vector<imxf::XY> a(n), b(n);
            for (uint32_t i = 0; i < n; i++) {
                a[i] = {comp(rng), comp(rng)};
                b[i] = {comp(rng), comp(rng)};
                // Every 97th pixel starting at 3 has zero f0 components. Every 89th pixel starting
                // at 5 has a small f1 X in -32..31, with Y 0.
                if (i % 97 == 3) a[i] = {0, 0};
                if (i % 89 == 5) b[i] = {comp(rng) / 64, 0};
            }
            std::vector<float> lut0(2 * n), lut1(2 * n);
            for (uint32_t i = 0; i < n; i++) {
                lut0[i] = 0.9f + 0.2f * uni(rng);
                lut0[n + i] = -80.0f + 160.0f * uni(rng);
                lut1[i] = 0.9f + 0.2f * uni(rng);
                lut1[n + i] = -3000.0f + 6000.0f * uni(rng);
            }
            // Only frames of more than 40 pixels get the huge, NaN and infinite entries, since
            // index 33 needs n > 33. The 4 × 1 frame has none; 20 × 3 and 36 × 7 each have them.
            if (n > 40) {
                lut0[7] = 1e30f;
                lut0[n + 9] = NAN;
                lut1[n + 17] = -INFINITY;
                lut0[33] = -1e12f;
            }
            DistParams p;
            p.grade = Grade::Drnu;
            p.mod_freq[0] = k120;
            p.mod_freq[1] = trial % 2 ? k20 : k40;
            p.f[0].dmax = 1249;
            p.f[1].dmax = imxf::range_int(p.mod_freq[1]);
            for (FreqParams *f : {&p.f[0], &p.f[1]}) {
                // A third of the trials without a gain (the lanes skip the product).
                f->scale = trial % 3 == 0 ? 32768 : 32768 + static_cast<int64_t>(uni(rng) * 2000) - 1000;
                // The offset is in Q15 phase units, from -4500 to 4499.
                f->offset = static_cast<int64_t>(uni(rng) * 9000) - 4500;
                f->sfit_amp = 6.0f * uni(rng);
                f->sfit_omega = 25.1327f / static_cast<float>(f->dmax);
                f->sfit_pha = 6.0f * uni(rng) - 3.0f;
                f->sfit_ofs = 4.0f * uni(rng) - 2.0f;
            }
            p.f[0].lut = lut0.data();
            p.f[1].lut = lut1.data();
            // A system stage in half of the trials, once beyond what the lanes multiply.
            const int64_t sys_k[] = {32768, 32768, 30000 + static_cast<int64_t>(uni(rng) * 6000), 32768, 70000, 65536};
            const int32_t sys_o[] = {0, 0, static_cast<int32_t>(uni(rng) * 200) - 100, 0, 7, -300};
            p.sys_k = sys_k[trial];
            p.sys_o = sys_o[trial];
            std::vector<int> invalid(n);
            // Every 11th pixel starting at 4 is invalid, in plane 1 to 4, cycling with i % 4.
            for (uint32_t i = 0; i < n; i++) invalid[i] = i % 11 == 4 ? 1 + static_cast<int>(i % 4) : 0;
            for (uint32_t mode : {ZQ_MODE_PACKED2, ZQ_MODE_DUAL7, ZQ_MODE_DUAL8, ZQ_MODE_FOUR_PHASE, ZQ_MODE_HDR}) {
                const imxf::Frame f = mode == ZQ_MODE_PACKED2      ? imxf::packed2(sz.w, sz.h, 6, a)
                                      : mode == ZQ_MODE_FOUR_PHASE ? imxf::four_phase(sz.w, sz.h, 6, a, invalid)
                                                                   : imxf::packed4(sz.w, sz.h, 6, a, b);
                Out scalar;
                {
                    PathGuard g(Path::Scalar);
                    scalar = run(p, f, mode);
                }
                ASSERT_EQ(scalar.why, Why::Ok);
                // The run-time choice (AVX-512 where the CPU has it) and the AVX2 forms.
                for (Path path : {Path::Auto, Path::Avx2}) {
                    PathGuard g(path);
                    const Out vec = run(p, f, mode);
                    // ASSERT stops at the first difference, so one bad case does not flood the
                    // log.
                    ASSERT_EQ(vec.mm, scalar.mm) << sz.w << "x" << sz.h << " mode " << mode << " trial " << trial
                                                 << " path " << static_cast<int>(path);
                    ASSERT_EQ(vec.amp, scalar.amp) << sz.w << "x" << sz.h << " mode " << mode;
                }
            }
        }
    }
}
