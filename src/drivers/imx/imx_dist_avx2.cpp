// AVX2 forms of the IMX DRNU workers (see imx_dist_simd.h).
#include "imx_dist_simd.h"

namespace zq::imx::simd {

bool available() { return false; }

bool drnu_packed2_avx2(const DistParams &, const uint8_t *, uint32_t, size_t, uint16_t *, int32_t *) {
    return false;
}

bool drnu_dual_avx2(const DistParams &, const uint8_t *, uint32_t, size_t, bool, uint16_t *, int32_t *) {
    return false;
}

} // namespace zq::imx::simd
