// IMX temperature correction (see imx_temp.h), and the correction of a
// mounted record at a frame's settings.
//
// Precision follows the calibration tools that produced the coefficients:
// products of a temperature difference and a slope in single precision,
// every quotient by 10 in double precision, each partial sum rounded back to
// single precision before the next term is added.
#include "imx_temp.h"

#include "imx_drv.h"
#include "zq_bytes.h"
#include "zq_drv_log.h"

namespace zq::imx {

namespace {

// t + term / 10, the quotient in double, the sum back in single precision.
float add_tenth(float t, float term) { return static_cast<float>(static_cast<double>(t) + term / 10.0); }
float add_tenth_d(float t, double term) { return static_cast<float>(static_cast<double>(t) + term / 10.0); }

constexpr const char *kTempTag = "_calc_get_temp_corr_phase";

} // namespace

TempResult temp_corr_phase(const TempInputs &in) {
    TempResult r;
    if (in.range <= 0 || !in.tcoef) return r;
    const float d = static_cast<float>(in.range);
    r.kcb = in.tcoef[2] * 32768.0f / d;
    r.kib = in.tcoef[3] * 32768.0f / d;
    r.kfps = in.tcoef[4] / 10.0f * 32768.0f / d;
    r.fcal = (in.cal_fps >= 1 && in.cal_fps <= 30) ? static_cast<int32_t>(in.cal_fps) : 10;
    // Dual-frequency operation takes two exposures a frame: twice the rate,
    // at most 30.
    uint32_t fps = in.fps_set > 1000 ? 1000 : in.fps_set;
    if (in.dual) fps = fps * 2 > 30 ? 30 : fps * 2;
    r.fps = static_cast<int32_t>(fps);

    const int32_t tcb = in.tcb, tib = in.tib;
    const float dcb = static_cast<float>(tcb - in.t_cal_cb), dib = static_cast<float>(tib - in.t_cal_ib);
    float t = 0.0f;
    if (!in.full) {
        r.t = add_tenth(0.0f, dcb * r.kcb);
        return r;
    }
    if (tcb >= 200) {
        t = add_tenth(t, dcb * r.kcb);
        t = add_tenth(t, dib * r.kib);
    } else {
        // Below 20 degC the slopes double, anchored at 20 degC.
        const float below_cb = static_cast<float>(200 - in.t_cal_cb) * r.kcb;
        const float below_ib = static_cast<float>(200 - in.t_cal_ib) * r.kib;
        if (tcb >= 0) {
            t = add_tenth(t, 2.0f * r.kcb * static_cast<float>(tcb - 200));
            t = add_tenth(t, 2.0f * r.kib * static_cast<float>(tib - 200));
        } else {
            // Below 0 degC: the same doubled slopes from 0 degC on, with the
            // value at 0 degC as the constant (2 x 200), so the model has no
            // step where Tcb crosses 0.
            t = add_tenth(t, 2.0f * r.kcb * static_cast<float>(tcb));
            t = add_tenth(t, 2.0f * r.kib * static_cast<float>(tib));
            t = add_tenth_d(t, 2.0 * static_cast<double>(r.kcb) * -200.0);
            t = add_tenth_d(t, 2.0 * static_cast<double>(r.kib) * -200.0);
        }
        t = add_tenth(t, below_cb);
        t = add_tenth(t, below_ib);
    }
    if (r.fps > 0) t = t + static_cast<float>(r.fps - r.fcal) * r.kfps;
    if (in.intg_us >= 1 && in.intg_us <= 599) {
        const float g = static_cast<float>(100.0 / in.intg_us);
        const float *c = in.tcoef;
        const float p = ((c[9] * g + c[8]) * g * g + g * c[7]) + c[6];
        if (p >= 0.0f) {
            t = t + 32768.0f * p / d;
            r.p = p;
        }
    }
    r.t = t;
    return r;
}

// ---- temperature correction -------------------------------------------------------------------

float calc_get_temp_corr_phase(const Mount &m, const FrameSettings &d, int k) {
    if (k < 0 || k > 1) return 0.0f;
    const imx_calc_ctx_t *ctx = &m.calc;
    const bool dual = d.mod_freq[1] != 0;
    TempInputs in;
    in.tcoef = ctx->tcoef[k];
    in.range = dual ? d.dmax_dual[k] : d.dmax_mm;
    in.full = m.tcoef_full != 0;
    in.tcb = d.temp_cb;
    in.tib = d.temp_ib;
    in.t_cal_cb = ctx->t_cal_cb[k];
    in.t_cal_ib = ctx->t_cal_ib[k];
    in.cal_fps = ctx->cal_fps[k];
    in.fps_set = d.fps_set;
    in.dual = dual;
    in.intg_us = d.intg_us;
    const TempResult r = temp_corr_phase(in);
    const double mm = in.range / 32768.0;
    const unsigned hdr_fps = ctx->temp_hdr[k][14] ? ctx->temp_hdr[k][14] : 30;
    ZQ_DRV_LOG(LOG_LEVEL_TRACE, kTempTag,
               "[%s]Tcb=%d[%d],Tib=%d[%d],fps=%d[%d/%d],intg=%d[%d],[cb:%.0f/%.1f,ib:%.0f/%.1f;fps:%.0f/%.1f] => "
               "tcorr: %.0f/%.1fmm(dmax=%d, intg_err=%.1f)\n",
               in.tcb, in.t_cal_cb, in.tib, in.t_cal_ib, r.fps, r.fcal, hdr_fps, static_cast<int>(in.intg_us),
               static_cast<int>(get_le16(ctx->temp_hdr[k] + 23)), static_cast<double>(r.kcb), r.kcb * mm,
               static_cast<double>(r.kib), r.kib * mm, static_cast<double>(r.kfps), r.kfps * mm,
               static_cast<double>(r.t), r.t * mm, in.range, static_cast<double>(r.p));
    return r.t;
}

float calc_get_temp_corr_phase(zelox_drv_t *drv, int k) {
    imx_priv_t *s = priv_of(drv);
    if (!s) return 0.0f;
    const FrameSettings d = take_settings(s);
    return d.mount ? calc_get_temp_corr_phase(*d.mount, d, k) : 0.0f;
}

} // namespace zq::imx
