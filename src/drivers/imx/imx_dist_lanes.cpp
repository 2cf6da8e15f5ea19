// What the vector forms of the IMX workers share, compiled for the baseline
// CPU (see imx_dist_simd.h).
#include "imx_dist_simd.h"

namespace zq::imx::simd {

bool fits_lanes(const FreqParams &f) {
    return f.dmax > 0 && f.dmax < 65536 && f.scale >= -65536 && f.scale <= 65536 && f.offset >= -(int64_t{1} << 30) &&
           f.offset <= (int64_t{1} << 30) && f.lut;
}

} // namespace zq::imx::simd
