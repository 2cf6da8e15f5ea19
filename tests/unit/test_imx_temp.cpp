// IMX temperature, frame-rate and integration-time correction, against the
// model written out in double precision.
#include "imx/imx_temp.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace zq::imx;

namespace {

// Shared coefficient table that each TempInputs points at through tcoef, so a test can change a
// coefficient after base() and the next call sees it.
float model[16];

TempInputs base(int32_t range) {
    // Loads the first ten default coefficients and zeroes the last six; the calibration
    // temperatures are in tenths of a degree, 35.0 and 30.0 degC.
    for (int i = 0; i < 16; i++) model[i] = i < 10 ? ZQ_TCOEF_DEFAULT[i] : 0.0f;
    TempInputs in;
    in.tcoef = model;
    in.range = range;
    in.t_cal_cb = 350;
    in.t_cal_ib = 300;
    in.cal_fps = 15;
    return in;
}

// The model in mm, double precision: slopes 2.5 (Tcb) and 0.6 (Tib) mm per
// degC above 20 degC and twice that below, frame-rate slope 0.2 mm per 10
// frames per second.
double model_mm(double tcb, double tib, double tcal_cb, double tcal_ib) {
    auto piece = [](double t, double tcal, double k) {
        // k x (t - tcal) above 20 degC; continued with slope 2k below it.
        return t >= 20.0 ? k * (t - tcal) : k * (20.0 - tcal) + 2.0 * k * (t - 20.0);
    };
    // The branch follows Tcb alone: below 20 degC Tib also takes the doubled slope 1.2. For Tcb
    // 12.0 and Tib 8.0 this gives -77.5 plus -20.4, so -97.9 mm.
    const bool above = tcb >= 20.0;
    return above ? 2.5 * (tcb - tcal_cb) + 0.6 * (tib - tcal_ib)
                 : piece(tcb, tcal_cb, 2.5) + 0.6 * (20.0 - tcal_ib) + 1.2 * (tib - 20.0);
}

} // namespace

TEST(ImxTemp, TemperatureTermsFollowThePiecewiseModel) {
    const int32_t range = 1249;
    // One unit of the result is range/32768 mm, about 0.038 mm here.
    const double mm_per_unit = range / 32768.0;
    struct Case {
        int16_t tcb, tib;
    } cases[] = {{350, 300}, {450, 380}, {200, 150}, {199, 150}, {120, 80}, {0, 0}, {-1, -20}, {-150, -100}};
    for (const Case &c : cases) {
        TempInputs in = base(range);
        in.tcb = c.tcb;
        in.tib = c.tib;
        const TempResult r = temp_corr_phase(in);
        EXPECT_NEAR(r.t * mm_per_unit, model_mm(c.tcb / 10.0, c.tib / 10.0, 35.0, 30.0), 0.01) << c.tcb << "/" << c.tib;
    }
    TempInputs in = base(range);
    in.tcb = 350;
    in.tib = 300;
    // At the calibration temperatures, with no frame rate or integration time set, the result is
    // exactly zero.
    EXPECT_EQ(temp_corr_phase(in).t, 0.0f);
}

TEST(ImxTemp, NoStepWhereTcbCrossesZero) {
    TempInputs in = base(1249);
    in.tib = 0;
    float prev = 0.0f;
    // From 3.0 to -3.0 degC every step is below the knee, so the doubled slope applies throughout.
    for (int16_t t = 30; t >= -30; t--) {
        in.tcb = t;
        const float now = temp_corr_phase(in).t;
        // One step of 0.1 degC moves the correction by 2 x kcb / 10 only.
        if (t != 30) {
            EXPECT_NEAR(prev - now, 2.0f * temp_corr_phase(in).kcb / 10.0f, 0.01f) << t;
        }
        prev = now;
    }
}

TEST(ImxTemp, FrameRateAndIntegrationTimeTerms) {
    const int32_t range = 3747;
    TempInputs in = base(range);
    in.tcb = 350;
    in.tib = 300;
    const float kfps = temp_corr_phase(in).kfps;
    // 0.02 mm per frame per second in range units, about 0.175 here.
    EXPECT_FLOAT_EQ(kfps, 0.02f * 32768.0f / range);
    // Dual mode changes the rate used (20 becomes 30, 10 becomes 20); a calibration rate of 0 or
    // 31 falls back to 10; a set rate of 0 gives no frame-rate term.
    struct Case {
        uint32_t fps_set, cal_fps;
        bool dual;
        int fps_used, fcal;
    } cases[] = {{30, 15, false, 30, 15}, {20, 15, true, 30, 15}, {10, 15, true, 20, 15}, {25, 0, false, 25, 10},
                 {25, 31, false, 25, 10}, {0, 15, false, 0, 15},  {60, 30, false, 60, 30}};
    for (const Case &c : cases) {
        in.fps_set = c.fps_set;
        in.cal_fps = c.cal_fps;
        in.dual = c.dual;
        const TempResult r = temp_corr_phase(in);
        EXPECT_EQ(r.fps, c.fps_used);
        EXPECT_EQ(r.fcal, c.fcal);
        EXPECT_NEAR(r.t, c.fps_used > 0 ? (c.fps_used - c.fcal) * kfps : 0.0f, 1e-3) << c.fps_set;
    }
    // With the frame-rate term off, t holds only the integration-time term.
    in.fps_set = 0;
    in.dual = false;
    struct Intg {
        uint32_t us;
        double p_mm;
    } intg[] = {{600, 0.0},
                {0, 0.0},
                {500, 5.154},
                {599, -4.064 + 47.397 / 5.99 - 6.596 / (5.99 * 5.99) + 0.334 / (5.99 * 5.99 * 5.99)}};
    for (const Intg &c : intg) {
        in.intg_us = c.us;
        const TempResult r = temp_corr_phase(in);
        EXPECT_NEAR(r.p, c.p_mm, 1e-3) << c.us;
        EXPECT_NEAR(r.t, c.p_mm * 32768.0 / range, 0.01) << c.us;
    }
    // A polynomial below zero adds nothing.
    model[6] = -100.0f;
    in.intg_us = 500;
    EXPECT_EQ(temp_corr_phase(in).t, 0.0f);
}

TEST(ImxTemp, TcbOnlyModelAndNoRange) {
    TempInputs in = base(1249);
    // With full off only Tcb counts: (45.0 - 35.0) x 2.5 = 25 mm, and Tib, frame rate and
    // integration time add nothing.
    in.full = false;
    in.tcb = 450;
    in.tib = 900;
    in.fps_set = 30;
    in.intg_us = 300;
    EXPECT_NEAR(temp_corr_phase(in).t * 1249.0 / 32768.0, 2.5 * 10.0, 0.01);
    in = base(0);
    in.tcb = 500;
    EXPECT_EQ(temp_corr_phase(in).t, 0.0f);
}
