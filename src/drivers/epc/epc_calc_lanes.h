// The per-frame terms the vector forms of the EPC four-plane workers
// broadcast into their lanes (AVX2 and AVX-512 alike).
#pragma once

#include "epc_calc.h"

namespace zq::epc::simd {

struct LaneTerms {
    int32_t dmax, u, g, o;
    float dmax_f, k4, c_f, amp, omega, pha, ofs, t, g_f, o_f, u_f, tp_lim;
};

// The terms of worker 0, 1 or 2 for cx; false when the 32-bit lanes cannot
// hold the frame's products (phi x dmax, w x G and the terms below), which
// then goes through the scalar reference.
bool lane_terms(int worker, const calc_ctx &cx, LaneTerms &t);

} // namespace zq::epc::simd
