// EPC distance calculation: pure per-frame functions.
//
// The EPC sensor delivers DCS samples (12 bits in a 16-bit word) in one of
// several layouts, told by a mode code (layout << 8 | number of planes):
//
//   0x004, 0x204  four planes P0..P3 of N samples (0x204: the distance
//                 workers take the samples >> 4)
//   0x002         four planes, two of them used for the phase
//   0x102, 0x202, 0x302  two planes read in row pairs
//   0x101, 0x301  one plane read in row pairs
//
// The workers turn the samples of every pixel into a distance in mm (u16)
// and an amplitude (i32), in the sensor's row order, from a calc_ctx that
// holds everything they read (range, offsets, mounted model and table,
// temperature correction, ambient image). They keep no state and never
// read outside the sample count they are given: a frame that does not hold
// the planes its mode needs is refused (false, nothing written).
//
// Arithmetic follows the driver's fixed-point rules exactly: integer phase
// from the arctangent table after octant folding, truncating divisions,
// single-precision model terms, the sine table for the wiggling term.
#pragma once

#include "epc_drnu.h"
#include "zq_drv_frame.h"

#include <cstddef>
#include <cstdint>

namespace zq::epc {

enum : uint32_t {
    ZQ_MODE_4DCS = 0x004,
    ZQ_MODE_4DCS_SHIFT = 0x204,
    ZQ_MODE_2OF4 = 0x002,
    ZQ_MODE_ROW_PAIR2 = 0x102,
    ZQ_MODE_ROW_PAIR2B = 0x202,
    ZQ_MODE_ROW_PAIR2C = 0x302,
    ZQ_MODE_ROW_PAIR1 = 0x101,
    ZQ_MODE_ROW_PAIR1B = 0x301,
};

// Distance written for an invalid pixel by the uncalibrated and simple
// workers in the 0x002 and row-pair modes (its amplitude is 0).
constexpr uint16_t ZQ_DIST_INVALID = 0xFFDC;

// Sample planes a mode reads (4, 2 or 1); 0 for an unknown mode.
uint32_t mode_planes(uint32_t mode);

// What the distance workers read besides the samples.
struct calc_ctx {
    uint32_t dmax_mm = 0;             // range of mod_freq, mm
    uint32_t mod_freq = 0;            // Hz; plane choice of mode 0x002
    int32_t user_offset = 0;          // u: the user's offset when switched on, else 0
    int32_t sys_gain = 32768;         // G: system gain in 1/32768
    int32_t sys_offset = 0;           // O: system offset in mm
    float temp_phase = 0;             // T: temperature correction in phase units
    zq::DrnuGlobalModel model;        // mounted global model
    const float *lut = nullptr;       // mounted per-pixel table: gain plane, offset plane
    uint32_t lut_plane = 0;           // values per plane (must be the frame's pixel count)
    const int16_t *ambient = nullptr; // ambient image, one value a pixel, or NULL
    size_t ambient_n = 0;             // values in ambient (used only when it covers the frame)
};

// Integer phase of the vector (x, y) in 1/32768 of a turn (0 .. 32767).
int32_t phase_theta(int32_t x, int32_t y);
// Sine of the wiggling term from the 8192-entry table.
float wiggle_sin(float t);

// The three distance workers. dist and amp hold w x h values; src holds
// src_n samples. False (nothing written) for an unsupported mode or size,
// a frame shorter than the mode's planes, and for the DRNU worker a table
// that is missing or not of w x h values.
bool epc_calc_dist_calib_none(const calc_ctx &c, uint16_t *dist, int32_t *amp, const uint16_t *src, size_t src_n,
                              uint32_t w, uint32_t h, uint32_t mode);
bool epc_calc_dist_calib_simple(const calc_ctx &c, uint16_t *dist, int32_t *amp, const uint16_t *src, size_t src_n,
                                uint32_t w, uint32_t h, uint32_t mode);
bool calc_dist_calib_drnu_lut_4dcs_mbr(const calc_ctx &c, uint16_t *dist, int32_t *amp, const uint16_t *src,
                                       size_t src_n, uint32_t w, uint32_t h, uint32_t mode);

// Gray image (approximate square root of the amplitude, 12-bit samples;
// in mode 0x204 the samples are taken from the upper bits, as the distance
// workers take them).
bool epc_calc_gray(uint16_t *gray, const uint16_t *src, size_t src_n, uint32_t w, uint32_t h, uint32_t mode);

// Rows read out from the middle outwards into natural order: source row
// 2k to row h/2 - 1 - k, source row 2k + 1 to row h/2 + k. h must be even.
void epc_calc_rows_reorder_u16(uint16_t *dst, const uint16_t *src, uint32_t w, uint32_t h);
void epc_calc_rows_reorder_u32(int32_t *dst, const int32_t *src, uint32_t w, uint32_t h);

// HDR merge of the two exposures in alternate row pairs, in place, over
// whole groups of four rows (rows of an incomplete last group stay).
void epc_feature_hdr_merge(uint32_t *amp, uint16_t *values, uint32_t w, uint32_t h);

// Approximate square root and the frame-description hash: the drivers'
// shared ones (zq_drv_frame.h).
inline uint16_t fast_sqrt(int32_t a) { return zq::fast_sqrt_u16(a); }
using zq::frame_info_hash;

// Code paths (test hook, like the filters'): the AVX2 paths give the same
// bits as the scalar reference.
enum class Path : int { Auto = 0, Scalar = 1, Simd = 2 };
void set_path(Path p);
bool use_simd();

} // namespace zq::epc
