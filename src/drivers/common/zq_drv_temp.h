// Sensor temperatures as both sensor families read them from a frame header
// (0.1 degC): the median of the last seven live frames that smooths a jump of
// Tcb or Tib, the Tib sanity check and the periodic temperature monitor line.
// The limits of a plausible Tib differ between the families and are passed
// in; the log lines carry the caller's operation name.
#pragma once

#include <cstdint>

namespace zq {

// The last seven Tcb and Tib values of live frames.
struct zq_temp_ring {
    int16_t tcb[7] = {};
    int16_t tib[7] = {};
    uint16_t idx = 0;
    uint8_t full = 0;
};

// A Tib is implausible below min, above max or further than gap from Tcb.
struct zq_tib_limits {
    int min;
    int max;
    int gap;
};

// Adds a live frame's temperatures to the ring; once it holds seven, a value
// further than 10 degC from its median is replaced by the median (logged at
// level 3 under the operation name op).
void zq_temp_smooth(zq_temp_ring *r, int16_t *tcb, int16_t *tib, const char *op);

// Replaces an implausible Tib by Tcb - 10 degC, warning once for a run of
// such frames, also where the corrected value is 0 (*warned keeps the run;
// hdr_tib is the header's value, the one the warning names); otherwise warns
// where Tcb is out of range.
void zq_temp_check_tib(int16_t tcb, int16_t *tib, int16_t hdr_tib, const zq_tib_limits &lim, bool *warned,
                       const char *op);

// The temperature monitor line while the monitor is on (a trace line says it
// is off otherwise), when now_sec is at least 10 whole seconds past last_sec:
// lines may come 9.001 s apart. Returns true where it logged: the caller then
// keeps now_sec as the time of the last line.
bool zq_temp_monitor(bool on, int16_t tib, int16_t tcb, float fps_meas, uint32_t fps_set, int32_t now_sec,
                     int32_t last_sec);

} // namespace zq
