// AVX2 paths of the EPC distance workers (see epc_calc_simd.h).
#include "epc_calc_simd.h"

namespace zq::epc::simd {

bool available() { return false; }

bool run_four(int, const calc_ctx &, uint16_t *, int32_t *, const uint16_t *, size_t, bool) { return false; }

} // namespace zq::epc::simd
