// Frame information from a sensor frame header, as both sensor families fill
// it.
#pragma once

#include "zelox.h"

#include <bit>
#include <cstdint>

namespace zq {

// Size, format, index, w x h, bytes per pixel and the temperatures (0.1 degC).
void zq_frame_info_fill(zelox_frame_info_t *info, const zq_frame_hdr_t *hdr, uint32_t w, uint32_t h, int16_t tcb,
                        int16_t tib);

// The time stamp: the UTC date of now_secs with the header's time of day, and
// the header's microseconds.
void zq_frame_info_stamp(zelox_frame_info_t *info, uint32_t hdr_time, int64_t now_secs);

// Fletcher-32 of a frame description (its 50 little-endian 16-bit words):
// the key of the amplitudes a distance decode keeps for the gray image of
// the same frame.
uint32_t frame_info_hash(const zelox_frame_info_t &fi);

// The 16-bit store of a distance, saturating: a result below 0 (a negative
// offset on a near pixel, IMX's d1 - 75 nearer than 75 mm, a result still
// below 0 after the single wrap) is 0, no distance, which the filters and the
// point cloud read as such; beyond 65535 is 65535. Every value in between is
// stored as it is.
inline uint16_t store_dist_u16(int64_t v) { return static_cast<uint16_t>(v < 0 ? 0 : (v > 65535 ? 65535 : v)); }

// Gray value of an amplitude: approximate square root by halving the
// exponent of the single-precision value, truncated; 0 for v <= 0.
inline uint16_t fast_sqrt_u16(int32_t v) {
    if (v <= 0) return 0;
    const int32_t b = std::bit_cast<int32_t>(static_cast<float>(v));
    const int32_t r = ((b - (1 << 23)) >> 1) + (1 << 29);
    // r lies between 2^29 and 2^30 for v in 1 .. 2^31: the value is below 2^16.
    return static_cast<uint16_t>(static_cast<uint32_t>(std::bit_cast<float>(r)));
}

} // namespace zq
