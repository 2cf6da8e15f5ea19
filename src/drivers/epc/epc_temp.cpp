// EPC temperature correction: the built-in model and the correction of a
// mounted record at the settings' temperatures and frame rate.
#include "epc_priv.h"

#include "zq_drv_log.h"

namespace zq::epc {

namespace {

constexpr const char *kTempTag = "_calc_get_temp_corr_phase";

} // namespace

// Fills r with the built-in model: eight coefficients in mm, their first five also as phase
// coefficients with a sixth phase entry of 0, a temperature header for 12000000 Hz with the value
// 500, and a coefficient count of 6.
void install_default_temp_model(calib_drnu_result_t &r) {
    // The built-in temperature model, made at 12 MHz.
    const float mm[8] = {14.963f, 0.0f, 13.78f, 1.183f, 0.2f, 0.0f, 0.0f, 0.0f};
    const float r12 = static_cast<float>(1.49896224e11 / 12000000.0);
    for (int i = 0; i < 8; i++) r.tcoef_mm[i] = mm[i];
    // Each phase coefficient is the mm coefficient times 32768 divided by r12. For entry 2, r12 is
    // 1.49896224e11 / 12e6 ≈ 12491.35, so the entry is 13.78 × 32768 / 12491.35 ≈ 36.15.
    for (int i = 0; i < 5; i++) r.tcoef_phase[i] = r.tcoef_mm[i] * 32768.0f / r12;
    r.tcoef_phase[5] = 0.0f;
    calib_temp_hdr_set(r, 12000000u, 500);
    r.tcoef_cnt = 6;
}

float calc_get_temp_corr_phase(const Mount &m, const Settings &s) {
    const calib_drnu_result_t &r = m.drnu;
    const uint32_t tf = calib_temp_hdr_freq(r);
    if (tf == 0 || r.tcoef_cnt == 0) return 0.0f; // no temperature model to scale
    // The phase coefficients were made at the header frequency, so they scale linearly to the
    // mount's frequency. For example, a 24 MHz mount on a 12 MHz model doubles every coefficient.
    const float ratio = static_cast<float>(m.mod_freq) / static_cast<float>(tf);
    const float kcb = r.tcoef_phase[2] * ratio;
    const float kib = r.tcoef_phase[3] * ratio;
    const float kfps = r.tcoef_phase[4] / 10.0f * ratio;
    const uint8_t cal_fps = r.info.fps;
    // A calibration frame rate of 0 or above 30 falls back to 10.
    const int fcal = (cal_fps >= 1 && cal_fps <= 30) ? cal_fps : 10;
    const int16_t tcb = s.temp_cb, tib = s.temp_ib;
    const float pcb = static_cast<float>(tcb - r.info.t_cal_cb) * kcb;
    const float pib = static_cast<float>(tib - r.info.t_cal_ib) * kib;
    float t = static_cast<float>(static_cast<double>(pcb) / 10.0 + static_cast<double>(pib) / 10.0);
    const uint32_t fps_set = s.fps_set;
    // The frame-rate term applies only when a rate is set. The int64_t difference keeps a rate
    // below fcal negative instead of wrapping; fps_set 5 with fcal 10 adds -5 × kfps.
    if (fps_set > 0) t += static_cast<float>(static_cast<int64_t>(fps_set) - fcal) * kfps;
    // to_mm only feeds the trace line; the returned value stays in phase units.
    const float to_mm = kPhaseToUnit * static_cast<float>(m.dmax_mm);
    const uint8_t tfps = calib_temp_hdr_fps(r);
    ZQ_DRV_LOG(LOG_LEVEL_TRACE, kTempTag,
               "[%s]Tcb=%d[%d],Tib=%d[%d],fps=%d[%d/%d],intg=%d[%d],[cb:%.0f/%.1f,ib:%.0f/%.1f;fps:%.0f/%.1f] => "
               "tcorr: %.0f/%.1fmm(dmax=%d, intg_err=%.1f)\n",
               tcb, r.info.t_cal_cb, tib, r.info.t_cal_ib, static_cast<int>(fps_set), fcal, tfps ? tfps : 30,
               static_cast<int>(s.intg_us), static_cast<int>(calib_temp_hdr_intg(r)), kcb, kcb * to_mm, kib,
               kib * to_mm, kfps, kfps * to_mm, t, t * to_mm, static_cast<int>(m.dmax_mm), 0.0);
    return t;
}

} // namespace zq::epc
