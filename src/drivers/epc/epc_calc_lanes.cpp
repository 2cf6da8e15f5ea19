// The per-frame terms of the vector four-plane workers (see
// epc_calc_lanes.h), compiled for the baseline CPU.
#include "epc_calc_lanes.h"

#include <cmath>

namespace zq::epc::simd {

// Fills the terms the lanes broadcast and returns false before any lane runs when a product could
// leave 32 bits: dmax_mm of 65536 or more, a gain beyond ±65536, an offset beyond ±2^30, or, for
// worker 2 only, a temperature phase that is not finite or beyond ±32768.
bool lane_terms(int worker, const calc_ctx &cx, LaneTerms &t) {
    if (cx.dmax_mm >= 65536 || cx.sys_gain > 65536 || cx.sys_gain < -65536) return false;
    if (cx.sys_offset > (1 << 30) || cx.sys_offset < -(1 << 30)) return false;
    if (worker == 2 && (!std::isfinite(cx.temp_phase) || std::fabs(cx.temp_phase) > 32768.0f)) return false;
    t.dmax = static_cast<int32_t>(cx.dmax_mm);
    t.dmax_f = static_cast<float>(cx.dmax_mm);
    t.u = cx.user_offset;
    t.u_f = static_cast<float>(cx.user_offset);
    t.g = cx.sys_gain;
    t.g_f = static_cast<float>(cx.sys_gain);
    t.o = cx.sys_offset;
    t.o_f = static_cast<float>(cx.sys_offset);
    t.t = cx.temp_phase;
    // The largest phase whose product with dmax stays below INT32_MAX, less 2; e.g. dmax 7500
    // gives 2147483647 / 7500 = 286331, so 286329. A dmax of 0 divides by 1.
    t.tp_lim = static_cast<float>(2147483647u / (cx.dmax_mm ? cx.dmax_mm : 1u)) - 2.0f;
    t.amp = cx.model.sfit_amp;
    t.omega = cx.model.sfit_omega;
    t.pha = cx.model.sfit_pha;
    t.ofs = cx.model.sfit_ofs;
    t.c_f = t.k4 = 0.0f;
    // Worker 1 folds the temperature phase, as whole mm, into one constant with both offsets. E.g.
    // dmax 7500, phase 16384: q = 3750; model offset 10, user offset 5 give c = 10 - 3750 + 5 =
    // -3735.
    if (worker == 1) {
        const float q = static_cast<float>(cx.dmax_mm) * cx.temp_phase / 32768.0f;
        if (!std::isfinite(q) || std::fabs(q) > 1.0e9f) return false;
        const int64_t nn = cx.temp_phase == 0.0f ? 0 : static_cast<int64_t>(std::round(q));
        const int64_t c = static_cast<int64_t>(cx.model.offset_mm) - nn + cx.user_offset;
        t.c_f = static_cast<float>(c);
        t.k4 = static_cast<float>(cx.model.scale_um) / 1000.0f * static_cast<float>(cx.dmax_mm) * (1.0f / 32768.0f);
    }
    return true;
}

} // namespace zq::epc::simd
