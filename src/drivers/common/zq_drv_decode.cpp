/*
 * Turns a failed decode into log text: frame_view clips a raw buffer to the bytes actually
 * present, decode_why_text gives each reason its words, and log_decode_why writes one line per
 * failed frame from the view's description and clipped length.
 */
#include "zq_drv_decode.h"

#include "zq_drv_log.h"

#include <algorithm>

namespace zq {

const char *decode_why_text(DecodeWhy why) {
    switch (why) {
    case DecodeWhy::ok: return "";
    case DecodeWhy::no_args: return "no frame, destination or description";
    case DecodeWhy::calib_frame: return "a calibration data frame";
    case DecodeWhy::format: return "a format this camera's frames are not decoded from";
    case DecodeWhy::size: return "a pixel count the layout cannot take, or a destination shorter than the image";
    case DecodeWhy::short_frame: return "the frame holds fewer bytes than its layout reads";
    case DecodeWhy::odd_height: return "an odd height cannot be put in row order";
    case DecodeWhy::out_of_sync: return "illumination out of sync: frame dropped";
    case DecodeWhy::no_range: return "no range: no modulation frequency";
    case DecodeWhy::no_table: return "no calibration table for the frame's window";
    case DecodeWhy::not_computed: return "the worker refused the frame";
    case DecodeWhy::no_memory: return "out of memory";
    }
    // Reached only for a value outside the enumerators, such as an integer cast to DecodeWhy.
    return "unknown";
}

FrameView frame_view(const void *src, uint32_t src_len, const zelox_frame_info_t &info) {
    FrameView v;
    v.src = static_cast<const uint8_t *>(src);
    // The smaller of the two, so a decode reads past neither the buffer nor the frame: a 1000-byte
    // buffer with frame_size 1200 gives len 1000.
    v.len = std::min<uint32_t>(src_len, info.frame_size);
    v.info = info;
    return v;
}

void log_decode_why(const char *tag, DecodeWhy why, const FrameView &fv) {
    const zelox_frame_info_t &fi = fv.info;
    if (why == DecodeWhy::ok) return;
    if (why == DecodeWhy::out_of_sync) {
        ZQ_DRV_LOG(LOG_LEVEL_DEBUG, tag, "[%s]frame %u not decoded: %s\n", static_cast<unsigned>(fi.frame_idx),
                   decode_why_text(why));
        return;
    }
    // The byte count printed is the clipped len, not frame_size, so a short buffer shows up here
    // as fewer bytes.
    ZQ_DRV_LOG(LOG_LEVEL_ERROR, tag, "[%s]frame %u (%ux%u, fmt 0x%x, %zu bytes) not decoded: %s\n",
               static_cast<unsigned>(fi.frame_idx), static_cast<unsigned>(fi.width), static_cast<unsigned>(fi.height),
               static_cast<unsigned>(fi.frame_format), fv.len, decode_why_text(why));
}

} // namespace zq
