// IMX temperature, frame-rate and integration-time correction: a pure
// function of the mounted temperature model and the driver's current
// readings, in phase units of one frequency's range (32768 = one range).
#pragma once

#include <cstdint>

namespace zq::imx {

// Default temperature model, mm: [0] Tcb-only slope (unused), [1] Tib-only
// slope (unused), [2] Tcb and [3] Tib slopes of the full model per degC,
// [4] frame-rate slope per 10 frames per second, [6..9] the integration-time
// polynomial in G = 100 / integration time (us).
constexpr float ZQ_TCOEF_DEFAULT[10] = {3.1f, 0.0f, 2.5f, 0.6f, 0.2f, 0.0f, -4.064f, 47.397f, -6.596f, 0.334f};

struct TempInputs {
    const float *tcoef = nullptr; // 16 entries, mm
    int32_t range = 0;            // D: dmax of the frequency, mm
    bool full = true;             // full model (Tcb and Tib); false: Tcb only
    int16_t tcb = 0, tib = 0;     // current temperatures, 0.1 degC
    int16_t t_cal_cb = 0, t_cal_ib = 0;
    uint32_t cal_fps = 0; // frame rate of the DRNU calibration
    uint32_t fps_set = 0; // configured frame rate
    bool dual = false;    // dual-frequency operation doubles the rate
    uint32_t intg_us = 0; // integration time, us
};

struct TempResult {
    float t = 0.0f;   // correction, phase units
    float kcb = 0.0f; // phase units per degC
    float kib = 0.0f;
    float kfps = 0.0f; // phase units per frame per second
    float p = 0.0f;    // integration-time term, mm (0 when negative or not computed)
    int32_t fps = 0;   // frame rate used
    int32_t fcal = 0;  // calibration frame rate used
};

// The correction. Below 20 degC the Tcb and Tib slopes double; below 0 degC
// the model continues from its value at 0 degC (the constant terms use 2 x
// 200, so the correction is continuous there). A range of 0 gives 0.
TempResult temp_corr_phase(const TempInputs &in);

} // namespace zq::imx
