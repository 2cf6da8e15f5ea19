// AVX-512 paths of the EPC four-plane distance workers (chosen at run time
// before the AVX2 ones). Each gives the same bits as the scalar reference in
// epc_dist.cpp.
#pragma once

#include "epc_dist.h"

namespace zq::epc::simd {

// The four-plane modes (0x004, 0x204) of worker 0 (uncalibrated), 1
// (simple) or 2 (DRNU) over all n pixels, sixteen a step. Compiled for the
// baseline: it enters the AVX-512 code only on a CPU that has AVX-512 (F,
// BW, VL, DQ). False when the CPU lacks it, the form is switched off or this
// path does not cover the call; the caller then runs the AVX2 form or the
// scalar loop.
bool run_four_avx512(int worker, const calc_ctx &cx, uint16_t *dist, int32_t *amp, const uint16_t *src, size_t n,
                     bool shift);

// Test hook: false keeps run_four_avx512 from running (the AVX2 forms then
// take the call).
void allow_avx512(bool on);

} // namespace zq::epc::simd
