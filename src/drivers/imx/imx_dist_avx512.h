// AVX-512 form of the IMX dual-frequency DRNU worker: sixteen pixels a
// lane group, the same bits as the scalar reference (imx_dist.cpp).
#pragma once

#include "imx_dist.h"

namespace zq::imx::simd {

// True when the CPU runs the AVX-512 forms (F, BW, VL, DQ, VBMI and
// VPOPCNTDQ) and their tables are made. Compiled for AVX-512 like the rest:
// call it only when cpu_has_avx512_vpopcntdq() (zq_drv_cpu.h) holds.
bool available_avx512();

// The dual-frequency worker over all n pixels. Call it only when
// cpu_has_avx512_vpopcntdq() holds: it is compiled for AVX-512, its prologue
// included. False, having written nothing, when its tables are missing, the
// path is forced to AVX2, or the parameters lie outside the 32-bit ranges the
// lanes handle; the caller then runs the AVX2 form or the scalar reference.
bool drnu_dual_avx512(const DistParams &p, const uint8_t *src, uint32_t m, size_t n, bool f0_in_cd, uint16_t *dst,
                      int32_t *amp);

} // namespace zq::imx::simd
