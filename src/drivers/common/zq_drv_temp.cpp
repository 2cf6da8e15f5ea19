/*
 * Filters header temperatures in 0.1 degC units. zq_temp_smooth replaces jumps with a seven-frame
 * median kept in a ring the caller owns, zq_temp_check_tib corrects an implausible Tib against
 * Tcb, and zq_temp_monitor spaces out a status line using the caller's last log time.
 */
#include "zq_drv_temp.h"

#include "zelox.h"
#include "zq_drv_log.h"

#include <cstdlib>

namespace zq {

void zq_temp_smooth(zq_temp_ring *r, int16_t *tcb, int16_t *tib, const char *op) {
    r->tcb[r->idx] = *tcb;
    r->tib[r->idx] = *tib;
    // idx wraps at seven, and full stays set from then on, so each median covers the last seven
    // frames.
    if (++r->idx >= 7) {
        r->idx = 0;
        r->full = 1;
    }
    if (!r->full) return;
    const int16_t mcb = zq_math_get_median_i16(r->tcb, 7);
    const int16_t mib = zq_math_get_median_i16(r->tib, 7);
    // 100 is 10 degC: with a median of 250, a header Tcb of 400 is replaced by 250.
    if (std::abs(mcb - *tcb) > 100) {
        ZQ_DRV_LOG(LOG_LEVEL_NOTICE2, op, "[%s]cb temp jump: Tcb in hdr=%d, Tcb filterd=%d\n", *tcb, mcb);
        *tcb = mcb;
    }
    if (std::abs(mib - *tib) > 100) {
        ZQ_DRV_LOG(LOG_LEVEL_NOTICE2, op, "[%s]ib temp jump: Tib in hdr=%d, Tib filterd=%d\n", *tib, mib);
        *tib = mib;
    }
}

void zq_temp_check_tib(int16_t tcb, int16_t *tib, int16_t hdr_tib, const zq_tib_limits &lim, bool *warned,
                       const char *op) {
    // One plausible frame resets *warned, so the next run of bad frames warns again.
    if (*tib < lim.min || *tib > lim.max || std::abs(*tib - tcb) > lim.gap) {
        if (!*warned)
            ZQ_DRV_LOG(LOG_LEVEL_WARN, op,
                       "[%s]wrong IB temp %d detected: corrected to temp_cb - 10 (reported only once)\n",
                       static_cast<int>(hdr_tib));
        *warned = true;
        *tib = static_cast<int16_t>(tcb - 100);
    } else {
        *warned = false;
        // Tcb is range-checked only when Tib passed; outside -40 to 100 degC it warns on every
        // such frame.
        if (tcb < -400 || tcb > 1000)
            ZQ_DRV_LOG(LOG_LEVEL_WARN, op, "[%s]wrong CB temp %d detected: distance value may be wrong \n",
                       static_cast<int>(tcb));
    }
}

bool zq_temp_monitor(bool on, int16_t tib, int16_t tcb, float fps_meas, uint32_t fps_set, int32_t now_sec,
                     int32_t last_sec) {
    if (!on) {
        ZQ_DRV_LOG(LOG_LEVEL_TRACE, "_feature_temp_monitor", "[%s]Temp monitor not enable\n");
        return false;
    }
    // A gap of 10 seconds or more logs and returns true.
    if (now_sec - last_sec <= 9) return false;
    ZQ_DRV_LOG(LOG_LEVEL_NOTICE2, "_feature_temp_monitor", "[%s]Tib:%.2f, Tcb:%.2f, FPS:%.1f/%d\n", tib / 10.0,
               tcb / 10.0, static_cast<double>(fps_meas), static_cast<int>(fps_set));
    return true;
}

} // namespace zq
