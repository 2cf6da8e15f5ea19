// TI OP8241 stub driver: fixed geometry, plain 12-bit scaling, no state.
//
// A raw TI frame has 32 bits a pixel, little-endian: the low 16 bits hold the
// gray (amplitude) sample, the high 16 bits the phase sample, each a 12-bit
// value in the low bits of its half.
//
// The sensor's own scaling gives single-precision values: distance in metres
// (the phase as a fraction of one range of 3.1228 m) and gray as a fraction
// of full scale; ti_px_dist_m and ti_px_gray compute them. The frame getters,
// however, take every driver's decode as u16 samples and a byte count (u16
// millimetres for distance, widened by 0.001 to metres in the float getters;
// gray widened by 1). So that the getters need no special case, the table's
// `frame_decode` slot (ti_frame_decode) hands the same values over in that
// form:
//
//   kind 1 (distance): millimetres, p x 3122.838020324707 / 4096 for the
//                      12-bit phase p, computed in double and rounded to the
//                      nearest millimetre (0..3122). The float getters then
//                      give metres within half a millimetre of ti_px_dist_m.
//   kind 2 (gray):     the 12-bit amplitude itself (0..4095), which is exactly
//                      4096 x ti_px_gray; the float getters give the same
//                      number, on the amplitude scale every driver's gray
//                      uses.
//   any other kind:    nothing is written, the result is 0 (no image).
//
// It decodes min(width x height of the frame description, dst_size / 2,
// src_len / 4) pixels and returns 2 bytes per pixel written, so a short
// source or destination never claims samples that were not written.
#pragma once

#include "zelox.h"

#include <cstdint>

// The stub's fixed frame geometry.
#define TI_FRAME_WIDTH 320
#define TI_FRAME_HEIGHT 240
#define TI_FRAME_DEPTH 4

// One range in metres: the single-precision value of 299792458 / (2 x 48 MHz).
#define TI_RANGE_M 3.122838020324707

// Distance in metres of one 32-bit raw pixel.
inline float ti_px_dist_m(uint32_t px) {
    return static_cast<float>(static_cast<double>((px >> 16) & 0xFFFu) * (1.0 / 4096.0) * TI_RANGE_M);
}

// Gray of one raw pixel as a fraction of full scale.
inline float ti_px_gray(uint32_t px) { return static_cast<float>(px & 0xFFFu) * (1.0f / 4096.0f); }

// Distance in millimetres of one raw pixel (the frame_decode form).
inline uint16_t ti_px_dist_mm(uint32_t px) {
    // At most 4095 / 4096 x 3122.8 + 0.5, far inside uint16_t.
    double mm = static_cast<double>((px >> 16) & 0xFFFu) * (TI_RANGE_M * 1000.0 / 4096.0);
    return static_cast<uint16_t>(mm + 0.5);
}

// The operations of ti_drv_ops.
bool ti_init(zelox_drv_t *drv, zelox_dev_t *dev);
void ti_uninit(zelox_drv_t *drv);
bool ti_frame_get_info(zelox_drv_t *drv, zelox_frame_info_t *finfo, const zq_frame_hdr_t *hdr, const void *data,
                       uint32_t len);
int ti_frame_decode(zelox_drv_t *drv, uint16_t *dst, uint32_t dst_size, int type, const void *src, uint32_t src_len,
                    zelox_frame_info_t *finfo);
int ti_use_case_list(zelox_drv_t *drv, zelox_use_case_info_t *list, uint8_t capacity);
int ti_calib_load(zelox_drv_t *drv, int a, int b, int c);
int ti_reserved(zelox_drv_t *drv);
int ti_reserved2(zelox_drv_t *drv);
