// The shape every family's frame decode has: a frame view, the family's
// settings snapshot (taken once per frame) and its mounted calibration go
// in; the image and a reason come out. The frame_decode slot logs a reason
// other than ok once, in words (decode_why_text), and answers -1.
#pragma once

#include "zelox.h"

#include <cstddef>
#include <cstdint>

namespace zq {

// Why a decode gave no image.
enum class DecodeWhy : uint8_t {
    ok,
    no_args,      // no frame, destination or description
    calib_frame,  // a calibration data frame, not an image
    format,       // a frame format (or output kind) the family does not decode
    size,         // a pixel count the layout cannot take, or a short destination
    short_frame,  // the frame holds fewer bytes than its layout reads
    odd_height,   // rows in pairs cannot be put in order
    out_of_sync,  // the illumination check failed: the frame is dropped
    no_range,     // the range of a frequency the layout uses is 0
    no_table,     // the per-pixel table of the frame's window is missing
    not_computed, // the distance or gray worker refused the frame
    no_memory,
};

// The words of a reason ("" for ok).
const char *decode_why_text(DecodeWhy why);

// A raw frame as a decode sees it: the buffer and the bytes present in it
// (the smaller of the buffer and the frame size), and the description.
struct FrameView {
    const uint8_t *src = nullptr;
    size_t len = 0;
    zelox_frame_info_t info{};
};

// The view of src_len bytes at src described by info.
FrameView frame_view(const void *src, uint32_t src_len, const zelox_frame_info_t &info);

// The slot's one line for a reason other than ok, under the slot's name:
// "frame N (WxH, fmt F, B bytes) not decoded: <words>" at error level; a
// frame dropped out of sync at debug level (a camera out of step drops
// frames until the delay takes).
void log_decode_why(const char *tag, DecodeWhy why, const FrameView &fv);

} // namespace zq
