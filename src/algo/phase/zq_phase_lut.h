// Constant phase tables of the distance decoders (read-only library data).
//
// g_atan2_LUT[i] = round(atan2(i, 4095) * 32768 / (2*pi)): the angle of the
// vector (4095, i) in 1/32768 of a turn, 0 .. 4096, for indices 0 .. 4095.
// g_atan2_LUT_u32 holds the same values as 32-bit entries for gathers.
// g_sin_LUT[i] = sin(2*pi*i / 8192) as float, printed with "%f" and read back
// (a multiple of 0.000001 to within single precision), for indices 0 .. 8191.
//
// zq_math_lut_print_arctan2(4096) and zq_math_lut_print_sinf(8192) print
// exactly these tables; scripts/gen_phase_lut.py generates the data file.
#pragma once

#include <cstdint>

#define ZQ_ARCTAN2_LUT_NUM 4096
#define ZQ_SIN_LUT_NUM 8192

extern "C" {
extern const uint16_t g_atan2_LUT[ZQ_ARCTAN2_LUT_NUM];
extern const uint32_t g_atan2_LUT_u32[ZQ_ARCTAN2_LUT_NUM];
extern const float g_sin_LUT[ZQ_SIN_LUT_NUM];
}
