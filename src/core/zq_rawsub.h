// Unpacking of four-sub-frame raw frames into one displayable 16-bit image.
#pragma once

#include "zelox.h"

#include <cstddef>
#include <cstdint>

// Writes the unpacked image of one raw frame of format 2 or 37 into dst:
// a header of two u16 words (image width W, image height 4*h + 12), then for
// each sub-frame its h pixel rows followed by three metadata rows of W
// samples. Returns the bytes written, 0 when the destination, the source or
// the metadata is too small for the frame (logged), or -1 for another frame
// format.
int zq_raw_subframes_unpack(uint8_t *dst, uint32_t dst_len, const uint8_t *src, size_t src_len,
                            const zelox_frame_info_t *info);

// One big-endian pixel word to its signed 11-bit sample (bits 14..4).
inline int16_t zq_raw_sample(uint16_t be_word_value) {
    uint16_t v = static_cast<uint16_t>((be_word_value >> 4) & 0x7FF);
    return static_cast<int16_t>(v >= 1024 ? static_cast<int>(v) - 2048 : static_cast<int>(v));
}
