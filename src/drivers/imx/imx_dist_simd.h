// Vector forms of the IMX DRNU workers (four-phase, packed two planes,
// dual-frequency and HDR four planes), and the scalar ranges they fall back
// on. The vector forms give exactly the bits of
// the scalar reference.
#pragma once

#include "imx_dist.h"

namespace zq::imx::simd {

// True when the CPU runs the AVX2 forms. Compiled for the baseline: the
// AVX2 forms below are entered only after it answered true.
bool available();

// The scalar reference over pixels [i0, i1) (imx_dist.cpp).
void drnu_packed2_scalar(const DistParams &p, const uint8_t *src, uint32_t m, size_t n, uint16_t *dst, int32_t *amp,
                         size_t i0, size_t i1);
void drnu_dual_scalar(const DistParams &p, const uint8_t *src, uint32_t m, size_t n, bool f0_in_cd, uint16_t *dst,
                      int32_t *amp, size_t i0, size_t i1);
void drnu_four_scalar(const DistParams &p, const uint8_t *src, uint32_t m, size_t n, uint16_t *dst, int32_t *amp,
                      size_t i0, size_t i1);
void drnu_hdr_scalar(const DistParams &p, const uint8_t *src, uint32_t m, size_t n, uint16_t *dst, int32_t *amp,
                     size_t i0, size_t i1);

// True when the vector forms hold phase x S, the offset and phase x dmax
// of f in 32 bits, and f has its table (imx_dist_lanes.cpp).
bool fits_lanes(const FreqParams &f);

// The AVX2 forms (imx_dist_avx2.cpp). They return false, having written
// nothing, when the parameters lie outside the 32-bit ranges they handle;
// the caller then runs the scalar reference.
bool drnu_packed2_avx2(const DistParams &p, const uint8_t *src, uint32_t m, size_t n, uint16_t *dst, int32_t *amp);
bool drnu_dual_avx2(const DistParams &p, const uint8_t *src, uint32_t m, size_t n, bool f0_in_cd, uint16_t *dst,
                    int32_t *amp);
bool drnu_four_avx2(const DistParams &p, const uint8_t *src, uint32_t m, size_t n, uint16_t *dst, int32_t *amp);
bool drnu_hdr_avx2(const DistParams &p, const uint8_t *src, uint32_t m, size_t n, uint16_t *dst, int32_t *amp);

} // namespace zq::imx::simd
