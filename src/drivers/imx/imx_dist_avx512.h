// AVX-512 form of the IMX dual-frequency DRNU worker: sixteen pixels a
// lane group, the same bits as the scalar reference (imx_dist.cpp).
#pragma once

#include "imx_dist.h"

namespace zq::imx::simd {

// The dual-frequency worker over all n pixels. Compiled for the baseline: it
// enters the AVX-512 code only on a CPU that has AVX-512 F, BW, VL, DQ, VBMI
// and VPOPCNTDQ. False, having written nothing, when the CPU lacks them, its
// tables are missing, the path is forced to AVX2, or the parameters lie
// outside the 32-bit ranges the lanes handle; the caller then runs the AVX2
// form or the scalar reference.
bool drnu_dual_avx512(const DistParams &p, const uint8_t *src, uint32_t m, size_t n, bool f0_in_cd, uint16_t *dst,
                      int32_t *amp);

} // namespace zq::imx::simd
