// Per-pixel arithmetic of the IMX distance workers: the scalar reference.
// Included by imx_dist.cpp only, with internal linkage, so no copy of these
// functions can come from the AVX2 translation unit.
#pragma once

#include "imx_dist.h"
#include "zq_drv_frame.h"
#include "zq_internal.h"
#include "zq_phase_lut.h"

#include <bit>
#include <cmath>
#include <cstdint>

namespace zq::imx {
namespace {

inline int32_t amplitude(int32_t x, int32_t y) {
    // |x|, |y| <= 4096: the sum of squares fits easily.
    return (x * x + y * y) >> 2;
}

// atan2(y, x) + pi in 1/32768 turns by the octant table, then reduced into
// [0, 32768).
inline int32_t phase_of(int32_t x, int32_t y) {
    int32_t phi;
    if (y == 0) {
        phi = x < 0 ? 16384 : 0;
    } else {
        int32_t base = 0, alt = 8192;
        if (y < 0) {
            x = -x;
            y = -y;
            base = 16384;
            alt = 24576;
        }
        int32_t num, den;
        if (x <= 0) {
            num = -x;
            den = y;
            base = alt;
        } else {
            num = y;
            den = x;
        }
        if (den <= num) {
            base += 4096;
            const int32_t nn = num - den, dd = num + den;
            num = nn;
            den = dd;
        }
        phi = base + static_cast<int32_t>(g_atan2_LUT[(num * 4096) / den]);
    }
    return (phi + 16384) & 32767;
}

// Steps 3 and 4: scaled and shifted phase, wrapped into one range, in mm.
inline int64_t dist_raw(int32_t phi, const FreqParams &f) {
    const int64_t v = static_cast<int64_t>(phi) * f.scale / 32768 + f.offset;
    int64_t r = v % 32768;
    if (r < 0) r += 32768;
    return r * f.dmax / 32768;
}

// The f32 nearest 8192 / (2 pi): sine table entries per radian.
constexpr float ZQ_SIN_INDEX_PER_RAD = 1303.7972f;
constexpr float ZQ_SIN_INDEX_CAP = 2147483648.0f; // 2^31: beyond it the index is 0

// Sine of x through the table. Even: index rounded half to even (the vector
// workers); otherwise half away from zero by adding 0.5 and truncating.
template <bool Even>
inline float sine_of(float x) {
    const float ax = std::fabs(x) * ZQ_SIN_INDEX_PER_RAD;
    int64_t idx = 0;
    if (ax < ZQ_SIN_INDEX_CAP) {
        // ax is not NaN here and below 2^31.
        idx = Even ? static_cast<int64_t>(std::nearbyint(ax)) : static_cast<int64_t>(ax + 0.5f);
    }
    const float s = g_sin_LUT[idx & (ZQ_SIN_LUT_NUM - 1)];
    return x < 0.0f ? -s : s;
}

inline int64_t clamp_i32(int64_t v) { return v < INT32_MIN ? INT32_MIN : (v > INT32_MAX ? INT32_MAX : v); }

// Step 5: the grade's calibration stage.
template <Grade G, bool Sine, bool Even>
inline int64_t calib_stage(int64_t d, const FreqParams &f, size_t i, size_t n) {
    if constexpr (G == Grade::None) {
        return d;
    } else if constexpr (G == Grade::Sincor) {
        if constexpr (!Sine) {
            return d;
        } else {
            const float fd = static_cast<float>(d);
            const float s = sine_of<Even>(f.sfit_omega * fd + f.sfit_pha);
            return clamp_i32(zq_trunc_i64(fd + f.sfit_amp * s + f.sfit_ofs));
        }
    } else {
        const float c = static_cast<float>(d) * f.lut[i] + f.lut[n + i];
        const float s = sine_of<Even>(f.sfit_omega * c + f.sfit_pha);
        return clamp_i32(zq_trunc_i64(c + f.sfit_amp * s + f.sfit_ofs));
    }
}

// Step 6: system gain and offset; Floor divides with an arithmetic shift.
template <bool Floor>
inline int64_t sys_stage(int64_t d1, const DistParams &p) {
    const int64_t prod = d1 * p.sys_k;
    const int64_t q = Floor ? (prod >> 15) : prod / 32768;
    return q + p.sys_o;
}

inline int64_t wrap_once(int64_t d, int32_t dmax) {
    if (d < 0) return d + dmax;
    if (d > dmax) return d - dmax;
    return d;
}

// Steps 2 to 6 of one pixel for one frequency; the result before the store.
template <Grade G, bool Sine, bool Even, bool Floor, bool SysStage>
inline int64_t pixel_mm(int32_t x, int32_t y, const FreqParams &f, const DistParams &p, size_t i, size_t n) {
    const int64_t d = dist_raw(phase_of(x, y), f);
    const int64_t d1 = calib_stage<G, Sine, Even>(d, f, i, n);
    if constexpr (G == Grade::None || !SysStage) {
        return d1;
    } else {
        return wrap_once(sys_stage<Floor>(d1, p), f.dmax);
    }
}

// The 16-bit store of a distance, saturating (zq_drv_frame.h, shared with the
// other family).
using zq::store_dist_u16;

// HDR: a saturated exposure (amplitude above 800000) counts as weak.
inline uint32_t hdr_weight(int32_t a) { return a <= 800000 ? static_cast<uint32_t>(a) : 32u; }

// Which planes carry f0 in the dual-frequency layouts: (C, D) for layout 8,
// and for layout 7 when f1 is the higher frequency; (A, B) otherwise. The
// same rule holds for every calibration grade: the planes are what the
// camera sent, whatever calibration decodes them.
inline bool dual_f0_in_cd(uint32_t mode, const uint32_t mod_freq[2]) {
    return (mode >> 8) == 8 || mod_freq[1] > mod_freq[0];
}

struct DualPixel {
    uint16_t mm;
    int32_t amp;
};

// The dual-frequency unwrapping of one pixel.
template <Grade G>
inline DualPixel dual_pixel(int32_t x0, int32_t y0, int32_t x1, int32_t y1, const DistParams &p, size_t i, size_t n) {
    const int32_t a0 = amplitude(x0, y0), a1 = amplitude(x1, y1);
    int64_t d0, d1;
    if constexpr (G == Grade::Drnu) {
        d0 = pixel_mm<G, true, true, true, true>(x0, y0, p.f[0], p, i, n);
        d1 = pixel_mm<G, true, true, true, true>(x1, y1, p.f[1], p, i, n);
    } else {
        d0 = pixel_mm<G, false, false, false, false>(x0, y0, p.f[0], p, i, n);
        d1 = pixel_mm<G, false, false, false, false>(x1, y1, p.f[1], p, i, n);
    }
    const int64_t dm = p.f[0].dmax, half = dm / 2;
    if (d0 + half < d1) d0 += dm;
    if (d0 + half < d1) d0 += dm;
    int64_t r;
    int32_t a;
    if (d0 + half >= d1 && static_cast<uint32_t>(a0) > 100u) {
        r = d0;
        a = a0;
    } else {
        r = G == Grade::Drnu ? d1 - 75 : d1;
        a = a1;
    }
    if constexpr (G == Grade::Sincor) r = sys_stage<false>(r, p);
    return DualPixel{store_dist_u16(r), a};
}

// Approximate square root (zq_drv_frame.h, shared with the other family).
using zq::fast_sqrt_u16;

} // namespace
} // namespace zq::imx
