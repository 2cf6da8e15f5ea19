// AVX2 paths of the EPC distance workers (chosen at run time). Each gives
// the same bits as the scalar reference in epc_dist.cpp.
#pragma once

#include "epc_dist.h"

namespace zq::epc::simd {

// True when the CPU has AVX2. Compiled for the baseline: run_four is
// entered only after it answered true.
bool available();

// The four-plane modes (0x004, 0x204) of worker 0 (uncalibrated), 1
// (simple) or 2 (DRNU) over all n pixels. False when this path does not
// cover the call (the caller then runs the scalar loop).
bool run_four(int worker, const calc_ctx &cx, uint16_t *dist, int32_t *amp, const uint16_t *src, size_t n, bool shift);

// The scalar reference of the four-plane modes over pixels [p0, p1) (in
// epc_dist.cpp): what run_four hands back the lanes it cannot take.
void run_four_scalar(int worker, const calc_ctx &cx, uint16_t *dist, int32_t *amp, const uint16_t *src, size_t n,
                     bool shift, size_t p0, size_t p1);

} // namespace zq::epc::simd
