// The paths of the chains' hole filling (zq_fill_holes.h), each with the
// bits of the scalar reference. Each takes w >= 2, h >= 2 and hands images
// narrower than its vector to the next narrower path; with blank, a pixel
// without amplitude comes out 0 (fill_holes_k3_blank).
#pragma once

#include <cstdint>

namespace zq {

// The per-pixel rule (zq_fill_holes.cpp).
void fill_holes_k3_scalar(uint16_t *dst, const uint16_t *src, const int32_t *amp, uint32_t w, uint32_t h, bool blank);

// Eight pixels a step (zq_fill_holes_sse2.cpp).
void fill_holes_k3_sse2(uint16_t *dst, const uint16_t *src, const int32_t *amp, uint32_t w, uint32_t h, bool blank);

// Sixteen pixels a step; only on a CPU with AVX2 (zq_fill_holes_avx2.cpp).
void fill_holes_k3_avx2(uint16_t *dst, const uint16_t *src, const int32_t *amp, uint32_t w, uint32_t h, bool blank);

// Thirty-two pixels a step; only on a CPU with AVX-512 F, BW, VL and DQ
// (zq_fill_holes_avx512.cpp).
void fill_holes_k3_avx512(uint16_t *dst, const uint16_t *src, const int32_t *amp, uint32_t w, uint32_t h, bool blank);

} // namespace zq
