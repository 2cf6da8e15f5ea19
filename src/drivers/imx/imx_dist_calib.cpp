// The three calibration grades of the IMX distance calculation: each turns
// a decode state (the mounted record and the driver's values of the frame)
// into the plain parameters of the workers (imx_dist.h) and runs them.
#include "imx_dist.h"
#include "imx_drv.h"
#include "zq_drv_log.h"
#include "zq_internal.h"

namespace zq::imx {

namespace {

// Truncates toward zero in 64 bits, then clamps into the int32 range while keeping the int64 type,
// so 3.0e9f gives INT32_MAX and -3.0e9f gives INT32_MIN.
int64_t to_i32(float v) {
    const int64_t t = zq_trunc_i64(v);
    return t < INT32_MIN ? INT32_MIN : (t > INT32_MAX ? INT32_MAX : t);
}

bool is_dual(uint32_t mode) { return mode == kModeDual7 || mode == kModeDual8; }

// Range of frequency k for this layout.
int32_t range_for(const FrameSettings &d, uint32_t mode, int k) {
    // Dual layouts keep one range per frequency; every other layout uses the single dmax_mm for
    // each k.
    if (is_dual(mode)) return d.dmax_dual[k];
    return d.dmax_mm;
}

// Offset switch: scale S and phase offset P of the uncalibrated and DRNU grades.
void offset_switch(const FrameSettings &d, FreqParams &f) {
    if (d.offset_on) {
        // Scale is in 1/32768 units, so a d.scale of 1.5 gives 49152.
        f.scale = to_i32(32768.0f * d.scale);
        // Converts mm into 1/32768 of the range, truncating: offset_mm 100 with dmax 2000 gives
        // 3276800 / 2000 = 1638. A zero range gives offset 0 instead of dividing by zero.
        f.offset = f.dmax ? static_cast<int64_t>(d.offset_mm) * 32768 / f.dmax : 0;
    } else {
        // 32768 is the identity scale; the AVX-512 worker takes its unscaled form when both
        // frequencies have it.
        f.scale = 32768;
        f.offset = 0;
    }
}

DistParams make_params(const FrameSettings &d, Grade g, uint32_t mode) {
    const Mount *mt = d.mount.get();
    // ctx is null without a mount; run returns NoTable first for the calibrated grades, so only
    // Grade::None reaches here with it null, and that grade never reads ctx.
    const imx_calc_ctx_t *ctx = mt ? &mt->calc : nullptr;
    DistParams p;
    p.grade = g;
    p.mod_freq[0] = d.mod_freq[0];
    p.mod_freq[1] = d.mod_freq[1];
    // Single-frequency layouts fill p.f[0] only.
    const int nf = is_dual(mode) ? 2 : 1;
    for (int k = 0; k < nf; k++) {
        FreqParams &f = p.f[k];
        f.dmax = range_for(d, mode, k);
        if (g == Grade::Sincor) {
            // simple_scale is in thousandths: 1000 gives 32768, 1250 gives 40960.
            f.scale = static_cast<int64_t>(ctx->simple_scale[k]) * 32768 / 1000;
            if (d.offset_on) f.scale = to_i32(static_cast<float>(f.scale) * d.scale);
            // The record's offset and, when switched on, the frame's offset_mm are added in mm
            // before the same conversion as offset_switch.
            const int64_t ofs = static_cast<int64_t>(ctx->simple_offset[k]) + (d.offset_on ? d.offset_mm : 0);
            f.offset = f.dmax ? ofs * 32768 / f.dmax : 0;
        } else {
            offset_switch(d, f);
        }
        if (g != Grade::None) {
            // The temperature correction is truncated, clamped and subtracted from the already
            // converted offset.
            if (d.temp_calib) f.offset -= to_i32(calc_get_temp_corr_phase(*mt, d, k));
            f.sfit_amp = ctx->sfit_amp[k];
            f.sfit_omega = ctx->sfit_omega[k];
            f.sfit_pha = ctx->sfit_pha[k];
            f.sfit_ofs = ctx->sfit_ofs[k];
        }
        if (g == Grade::Drnu) f.lut = ctx->drnu_lut[k];
    }
    if (g != Grade::None && d.sys_calib) {
        // A sys_coeff of 1.0 gives 32768; the AVX-512 worker declines any other sys_k or a nonzero
        // sys_o.
        p.sys_k = to_i32(32768.0f * d.sys_coeff);
        p.sys_o = static_cast<int32_t>(to_i32(d.sys_offset));
    }
    return p;
}

Why run(const FrameSettings &d, Grade g, const char *tag, uint16_t *dst, int32_t *amp, const uint8_t *src,
        size_t src_len, uint32_t m, uint32_t w, uint32_t h, uint32_t mode) {
    // The calibrated grades need the record's model and tables.
    if (g != Grade::None && !d.mount) return Why::NoTable;
    // QI layouts are refused with a warning before any parameters are built.
    if (mode == kModeQi) {
        ZQ_DRV_LOG(LOG_LEVEL_WARN, tag, "[%s]QI format not support\n");
        return Why::QiMode;
    }
    if (mode == kModeQiDual7 || mode == kModeQiDual8) {
        ZQ_DRV_LOG(LOG_LEVEL_WARN, tag, "[%s]QI-dfreq format not support\n");
        return Why::QiMode;
    }
    DistParams p = make_params(d, g, mode);
    if (g == Grade::Drnu) {
        // The tables cover the mounted output window only.
        const uint64_t n = static_cast<uint64_t>(w) * h;
        const int nf = is_dual(mode) ? 2 : 1;
        for (int k = 0; k < nf; k++)
            if (d.mount->calc.lut_pixels[k] != n) p.f[k].lut = nullptr;
    }
    return dist_compute(p, dst, amp, src, src_len, m, w, h, mode);
}

} // namespace

// Each entry point passes its grade and its own name, used as the log tag, to run.
Why imx_calc_dist_calib_none(const FrameSettings &d, uint16_t *dst, int32_t *amp, const uint8_t *src, size_t src_len,
                             uint32_t m, uint32_t w, uint32_t h, uint32_t mode) {
    return run(d, Grade::None, "imx_calc_dist_calib_none", dst, amp, src, src_len, m, w, h, mode);
}

Why imx_calc_dist_calib_simple_sincor(const FrameSettings &d, uint16_t *dst, int32_t *amp, const uint8_t *src,
                                      size_t src_len, uint32_t m, uint32_t w, uint32_t h, uint32_t mode) {
    return run(d, Grade::Sincor, "imx_calc_dist_calib_simple_sincor", dst, amp, src, src_len, m, w, h, mode);
}

Why imx_calc_dist_calib_drnu(const FrameSettings &d, uint16_t *dst, int32_t *amp, const uint8_t *src, size_t src_len,
                             uint32_t m, uint32_t w, uint32_t h, uint32_t mode) {
    return run(d, Grade::Drnu, "imx_calc_dist_calib_drnu", dst, amp, src, src_len, m, w, h, mode);
}

// Gray output forwards its arguments unchanged and needs no decode state.
Why imx_calc_gray(uint16_t *dst, const uint8_t *src, size_t src_len, uint32_t m, uint32_t w, uint32_t h, int kind,
                  int variant) {
    return gray_compute(dst, src, src_len, m, w, h, kind, variant);
}

} // namespace zq::imx
