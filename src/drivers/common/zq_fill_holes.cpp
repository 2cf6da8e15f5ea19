// Hole filling of the distance chains (see zq_fill_holes.h): the per-pixel
// rule, which is the scalar path and the reference of the vector paths, and
// the choice of path.
#include "zq_fill_holes.h"

#include "zq_drv_cpu.h"
#include "zq_fill_holes_simd.h"
#include "zq_min_amp.h"

#include <atomic>
#include <cstring>
#include <initializer_list>

namespace zq {

namespace {

std::atomic<int> g_fill_path{static_cast<int>(FillPath::Auto)};

bool cpu_has_avx2() {
    static const bool has = __builtin_cpu_supports("avx2") != 0;
    return has;
}

// What a pixel offers to a hole beside it.
inline uint16_t offered(uint16_t v, int32_t a) { return (a == 0 && v >= 0x8000u) ? 0 : v; }

// Pixel j of the row starting at `mid`; `up` and `down` start the rows
// above and below (clamped).
inline uint16_t fill_at(const uint16_t *src, const int32_t *amp, size_t up, size_t mid, size_t down, uint32_t j,
                        uint32_t w) {
    const uint16_t v = src[mid + j];
    if (v != 0) return v;
    const uint32_t jl = j > 0 ? j - 1 : 0, jr = j + 1 < w ? j + 1 : w - 1;
    uint16_t m = 0;
    for (size_t row : {up, mid, down})
        for (uint32_t k : {jl, j, jr}) {
            const uint16_t o = offered(src[row + k], amp[row + k]);
            m = o > m ? o : m;
        }
    return m;
}

} // namespace

void fill_holes_k3_scalar(uint16_t *dst, const uint16_t *src, const int32_t *amp, uint32_t w, uint32_t h, bool blank) {
    for (uint32_t i = 0; i < h; i++) {
        const size_t up = static_cast<size_t>(i > 0 ? i - 1 : 0) * w, mid = static_cast<size_t>(i) * w;
        const size_t down = static_cast<size_t>(i + 1 < h ? i + 1 : h - 1) * w;
        for (uint32_t j = 0; j < w; j++)
            dst[mid + j] = blank && amp[mid + j] == 0 ? 0 : fill_at(src, amp, up, mid, down, j, w);
    }
}

bool set_fill_path(FillPath p) {
    if ((p == FillPath::Avx2 && !cpu_has_avx2()) || (p == FillPath::Avx512 && !cpu_has_avx512())) return false;
    g_fill_path.store(static_cast<int>(p), std::memory_order_relaxed);
    return true;
}

namespace {

void fill(uint16_t *dst, const uint16_t *src, const int32_t *amp, uint32_t w, uint32_t h, bool blank) {
    if (w < 2 || h < 2) {
        const size_t n = static_cast<size_t>(w) * h;
        memcpy(dst, src, n * sizeof(uint16_t));
        if (blank) blank_without_amplitude(dst, amp, n);
        return;
    }
    FillPath p = static_cast<FillPath>(g_fill_path.load(std::memory_order_relaxed));
    if (p == FillPath::Auto) p = cpu_has_avx512() ? FillPath::Avx512 : cpu_has_avx2() ? FillPath::Avx2 : FillPath::Sse2;
    switch (p) {
    case FillPath::Scalar: fill_holes_k3_scalar(dst, src, amp, w, h, blank); break;
    case FillPath::Avx2: fill_holes_k3_avx2(dst, src, amp, w, h, blank); break;
    case FillPath::Avx512: fill_holes_k3_avx512(dst, src, amp, w, h, blank); break;
    default: fill_holes_k3_sse2(dst, src, amp, w, h, blank); break;
    }
}

} // namespace

void fill_holes_k3(uint16_t *dst, const uint16_t *src, const int32_t *amp, uint32_t w, uint32_t h) {
    fill(dst, src, amp, w, h, false);
}

void fill_holes_k3_blank(uint16_t *dst, const uint16_t *src, const int32_t *amp, uint32_t w, uint32_t h) {
    fill(dst, src, amp, w, h, true);
}

} // namespace zq
