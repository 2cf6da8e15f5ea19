// Frame information from a sensor frame header, as both sensor families fill
// it.
#pragma once

#include "zelox.h"

#include <cstdint>

// Size, format, index, w x h, bytes per pixel and the temperatures (0.1 degC).
void zq_frame_info_fill(zelox_frame_info_t *info, const zq_frame_hdr_t *hdr, uint32_t w, uint32_t h, int16_t tcb,
                        int16_t tib);

// The time stamp: the UTC date of now_secs with the header's time of day, and
// the header's microseconds.
void zq_frame_info_stamp(zelox_frame_info_t *info, uint32_t hdr_time, int64_t now_secs);
