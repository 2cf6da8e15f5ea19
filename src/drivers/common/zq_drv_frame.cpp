/*
 * Fills a frame description from a sensor header, stamps its receive time and hashes it; the hash
 * covers the whole struct, so its value depends on whether fill and stamp have already run.
 */
#include "zq_drv_frame.h"

#include "zq_bytes.h"
#include "zq_internal.h"

#include <cstring>
#include <ctime>

namespace zq {

void zq_frame_info_fill(zelox_frame_info_t *info, const zq_frame_hdr_t *hdr, uint32_t w, uint32_t h, int16_t tcb,
                        int16_t tib) {
    info->frame_size = hdr->frame_size;
    info->frame_format = hdr->frame_format;
    info->frame_idx = hdr->frame_idx;
    info->width = w;
    info->height = h;
    info->depth = static_cast<uint8_t>(hdr->frame_size / w / h);
    info->temp0 = tcb;
    info->temp1 = tib;
}

void zq_frame_info_stamp(zelox_frame_info_t *info, uint32_t hdr_time, int64_t now_secs) {
    struct tm day {};
    // If the date conversion fails, rx_ts keeps its old value while rx_us is still set. For
    // example, 9 in the low 5 bits, 15 in the next 6, 30 in the next 6 and 3 from bit 17 up give
    // 09:15:30 and rx_us 192.
    if (zq_gmtime_r(&now_secs, &day)) {
        day.tm_hour = static_cast<int>(hdr_time & 0x1Fu);
        day.tm_min = static_cast<int>((hdr_time >> 5) & 0x3Fu);
        day.tm_sec = static_cast<int>((hdr_time >> 11) & 0x3Fu);
        info->rx_ts = static_cast<uint32_t>(zq_timegm(&day));
    }
    info->rx_us = (hdr_time >> 17) * 64u;
}

uint32_t frame_info_hash(const zelox_frame_info_t &fi) {
    static_assert(sizeof(zelox_frame_info_t) == 100, "the frame description is 50 words");
    uint8_t b[sizeof(zelox_frame_info_t)];
    memcpy(b, &fi, sizeof(b));
    uint32_t s1 = 0, s2 = 0;
    for (size_t i = 0; i < sizeof(b); i += 2) {
        s1 += zq::get_le16(b + i);
        s2 += s1;
    }
    // Over 50 words the sums stay within 32 bits (s2 reaches at most about 83.6 million), so a
    // single modulo at the end is enough.
    return ((s2 % 65535u) << 16) | (s1 % 65535u);
}

} // namespace zq
